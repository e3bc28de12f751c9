// Processes that die: a client killed while it holds the command mutex or an
// application id, a client that ends without closing, and a killed driver.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

class RobustnessTest : public DriverTest {
 protected:
  // Starts the helper with `args` and waits until it printed `last_line`.
  std::unique_ptr<ChildProcess> helperUntil(const std::vector<std::string>& args,
                                            const std::string& last_line) {
    auto helper = startHelper(args);
    EXPECT_TRUE(helper->waitForOutput(last_line + "\n")) << helper->output();
    return helper;
  }
};

TEST_F(RobustnessTest, MutexOfAKilledClientIsObtainedByTheNextOpener) {
  auto helper = helperUntil({"hold-mutex"}, "HELD");
  ASSERT_EQ(helper->output(), "HELD\n");
  helper->kill();

  qk_dev_handle first, second;
  EXPECT_EQ(openDevice(&first, "COM1", 'A', '?'), 0);
  EXPECT_EQ(openDevice(&second, "COM1", 'B', '?'), 0);  // and it was released again
}

TEST_F(RobustnessTest, KilledClientsNetworkIdIsFreedForTheNextOpener) {
  const char* name = R"(\\127.0.0.41)";
  auto helper = helperUntil({"open", name, "A", "0", "B", "0", "hold"}, "HOLDING");
  ASSERT_EQ(helper->output(), "OPEN 0 0 0 0\nHOLDING\n");
  helper->kill();

  // The driver frees the dead client's slot before it would refuse the UDP
  // port, releases the port that is left without devices and takes its UDP
  // data port over: the first attempt succeeds.
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, name, 'A', 'B', 0, 0), 0);
  AreaView area;
  ASSERT_TRUE(area.map());
  EXPECT_EQ(area.port(h.port).baud, 11002);
  EXPECT_EQ(h.view->app_pid[0], static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(waitForConsole(R"(IO on \\127.0.0.41 terminated with 0)"));
}

TEST_F(RobustnessTest, KilledClientsSerialIdIsFreedForTheNextOpener) {
  qk_dev_handle mine;
  ASSERT_EQ(openDevice(&mine, "COM1", 'A', '?'), 0);  // keeps device and port
  auto helper = helperUntil({"open", "COM1", "A", "9600", "B", "0", "hold"}, "HOLDING");
  ASSERT_EQ(helper->output(), "OPEN 0 0 0 1\nHOLDING\n");
  const uint32_t helper_pid = static_cast<uint32_t>(helper->pid());
  // Killed, and left unreaped: a zombie counts as gone too.
  ::kill(helper->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] {
    std::string stat = readFile("/proc/" + std::to_string(helper_pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 3, ") Z") == 0;
  }));

  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "COM1", 'A', 'B'), 0);
  EXPECT_EQ(h.dev, mine.dev);
  EXPECT_EQ(h.view->app_id[h.app], 'B');
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) EXPECT_NE(h.view->app_pid[i], helper_pid) << i;
  EXPECT_EQ(h.view->app_id[0], 'a');
}

TEST_F(RobustnessTest, ClientEndingWithoutCloseIsCleanedUpAtItsEnd) {
  qk_dev_handle mine;
  ASSERT_EQ(openDevice(&mine, "COM1", 'A', '?'), 0);
  AreaView area;
  ASSERT_TRUE(area.map());
  auto helper = startHelper({"open", "COM1", "A", "9600", "?", "0",  //
                             "open", "COM2", "A", "9600", "?", "0", "exit"});
  ASSERT_TRUE(helper->waitForExit());
  EXPECT_EQ(helper->exitCode(), 0);
  ASSERT_EQ(helper->output(), "OPEN 0 0 0 1\nOPEN 0 1 0 0\nEXIT\n");

  // Its slot on the shared device is free, the test's own slot is not.
  const qk_device& shared = *mine.view;
  EXPECT_EQ(shared.app_id[1], 0);
  EXPECT_EQ(shared.app_pid[1], 0u);
  EXPECT_EQ(shared.app_id[0], 'a');
  EXPECT_EQ(shared.slave, uint32_t{'A'});
  // The device it used alone is free, so its port ends.
  EXPECT_TRUE(eventually([&] { return area.portFlags(1) == 0; }));
  EXPECT_TRUE(waitForConsole("IO on COM2 terminated with 0"));
  EXPECT_NE(area.portFlags(0) & (QK_PORT_STARTED | QK_PORT_RUNNING), 0u);  // still open
}

TEST_F(RobustnessTest, KilledDriverFailsCallsAtOnceAndANewDriverRecovers) {
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
  driver().kill();

  int running = -1;
  EXPECT_EQ(qk_dev_gstat(nullptr, 3, &running), QK_E_NO_DRIVER);
  qk_dev_handle other;
  EXPECT_EQ(openDevice(&other, "COM2", 'A', '?'), QK_E_NO_DRIVER);
  EXPECT_EQ(qk_dev_alive(&h), 0);
  EXPECT_EQ(qk_dev_write(&h, 1, "x", 0, 0), QK_E_UNREACHABLE);
  EXPECT_EQ(qk_dev_close(&h), QK_E_UNREACHABLE);

  // The killed driver's objects are still there; a new one takes over.
  EXPECT_TRUE(sharedObjectExists(ns(), "QKDLLMEM"));
  ASSERT_TRUE(startDriver());
  EXPECT_EQ(console().find("Shared memory already exists"), std::string::npos);
  EXPECT_EQ(console().find("Driver already running"), std::string::npos);
  ASSERT_EQ(openDevice(&other, "COM1", 'A', '?'), 0);
  EXPECT_EQ(other.port, 0);
  EXPECT_EQ(other.view->app_id[0], 'a');
  EXPECT_EQ(qk_dev_alive(&other), 1);
}

}  // namespace
}  // namespace lumbra::test
