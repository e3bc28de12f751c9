// Processes that die: a client killed while it holds the command mutex or an
// application id, a client that ends without closing, and a killed driver.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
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

// Waits until slot `slot` of `dev` belongs to an owner that is leaving (its id
// cleared, its process id still set): the owner is then inside its close.
bool leavingSeen(const qk_device& dev, int slot) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (loadShared(dev.app_id[slot]) == 0 && loadShared(dev.app_pid[slot]) != 0) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

size_t entriesOf(const char* folder) {
  size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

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

// A slot whose owner is still inside its close is not given to the next
// opener: the owner stopped in the middle of its close cannot wipe the
// newcomer's queues or process id when it goes on.
TEST_F(RobustnessTest, SlotOfAnOwnerStillClosingIsNotGivenAway) {
  auto helper = helperUntil({"open", "COM1", "A", "9600", "?", "0", "close"}, "OPEN 0 0 0 0");
  PortBlockView block;
  ASSERT_TRUE(block.map(0));
  const qk_device& dev = block.device(0);
  ASSERT_TRUE(leavingSeen(dev, 0));
  ::kill(helper->pid(), SIGSTOP);
  ASSERT_EQ(loadShared(dev.app_pid[0]), static_cast<uint32_t>(helper->pid())) << "stopped too late";

  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
  EXPECT_EQ(h.dev, 0);
  EXPECT_NE(h.app, 0);
  ::kill(helper->pid(), SIGCONT);
  ASSERT_TRUE(helper->waitForExit());
  EXPECT_EQ(helper->output(), "OPEN 0 0 0 0\nCLOSE 0\n");

  // The newcomer's slot is intact and the record stays in use for it.
  EXPECT_EQ(loadShared(h.view->app_pid[h.app]), static_cast<uint32_t>(getpid()));
  EXPECT_NE(loadShared(h.view->app_id[h.app]), 0);
  EXPECT_EQ(loadShared(h.view->slave), uint32_t{'A'});
  EXPECT_EQ(loadShared(h.view->app_pid[0]), 0u);
  EXPECT_EQ(qk_dev_write(&h, 2, "hi", 0, 0), 0);
  EXPECT_EQ(fifo_get(&h.view->wfifo[h.app]), 0);
  // Its close frees the record and the port ends.
  EXPECT_EQ(qk_dev_close(&h), 0);
  AreaView area;
  ASSERT_TRUE(area.map());
  EXPECT_TRUE(eventually([&] { return area.portFlags(0) == 0; }));
}

// A client killed with a device open, or inside its close (after it left its
// slot, before it freed the record), leaves nothing behind: the driver frees
// its slot and the record, and the port ends and lets its line go.
TEST_F(RobustnessTest, KilledClientsRecordIsFreedAndItsPortEnds) {
  for (const bool inside_close : {false, true}) {
    SCOPED_TRACE(inside_close ? "killed inside close" : "killed holding the device");
    auto helper = helperUntil({"open", "COM1", "A", "9600", "?", "0", inside_close ? "close" : "hold"},
                              inside_close ? "OPEN 0 0 0 0" : "HOLDING");
    PortBlockView block;
    ASSERT_TRUE(block.map(0));
    if (inside_close) {
      ASSERT_TRUE(leavingSeen(block.device(0), 0));
    }
    helper->kill();
    AreaView area;
    ASSERT_TRUE(area.map());
    EXPECT_TRUE(eventually([&] { return area.portFlags(0) == 0; }));
  }
  EXPECT_TRUE(linesInOrder(console(), {"IO on COM1 terminated with 0", ".*", "IO on COM1 terminated with 0"}));
  // The line is free again: a new device opens on it.
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
  EXPECT_EQ(qk_dev_close(&h), 0);
}

// Releasing this process's view of the area, however often, holds on to no
// more descriptors or mappings than one view needs, and every later call
// maps the area again.
TEST_F(DriverTest, ReleasedAreaViewsDoNotAccumulate) {
  int running = 0;
  ASSERT_EQ(qk_dev_gstat(nullptr, 3, &running), 0);
  const size_t descriptors = entriesOf("/proc/self/fd");
  auto area_mappings = [&] {
    size_t count = 0;
    for (const std::string& line : splitLines(readFile("/proc/self/maps"))) {
      count += line.find("/dev/shm/" + ns() + "QKDLLMEM") != std::string::npos ? 1 : 0;
    }
    return count;
  };
  ASSERT_EQ(area_mappings(), 1u);
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(qk_dev_sstat(nullptr, -1437, nullptr), 0);
    running = 0;
    ASSERT_EQ(qk_dev_gstat(nullptr, 3, &running), 0) << i;
    ASSERT_EQ(running, 1);
  }
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptors);
  EXPECT_EQ(area_mappings(), 1u);
  qk_dev_handle h;
  EXPECT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
}

// A driver started through the library has a console of its own: a caller
// whose output is a pipe nobody reads any more does not take it down.
TEST_F(NoDriverTest, StartedDriverOutlivesTheCallersClosedOutput) {
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", workDir().c_str(), 1), 0);
  ASSERT_EQ(setenv("QK_DRIVER", driverPath().c_str(), 1), 0);
  auto helper = startHelper({"start-with-closed-output"});
  ASSERT_TRUE(helper->waitForExit());
  ASSERT_EQ(helper->exitCode(), 0);
  int running = 0;
  ASSERT_TRUE(eventually([&] { return qk_dev_gstat(nullptr, 3, &running) == 0 && running == 1; }));

  // Each command writes console lines.
  for (int i = 0; i < 3; ++i) {
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, R"(\\127.0.0.43)", 'A', '?', 0, 0), 0) << i;
    EXPECT_EQ(qk_dev_close(&h), 0);
  }
  EXPECT_EQ(qk_dev_gstat(nullptr, 3, &running), 0);
  EXPECT_EQ(running, 1);
  const std::string log = readFile(workDir() + "/qkdriver" + ns() + ".log");
  EXPECT_NE(log.find("Command 1 processed"), std::string::npos) << log;
  EXPECT_EQ(qk_dev_sstat(nullptr, -1347, nullptr), 0);
}

}  // namespace
}  // namespace lumbra::test
