// The start-up pieces of the server process that do not need the item tree:
// the message boxes of a server without a desktop, the single-instance lock,
// starting the link driver and checking the versions of library and driver.
//
// Thread safety: run on the main thread during start-up.
#ifndef LUMBRA_SHELL_CORE_START_UP_H
#define LUMBRA_SHELL_CORE_START_UP_H

#include <functional>
#include <string>

// Shows a message box. Without a desktop (the default) the text is one line
// in the application's log and one on standard error (the log's console
// echo, see CShellApp::logConsoleLine). The desktop window replaces it.
using MessageBoxFunction = std::function<void(const std::string& text)>;
void setMessageBox(MessageBoxFunction function);
void messageBox(const std::string& text);

// The single-instance rule: an exclusive lock on the file "lumbra.lock" in
// the home directory, waited for up to 200 ms.
class InstanceLock {
 public:
  enum class Result {
    kAcquired,       // this process holds the lock now (until it ends)
    kHeldElsewhere,  // another process held it for all of the 200 ms
    kFailed,         // the lock file cannot be made or locked (see failure())
  };

  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of `home`. kFailed when the home directory is missing,
  // no directory or not writable, or the lock file cannot be locked: only
  // kHeldElsewhere means that another server runs there.
  Result acquire(const std::string& home);

  // The text for the user after kFailed, with the path and the system's
  // error text: "Cannot use the home directory <home>: cannot make the lock
  // file lumbra.lock: No such file or directory" (or "cannot lock the lock
  // file ..."); "" after any other result.
  const std::string& failure() const { return failureText; }

 private:
  int fd = -1;
  std::string failureText;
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
