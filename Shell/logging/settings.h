// Settings: the logging settings that survive a restart, in the user's
// settings file: the program that shows the log file ("LogViewerApp"), the
// days log files are kept ("DaysToKeepLog", 0 keeps them forever) and the
// "No Debug output" switch ("NoMessageDebug", 1 sets noDebugOutput).
//
// The file is "<config>/Velmar Instruments/Lumbra OPC Server.conf", where
// <config> is $XDG_CONFIG_HOME (an absolute path), else $HOME/.config (the
// home directory of the user's account when HOME is not set). The values
// stand in its section [General], read and written with IniFile; a rewrite
// replaces the file atomically and keeps every other key of it.
//
// Failures are reported through the message box function and make the
// operation return false:
//   "Could not connect to registry"  no settings directory can be found
//   "Could not open registry key"    the file is there but cannot be read;
//                                    write: also its directory cannot be made
//   "Could not write registry key"   the file cannot be replaced
//
// Thread safety: none; the main (window) thread reads at start-up and
// writes after the user changed a setting. noDebugOutput is an atomic.
#ifndef LUMBRA_SHELL_LOGGING_SETTINGS_H
#define LUMBRA_SHELL_LOGGING_SETTINGS_H

#include <functional>
#include <string>

class LogFile;

class Settings {
 public:
  // The viewer when none is stored: the desktop's opener of files.
  static constexpr const char* kDefaultLogViewer = "xdg-open";
  static constexpr int kDefaultDaysToKeep = 5;
  static constexpr const char* kSection = "General";

  // The settings file of this user (above); "" when no configuration
  // directory can be found.
  static std::string defaultPath();

  // `path` is the settings file ("" stands for none that can be found);
  // `logFile` (not owned, may be null) gets the days to keep.
  explicit Settings(std::string path, LogFile* logFile = nullptr);

  // Where failures are shown; by default a line in the application's log
  // that also reaches standard error once (CShellApp::logConsoleLine).
  void setMessageBox(std::function<void(const std::string&)> function);

  // Reads the file: "LogViewerApp" into logViewerApp (kDefaultLogViewer
  // when missing or empty); "DaysToKeepLog" into daysToKeepLog (5 when
  // missing or not a number), which is passed to the log file;
  // "NoMessageDebug", when it holds a number, sets noDebugOutput to 1 for
  // one that is not 0, else to 0. A missing file (a fresh machine) reads as
  // an empty one, without a message: the defaults apply and the log file
  // keeps 5 days. A file that is there but cannot be read changes nothing
  // and passes nothing to the log file (message, false). True when the
  // settings were read or are the defaults of a missing file.
  bool readSettings();

  // Passes daysToKeepLog to the log file and writes the three values
  // (NoMessageDebug from noDebugOutput), making the directory and the file
  // when they are missing. True when the file holds them.
  bool writeSettings();

  const std::string& getPath() const { return path; }

  std::string logViewerApp = kDefaultLogViewer;
  int daysToKeepLog = kDefaultDaysToKeep;

 private:
  void show(const std::string& text) const;

  std::string path;
  LogFile* logFile;
  std::function<void(const std::string&)> messageBox;
};

#endif  // LUMBRA_SHELL_LOGGING_SETTINGS_H
