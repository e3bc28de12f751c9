// The network side of the instrument simulator on its own: the test plays the
// driver with plain UDP sockets on loopback and speaks raw datagrams to it.
// Expected datagrams are built field by field by the tests' own helper, so
// that a fault in the simulator's encoding cannot hide behind the same fault
// in the test.
//
// Instrument addresses: 127.0.0.200 to 127.0.0.208 and 127.0.0.211, one per
// test, since tests run in parallel and the spontaneous port follows from the
// last byte (qksim_test takes 127.0.0.209, qksim_telegram_test .210). The
// test's driver sockets sit on 127.0.0.1 (where the simulator learns the
// driver's address from) or, for a configured driver address, on 127.0.0.239.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qksim/reply_table.h"
#include "qksim/telegram_instrument.h"
#include "qksim/udp_simulator.h"
#include "support/driver_fixture.h"
#include "support/udp_peer.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::InstrumentLayer;
using qksim::UdpFaults;
using qksim::UdpSimulator;
using qksim::UdpSimulatorConfig;

constexpr uint16_t DATA = 0, ALIVE = 1, CLOSE = 2;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string address(int last) { return "127.0.0." + std::to_string(last); }

// A datagram as the driver's side writes it; `length` overrides the data
// length field (-1: the data's size), `header_length` the first field.
Bytes datagram(uint32_t tid, uint16_t kind, uint16_t flags, uint16_t sequence, const Bytes& data = {},
               int length = -1, uint8_t header_length = 12) {
  Bytes out = text(netDatagram(tid, kind, flags, sequence, std::string(data.begin(), data.end()), length));
  out[1] = header_length;
  return out;
}
Bytes data(uint32_t tid, uint16_t sequence, const Bytes& bytes) {
  return datagram(tid, DATA, 0, sequence, bytes);
}
Bytes ack(uint32_t tid, uint16_t sequence) { return datagram(tid, DATA, 0, sequence); }
// Request and answer are the same 14 bytes.
const Bytes kAliveRequest = datagram(0, ALIVE, 0, 0);
const Bytes kAliveAnswer = kAliveRequest;

// The test's end of a link: a UdpPeer bound to `ip`:`port` (0: any port)
// that speaks Bytes.
class TestSocket {
 public:
  TestSocket(const std::string& ip, int port) : ok_(peer_.bind(ip, port)) {}

  bool ok() const { return ok_; }
  int port() const { return peer_.port(); }

  void send(const Bytes& bytes, const std::string& ip, int port) {
    EXPECT_TRUE(peer_.sendTo(ip, port, std::string(bytes.begin(), bytes.end())));
  }

  // The next datagram, or nullopt when none came within the deadline.
  // `from` receives its source as "a.b.c.d:port".
  std::optional<Bytes> receive(std::string* from = nullptr) {
    std::optional<Datagram> got = peer_.receive(kDeadline);
    if (!got) return std::nullopt;
    if (from != nullptr) *from = got->address + ":" + std::to_string(got->port);
    return text(got->bytes);
  }

 private:
  UdpPeer peer_;
  const bool ok_;
};

// A simulator at 127.0.0.<last> and the test's driver data socket at
// 127.0.0.1, any port.
class UdpSimulatorTest : public ::testing::Test {
 protected:
  void start(int last, UdpSimulatorConfig config) {
    last_ = last;
    config.address = address(last);
    std::string error;
    sim_ = UdpSimulator::create(std::move(config), &error);
    ASSERT_TRUE(sim_) << error;
    ASSERT_TRUE(sim_->start(&error)) << error;
    ASSERT_TRUE(driver_.ok());
  }

  void TearDown() override {
    if (sim_) sim_->stop();
  }

  uint16_t dataPort() const { return sim_->dataEndpoint().port; }
  uint16_t spontaneousPort() const { return static_cast<uint16_t>(11100 + last_); }

  void send(const Bytes& bytes) { driver_.send(bytes, address(last_), dataPort()); }

  // Sends `requests` to the data port, waits until the simulator has handled
  // them, clears its faults and asks ALIVE. Returns what came back before the
  // ALIVE answer: everything the simulator answered to `requests`.
  std::vector<Bytes> exchange(const std::vector<Bytes>& requests) {
    const uint64_t before = sim_->events();
    for (const Bytes& request : requests) send(request);
    EXPECT_TRUE(eventually([&] { return sim_->events() >= before + requests.size(); }));
    sim_->clearFaults();
    send(kAliveRequest);
    std::vector<Bytes> answers;
    while (auto got = driver_.receive()) {
      if (*got == kAliveAnswer) return answers;
      answers.push_back(*got);
    }
    ADD_FAILURE() << "no ALIVE answer";
    return answers;
  }

  int last_ = 0;
  std::unique_ptr<UdpSimulator> sim_;
  TestSocket driver_{"127.0.0.1", 0};
};

// ---------------------------------------------------------------------------
// Data port

TEST_F(UdpSimulatorTest, DataIsAcknowledgedAndAnsweredAliveAnsweredCloseCounted) {
  start(200, {.layer = InstrumentLayer::kEcho});
  EXPECT_EQ(dataPort(), 11002) << "application id B";

  std::string from;
  send(data(5, 3, text("abc")));
  EXPECT_EQ(driver_.receive(&from), ack(5, 3));
  EXPECT_EQ(from, "127.0.0.200:11002") << "answers come from the data port";
  EXPECT_EQ(driver_.receive(), data(5, 3, text("abc")));
  send(kAliveRequest);
  EXPECT_EQ(driver_.receive(), kAliveAnswer);
  // CLOSE gets no answer: the next thing back is the ALIVE answer.
  EXPECT_TRUE(exchange({datagram(0, CLOSE, 0, 0)}).empty());

  auto received = sim_->received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header, (qksim::DatagramHeader{.tid = 5, .sequence = 3, .data_length = 3}));
  EXPECT_EQ(received[0].data, text("abc"));
  EXPECT_EQ(received[0].from.text(), "127.0.0.1:" + std::to_string(driver_.port()));
  EXPECT_FALSE(received[0].repeat);
  EXPECT_EQ(sim_->aliveRequests(), 2);
  EXPECT_EQ(sim_->closeDatagrams(), 1);
  EXPECT_TRUE(sim_->malformed().empty());
}

// The driver repeats a DATA datagram until it is acknowledged: the same TID
// is the same telegram. CLOSE and a new driver socket start afresh.
TEST_F(UdpSimulatorTest, RepeatedTidIsAcknowledgedAgainButAnsweredOnce) {
  std::mutex mutex;  // the layer runs on the serving thread
  std::vector<Bytes> seen;
  auto layerSaw = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };
  start(201, {.layer = InstrumentLayer::kCallback, .callback = [&](const Bytes& body) {
                std::lock_guard lock(mutex);
                seen.push_back(body);
                return std::vector<Bytes>{text("one"), text("two")};
              }});
  EXPECT_EQ(exchange({data(7, 1, text("a")), data(7, 1, text("a")), data(8, 2, text("b"))}),
            (std::vector<Bytes>{ack(7, 1), data(7, 1, text("one")), data(7, 1, text("two")), ack(7, 1),
                                ack(8, 2), data(8, 2, text("one")), data(8, 2, text("two"))}));
  EXPECT_EQ(exchange({datagram(0, CLOSE, 0, 0), data(8, 2, text("c"))}),
            (std::vector<Bytes>{ack(8, 2), data(8, 2, text("one")), data(8, 2, text("two"))}));
  EXPECT_EQ(layerSaw(), (std::vector<Bytes>{text("a"), text("b"), text("c")}));

  TestSocket restarted("127.0.0.1", 0);
  restarted.send(data(8, 2, text("d")), address(201), dataPort());
  EXPECT_EQ(restarted.receive(), ack(8, 2));
  EXPECT_EQ(restarted.receive(), data(8, 2, text("one")));
  EXPECT_TRUE(eventually([&] { return layerSaw().size() == 4; }));

  std::vector<bool> repeats;
  for (const auto& datagram : sim_->received()) repeats.push_back(datagram.repeat);
  EXPECT_EQ(repeats, (std::vector<bool>{false, true, false, true, true}));
}

TEST_F(UdpSimulatorTest, TableAnswersTheWholeDataWithoutPrefixes) {
  std::string error;
  auto table = qksim::parseReplyTable("\"R\" 07 -> \"OK\" 10\n", &error);
  ASSERT_TRUE(table) << error;
  start(202, {.app_id = 'D', .layer = InstrumentLayer::kTable, .table = *table});
  EXPECT_EQ(dataPort(), 11006) << "application id D";
  EXPECT_EQ(exchange({data(1, 9, text("R\x07")), data(2, 9, text("aR\x07"))}),
            (std::vector<Bytes>{ack(1, 9), data(1, 9, text("OK\x10")), ack(2, 9)}));
}

// With the sequence prefix a model instrument sees the header's sequence
// number as its sequence byte; without sequence numbers it answers with
// sequence 'e' and the four error bytes, as the serial line delivers them.
TEST_F(UdpSimulatorTest, SequencePrefixLetsTheInstrumentChooseTheReplySequence) {
  qksim::TelegramInstrument km("4405");
  start(211, {.layer = InstrumentLayer::kCallback, .callback = km.callback(1, true), .sequence_prefix = true});
  EXPECT_EQ(exchange({data(1, 100, text("V")), data(2, 7, text("av"))}),
            (std::vector<Bytes>{ack(1, 100), data(1, 100, text("QV4405 V1.00")), ack(2, 7),
                                data(2, 7, {'q', 0, 0, 0, 0})}));
  km.setFaults({.no_sequence = true, .no_sequence_code = 0x2A});
  EXPECT_EQ(exchange({data(3, 100, text("V"))}),
            (std::vector<Bytes>{ack(3, 100), data(3, 'e', {0x01, 0x01, 0x2A, 0x00})}));
}

// ---------------------------------------------------------------------------
// Spontaneous socket

TEST_F(UdpSimulatorTest, SpontaneousDatagramsWaitForTheDriverAndTheirAcksAreMatched) {
  start(203, {});
  TestSocket spontaneous("127.0.0.1", spontaneousPort());
  ASSERT_TRUE(spontaneous.ok());

  const auto first = sim_->sendSpontaneous(text("W1"));
  EXPECT_EQ(first, (qksim::DatagramHeader{.tid = 1, .sequence = 1, .data_length = 2}));
  EXPECT_FALSE(sim_->driverAddress()) << "nothing came from the driver yet";
  EXPECT_EQ(sim_->spontaneous().at(0).sends, 0);

  exchange({});  // the driver's first datagram tells its address
  std::string from;
  EXPECT_EQ(spontaneous.receive(&from), datagram(1, DATA, 0, 1, text("W1")));
  EXPECT_EQ(from, "127.0.0.203:11303");
  const auto second = sim_->sendSpontaneous({}, CLOSE, 77);
  EXPECT_EQ(spontaneous.receive(), datagram(2, CLOSE, 0, 77));
  EXPECT_EQ(second.tid, 2u);

  const std::string sim_ip = address(203);
  spontaneous.send(datagram(1, DATA, 0x8000, 1), sim_ip, spontaneousPort());
  spontaneous.send(datagram(2, DATA, 0x8000, 78), sim_ip, spontaneousPort());  // wrong sequence
  spontaneous.send(datagram(2, DATA, 0, 77), sim_ip, spontaneousPort());       // no ACK flag
  spontaneous.send(datagram(1, DATA, 0x8000, 1), sim_ip, spontaneousPort());   // acknowledged before
  spontaneous.send(datagram(2, DATA, 0x8000, 77), sim_ip, spontaneousPort());
  ASSERT_TRUE(eventually([&] { return sim_->spontaneousAcks().size() == 5; }));

  std::vector<bool> matched;
  for (const auto& got : sim_->spontaneousAcks()) matched.push_back(got.matched);
  EXPECT_EQ(matched, (std::vector<bool>{true, false, false, false, true}));
  EXPECT_EQ(sim_->spontaneousAcks()[1].header.sequence, 78);
  for (const auto& sent : sim_->spontaneous()) {
    EXPECT_TRUE(sent.acknowledged) << sent.header.tid;
    EXPECT_EQ(sent.sends, 1);
  }
}

TEST_F(UdpSimulatorTest, ConfiguredDriverGetsSpontaneousDatagramsUntilItAcknowledges) {
  start(204, {.driver_address = "127.0.0.239", .resend_after = std::chrono::milliseconds(20)});
  TestSocket spontaneous("127.0.0.239", spontaneousPort());
  ASSERT_TRUE(spontaneous.ok());
  EXPECT_EQ(sim_->driverAddress(), 0x7F0000EFu);

  sim_->sendSpontaneous(text("S"), DATA, 5);
  const Bytes expected = datagram(1, DATA, 0, 5, text("S"));
  EXPECT_EQ(spontaneous.receive(), expected);
  EXPECT_EQ(spontaneous.receive(), expected) << "sent again, unacknowledged";
  spontaneous.send(datagram(1, DATA, 0x8000, 5), address(204), spontaneousPort());
  ASSERT_TRUE(eventually([&] { return sim_->spontaneous().at(0).acknowledged; }));
  EXPECT_GE(sim_->spontaneous()[0].sends, 2);
}

TEST_F(UdpSimulatorTest, RawDatagramsGoOutAsGivenOnEitherSocket) {
  start(205, {});
  TestSocket spontaneous("127.0.0.1", spontaneousPort());
  ASSERT_TRUE(spontaneous.ok());
  const Bytes short_one = {0x00, 0x0C, 0x01};
  const Bytes long_one = datagram(9, CLOSE, 0x1234, 3, qksim::countingBytes(300), 2, 11);

  sim_->sendRaw(true, short_one);
  sim_->sendRaw(false, long_one);
  EXPECT_EQ(exchange({}), std::vector<Bytes>{short_one}) << "waits for the driver's data socket";
  std::string from;
  EXPECT_EQ(spontaneous.receive(&from), long_one);
  EXPECT_EQ(from, "127.0.0.205:11305");
  EXPECT_TRUE(sim_->spontaneous().empty()) << "raw datagrams are not tracked";
}

// ---------------------------------------------------------------------------
// Faults and malformed datagrams

TEST_F(UdpSimulatorTest, FaultsChangeTheAnswersAsTold) {
  struct Case {
    const char* name;
    UdpFaults faults;
    std::vector<Bytes> requests;
    std::vector<Bytes> answers;
  };
  const Bytes x = text("x");
  const Bytes oversized_reply = data(14, 1, qksim::countingBytes(UdpSimulator::kOversizedLength));
  const std::vector<Case> cases = {
      {"silent: nothing at all", {.silent = true},
       {data(10, 1, x), kAliveRequest}, {}},
      {"lost ACK: the reply still comes; the repeat is acknowledged", {.lost_acks = 1},
       {data(11, 1, x), data(11, 1, x)}, {data(11, 1, x), ack(11, 1)}},
      {"replies only, again for a repeat", {.replies_without_ack = true},
       {data(12, 1, x), data(12, 1, x)}, {data(12, 1, x), data(12, 1, x)}},
      {"ACK with another TID once", {.wrong_ack_tid = 1},
       {data(13, 1, x), data(13, 1, x)}, {ack(1013, 1), data(13, 1, x), ack(13, 1)}},
      {"oversized reply once", {.oversized_replies = 1},
       {data(14, 1, x), data(15, 1, x)}, {ack(14, 1), oversized_reply, ack(15, 1), data(15, 1, x)}},
      {"ALIVE unanswered", {.alive_unanswered = true},
       {kAliveRequest, data(16, 1, x)}, {ack(16, 1), data(16, 1, x)}},
  };
  start(206, {.layer = InstrumentLayer::kEcho});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->setFaults(c.faults);
    EXPECT_EQ(exchange(c.requests), c.answers);
    if (HasFailure()) break;  // the rows after it would only wait out the deadline
  }
  EXPECT_GT(oversized_reply.size(), qksim::kDriverDatagramLimit);
  EXPECT_TRUE(sim_->malformed().empty());
}

TEST_F(UdpSimulatorTest, MalformedDatagramsAreRecordedAndLeftUnanswered) {
  start(207, {.layer = InstrumentLayer::kEcho});
  struct Bad {
    Bytes bytes;
    const char* reason;
  };
  const std::vector<Bad> bad = {
      {{}, "0 bytes, shorter than the header"},
      {{0x00, 0x0C, 0x00, 0x00, 0x00}, "5 bytes, shorter than the header"},
      {datagram(1, DATA, 0, 1, text("ab"), 2, 11), "header length 11 instead of 12"},
      {datagram(1, DATA, 0, 1, text("ab"), 3), "data length 3 but 2 bytes follow the header"},
      {datagram(1, DATA, 0, 1, text("ab"), 1), "data length 1 but 2 bytes follow the header"},
      {datagram(1, 3, 0, 1), "unknown kind 3"},
  };
  std::vector<Bytes> requests;
  for (const Bad& b : bad) requests.push_back(b.bytes);
  EXPECT_TRUE(exchange(requests).empty());

  TestSocket spontaneous("127.0.0.1", spontaneousPort());
  ASSERT_TRUE(spontaneous.ok());
  spontaneous.send({0x00, 0x0C}, address(207), spontaneousPort());
  ASSERT_TRUE(eventually([&] { return sim_->malformed().size() == bad.size() + 1; }));

  auto malformed = sim_->malformed();
  for (size_t i = 0; i < bad.size(); ++i) {
    EXPECT_TRUE(malformed[i].on_data_port);
    EXPECT_EQ(malformed[i].bytes, bad[i].bytes);
    EXPECT_EQ(malformed[i].reason, bad[i].reason);
  }
  EXPECT_FALSE(malformed.back().on_data_port);
  EXPECT_TRUE(sim_->received().empty());
  EXPECT_TRUE(sim_->spontaneousAcks().empty());
  // Still serving.
  EXPECT_EQ(exchange({data(2, 2, text("ok"))}), (std::vector<Bytes>{ack(2, 2), data(2, 2, text("ok"))}));
}

// ---------------------------------------------------------------------------
// The program

TEST(QksimUdpProgramTest, ServesThePrintedPortsUntilSigterm) {
  ChildProcess program;
  ASSERT_TRUE(program.start(binDir() + "/qksim",
                            {"udp", "--address", address(208), "--port", "11208", "--echo",
                             "--spontaneous-every", "20", "--spontaneous", "\"W\" 01"},
                            {}, ::testing::TempDir() + "qksim-udp-" + std::to_string(getpid())));
  ASSERT_TRUE(program.waitForOutput("Ctrl-C ends.\n")) << program.output();
  EXPECT_EQ(program.output().rfind("Data port 127.0.0.208:11208\nSpontaneous port 127.0.0.208:11308\n", 0), 0u)
      << program.output();

  TestSocket driver("127.0.0.1", 0);
  TestSocket spontaneous("127.0.0.1", 11308);
  ASSERT_TRUE(driver.ok() && spontaneous.ok());
  driver.send(data(4, 2, text("abc")), address(208), 11208);
  EXPECT_EQ(driver.receive(), ack(4, 2));
  EXPECT_EQ(driver.receive(), data(4, 2, text("abc")));
  EXPECT_EQ(spontaneous.receive(), datagram(1, DATA, 0, 1, Bytes{'W', 0x01}));
  EXPECT_TRUE(program.waitForOutput("DATA TID=4 SEQ=2 3 bytes -> ACK, reply 3 bytes\n")) << program.output();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(program.waitForExit());
  EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace
}  // namespace lumbra::test
