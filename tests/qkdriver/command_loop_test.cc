// The driver's command loop in process, over a platform that tests make fail:
// every OPEN result, including those a real machine cannot produce here, and
// the rule that a refused OPEN leaves the port table as it was.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "driver.h"
#include "support/fake_driver_platform.h"
#include "qk_shared.h"
#include "qkapi/qkapi.h"
#include "support/driver_fixture.h"

namespace qkdriver {
namespace {

using lumbra::test::FakePlatform;

struct Open {
  const char* name;
  int slave = 'A';
  int app_id = '?';
  int baud = 9600;
  uint32_t flags = 0;
  uint32_t pid = 100;
};

class CommandLoopTest : public ::testing::Test {
 protected:
  CommandLoopTest() { memset(&area_, 0, sizeof area_); }

  // Posts an OPEN as the library does and lets the driver carry it out.
  int open(const Open& o) {
    memset(area_.dev_name, 0, sizeof area_.dev_name);
    strncpy(area_.dev_name, o.name, sizeof area_.dev_name - 1);
    area_.slave_or_dev_ix = o.slave;
    area_.baud_or_app_ix = o.baud;
    area_.app_id = o.app_id;
    area_.app_flags = o.flags;
    area_.requester_pid = o.pid;
    area_.status = 0;
    area_.command = QK_CMD_OPEN;
    EXPECT_FALSE(driver_.handleCommand());
    EXPECT_EQ(area_.status, area_.result >= 0 ? 1 : -1);
    return area_.result;
  }

  qk_device* record(int port, int dev) { return platform_.blocks.at(area_.ports[port].block_name) + dev; }

  qk_link_area area_;
  FakePlatform platform_;
  Driver driver_{&area_, &platform_, DriverOptions{}, [] {}};
};

TEST_F(CommandLoopTest, RefusalsGiveTheirCodeAndLeaveThePortTableAsItWas) {
  ASSERT_EQ(open({.name = "COM1"}), 0);
  // The port thread marks its port running on its own; the table is still
  // when it has.
  ASSERT_TRUE(lumbra::test::eventually([this] { return qk::load(area_.ports[0].flags) == QK_PORT_RUNNING; }));
  struct Case {
    const char* what;
    Open request;
    void (*setup)(FakePlatform&);
    int expected;
  };
  const Case cases[] = {
      {"slave below A", {.name = "COM2", .slave = '@'}, nullptr, QK_E_SLAVE},
      {"slave above Z", {.name = "COM2", .slave = '['}, nullptr, QK_E_SLAVE},
      {"application id lower case", {.name = "COM2", .app_id = 'a'}, nullptr, QK_E_APP_ID},
      {"application id digit", {.name = "COM2", .app_id = '1'}, nullptr, QK_E_APP_ID},
      {"other baud rate on an open port", {.name = "com1", .baud = 19200}, nullptr, QK_E_BAUD_MISMATCH},
      {"line cannot be opened", {.name = "COM2"}, [](FakePlatform& p) { p.fail_line = true; }, QK_E_NAME},
      {"block cannot be created", {.name = "COM2"}, [](FakePlatform& p) { p.fail_block = true; }, QK_E_BLOCK},
      {"thread cannot be started", {.name = "COM2"}, [](FakePlatform& p) { p.fail_thread = true; }, QK_E_THREAD},
      {"network service missing", {.name = "\\\\10.0.0.5"}, [](FakePlatform& p) { p.network = false; },
       QK_E_NO_NETWORK},
      {"address part out of range", {.name = "\\\\300.1.1.1"}, nullptr, QK_E_NAME},
      {"broadcast address", {.name = "\\\\255.255.255.255"}, nullptr, QK_E_NAME},
      {"three numbers", {.name = "\\\\10.0.5"}, nullptr, QK_E_NAME},
      {"unknown host", {.name = "\\\\nosuchhost"}, nullptr, QK_E_NAME},
      {"port number zero", {.name = "\\\\10.0.0.5:0"}, nullptr, QK_E_NAME},
      {"port number too large", {.name = "\\\\10.0.0.5:70000"}, nullptr, QK_E_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform_.succeed();
    if (c.setup) c.setup(platform_);
    qk_port_entry before[QK_MAX_PORTS];
    memcpy(before, area_.ports, sizeof before);
    const size_t blocks = platform_.blocks.size();
    EXPECT_EQ(open(c.request), c.expected);
    EXPECT_EQ(memcmp(before, area_.ports, sizeof before), 0);
    EXPECT_EQ(platform_.blocks.size(), blocks);
  }
}

TEST_F(CommandLoopTest, ApplicationsJoinADeviceByTheRulesOfTheirIds) {
  ASSERT_EQ(open({.name = "com1", .app_id = '?'}), 0);
  EXPECT_EQ(area_.app_id, 'a');
  EXPECT_EQ(open({.name = "COM1", .app_id = '?'}), 0);
  EXPECT_EQ(area_.app_id, 'b');
  EXPECT_EQ(area_.baud_or_app_ix, 1);
  EXPECT_EQ(area_.slave_or_dev_ix, 0);
  EXPECT_EQ(open({.name = "COM1", .app_id = 'A'}), 0);
  EXPECT_EQ(open({.name = "COM1", .app_id = 'A'}), QK_E_ID_IN_USE);
  EXPECT_EQ(open({.name = "COM1", .app_id = 0}), QK_E_ID_IN_USE);  // 0 matches a free slot
  EXPECT_EQ(open({.name = "COM1", .app_id = '?', .flags = QK_APP_SEQ}), QK_E_SEQ);
  for (int i = 3; i < QK_APPS_PER_DEV; ++i) ASSERT_EQ(open({.name = "COM1", .app_id = '?'}), 0);
  EXPECT_EQ(open({.name = "COM1", .app_id = '?'}), QK_E_NO_SLOT);

  // Another slave on the port gets its own record.
  EXPECT_EQ(open({.name = "COM1", .slave = 'B', .app_id = 0}), 0);
  EXPECT_EQ(area_.slave_or_dev_ix, 1);
  const qk_device* single = record(0, 1);
  // The port thread adds its communication state (no instrument answers
  // here); the rest is what the OPEN set.
  const uint32_t thread_bits = QK_DEV_BSUS | QK_DEV_SUSP | QK_DEV_NOCOMM;
  EXPECT_EQ(qk::load(single->flags) & ~thread_bits, static_cast<uint32_t>(QK_DEV_QK1 | QK_DEV_RUN | QK_DEV_INIT));
  EXPECT_EQ(single->timeout, 5u);
  EXPECT_EQ(single->slave, static_cast<uint32_t>('B'));
  EXPECT_EQ(open({.name = "COM1", .slave = 'B', .app_id = 'C'}), QK_E_QK1);
}

TEST_F(CommandLoopTest, DeadApplicationsAreFreedBeforeARefusal) {
  ASSERT_EQ(open({.name = "COM1", .app_id = 'B', .pid = 200}), 0);
  EXPECT_EQ(open({.name = "COM1", .app_id = 'B', .pid = 300}), QK_E_ID_IN_USE);
  platform_.gone.insert(200);
  EXPECT_EQ(open({.name = "COM1", .app_id = 'B', .pid = 300}), 0);
  // Not necessarily record 0: the driver prefers a record the port thread is
  // not serving.
  EXPECT_EQ(record(0, area_.slave_or_dev_ix)->app_pid[area_.baud_or_app_ix], 300u);

  ASSERT_EQ(open({.name = "COM2", .app_id = 0, .pid = 400}), 1);
  EXPECT_EQ(open({.name = "COM2", .app_id = 0, .pid = 500}), QK_E_QK1);
  platform_.gone.insert(400);
  EXPECT_EQ(open({.name = "COM2", .app_id = 0, .pid = 500}), 1);

  // The UDP data port of a network port whose only application died is
  // taken over at once: that port is released first.
  const int net = open({.name = "\\\\127.0.0.71", .app_id = 'B', .pid = 600});
  ASSERT_GE(net, 0);
  EXPECT_EQ(open({.name = "\\\\127.0.0.71", .app_id = 'B', .pid = 700}), QK_E_UDP_PORT);
  platform_.gone.insert(600);
  const int again = open({.name = "\\\\127.0.0.71", .app_id = 'B', .pid = 700});
  ASSERT_GE(again, 0);
  EXPECT_EQ(area_.ports[again].baud, 11002);
  EXPECT_EQ(platform_.blocks.count(area_.ports[again].block_name), 1u);
  EXPECT_NE(again, net);
  EXPECT_EQ(area_.ports[net].flags, 0u);  // released: its thread was ended
}

TEST_F(CommandLoopTest, NetworkPortsGetTheirUdpDataPort) {
  struct Case {
    const char* name;
    int app_id;
    int expected_port;
  };
  const Case cases[] = {
      {"\\\\127.0.0.72:11010", 'B', 11010}, {"\\\\127.0.0.72", 'B', 11002}, {"\\\\127.0.0.72", 0, 11000},
      {"\\\\127.0.0.72", '?', 11004},        {"\\\\127.0.0.72", 'Z', 11050}, {"\\\\localhost", '?', 11000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = open({.name = c.name, .app_id = c.app_id});
    ASSERT_GE(port, 0);
    EXPECT_EQ(area_.ports[port].baud, c.expected_port);
    EXPECT_EQ(record(port, 5)->flags, static_cast<uint32_t>(QK_DEV_NET));
  }
  EXPECT_EQ(area_.ports[5].ip, htonl(0x7f000001));
  EXPECT_EQ(open({.name = "\\\\127.0.0.72", .app_id = 'B'}), QK_E_UDP_PORT);
  EXPECT_EQ(open({.name = "\\\\127.0.0.72", .app_id = 0}), QK_E_UDP_PORT);
  EXPECT_GE(open({.name = "\\\\127.0.0.73", .app_id = 'B'}), 0);  // another address
}

// "?" takes the first of 11000, 11002, ..., 11038 that no other port to the
// address uses, whether a letter or the name chose it. The table's other 15
// ports can hold at most 11000 to 11028, so 11030 is the highest candidate
// the search can reach; its refusal with all 20 taken cannot happen.
TEST_F(CommandLoopTest, AnyApplicationIdSearchReachesTheHighestCandidateAFullTableLeaves) {
  for (int i = 14; i >= 0; --i) {
    const int udp_port = 11000 + 2 * i;
    const std::string name = "\\\\127.0.0.74" + (i % 3 == 0 ? ":" + std::to_string(udp_port) : "");
    const int port = open({.name = name.c_str(), .app_id = i % 3 == 0 ? '?' : 'A' + i});
    ASSERT_GE(port, 0) << name;
    ASSERT_EQ(area_.ports[port].baud, udp_port) << name;
  }
  const int last = open({.name = "\\\\127.0.0.74", .app_id = '?'});
  ASSERT_EQ(last, QK_MAX_PORTS - 1);
  EXPECT_EQ(area_.ports[last].baud, 11030);
  EXPECT_EQ(open({.name = "\\\\127.0.0.74", .app_id = '?'}), QK_E_NO_PORT);  // no port entry left
}

TEST_F(CommandLoopTest, TablesRunFull) {
  for (int slave = 'A'; slave < 'A' + QK_DEVS_PER_PORT; ++slave) ASSERT_EQ(open({.name = "COM1", .slave = slave}), 0);
  EXPECT_EQ(open({.name = "COM1", .slave = 'Q'}), QK_E_FULL);
  for (int port = 1; port < QK_MAX_PORTS; ++port) {
    ASSERT_EQ(open({.name = ("COM" + std::to_string(port + 1)).c_str()}), port);
  }
  EXPECT_EQ(open({.name = "COM20"}), QK_E_NO_PORT);
  EXPECT_EQ(driver_.runningThreads(), QK_MAX_PORTS);
}

TEST_F(CommandLoopTest, UnknownCommandLeavesStatusPendingAndStopIsReported) {
  area_.command = 7;
  EXPECT_FALSE(driver_.handleCommand());
  EXPECT_EQ(area_.status, 0);
  area_.command = QK_CMD_STOP;
  EXPECT_TRUE(driver_.handleCommand());
}

TEST(ThreadTimesText, ShowsClockTimesPlusTwoHoursAndDurationsAsElapsedDates) {
  ThreadTimes t;
  t.created = {1797465599, 123000000};  // 2026-12-16 23:59:59.123 UTC
  t.exited = {1797465599 + 86400 + 7200 + 61, 124000000};
  t.user = {3, 500000};
  t.kernel = {0, 250000};
  EXPECT_EQ(threadTimesText(t),
            "Thread started at 2026/12/16 25:59:59.123\n"
            "Thread died    at 2026/12/18 4:01:00.124\n"
            "       Life  time  0000/00/01 2:01:01.001\n"
            "       User  time  0000/00/00 0:00:03.500\n"
            "      Kernel time  0000/00/00 0:00:00.250\n"
            "       IDLE  time  0000/00/01 2:00:57.251\n");
}

// A platform whose steps of an OPEN can be made slow or meddled with: the
// hooks run inside the host lookup and the opening of a serial line.
class MeddlingPlatform : public FakePlatform {
 public:
  std::function<void()> in_lookup;
  std::function<void()> in_line_open;
  std::atomic<bool> lookup_returned{false};

  bool resolveHost(const char* host, uint32_t* address) override {
    if (in_lookup) in_lookup();
    const bool found = FakePlatform::resolveHost(host, address);
    lookup_returned = true;
    return found;
  }
  std::unique_ptr<SerialLine> openSerialLine(const char* name, int baud) override {
    if (in_line_open) in_line_open();
    return FakePlatform::openSerialLine(name, baud);
  }
};

void postOpen(qk_link_area* area, const char* name, uint32_t pid) {
  memset(area->dev_name, 0, sizeof area->dev_name);
  strncpy(area->dev_name, name, sizeof area->dev_name - 1);
  area->slave_or_dev_ix = 'A';
  area->baud_or_app_ix = 9600;
  area->app_id = '?';
  area->app_flags = 0;
  area->requester_pid = pid;
  area->result = 12345;
  area->status = 0;
  area->command = QK_CMD_OPEN;
}

// A name service that does not answer holds the command no longer than the
// lookup's limit, well inside the requester's wait: the address counts as
// one that cannot be evaluated.
TEST(CommandLoopLateAnswerTest, HangingLookupIsAnsweredAsAnAddressThatCannotBeEvaluated) {
  qk_link_area area{};
  MeddlingPlatform platform;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  platform.in_lookup = [released] { released.wait(); };
  {
    Driver driver(&area, &platform, DriverOptions{}, [] {});
    postOpen(&area, R"(\\localhost)", 100);
    auto answered = std::async(std::launch::async, [&] { return driver.handleCommand(); });
    // The lookup stays blocked until the command is answered.
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(answered.get());
    EXPECT_EQ(area.status, -1);
    EXPECT_EQ(area.result, QK_E_NAME);
    EXPECT_EQ(qk::load(area.ports[0].flags), 0u);
  }
  release.set_value();
  EXPECT_TRUE(lumbra::test::eventually([&] { return platform.lookup_returned.load(); }));
}

// A command whose requester gave up is never answered: not when it took
// longer than the requester waits, and not when the next requester has
// already written its own command. What the late OPEN gave is taken back,
// and the next command runs with its own fields.
TEST(CommandLoopLateAnswerTest, CommandGivenUpByItsRequesterIsNotAnswered) {
  for (const bool next_requester_came : {false, true}) {
    SCOPED_TRACE(next_requester_came ? "next requester wrote its command" : "requester gave up");
    qk_link_area area{};
    MeddlingPlatform platform;
    platform.in_line_open = [&] {
      platform.now_ms += 6000;  // longer than any requester waits minus the driver's margin
      if (next_requester_came) {
        area.command = QK_CMD_NONE;  // the first requester gave up ...
        postOpen(&area, "COM1", 200);  // ... and the next one posted its own
      }
    };
    Driver driver(&area, &platform, DriverOptions{}, [] {});
    postOpen(&area, "COM2", 100);
    EXPECT_FALSE(driver.handleCommand());
    EXPECT_EQ(area.status, 0);
    EXPECT_EQ(area.result, 12345);
    EXPECT_EQ(area.baud_or_app_ix, 9600);
    EXPECT_EQ(area.slave_or_dev_ix, 'A');
    // The record set up for the late OPEN is free again, so its port ends.
    const qk_device* late = platform.blocks.at("qk_shmem000");
    EXPECT_EQ(qk::load(late->slave), 0u);
    EXPECT_EQ(qk::load(late->app_pid[0]), 0u);
    if (!next_requester_came) continue;

    platform.in_line_open = nullptr;
    EXPECT_FALSE(driver.handleCommand());
    EXPECT_EQ(area.status, 1);
    EXPECT_EQ(std::string(area.ports[area.result].name), "COM1");
    EXPECT_EQ(area.baud_or_app_ix, 0);
    EXPECT_EQ(area.slave_or_dev_ix, 0);
    EXPECT_EQ(qk::load(platform.blocks.at(area.ports[area.result].block_name)[0].app_pid[0]), 200u);
  }
}

}  // namespace
}  // namespace qkdriver
