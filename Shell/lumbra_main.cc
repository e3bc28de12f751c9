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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "core/shell_callback.h"
#include "core/start_up.h"
#include "items/gpvariant.h"
#include "items/poll_item.h"
#include "logging/log.h"
#include "toolkit/toolkit.h"

namespace {

constexpr char kUsage[] =
    "Usage: lumbra [--home DIR] [--watch ITEM[,ITEM...]] [-RegServer | -UnregServer]\n"
    "The Lumbra OPC server: serves the data of KM44xx and KM66xx weighing\n"
    "instruments. It starts the link driver (qkdriver) when none runs, checks\n"
    "the versions of library and driver, builds the device groups of\n"
    "\"Lumbra.cfg\" and polls the instruments of the groups whose items are in\n"
    "use. It runs until SIGTERM or SIGINT (Ctrl-C), then closes every device\n"
    "and ends with status 0.\n"
    "\n"
    "Options:\n"
    "  --home DIR      the home directory: \"Lumbra.cfg\", the lock file that keeps\n"
    "                  a second server from starting (and later the log files);\n"
    "                  default $LUMBRA_HOME, else the program's own directory\n"
    "  --watch ITEMS   add these items (dotted item IDs, e.g. GROUP1.md13,\n"
    "                  GROUP1.ST_WGT_A) at start as a client would, and print\n"
    "                  their values and qualities once a second\n"
    "  -RegServer, -UnregServer\n"
    "                  register or unregister the server (also /regserver, any\n"
    "                  case); nothing to do on Linux: reports ok and ends\n"
    "  -h, --help      this text\n"
    "\n"
    "Exit status: 0 ended by a signal or after a registration switch; 1 the\n"
    "driver is missing or too old, another server runs in the home directory,\n"
    "or the toolkit cannot start; 2 usage error.\n";

// The class identifier the server starts the toolkit with.
constexpr GUID kClassId = {0x6A1C3F2B, 0x58E4, 0x4D17, {0x9B, 0x2E, 0x71, 0x0C, 0x4A, 0xD3, 0x86, 0x5F}};
constexpr GUID kFixedId = {0x2F0B9D4E, 0x13A7, 0x4C62, {0xA8, 0x55, 0x3E, 0x9D, 0x07, 0xB1, 0xC4, 0x28}};

std::string programDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  std::string text(path, static_cast<std::size_t>(length));
  const std::size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The first registration switch of the command line: its arguments cut at
// "-", "/" and blanks, compared without regard to case.
std::string registrationSwitch(int argc, char** argv) {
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
  return {};
}

// The crash handler of fatal signals: one line, then the default action
// (a core dump where the system keeps them). Only async-signal-safe calls.
void fatalSignal(int signalNumber) {
  static const char kLine[] = "crashed... see error log file\n";
  ssize_t ignored = write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void terminateHandler() {
  CShellApp::logLine("crashed... see error log file");
  shutdownServer();
  std::_Exit(1);
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty()) names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

const char* qualityText(std::uint16_t quality) { return quality == OPC_QUALITY_GOOD ? "good" : "bad"; }

}  // namespace

int main(int argc, char** argv) {
  std::string home;
  std::string watch;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "-h" || argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((argument == "--home" || argument == "--watch") && i + 1 < argc) {
      (argument == "--home" ? home : watch) = argv[++i];
    } else if (argument == "--home" || argument == "--watch") {
      std::fprintf(stderr, "lumbra: %s needs a value\n%s", argument.c_str(), kUsage);
      return 2;
    } else if (registrationSwitch(2, &argv[i - 1]).empty()) {
      std::fprintf(stderr, "lumbra: unknown argument '%s'\n%s", argument.c_str(), kUsage);
      return 2;
    }
  }
  if (home.empty()) {
    const char* environment = std::getenv("LUMBRA_HOME");
    home = environment != nullptr && *environment != '\0' ? environment : programDirectory();
  }

  CShellApp::log("-------------------------------------------");
  CShellApp::log("Lumbra OPC Server started");

  const std::string registration = registrationSwitch(argc, argv);
  if (!registration.empty()) {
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

  InstanceLock instance;
  if (!instance.acquire(home)) {
    messageBox("Lumbra is already running!!!");
    return 1;
  }

  // SIGTERM and SIGINT are taken by the main thread alone (sigtimedwait
  // below): every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::set_terminate(terminateHandler);
  for (int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(fatal, fatalSignal);

  // The optional diagnostics library: loaded when present, nothing called.
  void* diagnostics = dlopen((programDirectory() + "/QuarnBlackBox.so").c_str(), RTLD_NOW | RTLD_LOCAL);

  auto* callback = new CShellCallback(home);
  startDriver();
  if (const int failed = checkVersions(); failed != 0) {
    delete callback;
    return failed;
  }
  callback->loadConfiguration();
  if (startServer(nullptr, &kClassId, kFixedId) == 0) {
    messageBox("Could not start FSServer");
    delete callback;
    return 1;
  }
  registerCallback(callback);
  CShellApp::log("Log file path is: %s", home.c_str());
  callback->startTicker();

  std::vector<std::pair<std::string, CTag*>> watched;
  for (const std::string& name : splitList(watch)) {
    CTag* tag = callback->requestTag(name, "", VT_EMPTY);
    if (tag == nullptr) {
      std::fprintf(stderr, "lumbra: --watch: no item %s\n", name.c_str());
      continue;
    }
    tag->addGroupUse();
    watched.emplace_back(name, tag);
  }

  for (;;) {
    const timespec second{1, 0};
    const int received = sigtimedwait(&stopSignals, nullptr, &second);
    if (received == SIGTERM || received == SIGINT) break;
    for (auto& [name, tag] : watched) {
      callback->ReadTag(tag);
      GPvariant value;
      std::uint16_t quality;
      {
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
  if (diagnostics != nullptr) dlclose(diagnostics);
  return 0;
}
