// The logging settings in a settings file of a temporary configuration
// directory: where the file lies, a fresh machine without the file, the
// first write creating it, the debug switch writing all three values, a
// damaged file, and locations that cannot be used.
#include "logging/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/ini_file.h"
#include "logging/log.h"
#include "logging/log_file.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope (null unsets it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("settings_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "logs");
    noDebugOutput = 0;
  }
  void TearDown() override {
    noDebugOutput = 0;
    fs::remove_all(dir);
    fs::remove(logFile.getFilePath());
  }

  std::string settingsPath() const { return (dir / "config/Velmar Instruments/Lumbra OPC Server.conf").string(); }
  // Settings over `path` whose messages are collected.
  Settings make(const std::string& path) {
    Settings settings(path, &logFile);
    settings.setMessageBox([this](const std::string& text) { messages.push_back(text); });
    return settings;
  }

  fs::path dir;
  LogFile logFile{(fs::path(::testing::TempDir()) / ("settings_test_LOG" + std::to_string(::getpid()))).string()};
  std::vector<std::string> messages;
};

TEST_F(SettingsTest, TheFileLiesInTheUsersConfigurationDirectory) {
  const std::string leaf = "/Velmar Instruments/Lumbra OPC Server.conf";
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/conf");
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(Settings::defaultPath(), "/srv/conf" + leaf);
  }
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/conf"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", unusable);
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(Settings::defaultPath(), "/home/op/.config" + leaf) << (unusable ? unusable : "unset");
  }
}

// A fresh machine: reading without a file gives the defaults without a
// message and passes the default 5 days to the log file; the first write
// makes the directory and the file with all three values, and reading it
// again passes the stored days to the log file.
TEST_F(SettingsTest, AFreshMachineReadsDefaultsAndTheFirstWriteCreatesTheFile) {
  Settings settings = make(settingsPath());
  settings.logViewerApp = "stale";
  settings.daysToKeepLog = 1;
  EXPECT_TRUE(settings.readSettings());
  EXPECT_EQ(messages, std::vector<std::string>{});
  EXPECT_EQ(settings.logViewerApp, "xdg-open");
  EXPECT_EQ(settings.daysToKeepLog, 5);
  EXPECT_EQ(logFile.getDaysToKeep(), 5);
  EXPECT_EQ(noDebugOutput.load(), 0);
  EXPECT_FALSE(fs::exists(settingsPath())) << "reading creates nothing";

  settings.daysToKeepLog = 9;
  ASSERT_TRUE(settings.writeSettings()) << messages.back();
  EXPECT_EQ(logFile.getDaysToKeep(), 9);
  EXPECT_EQ(contents(settingsPath()),
            "[General]\r\nLogViewerApp=xdg-open\r\nDaysToKeepLog=9\r\nNoMessageDebug=0\r\n\r\n");
  EXPECT_EQ(fs::directory_iterator(fs::path(settingsPath()).parent_path())->path(), settingsPath())
      << "only the file: no temporary file stays";

  logFile.setDaysToKeep(0);
  Settings again = make(settingsPath());
  EXPECT_TRUE(again.readSettings());
  EXPECT_EQ(again.daysToKeepLog, 9);
  EXPECT_EQ(logFile.getDaysToKeep(), 9);
  EXPECT_TRUE(messages.empty());
}

// Toggling "No Debug output" writes all three values, other keys of the
// file stay, and a restart reads the switch back.
TEST_F(SettingsTest, TogglingTheDebugSwitchWritesAllThreeValues) {
  fs::create_directories(fs::path(settingsPath()).parent_path());
  std::ofstream(settingsPath(), std::ios::binary)
      << "[General]\nLogViewerApp=less\nDaysToKeepLog=3\n[Window]\nGeometry=1 2 3 4\n";
  Settings settings = make(settingsPath());
  ASSERT_TRUE(settings.readSettings());
  EXPECT_EQ(settings.logViewerApp, "less");

  noDebugOutput = 1;
  ASSERT_TRUE(settings.writeSettings());
  IniFile written(settingsPath());
  ASSERT_TRUE(written.read());
  EXPECT_EQ(written.getValue("General", "LogViewerApp"), "less");
  EXPECT_EQ(written.getValue("General", "DaysToKeepLog"), "3");
  EXPECT_EQ(written.getValue("General", "NoMessageDebug"), "1");
  EXPECT_EQ(written.getValue("Window", "Geometry"), "1 2 3 4");

  noDebugOutput = 0;
  EXPECT_TRUE(make(settingsPath()).readSettings());
  EXPECT_EQ(noDebugOutput.load(), 1);
  EXPECT_TRUE(messages.empty());
}

// A damaged file gives what can be read: values that are no numbers count
// as missing, a missing switch leaves noDebugOutput alone.
TEST_F(SettingsTest, ADamagedFileReadsWhatItCan) {
  struct Case {
    std::string text;
    std::string viewer;
    int days;
    int silent;  // noDebugOutput after reading, from 1 before
  };
  const std::vector<Case> cases = {
      {std::string("\xff\xfe\0garbage\n", 11) + "[General]\nDaysToKeepLog=abc\nNoMessageDebug=0\n", "xdg-open", 5, 0},
      {"[General]\nLogViewerApp=\nDaysToKeepLog=12x\nNoMessageDebug=yes\n", "xdg-open", 5, 1},
      {"[General]\nLogViewerApp=gedit\nDaysToKeepLog= 2 \nNoMessageDebug=7\n[General\n", "gedit", 2, 1},
      {"[Other]\nDaysToKeepLog=1\n", "xdg-open", 5, 1},
  };
  fs::create_directories(fs::path(settingsPath()).parent_path());
  for (const Case& c : cases) {
    std::ofstream(settingsPath(), std::ios::binary | std::ios::trunc) << c.text;
    noDebugOutput = 1;
    Settings settings = make(settingsPath());
    EXPECT_TRUE(settings.readSettings()) << c.text;
    EXPECT_EQ(settings.logViewerApp, c.viewer) << c.text;
    EXPECT_EQ(settings.daysToKeepLog, c.days) << c.text;
    EXPECT_EQ(logFile.getDaysToKeep(), c.days) << c.text;
    EXPECT_EQ(noDebugOutput.load(), c.silent) << c.text;
  }
  EXPECT_TRUE(messages.empty());
}

// Locations that cannot be used: none at all, a file that is there but
// cannot be read (a directory stands in its place: reading changes nothing,
// the log file keeps its days), a directory that cannot be made (a file
// stands in its place), a value the file cannot hold. The old file stays as
// it was.
TEST_F(SettingsTest, FailuresShowTheirMessage) {
  Settings nowhere = make("");
  EXPECT_FALSE(nowhere.readSettings());
  EXPECT_FALSE(nowhere.writeSettings());

  fs::create_directories(dir / "unreadable.conf");
  Settings unreadable = make((dir / "unreadable.conf").string());
  unreadable.daysToKeepLog = 1;
  EXPECT_FALSE(unreadable.readSettings());
  EXPECT_EQ(unreadable.daysToKeepLog, 1);
  EXPECT_EQ(logFile.getDaysToKeep(), 0);

  std::ofstream(dir / "file") << "x";
  Settings blocked = make((dir / "file/Velmar Instruments/Lumbra OPC Server.conf").string());
  EXPECT_FALSE(blocked.writeSettings());

  Settings settings = make(settingsPath());
  ASSERT_TRUE(settings.writeSettings());
  const std::string before = contents(settingsPath());
  settings.logViewerApp = "two\nlines";
  EXPECT_FALSE(settings.writeSettings());
  EXPECT_EQ(contents(settingsPath()), before);
  EXPECT_EQ(messages, (std::vector<std::string>{"Could not connect to registry", "Could not connect to registry",
                                                "Could not open registry key", "Could not open registry key",
                                                "Could not write registry key"}));
}

}  // namespace
