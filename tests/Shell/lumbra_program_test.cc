// The lumbra program as a process: started against a temporary home, the
// real driver and a simulated KM4405 on the network (the simulator runs in
// the test process), with its start lines, its --watch output, the single-
// instance rule, a home directory it cannot use, the orderly stop on SIGTERM
// and SIGINT, configuration files that are missing or damaged, no driver,
// the registration switches and a fatal signal.
//
// Instrument addresses: 127.0.0.180 to 127.0.0.189, one per test (cases run
// in parallel).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/driver_fixture.h"
#include "support/simulated_instrument.h"

namespace lumbra::test {
namespace {

std::string lumbraPath() { return binDir() + "/lumbra"; }

// How often `text` occurs in `in`.
int occurrences(const std::string& in, const std::string& text) {
  int count = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++count;
  return count;
}

class LumbraProgramTest : public DriverTest {
 protected:
  void TearDown() override {
    server.kill();
    instrument.stop();
    DriverTest::TearDown();
  }

  // A KM4405 at 127.0.0.`last` with md13 = 1234, and a home whose
  // "Lumbra.cfg" names it as GROUP1 (after `before`, text put in front).
  void prepare(int last, const std::string& before = "") {
    instrument->setDword(13, 1234);
    std::string error;
    ASSERT_TRUE(instrument.startNetwork("127.0.0." + std::to_string(last), &error)) << error;
    writeConfig(before + "[GROUP1]\r\nCOMPORT=" + instrument.comPort() +
                "\r\nDEVTYPE=0\r\nSLAVEADDRESS=0\r\nBAUDRATE=19200\r\nMESSAGETIMEOUT=5000\r\n");
  }

  std::string home() const { return workDir() + "/home"; }
  void writeConfig(const std::string& text) {
    std::filesystem::create_directories(home());
    std::ofstream(home() + "/Lumbra.cfg", std::ios::binary) << text;
  }

  // Starts lumbra with --home and `args`; its output goes to `leaf`.
  void startServer(const std::vector<std::string>& args, const std::string& leaf = "lumbra.out") {
    std::filesystem::create_directories(home());
    // Any free port for the OPC UA endpoint: tests run side by side.
    std::vector<std::string> all = {"--home", home(), "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE(server.start(lumbraPath(), all, {}, workDir() + "/" + leaf));
  }

  SimulatedInstrument instrument{"4405"};
  ChildProcess server;
};

// The main job: the start lines in order, values of a watched item, a second
// instance refused while the first runs, and SIGTERM ending the server in
// order (the instrument's last telegram switches its spontaneous telegrams
// off) with status 0.
TEST_F(LumbraProgramTest, ServesTheConfiguredGroupAndStopsInOrderOnSigterm) {
  prepare(180);
  startServer({"--watch", "GROUP1.md13,GROUP1.ST_COMM_OK"});
  ASSERT_TRUE(server.waitForOutput("GROUP1.md13 = 1234 (good)")) << server.output();
  EXPECT_TRUE(server.waitForOutput("GROUP1.ST_COMM_OK = -1 (good)")) << server.output();
  EXPECT_TRUE(linesInOrder(server.output(), {
                                                "Lumbra: : -+",
                                                "Lumbra: : Lumbra OPC Server started",
                                                "Config file is  : .*/home/Lumbra.cfg",
                                                "Lib Version:    lumbra_shell .*",
                                                "QK-DLL version:    1, 0, 0, 1",
                                                "QK-driver version: 1, 0, 0, 1",
                                                "Server Product version:    .+",
                                                "Server File    version:    .+",
                                                "Lumbra: : OPC UA endpoint is: opc.tcp://.+:[1-9][0-9]*",
                                                "Lumbra: : Log file path is: .*/home/LOG",
                                                ".* GROUP1: CommMngr::checkCommStatus: Communication initialized",
                                            }));

  // The message box is one line on standard error and one in the log file.
  const RunResult second = runProgram(lumbraPath(), {"--home", home()}, {}, workDir() + "/second.out");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(occurrences(second.output, "Lumbra is already running!!!"), 1) << second.output;
  EXPECT_TRUE(server.running());
  std::string logged;
  for (const auto& entry : std::filesystem::directory_iterator(home())) {
    if (entry.path().extension() == ".log") logged += readFile(entry.path().string());
  }
  EXPECT_EQ(occurrences(logged, "Lumbra is already running!!!"), 1) << logged;

  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  ASSERT_TRUE(server.waitForExit());
  EXPECT_EQ(server.exitCode(), 0) << server.output();
  EXPECT_TRUE(linesInOrder(server.output(), {"Lumbra: : Lumbra OPC Server stopping",
                                             ".* GROUP1: CommMngr::cleanup: communication with Group GROUP1 closed"}))
      << server.output();
  const auto seen = instrument.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), SimulatedInstrument::spontaneousOff()) << instrument.seenText();
}

// An OPC UA port another program holds: the toolkit cannot start.
TEST_F(LumbraProgramTest, ATakenPortEndsWithTheMessageAndOne) {
  prepare(182);
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const RunResult result = runProgram(lumbraPath(), {"--home", home(), "--port", port}, {}, workDir() + "/taken.out");
  close(holder);
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("The OPC UA endpoint cannot listen on port " + port), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("Could not start FSServer"), std::string::npos) << result.output;
}

// The server starts with what it can read: a missing file gives no groups,
// a damaged one the sections that make sense. SIGINT ends it like SIGTERM.
TEST_F(LumbraProgramTest, StartsWithWhatTheConfigurationFileHolds) {
  prepare(181, std::string("\xff\xfe garbage without equals\r\n\0\x01[", 31) + "\r\n");
  startServer({"--watch", "GROUP1.md13"}, "damaged.out");
  EXPECT_TRUE(server.waitForOutput("GROUP1.md13 = 1234 (good)")) << server.output();
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  ASSERT_TRUE(server.waitForExit());
  EXPECT_EQ(server.exitCode(), 0) << server.output();

  std::filesystem::remove(home() + "/Lumbra.cfg");
  startServer({"--watch", "GROUP1.md13"}, "missing.out");
  EXPECT_TRUE(server.waitForOutput("lumbra: --watch: no item GROUP1.md13")) << server.output();
  EXPECT_TRUE(server.waitForOutput("Log file path is: ")) << server.output();
  ASSERT_EQ(kill(server.pid(), SIGINT), 0);
  ASSERT_TRUE(server.waitForExit());
  EXPECT_EQ(server.exitCode(), 0) << server.output();
}

// An unhandled fatal signal leaves the crash line and ends the process with
// that signal (core dumps off for the test).
TEST_F(LumbraProgramTest, AFatalSignalLeavesTheCrashLine) {
  std::filesystem::create_directories(home());
  ASSERT_TRUE(server.start("/bin/sh", {"-c", "ulimit -c 0; exec \"$0\" --home \"$1\"", lumbraPath(), home()}, {},
                           workDir() + "/crash.out"));
  ASSERT_TRUE(server.waitForOutput("Log file path is: ")) << server.output();
  ASSERT_EQ(kill(server.pid(), SIGSEGV), 0);
  ASSERT_TRUE(server.waitForExit());
  EXPECT_EQ(server.termSignal(), SIGSEGV);
  EXPECT_NE(server.output().find("crashed... see error log file"), std::string::npos) << server.output();
}

using LumbraWithoutDriverTest = NoDriverTest;

// Without a driver that can start, the version check fails: the message on
// standard error, status 1.
TEST_F(LumbraWithoutDriverTest, NoDriverEndsWithTheMessageAndOne) {
  const std::string home = workDir() + "/home";
  std::filesystem::create_directories(home);
  const RunResult result = runProgram(lumbraPath(), {"--home", home}, {"QK_DRIVER=" + workDir() + "/no-such-driver"},
                                      workDir() + "/nodriver.out");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("QK-driver not running ... stop"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("Log file path is"), std::string::npos) << result.output;
}

// A home directory that is missing or no directory is no second instance:
// the message names it and the reason, once, and the status is 1.
TEST_F(LumbraWithoutDriverTest, AnUnusableHomeDirectoryIsNamedWithItsReason) {
  std::ofstream(workDir() + "/file") << "x";
  const struct {
    std::string home;
    std::string reason;
  } cases[] = {
      {workDir() + "/missing", "No such file or directory"},
      {workDir() + "/file", "Not a directory"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const RunResult result = runProgram(lumbraPath(), {"--home", c.home}, {"QK_DRIVER=" + workDir() + "/no-such-driver"},
                                        workDir() + "/home" + std::to_string(run++) + ".out");
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(occurrences(result.output, "Cannot use the home directory " + c.home +
                                             ": cannot make the lock file lumbra.lock: " + c.reason + "\n"),
              1)
        << result.output;
    EXPECT_EQ(result.output.find("already running"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("QK-driver"), std::string::npos) << result.output;
  }
}

// The switches that need no driver: help, usage errors, registration (in
// any case; only the first registration switch counts).
TEST_F(LumbraWithoutDriverTest, SwitchesThatEndAtOnce) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string shown;
    std::string notShown;
  } cases[] = {
      {{"--help"}, 0, "Usage: lumbra", "Lumbra OPC Server started"},
      {{"--bogus"}, 2, "lumbra: unknown argument '--bogus'", "Lumbra OPC Server started"},
      {{"--home"}, 2, "lumbra: --home needs a value", "Lumbra OPC Server started"},
      {{"--port", "65536"}, 2, "lumbra: --port wants a number from 0 to 65535, not '65536'", "started"},
      {{"--idle-release", "-1"}, 2, "lumbra: --idle-release wants a number from 0 to 86400, not '-1'", "started"},
      {{"-RegServer"}, 0, "RegisterServer ok", "UnregisterServer"},
      {{"/regserver"}, 0, "RegisterServer ok", "UnregisterServer"},
      {{"-UNREGSERVER", "-RegServer"}, 0, "UnregisterServer ok", "RegisterServer ok\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    const RunResult result = runProgram(lumbraPath(), c.args, {"QK_DRIVER=" + workDir() + "/no-such-driver"},
                                        workDir() + "/switch" + std::to_string(run++) + ".out");
    EXPECT_EQ(result.exit_code, c.exitCode) << c.args[0] << result.output;
    EXPECT_NE(result.output.find(c.shown), std::string::npos) << c.args[0] << result.output;
    EXPECT_EQ(result.output.find(c.notShown), std::string::npos) << c.args[0] << result.output;
  }
}

}  // namespace
}  // namespace lumbra::test
