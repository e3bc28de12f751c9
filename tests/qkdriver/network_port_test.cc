// The network protocol in process: a NetworkPort on real loopback sockets,
// the test playing the instrument with plain UDP sockets. Transaction ids,
// acknowledgements, repeats, replies, spontaneous datagrams, ALIVE and
// malformed datagrams.
#include "network_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "qk_platform.h"
#include "qk_shared.h"
#include "qk_slots.h"
#include "qkapi/qkapi.h"
#include "support/driver_fixture.h"
#include "support/udp_peer.h"

namespace qkdriver {
namespace {

using lumbra::test::eventually;
using lumbra::test::netDatagram;
using lumbra::test::netFields;
using lumbra::test::UdpPeer;
using namespace std::chrono_literals;

TEST(NetHexDump, TwentyBytesALineWithAGapAfterTheTenth) {
  uint8_t bytes[41];
  for (int i = 0; i < 41; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  const struct {
    size_t size;
    std::string expected;
  } cases[] = {
      {0, ""},
      {3, "  0  00 07 0E\n"},
      {11, "  0  00 07 0E 15 1C 23 2A 31 38 3F   46\n"},
      {21,
       "  0  00 07 0E 15 1C 23 2A 31 38 3F   46 4D 54 5B 62 69 70 77 7E 85\n"
       " 20  8C\n"},
      {41,
       "  0  00 07 0E 15 1C 23 2A 31 38 3F   46 4D 54 5B 62 69 70 77 7E 85\n"
       " 20  8C 93 9A A1 A8 AF B6 BD C4 CB   D2 D9 E0 E7 EE F5 FC 03 0A 11\n"
       " 40  18\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDump(bytes, c.size), c.expected) << c.size << " bytes";
}

// The wake-up that an application sends after queueing a telegram reaches
// the socket of its own port in its own namespace, and nothing else.
TEST(PortWakeup, ReachesOnlyItsPortUntilDrained) {
  const std::string ns = lumbra::test::uniqueNamespace();
  ASSERT_EQ(setenv("QK_NAMESPACE", ns.c_str(), 1), 0);
  const int fd = qk::openPortWakeup(7);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qk::openPortWakeup(7), -1) << "a second owner of the same port";
  auto readable = [fd] {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  qk::wakePort(3);
  ASSERT_EQ(setenv("QK_NAMESPACE", (ns + "other.").c_str(), 1), 0);
  qk::wakePort(7);
  ASSERT_EQ(setenv("QK_NAMESPACE", ns.c_str(), 1), 0);
  EXPECT_FALSE(readable());
  qk::wakePort(7);
  qk::wakePort(7);
  EXPECT_TRUE(readable());
  qk::drainPortWakeup(fd);
  EXPECT_FALSE(readable());
  close(fd);
}

// One network port on record 0 for application id "B", and the instrument's
// data and spontaneous sockets on its own loopback address.
class NetworkPortTest : public ::testing::Test {
 protected:
  // Each test uses its own instrument address: tests run in parallel and
  // the spontaneous port depends on the address's last byte.
  void open(int last_byte) {
    address_ = "127.0.0." + std::to_string(last_byte);
    spont_port_ = kSpontaneousPortBase + last_byte;
    for (auto& d : records_) qk::initQueues(&d);
    dev_.slave = 'A';
    dev_.flags = QK_DEV_RUN | QK_DEV_NET | QK_DEV_INIT;
    dev_.app_id[0] = 'B';
    ASSERT_TRUE(instrument_.bind(address_, 11002));
    ASSERT_TRUE(instrument_spont_.bind(address_, spont_port_));
    port_ = std::make_unique<NetworkPort>(records_, ("\\\\" + address_).c_str(), inet_addr(address_.c_str()), 11002,
                                          options_);
    ASSERT_TRUE(port_->start());
    ASSERT_GE(port_->spontaneousSocket(), 0);
    // The first passes clear INIT and ask whether the instrument is alive.
    auto alive = nextFromDriver();
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->bytes, netDatagram(0, QK_NET_ALIVE, 0, 0, ""));
    EXPECT_EQ(dev_.flags & QK_DEV_INIT, 0u);
  }

  // Runs passes until `condition` holds.
  bool passUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      port_->pass();
    }
    return true;
  }

  // Runs passes until the instrument's data socket receives a datagram.
  std::optional<lumbra::test::Datagram> nextFromDriver() {
    std::optional<lumbra::test::Datagram> got;
    passUntil([&] { return (got = instrument_.receive(0ms)).has_value(); });
    return got;
  }

  // Queues `body` with sequence byte `seq` as qk_dev_write does on a network device.
  int queueWrite(const std::string& body, uint8_t seq) {
    int index = 0;
    while (dev_.wbuf[index].flags != 0) ++index;
    qk_buffer& b = dev_.wbuf[index];
    b.net_header[QK_NETHDR_SEQ + 1] = seq;
    b.len = static_cast<int>(body.size());
    memcpy(b.data, body.data(), body.size());
    b.flags = QK_BUF_USED;
    EXPECT_EQ(fifo_wr(&dev_.wfifo[0], index), 0);
    return index;
  }

  // The next telegram in application slot 0's R-FIFO, freed as qk_dev_read does.
  std::optional<std::string> readTelegram(int* seq = nullptr) {
    const int index = fifo_rd(&dev_.rfifo[0]);
    if (index < 0) return std::nullopt;
    qk_buffer& b = dev_.rbuf[index];
    EXPECT_EQ(b.flags, uint32_t{QK_BUF_USED});
    EXPECT_EQ(b.app_id, 'B');
    EXPECT_EQ(b.data[b.len], 0) << "a NUL follows the data";
    if (seq != nullptr) *seq = b.net_header[QK_NETHDR_SEQ + 1];
    std::string body(reinterpret_cast<char*>(b.data), static_cast<size_t>(b.len));
    b.flags = 0;
    return body;
  }

  // Sends from the instrument's data port to the driver's data socket.
  bool answer(const std::string& datagram) { return instrument_.sendTo("127.0.0.1", driverPort(), datagram); }
  int driverPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(port_->dataSocket(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }

  qk_device records_[QK_DEVS_PER_PORT] = {};
  qk_device& dev_ = records_[0];
  DriverOptions options_;
  std::string address_;
  int spont_port_ = 0;
  UdpPeer instrument_;
  UdpPeer instrument_spont_;
  std::unique_ptr<NetworkPort> port_;
};

TEST_F(NetworkPortTest, TransactionIdAdvancesOnlyAfterTheAcknowledgement) {
  open(91);
  const int first = queueWrite("GW", 7);
  auto sent = nextFromDriver();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, netDatagram(1, QK_NET_DATA, 0, 7, "GW"));

  // Unacknowledged: the same datagram again, with the same TID.
  auto again = nextFromDriver();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, sent->bytes);
  EXPECT_NE(dev_.wbuf[first].flags & QK_BUF_USED, 0u);  // still queued

  // An acknowledgement of another transaction changes nothing; the reply of
  // yet another one behind it shows when it was handled.
  ASSERT_TRUE(answer(netDatagram(5, QK_NET_DATA, 0, 7, "")));
  ASSERT_TRUE(answer(netDatagram(6, QK_NET_DATA, 0, 7, "marker")));
  std::optional<std::string> marker;
  ASSERT_TRUE(passUntil([&] { return (marker = readTelegram()).has_value(); }));
  EXPECT_NE(dev_.wbuf[first].flags & QK_BUF_USED, 0u);  // still queued
  EXPECT_EQ(port_->currentTid(), 1u);

  ASSERT_TRUE(answer(netDatagram(1, QK_NET_DATA, 0, 7, "")));
  ASSERT_TRUE(passUntil([&] { return dev_.wbuf[first].flags == 0; }));
  EXPECT_EQ(fifo_get(&dev_.wfifo[0]), -1);
  EXPECT_EQ(dev_.pkt_written, 1u);
  EXPECT_EQ(port_->currentTid(), 2u);

  queueWrite("next", 8);
  std::optional<lumbra::test::Datagram> next;
  // Repeats of the first datagram may still be on their way.
  ASSERT_TRUE(passUntil([&] {
    next = instrument_.receive(0ms);
    return next && netFields(next->bytes).tid != 1;
  }));
  EXPECT_EQ(next->bytes, netDatagram(2, QK_NET_DATA, 0, 8, "next"));
}

// The transaction id counts up with each acknowledgement, past 0xFFFFFFFF
// to 1: a DATA datagram never carries 0.
TEST_F(NetworkPortTest, TransactionIdWrapsToOneSkippingZero) {
  open(97);
  port_->setTidForTesting(0xFFFFFFFE);
  uint32_t previous = 0;
  for (uint32_t expected : {0xFFFFFFFEu, 0xFFFFFFFFu, 1u}) {
    SCOPED_TRACE(expected);
    const int wbuf = queueWrite("T", 4);
    std::optional<lumbra::test::Datagram> sent;
    // Not an ALIVE request, nor a repeat of the previous transaction.
    ASSERT_TRUE(passUntil([&] {
      sent = instrument_.receive(0ms);
      return sent && netFields(sent->bytes).kind == QK_NET_DATA && netFields(sent->bytes).tid != previous;
    }));
    ASSERT_EQ(sent->bytes, netDatagram(expected, QK_NET_DATA, 0, 4, "T"));
    ASSERT_TRUE(answer(netDatagram(expected, QK_NET_DATA, 0, 4, "")));
    ASSERT_TRUE(passUntil([&] { return dev_.wbuf[wbuf].flags == 0; }));
    previous = expected;
  }
  EXPECT_EQ(port_->currentTid(), 2u);
}

TEST_F(NetworkPortTest, ReplyWithTheAwaitedTidReleasesTheWrittenTelegram) {
  open(92);
  const int wbuf = queueWrite("RQ", 3);
  ASSERT_TRUE(nextFromDriver());
  ASSERT_TRUE(answer(netDatagram(1, QK_NET_DATA, 0, 3, "reply")));
  ASSERT_TRUE(passUntil([&] { return dev_.wbuf[wbuf].flags == 0; }));
  EXPECT_EQ(port_->currentTid(), 2u);
  EXPECT_EQ(dev_.pkt_written, 1u);
  int seq = -1;
  EXPECT_EQ(readTelegram(&seq), "reply");
  EXPECT_EQ(seq, 3);

  // A reply while nothing awaits an acknowledgement is just delivered.
  ASSERT_TRUE(answer(netDatagram(9, QK_NET_DATA, 0, 4, "more")));
  std::optional<std::string> got;
  ASSERT_TRUE(passUntil([&] { return (got = readTelegram()).has_value(); }));
  EXPECT_EQ(*got, "more");
  EXPECT_EQ(port_->currentTid(), 2u);
  EXPECT_EQ(dev_.pkt_read, 2u);
}

TEST_F(NetworkPortTest, SpontaneousDatagramsAreDeliveredAndAcknowledged) {
  open(93);
  ASSERT_TRUE(instrument_spont_.sendTo("127.0.0.1", spont_port_, netDatagram(77, QK_NET_DATA, 0, 9, "hello")));
  std::optional<std::string> got;
  ASSERT_TRUE(passUntil([&] { return (got = readTelegram()).has_value(); }));
  EXPECT_EQ(*got, "hello");
  auto ack = instrument_spont_.receive(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->bytes, netDatagram(77, QK_NET_DATA, QK_NET_ACK, 9, ""));

  // An empty one is acknowledged, not delivered; an acknowledgement is
  // neither (it may be the driver's own, come back on loopback).
  ASSERT_TRUE(instrument_spont_.sendTo("127.0.0.1", spont_port_, netDatagram(78, QK_NET_DATA, 0, 1, "")));
  ack = std::nullopt;
  ASSERT_TRUE(passUntil([&] { return (ack = instrument_spont_.receive(0ms)).has_value(); }));
  EXPECT_EQ(ack->bytes, netDatagram(78, QK_NET_DATA, QK_NET_ACK, 1, ""));
  ASSERT_TRUE(instrument_spont_.sendTo("127.0.0.1", spont_port_, netDatagram(79, QK_NET_DATA, QK_NET_ACK, 2, "")));
  for (int i = 0; i < 20; ++i) port_->pass();
  EXPECT_TRUE(instrument_spont_.silentFor(50ms));
  EXPECT_FALSE(readTelegram());
}

TEST_F(NetworkPortTest, MalformedDatagramsAreDroppedWithoutTouchingOtherBuffers) {
  open(94);
  const std::string big(300, 'x');
  const struct {
    const char* what;
    std::string datagram;
    std::optional<std::string> delivered;
    uint32_t read_errors;
  } cases[] = {
      {"larger than a receive buffer", netDatagram(1, QK_NET_DATA, 0, 0, big), std::nullopt, 0},
      {"just fits", netDatagram(1, QK_NET_DATA, 0, 0, big.substr(0, 256)), big.substr(0, 256), 0},
      {"shorter than a header", std::string("\x00\x0c\x00", 3), std::nullopt, 1},
      {"empty", std::string(), std::nullopt, 1},
      {"length beyond the data", netDatagram(1, QK_NET_DATA, 0, 0, "abc", 2000), "abc", 0},
      {"length short of the data", netDatagram(1, QK_NET_DATA, 0, 0, "abcdef", 2), "ab", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t errors_before = dev_.read_err;
    ASSERT_TRUE(answer(c.datagram));
    // Followed by a good one, so that the passes show when both were handled.
    ASSERT_TRUE(answer(netDatagram(1, QK_NET_DATA, 0, 0, "end")));
    std::vector<std::string> got;
    ASSERT_TRUE(passUntil([&] {
      while (auto t = readTelegram()) got.push_back(*t);
      return !got.empty() && got.back() == "end";
    }));
    std::vector<std::string> expected;
    if (c.delivered) expected.push_back(*c.delivered);
    expected.push_back("end");
    EXPECT_EQ(got, expected);
    EXPECT_EQ(dev_.read_err - errors_before, c.read_errors);
  }
}

TEST_F(NetworkPortTest, UnansweredAliveMeansNoCommunicationUntilTheNextDatagram) {
  open(95);
  // Make the next ALIVE request due at once, twice, without an answer.
  for (int round = 0; round < 2; ++round) {
    qk::store(dev_.alive_time, dev_.alive_time - 6000);
    auto alive = nextFromDriver();
    ASSERT_TRUE(alive);
    EXPECT_EQ(netFields(alive->bytes).kind, QK_NET_ALIVE);
  }
  EXPECT_NE(dev_.flags & QK_DEV_NOCOMM, 0u);

  // While the instrument does not answer, no telegram goes out.
  queueWrite("held", 1);
  for (int i = 0; i < 20; ++i) port_->pass();
  EXPECT_TRUE(instrument_.silentFor(0ms));

  ASSERT_TRUE(answer(netDatagram(0, QK_NET_ALIVE, 0, 0, "")));
  ASSERT_TRUE(passUntil([&] { return (dev_.flags & QK_DEV_NOCOMM) == 0; }));
  auto sent = nextFromDriver();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->bytes, netDatagram(1, QK_NET_DATA, 0, 1, "held"));
}

TEST_F(NetworkPortTest, CloseTellsTheInstrument) {
  open(96);
  port_->close();
  EXPECT_EQ(port_->dataSocket(), -1);
  EXPECT_EQ(port_->spontaneousSocket(), -1);
  auto close = instrument_.receive(5s);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->bytes, netDatagram(0, QK_NET_CLOSE, 0, 0, ""));
}

}  // namespace
}  // namespace qkdriver
