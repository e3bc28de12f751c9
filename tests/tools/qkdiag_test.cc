// qkdiag as a user runs it: the real program against a real qkdriver of the
// test's own namespace, with its output and exit status.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qksim/serial_simulator.h"
#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

// Runs bin/qkdiag with `args` in the test's namespace (inherited from the
// test process's environment); its output passes through a file in `dir`.
RunResult runQkdiag(const std::string& dir, const std::vector<std::string>& args) {
  static int runs = 0;
  return runProgram(binDir() + "/qkdiag", args, {},
                    dir + "/qkdiag" + std::to_string(++runs) + ".out");
}

class QkdiagTest : public DriverTest {};
class QkdiagNoDriverTest : public NoDriverTest {};

TEST_F(QkdiagTest, StatusShowsTheRunningDriverAndBothVersions) {
  RunResult run = runQkdiag(workDir(), {"status"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(linesInOrder(run.output, {"library loaded:  1, 0, 0, 1",
                                        "driver running:  yes",
                                        "driver version:  1, 0, 0, 1",
                                        "library version: 1, 0, 0, 1"}));
}

TEST_F(QkdiagTest, DumpsOneDeviceAndEveryRecordOfEveryOpenPort) {
  RunResult closed_port = runQkdiag(workDir(), {"dump", "0", "0"});
  EXPECT_EQ(closed_port.exit_code, 0);
  EXPECT_EQ(closed_port.output, "Can't dump: Port not open, no memory allocated\n");

  qk_dev_handle handle;
  ASSERT_EQ(openDevice(&handle, "COM1", 'A', '?'), 0);
  ASSERT_EQ(handle.port, 0);

  RunResult one = runQkdiag(workDir(), {"dump", "0", "0"});
  EXPECT_EQ(one.exit_code, 0) << one.output;
  EXPECT_TRUE(linesInOrder(one.output,
                           {R"(### Start dump port 0/"COM1" QK device 0/"A" ###)",
                            "Device status:RUN INIT .*",
                            "Active Apps \\(ix/id/PID\\): 0/a/" + std::to_string(getpid()) + " ",
                            "### End QK device dump ###"}));

  // The report of all ports separates its device dumps by lines holding one
  // blank; every one of the port's 16 records must come through.
  RunResult all = runQkdiag(workDir(), {"dump"});
  EXPECT_EQ(all.exit_code, 0) << all.output;
  auto lines = splitLines(all.output);
  auto starts = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("### Start dump port 0/\"COM1\" QK device ", 0) == 0;
  });
  EXPECT_EQ(starts, QK_DEVS_PER_PORT) << all.output;
  EXPECT_TRUE(linesInOrder(all.output, {R"(### Start dump port 0/"COM1" QK device 0/"A" ###)",
                                        R"(### Start dump port 0/"COM1" QK device 15/.*)"}));
}

TEST_F(QkdiagTest, ExchangeSendsATelegramAndPrintsTheAnswer) {
  // An instrument that echoes what it receives serves the other end of COM1.
  qksim::SerialSimulator simulator(qksim::SerialLine::attach(com1().master(), com1().slavePath()));
  qksim::InstrumentConfig config;
  config.letter = 'A';
  config.app_ids = true;
  config.layer = qksim::InstrumentConfig::Layer::kEcho;
  simulator.addInstrument(std::move(config));
  ASSERT_TRUE(simulator.start());

  RunResult run = runQkdiag(workDir(), {"exchange", "com1", "A", "hello\\"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, "answer (6 bytes): hello\\x5C\n");
  const auto frames = simulator.receivedFrames('A');
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].body.begin(), frames[0].body.end()), "ahello\\");

  // \xHH in the text is one byte; a backslash before anything else is itself.
  RunResult binary = runQkdiag(workDir(), {"exchange", "COM1", "A", "mrd\\x00\\x0d\\x5Cx"});
  EXPECT_EQ(binary.exit_code, 0) << binary.output;
  EXPECT_EQ(binary.output, "answer (7 bytes): mrd\\x00\\x0D\\x5Cx\n");
  const auto both = simulator.receivedFrames('A');
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(std::string(both[1].body.begin(), both[1].body.end()), std::string("amrd\x00\x0d\\x", 8));

  RunResult bad = runQkdiag(workDir(), {"exchange", "COM1", "AB", "x"});
  EXPECT_EQ(bad.exit_code, 2);
  simulator.stop();
}

TEST_F(QkdiagTest, StopEndsTheDriver) {
  RunResult stop = runQkdiag(workDir(), {"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  EXPECT_EQ(stop.output, "driver stopped\n");
  ASSERT_TRUE(driver().waitForExit());
  EXPECT_EQ(driver().exitCode(), 0);

  RunResult status = runQkdiag(workDir(), {"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_NE(status.output.find("driver running:  no (-18"), std::string::npos) << status.output;
}

struct Invocation {
  std::vector<std::string> args;
  int exit_code;
  std::string text;  // must appear in the output
};

TEST_F(QkdiagNoDriverTest, UsageErrorsAndCallsWithoutADriver) {
  const Invocation cases[] = {
      {{}, 2, "Usage: qkdiag COMMAND"},
      {{"bogus"}, 2, "unknown command 'bogus'"},
      {{"status", "now"}, 2, "wrong number of arguments"},
      {{"dump", "0"}, 2, "wrong number of arguments"},
      {{"dump", "16", "0"}, 2, "PORT and DEV must be numbers 0..15"},
      {{"dump", "0", "-1"}, 2, "PORT and DEV must be numbers 0..15"},
      {{"dump", "0x", "0"}, 2, "PORT and DEV must be numbers 0..15"},
      {{"--help"}, 0, "QK_NAMESPACE"},
      {{"status"}, 1, "driver running:  no (-18"},
      {{"dump"}, 1, "error -18"},
      {{"dump", "0", "0"}, 1, "error -18"},
      {{"stop"}, 1, "error -18"},
  };
  for (const auto& c : cases) {
    std::string shown = "qkdiag";
    for (const auto& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    RunResult run = runQkdiag(workDir(), c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_NE(run.output.find(c.text), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace lumbra::test
