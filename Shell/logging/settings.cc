#include "logging/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/ini_file.h"
#include "logging/log.h"
#include "logging/log_file.h"

namespace {

// A whole value read as a decimal number (blanks around it allowed); none
// when it holds anything else.
std::optional<int> numberValue(const std::string& text) {
  std::size_t used = 0;
  const int value = decimalValue(text, &used);
  if (used == 0) return std::nullopt;
  while (used < text.size() && text[used] == ' ') ++used;
  if (used != text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string Settings::defaultPath() {
  std::string directory;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    directory = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') {
      const passwd* account = ::getpwuid(::getuid());
      home = account != nullptr ? account->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] == '\0') return {};
    directory = std::string(home) + "/.config";
  }
  return directory + "/Velmar Instruments/Lumbra OPC Server.conf";
}

Settings::Settings(std::string settingsPath, LogFile* file) : path(std::move(settingsPath)), logFile(file) {}

void Settings::setMessageBox(std::function<void(const std::string&)> function) { messageBox = std::move(function); }

void Settings::show(const std::string& text) const {
  if (messageBox) {
    messageBox(text);
    return;
  }
  CShellApp::logConsoleLine(text);
}

bool Settings::readSettings() {
  if (path.empty()) {
    show("Could not connect to registry");
    return false;
  }
  // No file yet (a fresh machine) reads as an empty one: every value takes
  // its default, and the log file gets the default days to keep. A file that
  // is there but cannot be read changes nothing: the days stored in it may
  // be more than the default, and its log files must not go for a guess.
  IniFile file(path);
  if (!file.read() && file.hasError()) {
    show("Could not open registry key");
    return false;
  }
  logViewerApp = file.getValue(kSection, "LogViewerApp");
  if (logViewerApp.empty()) logViewerApp = kDefaultLogViewer;
  daysToKeepLog = numberValue(file.getValue(kSection, "DaysToKeepLog")).value_or(kDefaultDaysToKeep);
  if (logFile != nullptr) logFile->setDaysToKeep(daysToKeepLog);
  if (const std::optional<int> silent = numberValue(file.getValue(kSection, "NoMessageDebug"))) {
    noDebugOutput.store(*silent != 0 ? 1 : 0, std::memory_order_relaxed);
  }
  return true;
}

bool Settings::writeSettings() {
  if (path.empty()) {
    show("Could not connect to registry");
    return false;
  }
  // Open: the directory is made when missing, and the file's other keys are
  // kept (a file that exists but cannot be read is not replaced).
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  IniFile file(path);
  if (error || (!file.read() && file.hasError())) {
    show("Could not open registry key");
    return false;
  }
  file.setValue(kSection, "LogViewerApp", logViewerApp);
  if (logFile != nullptr) logFile->setDaysToKeep(daysToKeepLog);
  file.setValueInt(kSection, "DaysToKeepLog", daysToKeepLog);
  file.setValueInt(kSection, "NoMessageDebug", noDebugOutput.load(std::memory_order_relaxed) != 0 ? 1 : 0);
  if (!file.write()) {
    show("Could not write registry key");
    return false;
  }
  return true;
}
