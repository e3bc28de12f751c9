// lumbra: the server program, headless. It starts the link driver, checks
// the versions, loads the device groups from "Lumbra.cfg" in its home
// directory, starts the toolkit and the ticker, and runs until SIGTERM or
// SIGINT, when it shuts the toolkit down (which destroys the callback: the
// ticker stops first, then every group closes its device) and ends with 0.
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell_callback.h"
#include "core/start_up.h"
#include "items/gpvariant.h"
#include "items/poll_item.h"
#include "logging/log.h"
#include "logging/log_file.h"
#include "logging/settings.h"
#include "toolkit/toolkit.h"

namespace {

// Printed for -h or --help and after every usage error; the exit statuses at its end are those
// main() returns.
constexpr char kUsage[] =
    "Usage: lumbra [--home DIR] [--port N] [--idle-release SECONDS] [--max-items-per-session N]\n"
    "              [--watch ITEM[,ITEM...]] [-RegServer | -UnregServer]\n"
    "       lumbra [--days-to-keep N] [--no-debug-output | --debug-output]\n"
    "The Lumbra OPC server: serves the data of KM44xx and KM66xx weighing\n"
    "instruments. It starts the link driver (qkdriver) when none runs, checks\n"
    "the versions of library and driver, builds the device groups of\n"
    "\"Lumbra.cfg\" and polls the instruments of the groups whose items are in\n"
    "use. OPC UA clients reach the items at opc.tcp://<host>:4840 (security\n"
    "None, anonymous). It runs until SIGTERM or SIGINT (Ctrl-C), then closes\n"
    "every device and ends with status 0.\n"
    "\n"
    "Options:\n"
    "  --home DIR      the home directory: \"Lumbra.cfg\", the lock file that keeps\n"
    "                  a second server from starting, and the daily log files\n"
    "                  LOGyyyymmdd.log (every log line also goes to standard error);\n"
    "                  default $LUMBRA_HOME, else the program's own directory\n"
    "  --port N        the OPC UA endpoint's TCP port (default 4840; 0: a free\n"
    "                  port, named in the log line \"OPC UA endpoint is: ...\")\n"
    "  --idle-release SECONDS\n"
    "                  an item that clients only read or write (nobody monitors\n"
    "                  it) is given back to its group, which then stops polling\n"
    "                  it, this long after the last read (default 60)\n"
    "  --max-items-per-session N\n"
    "                  the new items one OPC UA session may have made the groups\n"
    "                  poll at once (default 10000); one more is refused\n"
    "  --watch ITEMS   add these items (dotted item IDs, e.g. GROUP1.md13,\n"
    "                  GROUP1.ST_WGT_A) at start as a client would, and print\n"
    "                  their values and qualities once a second\n"
    "  -RegServer, -UnregServer\n"
    "                  register or unregister the server (also /regserver, any\n"
    "                  case); nothing to do on Linux: reports ok and ends\n"
    "  -h, --help      this text\n"
    "\n"
    "Settings (stored in $XDG_CONFIG_HOME, default ~/.config, in\n"
    "\"Velmar Instruments/Lumbra OPC Server.conf\"; read at every start): these\n"
    "options write them and end without starting the server.\n"
    "  --days-to-keep N   keep the log files of the last N days (0: forever;\n"
    "                     default 5)\n"
    "  --no-debug-output  write no debug lines of the server's parts (start-up\n"
    "                     lines and plain log lines stay)\n"
    "  --debug-output     write them again (the default)\n"
    "\n"
    "Exit status: 0 ended by a signal or after a registration switch; 1 the\n"
    "driver is missing or too old, another server runs in the home directory,\n"
    "the home directory is missing or not writable, or the toolkit cannot\n"
    "start (the OPC UA port is taken); 2 usage error.\n";

// The class identifier the server starts the toolkit with.
constexpr GUID kClassId = {0x6A1C3F2B, 0x58E4, 0x4D17, {0x9B, 0x2E, 0x71, 0x0C, 0x4A, 0xD3, 0x86, 0x5F}};
constexpr GUID kFixedId = {0x2F0B9D4E, 0x13A7, 0x4C62, {0xA8, 0x55, 0x3E, 0x9D, 0x07, 0xB1, 0xC4, 0x28}};

// readlink does not NUL-terminate, so the string is built from the returned length; a failed read
// or a path without a slash gives ".".
std::string programDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string text(path, static_cast<std::size_t>(length));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string lowered(std::string text) {
  // tolower gets an unsigned char value, as a negative char would be outside its domain.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first registration switch of the command line: its arguments cut at
// "-", "/" and blanks, compared without regard to case.
std::string registrationSwitch(int argc, char** argv) {
  // Every argument is cut into words at each '-', '/', blank and at its end, so "-RegServer",
  // "/regserver" and "--UNREGSERVER" all match; the first matching word in any argument wins.
  for (int i = 1; i < argc; ++i) {
    std::string token;
    for (const char* p = argv[i];; ++p) {
      if (*p == '\0' || *p == '-' || *p == '/' || *p == ' ') {
        const std::string word = lowered(token);
        if (word == "regserver" || word == "unregserver") return word;
        token.clear();
        if (*p == '\0') break;
      } else {
        token += *p;
      }
    }
  }
  // An empty string: the command line has no registration switch.
  return {};
}

// The crash handler of fatal signals: one line, then the default action
// (a core dump where the system keeps them). Only async-signal-safe calls.
void fatalSignal(int signalNumber) {
  static const char kLine[] = "crashed... see error log file\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  // Back to the default action and raised again, so the process still ends as the signal would end
  // it.
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

// Run for an uncaught exception: logs, shuts the toolkit down, then ends at once with status 1
// without running exit handlers or static destructors.
void terminateHandler() {
  CShellApp::logLine("crashed... see error log file");
  shutdownServer();
  std::_Exit(1);
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The test is <=, so the part after the last comma is taken too; empty parts are skipped:
  // "a,,b," gives {a, b} and "" gives none.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Only exactly good quality prints "good"; uncertain ones print "bad".
const char* qualityText(std::uint16_t quality) { return quality == OPC_QUALITY_GOOD ? "good" : "bad"; }

// A whole decimal number in [low, high]; false otherwise.
bool parseNumber(const std::string& text, long low, long high, long* out) {
  // A leading sign or blank, which strtol would accept, is refused, so "-1" and " 5" fail; a
  // trailing character fails through *end.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// The settings options: the stored settings (when there are any) with the
// given ones changed, written back. 0 when they were written, else 1.
int writeSettingsAndEnd(long daysToKeep, int noDebug) {
  // Without a stored file, the defaults are written with the given changes; a negative argument
  // leaves that setting as read.
  Settings settings(Settings::defaultPath());
  settings.setMessageBox([](const std::string& text) { std::fprintf(stderr, "lumbra: %s\n", text.c_str()); });
  if (std::ifstream(settings.getPath()).good()) settings.readSettings();
  if (daysToKeep >= 0) settings.daysToKeepLog = static_cast<int>(daysToKeep);
  // The debug switch is the process-wide noDebugOutput flag, which writeSettings stores and the
  // line below prints.
  if (noDebug >= 0) noDebugOutput.store(noDebug, std::memory_order_relaxed);
  if (!settings.writeSettings()) return 1;
  std::printf("Settings written to %s: DaysToKeepLog=%d NoMessageDebug=%d\n", settings.getPath().c_str(),
              settings.daysToKeepLog, noDebugOutput.load(std::memory_order_relaxed));
  return 0;
}

// The daily log file of the home directory, attached to the application's
// log together with the console echo for as long as it lives.
class AttachedLogFile {
 public:
  // The log file is attached before the standard-error echo and detached after it, so file logging
  // spans the echo's whole lifetime.
  explicit AttachedLogFile(const std::string& home) : file(home + "/LOG") {
    CShellApp::addLogTarget(&file);
    CShellApp::addLogTarget(&standardErrorLogTarget());
  }
  ~AttachedLogFile() {
    CShellApp::removeLogTarget(&standardErrorLogTarget());
    CShellApp::removeLogTarget(&file);
  }
  LogFile file;
};

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string watch;
  // Either settings option given sends main to writeSettingsAndEnd instead of starting the server.
  long daysToKeepSetting = -1;  // -1: not given
  int noDebugSetting = -1;      // -1: not given
  ToolkitServer::Endpoint endpoint;
  // Toolkit log lines go through the application log, so they reach the log file and standard
  // error.
  endpoint.log = [](const std::string& line) { CShellApp::log("%s", line.c_str()); };
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // When both forms are given, the last one counts.
    if (argument == "--no-debug-output" || argument == "--debug-output") {
      noDebugSetting = argument == "--no-debug-output" ? 1 : 0;
      continue;
    }
    if (argument == "--days-to-keep") {
      // The value is checked before it is consumed; a missing or bad value ends with status 2.
      if (i + 1 >= argc || !parseNumber(argv[i + 1], 0, 100000, &daysToKeepSetting)) {
        std::fprintf(stderr, "lumbra: --days-to-keep wants a number from 0 to 100000\n%s", kUsage);
        return 2;
      }
      ++i;
      continue;
    }
    // A value option as the last argument is a usage error rather than reading past argv.
    const bool takesValue =
        argument == "--home" || argument == "--watch" || argument == "--port" || argument == "--idle-release" ||
        argument == "--max-items-per-session";
    if (takesValue && i + 1 >= argc) {
      std::fprintf(stderr, "lumbra: %s needs a value\n%s", argument.c_str(), kUsage);
      return 2;
    }
    long number = 0;
    if (argument == "--home" || argument == "--watch") {
      (argument == "--home" ? home : watch) = argv[++i];
    } else if (argument == "--port" || argument == "--idle-release" || argument == "--max-items-per-session") {
      const std::string value = argv[++i];
      // Ranges: port 0 to 65535, idle release 0 to 86400 seconds, items per session 1 to 1000000.
      const long low = argument == "--max-items-per-session" ? 1 : 0;
      const long high = argument == "--port" ? 65535 : argument == "--idle-release" ? 86400 : 1000000;
      if (!parseNumber(value, low, high, &number)) {
        std::fprintf(stderr, "lumbra: %s wants a number from %ld to %ld, not '%s'\n%s", argument.c_str(), low, high,
                     value.c_str(), kUsage);
        return 2;
      }
      if (argument == "--port") {
        endpoint.port = static_cast<std::uint16_t>(number);
      } else if (argument == "--idle-release") {
        endpoint.idleRelease = std::chrono::seconds(number);
      } else {
        endpoint.maxItemsPerSession = static_cast<std::size_t>(number);
      }
    } else if (registrationSwitch(2, &argv[i - 1]).empty()) {
      std::fprintf(stderr, "lumbra: unknown argument '%s'\n%s", argument.c_str(), kUsage);
      return 2;
    }
  }
  if (home.empty()) {
    const char* environment = std::getenv("LUMBRA_HOME");
    // Priority: --home, then a non-empty LUMBRA_HOME, then the executable's directory.
    home = environment != nullptr && *environment != '\0' ? environment : programDirectory();
  }

  // Settings options end here, before the log file, the lock or the driver are touched.
  if (daysToKeepSetting >= 0 || noDebugSetting >= 0) return writeSettingsAndEnd(daysToKeepSetting, noDebugSetting);

  // Lives until main returns, so every line logged up to and after shutdownServer still reaches
  // the file and standard error.
  AttachedLogFile logging(home);
  CShellApp::log("-------------------------------------------");
  CShellApp::log("Lumbra OPC Server started");

  const std::string registration = registrationSwitch(argc, argv);
  if (!registration.empty()) {
    // Registration serves no clients: any free port does.
    endpoint.port = 0;
    ToolkitServer::instance().setEndpoint(endpoint);
    // startServer returns 0 on failure; no callback is registered on this path.
    if (startServer(nullptr, &kClassId, kFixedId) == 0) {
      messageBox("Could not start FSServer");
      return 1;
    }
    if (registration == "unregserver") {
      messageBox(unregisterServer() < 0 ? "UnregisterServer Failed" : "UnregisterServer ok");
    } else {
      messageBox(registerServer() < 0 ? "RegisterServer Failed" : "RegisterServer ok");
    }
    shutdownServer();
    return 0;
  }

  // The lock is taken before the settings, the driver or the toolkit, so a second server ends with
  // status 1 before touching anything.
  InstanceLock instance;
  switch (instance.acquire(home)) {
    case InstanceLock::Result::kAcquired:
      break;
    case InstanceLock::Result::kHeldElsewhere:
      messageBox("Lumbra is already running!!!");
      return 1;
    case InstanceLock::Result::kFailed:
      messageBox(instance.failure());
      return 1;
  }

  Settings settings(Settings::defaultPath(), &logging.file);
  settings.setMessageBox(messageBox);
  settings.readSettings();

  // SIGTERM and SIGINT are taken by the main thread alone (sigtimedwait
  // below): every thread started from here on inherits the mask.
  sigset_t stopSignals;
  // Blocked before any thread starts, so the signals stay pending until sigtimedwait takes them in
  // the loop below.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writes to a closed connection then fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(terminateHandler);
  for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(fatal, fatalSignal);

  // The optional diagnostics library: loaded when present, nothing called.
  void* diagnostics = dlopen((programDirectory() + "/QuarnBlackBox.so").c_str(), RTLD_NOW | RTLD_LOCAL);

  // Deleted here on each early failure; once registerCallback has it, shutdownServer destroys it.
  auto* callback = new CShellCallback(home);
  startDriver();
  // The version check's nonzero result is used directly as the exit status.
  if (const int failed = checkVersions(); failed != 0) {
    delete callback;
    return failed;
  }
  // The device groups exist before the toolkit starts serving their items.
  callback->loadConfiguration();
  ToolkitServer::instance().setEndpoint(endpoint);
  if (startServer(nullptr, &kClassId, kFixedId) == 0) {
    messageBox("Could not start FSServer");
    delete callback;
    return 1;
  }
  registerCallback(callback);
  CShellApp::log("OPC UA endpoint is: %s", ToolkitServer::instance().endpointUrl().c_str());
  CShellApp::log("Log file path is: %s", logging.file.getBasePath().c_str());
  // The ticker starts only after the callback is registered and the endpoint is known.
  callback->startTicker();

  std::vector<std::pair<std::string, CTag*>> watched;
  for (const std::string& name : splitList(watch)) {
    CTag* tag = callback->requestTag(name, "", VT_EMPTY);
    if (tag == nullptr) {
      std::fprintf(stderr, "lumbra: --watch: no item %s\n", name.c_str());
      continue;
    }
    // The group use makes the item's group poll it for the whole run, as a client's item would.
    tag->addGroupUse();
    watched.emplace_back(name, tag);
  }

  for (;;) {
    const timespec second{1, 0};
    // Waits at most one second for a stop signal; a timeout or an interruption returns another
    // value and leads to one round of watch output.
    const int received = sigtimedwait(&stopSignals, nullptr, &second);
    if (received == SIGTERM || received == SIGINT) break;
    for (auto& [name, tag] : watched) {
      callback->ReadTag(tag);
      GPvariant value;
      std::uint16_t quality;
      {
        // The value and quality are copied under the item lock, so the two printed belong to the
        // same reading.
        std::lock_guard<std::recursive_mutex> itemLock(pointLock());
        value.set(tag->value);
        quality = tag->quality;
      }
      std::printf("%s = %s (%s)\n", name.c_str(), value.valueText().c_str(), qualityText(quality));
    }
    if (!watched.empty()) std::fflush(stdout);
  }

  CShellApp::log("Lumbra OPC Server stopping");
  // Deletes the callback: the ticker stops, then every group closes its
  // device.
  shutdownServer();
  // Unloaded only after the toolkit and its threads are shut down.
  if (diagnostics != nullptr) dlclose(diagnostics);
  return 0;
}
