// The start-up pieces of the server process that do not need the item tree:
// the message boxes of a server without a desktop, the single-instance lock,
// starting the link driver and checking the versions of library and driver.
//
// Thread safety: run on the main thread during start-up.
#ifndef LUMBRA_SHELL_CORE_START_UP_H
#define LUMBRA_SHELL_CORE_START_UP_H

#include <functional>
#include <string>

// Shows a message box. Without a desktop (the default) the text is a line
// on standard error and in the application's log. The desktop window
// replaces it.
using MessageBoxFunction = std::function<void(const std::string& text)>;
void setMessageBox(MessageBoxFunction function);
void messageBox(const std::string& text);

// The single-instance rule: an exclusive lock on the file "lumbra.lock" in
// `home`, waited for up to 200 ms. True when this process holds it now (it
// keeps it until it ends); false when another process holds it or the file
// cannot be made.
class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  bool acquire(const std::string& home);

 private:
  int fd = -1;
};

// The result of comparing the driver's version text with the oldest one
// the server works with (1, 0, 0, 1).
enum class DriverVersion { kAccepted, kObsolete, kMalformed };
// Components are read in order (leading blanks, then digits); a greater one
// accepts at once, a smaller one rejects; an equal one moves on past the
// next ","; a missing "," before the fourth component is a malformed text.
DriverVersion compareDriverVersion(const std::string& text);

// Starts the link driver when none runs (qk_start_drvr) and waits until it
// answers, at most `waitMs` milliseconds.
void startDriver(int waitMs = 5000);

// The version lines ("Lib Version:", "QK-DLL version:", "QK-driver
// version:", "Server Product version:", "Server File    version:") and the
// checks. 0 when the server may run; otherwise the exit code (1) after the
// message box ("QK-driver not running ... stop", "Obsolete QK-driver
// version, collaboration denied", "Invalid QK-driver version format").
int checkVersions();

// The product version of the server ("1, 0, 0, 1" style), "???" when the
// build did not give one.
const char* serverVersion();

#endif  // LUMBRA_SHELL_CORE_START_UP_H
