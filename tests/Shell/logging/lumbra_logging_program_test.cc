// The lumbra program's log file and settings as a process: every line of a
// running server reaches the day's log file in its home directory, the
// stored settings apply at start (old log files go, "NoMessageDebug"
// silences the parts' debug lines), a fresh machine keeps the default 5
// days, and the settings options write the settings file (through a
// symbolic link too) and end. Each test has its own configuration directory
// (XDG_CONFIG_HOME).
//
// Instrument address: 127.0.0.194.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/simulated_instrument.h"

namespace lumbra::test {
namespace {

namespace fs = std::filesystem;

std::string lumbraPath() { return binDir() + "/lumbra"; }

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The local day `daysBefore` days before today, as "%Y%m%d".
std::string today(int daysBefore = 0) {
  const std::time_t now = std::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  local.tm_mday -= daysBefore;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  std::mktime(&local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// How often `text` occurs in `in`.
int occurrences(const std::string& in, const std::string& text) {
  int count = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++count;
  return count;
}

std::set<std::string> logFiles(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("LOG", 0) == 0) names.insert(name);
  }
  return names;
}

class LumbraLoggingProgramTest : public DriverTest {
 protected:
  void TearDown() override {
    server.kill();
    instrument.stop();
    DriverTest::TearDown();
  }

  fs::path home() const { return fs::path(workDir()) / "home"; }
  fs::path config() const { return fs::path(workDir()) / "config"; }
  fs::path settingsFile() const { return config() / "Velmar Instruments/Lumbra OPC Server.conf"; }
  std::vector<std::string> env() const { return {"XDG_CONFIG_HOME=" + config().string()}; }

  // Starts lumbra on the home without groups and stops it once it runs;
  // its output.
  std::string startAndStop(const std::string& leaf) {
    EXPECT_TRUE(server.start(lumbraPath(), {"--home", home().string(), "--port", "0"}, env(), workDir() + "/" + leaf));
    EXPECT_TRUE(server.waitForOutput("Log file path is: ")) << server.output();
    EXPECT_EQ(kill(server.pid(), SIGTERM), 0);
    EXPECT_TRUE(server.waitForExit());
    EXPECT_EQ(server.exitCode(), 0) << server.output();
    return server.output();
  }

  SimulatedInstrument instrument{"4405"};
  ChildProcess server;
};

// Stored settings of 2 days and no debug output: the old log file goes at
// start, the others stay; the server's lines, from the first start line to
// the last at SIGTERM, are in today's file as on standard error, and the
// group's debug lines are in neither while its value is served.
TEST_F(LumbraLoggingProgramTest, EveryLineReachesTheDailyLogFileAndTheSettingsApply) {
  instrument->setDword(13, 1234);
  std::string error;
  ASSERT_TRUE(instrument.startNetwork("127.0.0.194", &error)) << error;
  fs::create_directories(home());
  std::ofstream(home() / "Lumbra.cfg", std::ios::binary)
      << "[GROUP1]\r\nCOMPORT=" << instrument.comPort()
      << "\r\nDEVTYPE=0\r\nSLAVEADDRESS=0\r\nBAUDRATE=19200\r\nMESSAGETIMEOUT=5000\r\n";
  for (const char* name : {"LOG20000101.log", "LOG.log", "LOG20000101.txt"}) std::ofstream(home() / name) << "old\n";
  fs::create_directories(settingsFile().parent_path());
  std::ofstream(settingsFile()) << "[General]\nLogViewerApp=less\nDaysToKeepLog=2\nNoMessageDebug=1\n";

  ASSERT_TRUE(server.start(lumbraPath(), {"--home", home().string(), "--port", "0", "--watch", "GROUP1.md13"}, env(),
                           workDir() + "/lumbra.out"));
  ASSERT_TRUE(server.waitForOutput("GROUP1.md13 = 1234 (good)")) << server.output();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.waitForExit());
  EXPECT_EQ(server.exitCode(), 0) << server.output();

  const std::string file = "LOG" + today() + ".log";
  EXPECT_EQ(logFiles(home()), (std::set<std::string>{"LOG.log", "LOG20000101.txt", file}));
  const std::string logged = contents(home() / file);
  EXPECT_TRUE(linesInOrder(logged, {"Lumbra: : -+", "Lumbra: : Lumbra OPC Server started",
                                    "Config file is  : .*/home/Lumbra.cfg", "QK-driver version: 1, 0, 0, 1",
                                    "Lumbra: : Log file path is: " + (home() / "LOG").string(),
                                    "Lumbra: : Lumbra OPC Server stopping"}))
      << logged;
  EXPECT_EQ(logged.find("GROUP1: "), std::string::npos) << "no debug output:\n" << logged;
  EXPECT_EQ(server.output().find("GROUP1: "), std::string::npos) << server.output();
  // Standard error shows the same lines.
  std::size_t start = 0;
  for (std::size_t end; (end = logged.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = logged.substr(start, end - start);
    EXPECT_NE(server.output().find(line), std::string::npos) << line;
  }
}

// A fresh machine (no settings file): the default of 5 days applies without
// a message: the file of 6 days ago goes, the one of 5 days ago stays, and
// so does every file that is no log file of the server, whatever its name
// begins with. A settings file that cannot be read (a directory stands in
// its place) gives the message once and deletes nothing.
TEST_F(LumbraLoggingProgramTest, AFreshMachineKeepsFiveDaysOfLogFilesWithoutAMessage) {
  fs::create_directories(home());
  const std::string sixDays = "LOG" + today(6) + ".log";
  const std::string fiveDays = "LOG" + today(5) + ".log";
  const std::set<std::string> others = {"LOG-keep-this.log", "LOG.bak.log", "LOG 2.log", "LOG" + today(6) + ".log.log"};
  for (const std::string& name : others) std::ofstream(home() / name) << "not a log file of the server\n";
  for (const std::string& name : {sixDays, fiveDays}) std::ofstream(home() / name) << "old\n";

  const std::string fresh = startAndStop("fresh.out");
  EXPECT_EQ(fresh.find("Could not open registry key"), std::string::npos) << fresh;
  std::set<std::string> expected = others;
  expected.insert({fiveDays, "LOG" + today() + ".log"});
  EXPECT_EQ(logFiles(home()), expected);
  EXPECT_FALSE(fs::exists(settingsFile())) << "reading creates nothing";

  std::ofstream(home() / sixDays) << "old\n";
  fs::create_directories(settingsFile());
  const std::string unreadable = startAndStop("unreadable.out");
  EXPECT_EQ(occurrences(unreadable, "Could not open registry key\n"), 1) << unreadable;
  EXPECT_TRUE(fs::exists(home() / sixDays));
}

using LumbraSettingsProgramTest = NoDriverTest;

// The settings options write the file (made with its directory) and end
// without a driver; each keeps what the other wrote; wrong values are
// usage errors, a directory that cannot be made is status 1 with the
// message.
TEST_F(LumbraSettingsProgramTest, SettingsOptionsWriteTheFileAndEnd) {
  const fs::path config = fs::path(workDir()) / "config";
  const fs::path file = config / "Velmar Instruments/Lumbra OPC Server.conf";
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(),
                                        "QK_DRIVER=" + workDir() + "/no-such-driver"};
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string fileText;  // the file afterwards
  };
  const std::vector<Case> cases = {
      {{"--days-to-keep", "3"}, 0, "[General]\r\nLogViewerApp=xdg-open\r\nDaysToKeepLog=3\r\nNoMessageDebug=0\r\n\r\n"},
      {{"--no-debug-output"}, 0, "[General]\r\nLogViewerApp=xdg-open\r\nDaysToKeepLog=3\r\nNoMessageDebug=1\r\n\r\n"},
      {{"--debug-output", "--days-to-keep", "0"}, 0,
       "[General]\r\nLogViewerApp=xdg-open\r\nDaysToKeepLog=0\r\nNoMessageDebug=0\r\n\r\n"},
      {{"--days-to-keep", "-1"}, 2, ""},
      {{"--days-to-keep", "x"}, 2, ""},
      {{"--days-to-keep"}, 2, ""},
  };
  int run = 0;
  std::string expected;
  for (const Case& c : cases) {
    const RunResult result = runProgram(lumbraPath(), c.args, env, workDir() + "/settings" + std::to_string(run++) + ".out");
    EXPECT_EQ(result.exit_code, c.exitCode) << c.args[0] << result.output;
    if (c.exitCode == 0) expected = c.fileText;
    EXPECT_EQ(contents(file), expected) << c.args[0];
    EXPECT_EQ(result.output.find("Lumbra OPC Server started"), std::string::npos) << result.output;
  }

  // A settings file that is a symbolic link stays one: the file it names
  // is rewritten.
  const fs::path elsewhere = fs::path(workDir()) / "elsewhere.conf";
  fs::rename(file, elsewhere);
  fs::create_symlink(elsewhere, file);
  const RunResult linked = runProgram(lumbraPath(), {"--days-to-keep", "7"}, env, workDir() + "/linked.out");
  EXPECT_EQ(linked.exit_code, 0) << linked.output;
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(contents(elsewhere), "[General]\r\nLogViewerApp=xdg-open\r\nDaysToKeepLog=7\r\nNoMessageDebug=0\r\n\r\n");

  std::ofstream(fs::path(workDir()) / "plain") << "x";
  const RunResult blocked = runProgram(lumbraPath(), {"--no-debug-output"},
                                       {"XDG_CONFIG_HOME=" + workDir() + "/plain/config"}, workDir() + "/blocked.out");
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_NE(blocked.output.find("lumbra: Could not open registry key"), std::string::npos) << blocked.output;
}

}  // namespace
}  // namespace lumbra::test
