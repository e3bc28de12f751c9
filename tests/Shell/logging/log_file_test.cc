// The daily log file in a temporary directory, with a clock the test sets:
// file names, the change of file at local midnight, the retention pass with
// its cut-off and the names it leaves alone, and a directory that cannot be
// written.
#include "logging/log_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// A local time, with milliseconds.
TimePoint localTime(int year, int month, int day, int hour, int minute, int second, int millisecond = 0) {
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millisecond);
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("log_file_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string base() const { return (dir / "LOG").string(); }
  LogFile::Clock clock() {
    return [this] { return now; };
  }
  void touch(const std::string& name) { std::ofstream(dir / name) << "old\n"; }

  fs::path dir;
  TimePoint now = localTime(2014, 3, 7, 9, 5, 1);
};

// With 5 days to keep on 7 March the cut-off is 2 March: older log files
// ("LOG", eight digits, ".log") go, the rest stay, whatever else lies in the
// directory, even when its name begins with "LOG" and ends in ".log".
// Nothing is deleted before the days are set, a negative number is ignored,
// and 0 keeps everything.
TEST_F(LogFileTest, RetentionDeletesFilesDatedBeforeTheCutOff) {
  const std::vector<std::string> deleted = {"LOG20140301.log", "LOG20131231.log", "LOG00000000.log"};
  const std::vector<std::string> kept = {
      "LOG20140302.log", "LOG20140306.log", "LOG.log", "LOG20140101", "LOG20140101.txt", "other20140101.log",
      "log20140101.log", "LOG 2.log", "LOG.bak.log", "LOG-keep-this.log", "LOG20140228.log.bak",
      "LOG20140101.log.log", "LOG20140101.LOG", "LOG2014030a.log",
      "LOG2014030.log", "LOG201403011.log"};  // seven and nine digits
  for (const auto& name : deleted) touch(name);
  for (const auto& name : kept) touch(name);
  fs::create_directory(dir / "LOG20140101.log");  // a directory, never a log file

  LogFile file(base(), clock());
  EXPECT_EQ(file.getBasePath(), base());
  EXPECT_EQ(file.getFilePath(), base() + "20140307.log");
  for (const auto& name : deleted) EXPECT_TRUE(fs::exists(dir / name)) << name << ": no days set yet";

  file.setDaysToKeep(0);
  for (const auto& name : deleted) EXPECT_TRUE(fs::exists(dir / name)) << name << ": 0 keeps everything";

  file.setDaysToKeep(5);
  EXPECT_EQ(file.getDaysToKeep(), 5);
  for (const auto& name : deleted) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / "LOG20140101.log"));
  EXPECT_TRUE(fs::exists(dir / "LOG20140307.log"));
  EXPECT_EQ(file.getLastError(), "");

  file.setDaysToKeep(-1);
  EXPECT_EQ(file.getDaysToKeep(), 5) << "a negative number is ignored";
}

// Lines are appended to the file of their local day: the first line after
// midnight (00:00:00.5) opens the next day's file, which also runs the
// retention pass of that day. A file of the same day that exists already is
// appended to.
TEST_F(LogFileTest, TheFirstLineAfterMidnightGoesToTheNewDaysFile) {
  touch("LOG20140305.log");
  touch("LOG20140307.log");
  now = localTime(2014, 3, 6, 23, 59, 59, 900);
  LogFile file(base(), clock());
  file.setDaysToKeep(1);
  EXPECT_TRUE(fs::exists(dir / "LOG20140305.log")) << "on 6 March the cut-off is 5 March";
  EXPECT_TRUE(file.write("before midnight"));

  now = localTime(2014, 3, 7, 0, 0, 0, 500);
  EXPECT_TRUE(file.write("after midnight"));
  EXPECT_TRUE(file.write("second line"));
  EXPECT_EQ(contents(dir / "LOG20140306.log"), "before midnight\n");
  EXPECT_EQ(contents(dir / "LOG20140307.log"), "old\nafter midnight\nsecond line\n");
  EXPECT_EQ(file.getFilePath(), base() + "20140307.log");
  EXPECT_FALSE(fs::exists(dir / "LOG20140305.log")) << "the new day's pass: cut-off 6 March";
  EXPECT_TRUE(fs::exists(dir / "LOG20140306.log"));

  // A clock set back a day writes to that day's file again.
  now = localTime(2014, 3, 6, 12, 0, 0);
  EXPECT_TRUE(file.write("clock set back"));
  EXPECT_EQ(contents(dir / "LOG20140306.log"), "before midnight\nclock set back\n");
}

// A directory that does not exist: lines are lost and write says so, the
// retention pass fails with its message, nothing crashes. Once the
// directory exists, the next day's file is written.
TEST_F(LogFileTest, ADirectoryThatCannotBeWrittenLosesTheLines) {
  const fs::path missing = dir / "missing";
  LogFile file((missing / "LOG").string(), clock());
  EXPECT_FALSE(file.write("lost"));
  file.setDaysToKeep(5);
  EXPECT_EQ(file.getLastError(), "could not open log directory " + missing.string() + "/");
  EXPECT_FALSE(file.open());
  EXPECT_FALSE(file.write("lost too"));

  fs::create_directories(missing);
  now += std::chrono::hours(24);
  EXPECT_TRUE(file.write("found"));
  EXPECT_EQ(contents(missing / "LOG20140308.log"), "found\n");
}

// Attached to the application's log, it receives every line.
TEST_F(LogFileTest, AttachedItReceivesEveryLogLine) {
  LogFile file(base(), clock());
  CShellApp::addLogTarget(&file);
  CShellApp::log("Log file path is: %s", file.getBasePath().c_str());
  logText("plain %d", 7);
  CShellApp::removeLogTarget(&file);
  EXPECT_EQ(contents(dir / "LOG20140307.log"), "Lumbra: : Log file path is: " + base() + "\nplain 7\n");
}

}  // namespace
