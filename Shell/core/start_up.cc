/*
 * Provides the start-up helpers: a message-box hook that can be replaced and is kept behind a
 * mutex, and a single-instance lock taken by a non-blocking exclusive flock that is retried every
 * 10 ms. It also holds a parser that compares the driver's comma-separated version text with a
 * fixed minimum, and the driver start and version checks, which query the driver through
 * qk_dev_gstat. checkVersions returns 1 when the driver does not answer, so the driver has to be
 * started (startDriver) before it is called.
 */
#include "core/start_up.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "logging/log.h"
#include "qkapi/qkapi.h"

namespace {

// Function-local statics exist on first use, whatever order static objects in other files are
// initialised in.
std::mutex& boxMutex() {
  static std::mutex mutex;
  return mutex;
}

MessageBoxFunction& boxFunction() {
  static MessageBoxFunction function;
  return function;
}

// The identification text of the server's own library.
constexpr const char* kLibraryVersion = "lumbra_shell 1.0";

}  // namespace

void setMessageBox(MessageBoxFunction function) {
  std::lock_guard<std::mutex> hold(boxMutex());
  boxFunction() = std::move(function);
}

void messageBox(const std::string& text) {
  // The hook is copied under the lock and called outside it, so a hook that calls setMessageBox
  // cannot deadlock, and a replacement made meanwhile cannot destroy the function while it runs.
  MessageBoxFunction function;
  {
    std::lock_guard<std::mutex> hold(boxMutex());
    function = boxFunction();
  }
  if (function) {
    function(text);
    return;
  }
  CShellApp::logConsoleLine(text);
}

const char* serverVersion() {
#ifdef LUMBRA_VERSION_TEXT
  return LUMBRA_VERSION_TEXT;
#else
  return "???";
#endif
}

InstanceLock::~InstanceLock() {
  if (fd >= 0) close(fd);
}

InstanceLock::Result InstanceLock::acquire(const std::string& home) {
  failureText.clear();
  // A second call after success returns kAcquired without opening the file again; the lock lasts
  // as long as fd stays open, which the destructor ends.
  if (fd >= 0) return Result::kAcquired;
  const auto failed = [&](const char* what, int code) {
    failureText = "Cannot use the home directory " + home + ": " + what + " lumbra.lock: " + std::strerror(code);
    return Result::kFailed;
  };
  const std::string path = home + "/lumbra.lock";
  // O_CLOEXEC keeps started child processes from inheriting the descriptor and so holding the
  // lock.
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (file < 0) return failed("cannot make the lock file", errno);
  // Attempts are made at waited = 0, 10, …, 200, which is 21 tries with 20 sleeps of 10 ms in
  // between.
  for (int waited = 0;; waited += 10) {
    if (flock(file, LOCK_EX | LOCK_NB) == 0) {
      fd = file;
      return Result::kAcquired;
    }
    if (errno != EWOULDBLOCK) {
      // errno is saved before close, which may change it.
      const int code = errno;
      close(file);
      return failed("cannot lock the lock file", code);
    }
    if (waited >= 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(file);
  return Result::kHeldElsewhere;
}

// Example: "1, 0, 0, 2" matches 1, 0 and 0, then 2 > 1 accepts. "0, 9" is obsolete at once. "1 0 0
// 1" is malformed because no comma follows the first component. "" reads as 0 and is obsolete. The
// digit loop stops once the value reaches 1000000, so long digit runs cannot overflow.
DriverVersion compareDriverVersion(const std::string& text) {
  static const int kMinimum[4] = {1, 0, 0, 1};
  std::size_t position = 0;
  for (int component = 0; component < 4; ++component) {
    while (position < text.size() && text[position] == ' ') ++position;
    long value = 0;
    while (position < text.size() && std::isdigit(static_cast<unsigned char>(text[position])) && value < 1000000) {
      value = value * 10 + (text[position] - '0');
      ++position;
    }
    if (value > kMinimum[component]) return DriverVersion::kAccepted;
    if (value < kMinimum[component]) return DriverVersion::kObsolete;
    // The last component needs no comma after it.
    if (component == 3) break;
    const std::size_t comma = text.find(',', position);
    if (comma == std::string::npos) return DriverVersion::kMalformed;
    position = comma + 1;
  }
  return DriverVersion::kAccepted;
}

void startDriver(int waitMs) {
  qk_start_drvr();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // A handle with every field unset is passed for these driver-wide status queries.
  qk_dev_handle none{-1, -1, -1, nullptr, -1};
  for (;;) {
    int running = 0;
    // Status query 3 is polled every 50 ms. The function returns silently on success and at the
    // deadline alike; whether the driver runs is found out by checkVersions.
    if (qk_dev_gstat(&none, 3, &running) == 0 && running == 1) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int checkVersions() {
  logText("Lib Version:    %Fs", kLibraryVersion);
  qk_dev_handle none{-1, -1, -1, nullptr, -1};
  char library[64] = {0};
  // The library text comes from query 2 and the driver text from query 1, each read into a zeroed
  // 64-byte buffer.
  if (qk_dev_gstat(&none, 2, library) != 0) {
    logText("QK-DLL version:    not available (driver not running)");
    messageBox("QK-driver not running ... stop");
    return 1;
  }
  logText("QK-DLL version:    %Fs", library);
  char driver[64] = {0};
  if (qk_dev_gstat(&none, 1, driver) != 0) {
    logText("QK-driver version: not available (driver not running)");
    messageBox("QK-driver not running ... stop");
    return 1;
  }
  logText("QK-driver version: %Fs", driver);
  logText("Server Product version:    %Fs", serverVersion());
  switch (compareDriverVersion(driver)) {
    case DriverVersion::kObsolete:
      messageBox("Obsolete QK-driver version, collaboration denied");
      logText("Obsolete QK-driver version, collaboration denied");
      return 1;
    case DriverVersion::kMalformed:
      messageBox("Invalid QK-driver version format");
      logText("Invalid QK-driver version format");
      return 1;
    case DriverVersion::kAccepted:
      break;
  }
  logText("Server File    version:    %Fs", serverVersion());
  return 0;
}
