// The driver's command loop seen from applications: OPEN of serial and network
// devices, its refusals, the release of ports and STOP, against a real qkdriver.
#include <arpa/inet.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

class OpenCommandTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(area_.map());
  }

  bool portRunning(int port, uint32_t running_flags) {
    return eventually([&] { return area_.portFlags(port) == running_flags; });
  }

  std::string commandLine(int result, int status) const {
    return "Command 1 processed for PID=" + std::to_string(getpid()) +
           " result=" + std::to_string(result) + "  stat=" + std::to_string(status);
  }

  AreaView area_;
};

void expectClosed(const qk_dev_handle& h) {
  EXPECT_EQ(h.port, -1);
  EXPECT_EQ(h.dev, -1);
  EXPECT_EQ(h.app, -1);
  EXPECT_EQ(reinterpret_cast<intptr_t>(h.view), -1);
  EXPECT_EQ(h.block, -1);
}

TEST_F(OpenCommandTest, SerialDeviceOpensItsPortAndTheLastCloseReleasesIt) {
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "com1", 'A', '?'), 0);
  EXPECT_EQ(h.port, 0);
  EXPECT_EQ(h.dev, 0);
  EXPECT_EQ(h.app, 0);
  ASSERT_NE(h.view, nullptr);

  const qk_port_entry& port = area_.port(0);
  EXPECT_STREQ(port.name, "COM1");  // upper-cased by the driver
  EXPECT_EQ(port.baud, 9600);
  EXPECT_STREQ(port.block_name, "qk_shmem000");
  EXPECT_TRUE(portRunning(0, QK_PORT_RUNNING));

  const qk_device& record = *h.view;
  EXPECT_EQ(record.slave, uint32_t{'A'});
  EXPECT_EQ(record.flags, uint32_t{QK_DEV_RUN | QK_DEV_INIT});
  EXPECT_EQ(record.timeout, 5u);
  EXPECT_EQ(record.app_id[0], 'a');
  EXPECT_EQ(record.app_pid[0], static_cast<uint32_t>(getpid()));
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    EXPECT_EQ(record.rfifo[i].size, QK_FIFO_SLOTS);
    EXPECT_EQ(record.wfifo[i].size, QK_FIFO_SLOTS);
  }

  PortBlockView old_block;  // outlives the port, to see what the release did
  ASSERT_TRUE(old_block.map(0));
  EXPECT_TRUE(waitForConsole(commandLine(0, 1)));
  EXPECT_TRUE(linesInOrder(console(), {R"(Open Port <COM1> Handle=[0-9A-F]+)",
                                       R"(Open Pmem <qk_shmem000> Handle=[0-9A-F]+)",
                                       R"(Start Thread <qk_shmem000> Handle=[0-9A-F]+)",
                                       commandLine(0, 1)}));

  EXPECT_EQ(qk_dev_close(&h), 0);
  expectClosed(h);
  EXPECT_TRUE(eventually([&] { return area_.portFlags(0) == 0; }));
  const std::string time = R"(\d{4}/\d{2}/\d{2} \d+:\d{2}:\d{2}\.\d{3})";
  EXPECT_TRUE(waitForConsole("Close Port Handle"));
  EXPECT_TRUE(linesInOrder(console(), {"IO on COM1 terminated with 0",
                                       "Thread started at " + time,
                                       "Thread died    at " + time,
                                       "       Life  time  " + time,
                                       "       User  time  " + time,
                                       "      Kernel time  " + time,
                                       "       IDLE  time  " + time,
                                       R"(Close Thread Handle =\$[0-9A-F]+)",
                                       R"(Close Pmem Handle =\$[0-9A-F]+)",
                                       R"(Close Port Handle =\$[0-9A-F]+)"}));
  EXPECT_EQ(old_block.device(0).slave, 0u);
  for (int i = 0; i < QK_DEVS_PER_PORT; ++i) {
    EXPECT_TRUE(loadShared(old_block.device(i).flags) & QK_DEV_DEAD) << "record " << i;
  }

  // The same name later creates the port afresh.
  ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
  EXPECT_EQ(h.port, 0);
  EXPECT_EQ(h.view->flags, uint32_t{QK_DEV_RUN | QK_DEV_INIT});
  EXPECT_TRUE(portRunning(0, QK_PORT_RUNNING));
}

TEST_F(OpenCommandTest, PortStaysOpenUntilItsLastApplicationCloses) {
  qk_dev_handle first, second;
  ASSERT_EQ(openDevice(&first, "COM1", 'A', '?'), 0);
  ASSERT_EQ(openDevice(&second, "COM1", 'A', '?'), 0);
  ASSERT_TRUE(portRunning(0, QK_PORT_RUNNING));
  PortBlockView block;
  ASSERT_TRUE(block.map(0));

  ASSERT_EQ(qk_dev_close(&first), 0);
  EXPECT_EQ(block.device(0).slave, uint32_t{'A'});
  EXPECT_EQ(block.device(0).app_id[0], 0);
  EXPECT_EQ(block.device(0).app_pid[0], 0u);
  EXPECT_EQ(area_.portFlags(0), uint32_t{QK_PORT_RUNNING});

  ASSERT_EQ(qk_dev_close(&second), 0);
  EXPECT_EQ(block.device(0).slave, 0u);
  EXPECT_TRUE(eventually([&] { return area_.portFlags(0) == 0; }));
  EXPECT_TRUE(waitForConsole("IO on COM1 terminated with 0"));
}

TEST_F(OpenCommandTest, ApplicationsShareADeviceAndNamesMatchWithoutCase) {
  qk_dev_handle a, b, other;
  ASSERT_EQ(openDevice(&a, "com1", 'A', '?'), 0);
  ASSERT_EQ(openDevice(&b, "COM1", 'A', '?'), 0);
  EXPECT_EQ(b.port, a.port);
  EXPECT_EQ(b.dev, a.dev);
  EXPECT_EQ(b.app, 1);
  EXPECT_EQ(a.view->app_id[0], 'a');
  EXPECT_EQ(a.view->app_id[1], 'b');

  ASSERT_EQ(openDevice(&other, "Com1", 'B', 'K'), 0);
  EXPECT_EQ(other.port, a.port);
  EXPECT_EQ(other.dev, 1);
  EXPECT_EQ(other.app, 0);
  EXPECT_EQ(other.view->app_id[0], 'K');
  EXPECT_EQ(area_.portFlags(1), 0u);  // no second port
}

TEST_F(OpenCommandTest, NetworkDevicesGetAPortEachAndTheirUdpPortByTheRules) {
  struct Case {
    const char* name;
    int app_id;
    int32_t udp_port;
    const char* address;
  };
  const Case cases[] = {
      {R"(\\127.0.0.21)", 'B', 11002, "127.0.0.21"},
      {R"(\\127.0.0.21:11010)", 'B', 11010, "127.0.0.21"},  // explicit port wins
      {R"(\\127.0.0.21)", 0, 11000, "127.0.0.21"},
      {R"(\\127.0.0.21)", 'Z', 11050, "127.0.0.21"},
      {R"(\\127.0.0.21)", '?', 11004, "127.0.0.21"},  // 11000 and 11002 are taken
      {R"(\\127.0.0.22)", '?', 11000, "127.0.0.22"},  // another address, its own ports
      {R"(\\localhost)", 'C', 11004, "127.0.0.1"},
  };
  std::vector<qk_dev_handle> handles;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " app " + std::to_string(c.app_id));
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, c.name, 'A', c.app_id, 0, 0), 0);
    EXPECT_EQ(h.port, static_cast<int>(handles.size()));  // a new port every time
    EXPECT_EQ(h.dev, 0);
    handles.push_back(h);
    const qk_port_entry& port = area_.port(h.port);
    EXPECT_EQ(port.baud, c.udp_port);
    EXPECT_EQ(port.ip, inet_addr(c.address));
    EXPECT_EQ(port.line_handle, 0u);
    EXPECT_TRUE(portRunning(h.port, QK_PORT_RUNNING | QK_PORT_NET));
    // INIT as well, until the port thread's first pass clears it.
    uint32_t expected = QK_DEV_NET | QK_DEV_RUN | (c.app_id == 0 ? QK_DEV_QK1 : 0);
    EXPECT_EQ(loadShared(h.view->flags) & ~uint32_t{QK_DEV_INIT}, expected);
    PortBlockView block;
    ASSERT_TRUE(block.map(h.port));
    for (int i = 1; i < QK_DEVS_PER_PORT; ++i) {
      EXPECT_EQ(block.device(i).flags, uint32_t{QK_DEV_NET}) << "record " << i;
    }
  }
}

TEST_F(OpenCommandTest, NameOf32CharactersFits) {
  const std::string name = std::string(R"(\\127.0.0.24:)") + "0000000000000011009";
  ASSERT_EQ(name.size(), 32u);
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, name.c_str(), 'A', 'B'), 0);
  EXPECT_EQ(area_.port(h.port).baud, 11009);
}

TEST_F(OpenCommandTest, UnresolvableNetworkAddressIsNamedOnTheConsole) {
  qk_dev_handle h;
  EXPECT_EQ(openDevice(&h, R"(\\300.1.1.1:11010)", 'A', 'B'), QK_E_NAME);
  EXPECT_TRUE(waitForConsole(commandLine(QK_E_NAME, -1)));
  EXPECT_TRUE(linesInOrder(console(), {R"(Can't evaluate Net-Address for <\\\\300\.1\.1\.1>)",
                                       commandLine(QK_E_NAME, -1)}));
}

// What a refused OPEN must leave alone: every port's flags, the whole entry of
// open ports, and the application tables of their records.
struct LinkSnapshot {
  std::vector<uint32_t> words;
  bool operator==(const LinkSnapshot&) const = default;
};

LinkSnapshot snapshot(const AreaView& area, const std::vector<PortBlockView*>& blocks) {
  LinkSnapshot s;
  for (int k = 0; k < QK_MAX_PORTS; ++k) {
    const qk_port_entry& port = area.port(k);
    s.words.push_back(loadShared(port.flags));
    if (port.flags == 0) continue;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&port);
    s.words.insert(s.words.end(), bytes, bytes + sizeof port);
  }
  const uint32_t kept = QK_DEV_QK1 | QK_DEV_RUN | QK_DEV_LOCKED | QK_DEV_DEAD | QK_DEV_SEQ |
                        QK_DEV_NET;  // the port threads own the others
  for (PortBlockView* block : blocks) {
    for (int i = 0; i < QK_DEVS_PER_PORT; ++i) {
      const qk_device& d = block->device(i);
      s.words.push_back(d.slave);
      s.words.push_back(loadShared(d.flags) & kept);
      for (int a = 0; a < QK_APPS_PER_DEV; ++a) {
        s.words.insert(s.words.end(), {d.app_id[a], d.app_pid[a], d.app_flags[a]});
      }
    }
  }
  return s;
}

TEST_F(OpenCommandTest, RefusalsGiveTheirCodeAndLeaveEverythingAsItWas) {
  qk_dev_handle a, k, q, s, n;
  ASSERT_EQ(openDevice(&a, "COM1", 'A', '?'), 0);
  ASSERT_EQ(openDevice(&k, "COM1", 'A', 'K'), 0);
  ASSERT_EQ(openDevice(&q, "COM1", 'Q', 0), 0);  // QK1
  ASSERT_EQ(openDevice(&s, "COM1", 'S', '?', QK_APP_SEQ), 0);
  ASSERT_EQ(openDevice(&n, R"(\\127.0.0.23)", 'A', 'B', 0, 0), 0);  // UDP port 11002
  EXPECT_EQ(q.view->flags & QK_DEV_QK1, uint32_t{QK_DEV_QK1});
  EXPECT_EQ(s.view->flags & QK_DEV_SEQ, uint32_t{QK_DEV_SEQ});
  ASSERT_TRUE(portRunning(0, QK_PORT_RUNNING));
  ASSERT_TRUE(portRunning(1, QK_PORT_RUNNING | QK_PORT_NET));
  PortBlockView serial, net;
  ASSERT_TRUE(serial.map(0));
  ASSERT_TRUE(net.map(1));

  const std::string name33 = std::string(R"(\\127.0.0.25:)") + "00000000000000011000";
  struct Case {
    std::string name;
    int slave, baud, app_id, flags, result;
    bool by_driver;
  };
  const Case cases[] = {
      {"COM1", 'A', 19200, '?', 0, QK_E_BAUD_MISMATCH, true},
      {"com1", 'B', 19200, '?', 0, QK_E_BAUD_MISMATCH, true},
      {"COM1", '@', 9600, '?', 0, QK_E_SLAVE, true},
      {"COM1", '[', 9600, '?', 0, QK_E_SLAVE, true},
      {"COM1", 'a', 9600, '?', 0, QK_E_SLAVE, true},
      {"COM1", 'A', 9600, '@', 0, QK_E_APP_ID, true},
      {"COM1", 'A', 9600, '[', 0, QK_E_APP_ID, true},
      {"COM1", 'A', 9600, '1', 0, QK_E_APP_ID, true},
      {"COM1", 'A', 9600, 'K', 0, QK_E_ID_IN_USE, true},
      {"COM1", 'A', 9600, 0, 0, QK_E_ID_IN_USE, true},
      {"COM1", 'Q', 9600, '?', 0, QK_E_QK1, true},
      {"COM1", 'Q', 9600, 0, 0, QK_E_QK1, true},
      {"COM1", 'S', 9600, '?', 0, QK_E_SEQ, true},
      {"COM1", 'A', 9600, '?', QK_APP_SEQ, QK_E_SEQ, true},
      {"COM9", 'A', 9600, '?', 0, QK_E_NAME, true},  // the line cannot be opened
      {R"(\\300.1.1.1)", 'A', 0, 'B', 0, QK_E_NAME, true},
      {R"(\\255.255.255.255)", 'A', 0, 'B', 0, QK_E_NAME, true},
      {R"(\\127.0.0.23)", 'A', 0, 'B', 0, QK_E_UDP_PORT, true},
      {R"(\\127.0.0.23)", 'A', 0, 'A', 0, 0, false},  // 11000 is free: accepted
      {R"(\\127.0.0.23)", 'A', 0, 0, 0, QK_E_UDP_PORT, true},  // 11000 now taken
      {name33, 'A', 0, 'B', 0, QK_E_NAME, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " slave " + std::to_string(c.slave) + " baud " +
                 std::to_string(c.baud) + " app " + std::to_string(c.app_id));
    LinkSnapshot before = snapshot(area_, {&serial, &net});
    qk_dev_handle h;
    int rc = qk_dev_open(c.app_id, c.flags, c.name.c_str(), c.slave, c.baud, 0, &h);
    if (c.result == 0) {  // a step of the setting, not a refusal
      ASSERT_EQ(rc, 0);
      ASSERT_TRUE(portRunning(h.port, QK_PORT_RUNNING | QK_PORT_NET));
      continue;
    }
    EXPECT_EQ(rc, c.result);
    expectClosed(h);
    EXPECT_TRUE(snapshot(area_, {&serial, &net}) == before);
    EXPECT_EQ(loadShared(area_.area().command), uint32_t{QK_CMD_NONE});
    if (c.by_driver) {
      EXPECT_TRUE(waitForConsole(commandLine(c.result, -1)));
    } else {
      EXPECT_NE(strncmp(area_.area().dev_name, c.name.c_str(), 13), 0);  // never posted
    }
  }
  // The devices that were there still work.
  EXPECT_EQ(qk_dev_write(&a, 1, "x", 0, 0), 0);
  EXPECT_EQ(qk_dev_write(&q, 1, "x", 0, 0), 0);
}

TEST_F(OpenCommandTest, StopEndsTheDriverAndLaterCallsFindNoDriver) {
  struct Case {
    int type;
    int result;
  };
  const Case cases[] = {{-1347, 0}, {-1743, QK_E_TYPE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    if (!driver().running()) {
      ASSERT_TRUE(startDriver());
    }
    AreaView area;
    ASSERT_TRUE(area.map());
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);

    int io[2] = {0, 0};
    EXPECT_EQ(qk_dev_sstat(nullptr, c.type, io), c.result);
    ASSERT_TRUE(driver().waitForExit());
    EXPECT_EQ(driver().exitCode(), 0);
    EXPECT_EQ(loadShared(area.area().driver_state), uint32_t{QK_DRV_DEAD});
    EXPECT_EQ(console().find("Command 2 processed"), std::string::npos);
    for (const char* bare : {"QKDLLMEM", "qk_mutex", "qk_event", "qk_shmem000"}) {
      EXPECT_FALSE(sharedObjectExists(ns(), bare)) << bare;
    }

    int running = -1;
    EXPECT_EQ(qk_dev_gstat(nullptr, 3, &running), QK_E_NO_DRIVER);
    qk_dev_handle later;
    EXPECT_EQ(openDevice(&later, "COM2", 'A', '?'), QK_E_NO_DRIVER);
    EXPECT_EQ(qk_dev_write(&h, 1, "x", 0, 0), QK_E_UNREACHABLE);
    EXPECT_EQ(qk_dev_alive(&h), 0);
  }
}

TEST_F(OpenCommandTest, StartDriverWhileOneRunsStartsNothing) {
  EXPECT_EQ(qk_start_drvr(), -1);
  EXPECT_EQ(area_.area().driver_pid, static_cast<uint32_t>(driver().pid()));
}

}  // namespace
}  // namespace lumbra::test
