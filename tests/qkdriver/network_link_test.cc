// The network link end to end: an application, the real driver and an
// instrument played by the test with UDP sockets on a loopback address, so
// that every datagram the driver sends can be checked and every answer chosen.
// Console lines are those of the driver's trace (-ndbg) and dump modes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "qksim/udp_simulator.h"
#include "support/driver_fixture.h"
#include "support/udp_peer.h"

namespace lumbra::test {
namespace {

// Trace lines may follow the "+" that the thread prints for every wait that
// timed out.
std::string traced(const std::string& pattern) { return R"([+~]*)" + pattern; }

// True when a thread of process `pid` is blocked in ppoll(2): in the driver
// only a network port thread waits there, for datagrams or a wake-up.
bool someThreadInPpoll(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // The number of the system call the thread is blocked in, or "running".
    const std::string call = readFile(tasks + "/" + entry->d_name + "/syscall");
    if (!call.empty() && strtol(call.c_str(), nullptr, 10) == SYS_ppoll) found = true;
  }
  closedir(dir);
  return found;
}

class NetworkLinkTest : public NoDriverTest {
 protected:
  // An instrument at 127.0.0.`last_byte` with its data port, and a driver
  // started with `args`.
  void start(int last_byte, int data_port, const std::vector<std::string>& args = {"-ndbg"}) {
    address_ = "127.0.0." + std::to_string(last_byte);
    spont_port_ = 11100 + last_byte;
    ASSERT_TRUE(instrument_.bind(address_, data_port));
    ASSERT_TRUE(startDriver({}, args));
  }

  // The next datagram from the driver that is not an ALIVE request (those
  // are answered).
  std::optional<Datagram> nextData() {
    for (;;) {
      auto got = instrument_.receive();
      if (!got) return got;
      if (netFields(got->bytes).kind != QK_NET_ALIVE) return got;
      instrument_.sendTo(got->address, got->port, netDatagram(0, QK_NET_ALIVE, 0, 0, ""));
    }
  }

  std::string address_;
  int spont_port_ = 0;
  UdpPeer instrument_;
};

TEST_F(NetworkLinkTest, PortsFollowTheAddressAndTheApplicationId) {
  ASSERT_TRUE(startDriver({}, {}));
  const struct {
    std::string name;
    int app_id;
    int data_port;
    int spont_port;  // 0: none
  } cases[] = {
      {R"(\\127.0.0.81)", 'B', 11002, 11181},
      {R"(\\127.0.0.82:12345)", 'B', 12345, 11182},
      {R"(\\127.0.0.83)", 'C', 11004, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer instrument, instrument_spont;
    const std::string address = c.name.substr(2, 10);
    ASSERT_TRUE(instrument.bind(address, c.data_port));
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, c.name.c_str(), 'A', c.app_id), 0);
    // The first datagram is the ALIVE request, at the data port.
    auto alive = instrument.receive();
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->bytes, netDatagram(0, QK_NET_ALIVE, 0, 0, ""));
    EXPECT_TRUE(waitForConsole("Data-Port = " + std::to_string(c.data_port) + "\n"));
    if (c.spont_port != 0) {
      EXPECT_TRUE(waitForConsole("Spont-Port = " + std::to_string(c.spont_port) + "\n"));
      ASSERT_TRUE(instrument_spont.bind(address, c.spont_port));
      ASSERT_TRUE(instrument_spont.sendTo("127.0.0.1", c.spont_port, netDatagram(0x01020304, 0, 0, 9, "W+12.5")));
      auto ack = instrument_spont.receive();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->bytes, netDatagram(0x01020304, QK_NET_DATA, QK_NET_ACK, 9, ""));
      std::string data;
      int seq = -1;
      ASSERT_TRUE(readTelegram(&h, &data, &seq));
      EXPECT_EQ(data, "W+12.5");
      EXPECT_EQ(seq, 9);
    }
    ASSERT_EQ(qk_dev_close(&h), 0);
  }
  EXPECT_EQ(console().find("Spont-Port = 11183"), std::string::npos);
}

TEST_F(NetworkLinkTest, TelegramIsRepeatedWithItsTidUntilAcknowledged) {
  start(84, 11002);
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.84)", 'A', 'B'), 0);
  ASSERT_EQ(qk_dev_write(&h, 2, "GW", 0, 5), 0);
  auto first = nextData();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, netDatagram(1, QK_NET_DATA, 0, 5, "GW"));
  auto repeat = nextData();
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->bytes, first->bytes);

  // Another transaction's acknowledgement is ignored; the right one ends the
  // repeats, and the reply comes back to the application.
  instrument_.sendTo(first->address, first->port, netDatagram(9, QK_NET_DATA, 0, 5, ""));
  ASSERT_TRUE(waitForConsole("r-d: L:14 / TID:9   <ACK>-> wrong, expected tID=1  got TID=9 -> ignored\n"));
  instrument_.sendTo(first->address, first->port, netDatagram(1, QK_NET_DATA, 0, 5, ""));
  instrument_.sendTo(first->address, first->port, netDatagram(1, QK_NET_DATA, 0, 5, "G+1.0"));
  std::string data;
  int seq = -1;
  ASSERT_TRUE(readTelegram(&h, &data, &seq));
  EXPECT_EQ(data, "G+1.0");
  EXPECT_EQ(seq, 5);

  // The next telegram has the next TID; its reply alone acknowledges it.
  ASSERT_EQ(qk_dev_write(&h, 3, "SET", 0, 6), 0);
  std::optional<Datagram> second;
  do {
    second = nextData();
    ASSERT_TRUE(second);
  } while (netFields(second->bytes).tid == 1);  // repeats sent before the acknowledgement arrived
  EXPECT_EQ(second->bytes, netDatagram(2, QK_NET_DATA, 0, 6, "SET"));
  instrument_.sendTo(second->address, second->port, netDatagram(2, QK_NET_DATA, 0, 6, "OK1234567890"));
  ASSERT_TRUE(readTelegram(&h, &data, &seq));
  EXPECT_EQ(data, "OK1234567890");
  ASSERT_EQ(qk_dev_close(&h), 0);
  ASSERT_TRUE(waitForConsole("IO on \\\\127.0.0.84 terminated with 0\n"));

  EXPECT_TRUE(linesInOrder(console(), {
                                          traced(R"(t-d: L:16  TID:1 <DATA>)"),
                                          traced(R"(d: \d\d:\d\d:\d\d:\d{3} ACK TID=1  SEQ=5 timeout -> retry)"),
                                          traced(R"(t-d: L:16  TID:1 <DATA>)"),
                                          traced(R"(r-d: L:14 / TID:1   <ACK>)"),
                                          traced(R"(r-d: L:19 / TID:1  <DATA>)"),
                                          traced(R"(t-d: L:17  TID:2 <DATA>)"),
                                          traced(R"(d: \d\d:\d\d:\d\d:\d{3} TID=2 SEQ=6 l=12 Answer while )"
                                                 R"(wait ACK <O K 31 32 33 34 35 36 37 38 \.\.)"),
                                          traced(R"(r-d: L:26 / TID:2  <DATA>)"),
                                      }));
}

// qk_dev_write wakes the port thread, so a telegram leaves at once even
// when the thread waits for datagrams. Here that wait is ten minutes, and the
// telegram is written only once the thread is in it: without the wake-up it
// could not arrive before the receive deadline.
TEST_F(NetworkLinkTest, WrittenTelegramWakesThePortThreadFromItsWait) {
  address_ = "127.0.0.98";
  ASSERT_TRUE(instrument_.bind(address_, 11004));
  ASSERT_TRUE(startDriver({"QK_TEST_RECEIVE_WAIT_MS=600000"}));
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.98)", 'A', 'C'), 0);
  ASSERT_TRUE(eventually([&] { return someThreadInPpoll(driver().pid()); }))
      << "the port thread never waited (or /proc/PID/task/TID/syscall is not readable)";
  ASSERT_EQ(qk_dev_write(&h, 4, "WAKE", 0, 3), 0);
  std::optional<Datagram> sent;
  do {
    sent = instrument_.receive();
    ASSERT_TRUE(sent) << "the telegram did not leave";
  } while (netFields(sent->bytes).kind == QK_NET_ALIVE);
  EXPECT_EQ(sent->bytes, netDatagram(1, QK_NET_DATA, 0, 3, "WAKE"));
}

TEST_F(NetworkLinkTest, LastCloseSendsCloseBeforeTheSocketsClose) {
  start(85, 11002);
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.85)", 'A', 'B'), 0);
  ASSERT_TRUE(instrument_.receive());  // ALIVE
  ASSERT_EQ(qk_dev_close(&h), 0);
  auto close = nextData();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->bytes, netDatagram(0, QK_NET_CLOSE, 0, 0, ""));
  ASSERT_TRUE(waitForConsole("IO on \\\\127.0.0.85 terminated with 0\n"));
  EXPECT_TRUE(linesInOrder(console(), {traced(R"(\\\\127\.0\.0\.85: d shutdown socket)"),
                                       traced(R"(\\\\127\.0\.0\.85: s shutdown socket)"),
                                       R"(IO on \\\\127\.0\.0\.85 terminated with 0)"}));
}

TEST_F(NetworkLinkTest, SilenceMeansNoCommunicationUntilTheNextDatagram) {
  start(86, 11002, {});
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.86)", 'A', 'B'), 0);
  auto alive = instrument_.receive();
  ASSERT_TRUE(alive);
  instrument_.sendTo(alive->address, alive->port, netDatagram(0, QK_NET_ALIVE, 0, 0, ""));
  EXPECT_EQ(qk_dev_alive(&h), 1);
  // Then silence: the next two ALIVE requests, 5 s apart, go unanswered.
  ASSERT_TRUE(eventually([&] { return qk_dev_alive(&h) == 0; }, std::chrono::seconds(30)));
  instrument_.sendTo(alive->address, alive->port, netDatagram(0, QK_NET_ALIVE, 0, 0, ""));
  EXPECT_TRUE(eventually([&] { return qk_dev_alive(&h) == 1; }));
}

TEST_F(NetworkLinkTest, SpontaneousPortHeldElsewhereIsGivenUp) {
  UdpPeer holder;
  ASSERT_TRUE(holder.bind("127.0.0.1", 11187));
  start(87, 11002, {});
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.87)", 'A', 'B'), 0);
  ASSERT_TRUE(waitForConsole("Spont-Port = 11187\nNo spont\n"));
  // The device works without spontaneous telegrams.
  ASSERT_EQ(qk_dev_write(&h, 1, "X", 0, 0), 0);
  auto data = nextData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, netDatagram(1, QK_NET_DATA, 0, 0, "X"));
}

// With the instrument on the driver's own address, the driver's spontaneous
// socket receives its own acknowledgements: they are not acknowledged again.
TEST_F(NetworkLinkTest, OwnAcknowledgementIsNotAcknowledged) {
  start(1, 11050);
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.1:11050)", 'A', 'B'), 0);
  ASSERT_TRUE(waitForConsole("Spont-Port = 11101\n"));
  UdpPeer sender;
  ASSERT_TRUE(sender.bind("127.0.0.1", 0));
  ASSERT_TRUE(sender.sendTo("127.0.0.1", 11101, netDatagram(42, QK_NET_DATA, 0, 1, "S")));
  std::string data;
  int seq = -1;
  ASSERT_TRUE(readTelegram(&h, &data, &seq));
  EXPECT_EQ(data, "S");
  ASSERT_TRUE(waitForConsole("t-s: TID:42\n"));
  ASSERT_TRUE(waitForConsole("r-s: L:14  / TID:42  \n"));
  // Whatever else happens, the acknowledgement is sent once.
  ASSERT_EQ(qk_dev_close(&h), 0);
  ASSERT_TRUE(waitForConsole("IO on \\\\127.0.0.1:11050 terminated with 0\n"));
  const std::string text = console();
  EXPECT_EQ(text.find("t-s: TID:42"), text.rfind("t-s: TID:42"));
}

TEST_F(NetworkLinkTest, DumpModesShowTheDatagramWithOrWithoutItsHeader) {
  const struct {
    const char* mode;
    std::string line;
  } cases[] = {
      {"-nd", "  0  00 0C 00 00 00 01 00 00 00 00   00 03 00 03 41 42 43\n"},
      {"-nd1", "  0  00 0C 00 00 00 01 00 00 00 00   00 03 00 03 41 42 43\n"},
      {"-nd2", "  0  41 42 43\n"},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (first) {
      start(88, 11002, {c.mode});
      first = false;
    } else {
      stopDriver();
      ASSERT_TRUE(startDriver({}, {c.mode}));
    }
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, R"(\\127.0.0.88)", 'A', 'B'), 0);
    ASSERT_EQ(qk_dev_write(&h, 3, "ABC", 0, 3), 0);
    auto sent = nextData();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(waitForConsole(c.line));
    EXPECT_EQ(console().find("t-d:"), std::string::npos) << "the trace is off";
    ASSERT_EQ(qk_dev_close(&h), 0);
  }
}

// With the simulated instrument: echoes of several telegrams in order, a
// spontaneous telegram acknowledged, faults the driver rides out, CLOSE.
TEST_F(NetworkLinkTest, SimulatedInstrumentServesThroughFaults) {
  std::string error;
  auto sim = qksim::UdpSimulator::create({.address = "127.0.0.89", .layer = qksim::InstrumentLayer::kEcho}, &error);
  ASSERT_TRUE(sim) << error;
  ASSERT_TRUE(sim->start(&error)) << error;
  ASSERT_TRUE(startDriver({}, {}));
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, R"(\\127.0.0.89)", 'A', 'B'), 0);

  std::string data;
  int seq = -1;
  for (int i = 0; i < 5; ++i) {
    const std::string text = "telegram " + std::to_string(i);
    ASSERT_EQ(qk_dev_write(&h, static_cast<int>(text.size()), text.data(), 0, 10 + i), 0);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(readTelegram(&h, &data, &seq));
    EXPECT_EQ(data, "telegram " + std::to_string(i));
    EXPECT_EQ(seq, 10 + i);
  }

  const auto header = sim->sendSpontaneous(qksim::Bytes{'S', 'P'});
  ASSERT_TRUE(readTelegram(&h, &data, &seq));
  EXPECT_EQ(data, "SP");
  EXPECT_EQ(seq, header.sequence);
  ASSERT_TRUE(eventually([&] { return sim->spontaneous().at(0).acknowledged; }));

  // Acknowledgements of the wrong transaction: the telegram is repeated with
  // its TID, answered once; an oversized reply is dropped.
  sim->setFaults({.wrong_ack_tid = 2, .oversized_replies = 1});
  ASSERT_EQ(qk_dev_write(&h, 4, "lost", 0, 1), 0);
  ASSERT_EQ(qk_dev_write(&h, 4, "next", 0, 2), 0);
  ASSERT_TRUE(readTelegram(&h, &data, &seq));
  EXPECT_EQ(data, "next");
  int repeats = 0;
  for (const auto& r : sim->received()) repeats += r.repeat ? 1 : 0;
  EXPECT_GE(repeats, 2);

  ASSERT_EQ(qk_dev_close(&h), 0);
  EXPECT_TRUE(eventually([&] { return sim->closeDatagrams() == 1; }));
}

}  // namespace
}  // namespace lumbra::test
