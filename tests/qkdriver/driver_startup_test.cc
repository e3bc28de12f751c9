// Start-up of qkdriver: its console lines, the single-instance rule, the
// version check against the library it loaded, and --help.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

TEST_F(DriverTest, StartUpPrintsItsStepsInOrder) {
  auto lines = splitLines(console());
  const std::vector<std::string> expected = {
      R"(SZ_QKDEV= 6484)",
      R"(Create Fmap <QKDLLMEM> handle=\$[0-9A-F]+)",
      R"(Driver version <1, 0, 0, 1>)",
      R"(DLL version <1, 0, 0, 1>)",
      R"(Create Mux <qk_mutex> handle=\$[0-9A-F]+)",
      R"(Create Evt <qk_event> handle=\$[0-9A-F]+)",
  };
  ASSERT_GE(lines.size(), expected.size()) << console();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])))
        << "line " << i << ": " << lines[i];
  }
  AreaView area;
  ASSERT_TRUE(area.map());
  EXPECT_STREQ(area.area().mutex_name, "qk_mutex");
  EXPECT_STREQ(area.area().event_name, "qk_event");
  EXPECT_EQ(area.area().driver_pid, static_cast<uint32_t>(driver().pid()));
  EXPECT_EQ(loadShared(area.area().driver_state), uint32_t{QK_DRV_RUNNING});
}

TEST_F(DriverTest, SecondDriverSaysSoAndEndsWithZero) {
  RunResult second = runProgram(driverPath(), {}, {}, workDir() + "/second.out");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.output, "Driver already running ! Terminate after keypress ..\n");

  // The first one still serves.
  AreaView area;
  ASSERT_TRUE(area.map());
  EXPECT_EQ(area.area().driver_pid, static_cast<uint32_t>(driver().pid()));
  qk_dev_handle h;
  EXPECT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
}

// A driver that starts while another one is between its look for a live
// driver and the creation of the area waits for it, then finds it running:
// it never removes the other's fresh objects.
TEST_F(NoDriverTest, DriversStartingAtTheSameMomentLeaveOneRunning) {
  ChildProcess first;
  ASSERT_TRUE(first.start(driverPath(), {}, {"QK_TEST_START_PAUSE_MS=1000"}, workDir() + "/first.out"));
  ASSERT_TRUE(first.waitForOutput("SZ_QKDEV"));
  RunResult second = runProgram(driverPath(), {}, {}, workDir() + "/second.out");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.output, "Driver already running ! Terminate after keypress ..\n");

  int running = 0;
  ASSERT_TRUE(eventually([&] { return qk_dev_gstat(nullptr, 3, &running) == 0 && running == 1; }));
  EXPECT_TRUE(first.running()) << first.output();
  qk_dev_handle h;
  EXPECT_EQ(openDevice(&h, R"(\\127.0.0.44)", 'A', '?', 0, 0), 0);
  EXPECT_EQ(qk_dev_close(&h), 0);
  EXPECT_EQ(qk_dev_sstat(nullptr, -1347, nullptr), 0);
  EXPECT_TRUE(first.waitForExit());
}

TEST_F(NoDriverTest, LibraryOfAnotherVersionIsRefused) {
  RunResult run = runProgram(driverPath(), {}, {"LD_LIBRARY_PATH=" + binDir() + "/otherversion"},
                             workDir() + "/mismatch.out");
  EXPECT_EQ(run.exit_code, 255);
  EXPECT_TRUE(linesInOrder(run.output, {"Driver version <1, 0, 0, 1>", "DLL version <9, 9, 9, 9>",
                                        "Can't run this configuration"}));
  EXPECT_EQ(run.output.find("Create Mux"), std::string::npos);

  // It serves nobody, and leaves nothing that stops the next driver.
  int running = 0;
  EXPECT_EQ(qk_dev_gstat(nullptr, 3, &running), QK_E_NO_DRIVER);
  ASSERT_TRUE(startDriver());
  EXPECT_EQ(console().find("Shared memory already exists"), std::string::npos);
}

TEST_F(NoDriverTest, HelpExplainsTheSwitchesAndStartsNothing) {
  RunResult run = runProgram(driverPath(), {"--help"}, {}, workDir() + "/help.out");
  EXPECT_EQ(run.exit_code, 0);
  std::string lower = run.output;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("usage"), std::string::npos) << run.output;
  for (const char* option : {"-nd", "-nd1", "-nd2", "-ndbg"}) {
    EXPECT_NE(run.output.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(run.output.find("SZ_QKDEV"), std::string::npos);
  EXPECT_FALSE(sharedObjectExists(ns(), "QKDLLMEM"));
}

}  // namespace
}  // namespace lumbra::test
