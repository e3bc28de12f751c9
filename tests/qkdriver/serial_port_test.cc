// The serial protocol in process over a scripted line: framing with escaping
// and block check in both directions, and the exchanges' retries, counters
// and delivery.
#include "serial_port.h"

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "qk_shared.h"
#include "qk_slots.h"
#include "qkapi/qkapi.h"
#include "support/scripted_line_io.h"

namespace qkdriver {
namespace {

using lumbra::test::ScriptedLineIo;
using lumbra::test::xorOf;
using Bytes = std::string;

const Bytes SOH = "\x01", STX = "\x02", ETX = "\x03", EOT = "\x04", ENQ = "\x05", ACK = "\x06", DLE = "\x10",
            NAK = "\x15";
const Bytes kPoll = SOH + "Ap" + ENQ;

// An instrument's frame for `escaped` (already escaped) with the right BCC.
Bytes instrumentFrame(const Bytes& escaped, char slave = 'A') {
  return SOH + slave + STX + escaped + ETX + static_cast<char>(xorOf(escaped + ETX));
}

class SerialPortTest : public ::testing::Test {
 protected:
  SerialPortTest() { reset(QK_DEV_RUN); }

  // Record 0 as a fresh device "A" with `flags` and applications "a" and "b".
  void reset(uint32_t flags) {
    memset(&dev_, 0, sizeof dev_);
    qk::initQueues(&dev_);
    dev_.slave = 'A';
    dev_.flags = flags;
    dev_.app_id[0] = 'a';
    dev_.app_id[1] = 'b';
  }

  // Queues `body` in application slot `app`'s W-FIFO as qk_dev_write does.
  int queueWrite(int app, const Bytes& body) {
    int index = 0;
    while (dev_.wbuf[index].flags != 0) ++index;
    qk_buffer& b = dev_.wbuf[index];
    b.app_id = dev_.app_id[app];
    b.len = static_cast<int>(body.size());
    memcpy(b.data, body.data(), body.size());
    b.flags = QK_BUF_USED;
    EXPECT_EQ(fifo_wr(&dev_.wfifo[app], index), 0);
    return index;
  }

  qk_device records_[QK_DEVS_PER_PORT] = {};  // a port's records; the tests use the first
  qk_device& dev_ = records_[0];
  DriverOptions options_;
};

TEST(SerialFrame, WrittenBodiesAreEscapedAndChecked) {
  const struct {
    Bytes body;
    uint8_t app_id;
    Bytes expected;  // between STX and ETX
  } cases[] = {
      {"12", 0, "12"},
      {"\x01\x03\x04\x10", 0, DLE + "\x01" + DLE + "\x03" + DLE + "\x04" + DLE + "\x10"},
      {"\x02\x05\x06\x15", 0, "\x02\x05\x06\x15"},  // STX, ENQ, ACK, NAK travel unescaped
      {"x\x03", 'a', "ax" + DLE + "\x03"},            // the id byte leads, unescaped
      {Bytes("\x00", 1), 'B', Bytes("B\x00", 2)},
  };
  for (const auto& c : cases) {
    uint8_t frame[kMaxFrame];
    size_t n = buildWriteFrame('C', c.app_id, reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), frame);
    const Bytes expected = SOH + "C" + STX + c.expected + ETX + static_cast<char>(xorOf(c.expected + ETX)) + ENQ;
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(frame), n), expected) << "body of " << c.body.size() << " bytes";
  }
}

TEST_F(SerialPortTest, ReceivedBodiesAreUnescapedAndDelivered) {
  const struct {
    Bytes escaped;
    Bytes body;
  } cases[] = {
      {"aXY", "aXY"},
      {"a" + DLE + ETX + "Z", "a" + ETX + "Z"},  // DLE ETX is data; the frame ends at the next ETX
      {"a" + DLE + DLE + DLE + "\x01", "a" + DLE + "\x01"},
      {"b\x02\x05", "b\x02\x05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedLineIo line({instrumentFrame(c.escaped), ""});
    SerialPort port(&dev_, &line, 9600, options_);
    bool telegram = false;
    const int rbuf = 3;
    ASSERT_EQ(port.pollExchange(&dev_, rbuf, &telegram), 0);
    EXPECT_TRUE(telegram);
    EXPECT_EQ(line.written(), kPoll + ACK);  // an accepted frame is not followed by EOT
    const qk_buffer& b = dev_.rbuf[rbuf];
    ASSERT_EQ(b.len, static_cast<int>(c.body.size()));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(b.data), b.len), c.body);
    EXPECT_EQ(b.data[b.len], 0);
    EXPECT_EQ(b.flags, uint32_t{QK_BUF_USED});
    const int slot = c.body[0] == 'a' ? 0 : 1;
    EXPECT_EQ(b.app_ix, slot);
    EXPECT_EQ(fifo_rd(&dev_.rfifo[slot]), rbuf);
    dev_.rbuf[rbuf].flags = 0;
  }
  EXPECT_EQ(dev_.pkt_read, 4u);
  EXPECT_EQ(dev_.bcc_errs, 0u);
}

TEST_F(SerialPortTest, BadBlockCheckIsRejectedAndThePollRetried) {
  Bytes bad = instrumentFrame("aQ");
  bad.back() ^= 0x20;
  ScriptedLineIo line({bad, instrumentFrame("aQ"), ""});
  SerialPort port(&dev_, &line, 9600, options_);
  testing::internal::CaptureStdout();
  bool telegram = false;
  EXPECT_EQ(port.pollExchange(&dev_, 0, &telegram), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "BCC-Err retry 1\n");
  EXPECT_EQ(line.written(), kPoll + NAK + ACK);
  EXPECT_EQ(dev_.bcc_errs, 1u);
  EXPECT_EQ(dev_.pkt_read, 1u);
}

TEST_F(SerialPortTest, AnswersThatAreNoFrameAreRetriedUntilTheRetriesRunOut) {
  // Eleven answers of another slave: ten retries, then the poll is abandoned.
  std::vector<Bytes> answers(11, instrumentFrame("aQ", 'B'));
  ScriptedLineIo line(answers);
  SerialPort port(&dev_, &line, 9600, options_);
  testing::internal::CaptureStdout();
  bool telegram = true;
  EXPECT_EQ(port.pollExchange(&dev_, 0, &telegram), SerialPort::kPollRetries);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(telegram);
  EXPECT_NE(out.find(" DevAdr Exp: $41 ???  Got: $42  ???\n"), std::string::npos) << out;
  EXPECT_NE(out.find("rd_retry 10\n"), std::string::npos);
  EXPECT_EQ(out.find("rd_retry 11\n"), std::string::npos);
  EXPECT_EQ(line.writes().back(), EOT);
  EXPECT_EQ(dev_.rrtry_ctr, 1u);
  EXPECT_EQ(dev_.rbuf[0].flags, 0u);
}

TEST_F(SerialPortTest, EmptyPollAndSilence) {
  {
    ScriptedLineIo line({EOT});
    SerialPort port(&dev_, &line, 9600, options_);
    bool telegram = true;
    EXPECT_EQ(port.pollExchange(&dev_, 0, &telegram), 0);
    EXPECT_FALSE(telegram);
    EXPECT_EQ(line.written(), kPoll + EOT);
  }
  {
    ScriptedLineIo line;  // no answer at all
    SerialPort port(&dev_, &line, 9600, options_);
    bool telegram = true;
    EXPECT_EQ(port.pollExchange(&dev_, 0, &telegram), SerialPort::kReadFailed);
    EXPECT_EQ(line.written(), kPoll + EOT);
    EXPECT_EQ(dev_.read_err, 1u);
  }
}

// A line that takes no bytes: every write fails.
class RefusingLine : public ScriptedLineIo {
 public:
  bool writeAll(const uint8_t*, size_t, int) override { return false; }
};

TEST_F(SerialPortTest, FailedWritesCountAsTransmitFailures) {
  RefusingLine line;
  SerialPort port(&dev_, &line, 9600, options_);
  bool telegram = true;
  EXPECT_EQ(port.pollExchange(&dev_, 0, &telegram), SerialPort::kWriteFailed);
  EXPECT_EQ(port.writeExchange(&dev_, 0, queueWrite(0, "X")), SerialPort::kWriteFailed);
  EXPECT_EQ(dev_.write_err, 2u);
  EXPECT_EQ(dev_.read_err, 0u);
}

TEST_F(SerialPortTest, TelegramForNobodyIsAcknowledgedAndThrownAway) {
  ScriptedLineIo line({instrumentFrame("cQ"), ""});
  SerialPort port(&dev_, &line, 9600, options_);
  bool telegram = false;
  EXPECT_EQ(port.pollExchange(&dev_, 0, &telegram), 0);
  EXPECT_EQ(line.written(), kPoll + ACK);
  EXPECT_EQ(dev_.pkt_thrown, 1u);
  EXPECT_EQ(dev_.pkt_read, 1u);
  EXPECT_EQ(dev_.rbuf[0].flags, 0u);
  for (int s = 0; s < QK_APPS_PER_DEV; ++s) EXPECT_EQ(fifo_get(&dev_.rfifo[s]), -1);
}

// An Rbuf holds 258 data bytes, the terminating NUL included: a body of 257
// bytes is the longest that fits, one more is refused like a bad block check,
// and nothing is written behind the buffer (the last Rbuf; the Wbufs follow).
TEST_F(SerialPortTest, ReceivedBodiesFillTheBufferUpToItsLastByte) {
  const struct {
    const char* what;
    size_t size;
    bool escaped;  // every body byte is a DLE, sent escaped
    bool fits;
  } cases[] = {
      {"256 bytes", 256, false, true},
      {"257 bytes", 257, false, true},
      {"258 bytes", 258, false, false},
      {"257 escaped bytes", 257, true, true},
      {"258 escaped bytes", 258, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset(QK_DEV_RUN | QK_DEV_QK1);  // every byte of the body is data
    qk_buffer& behind = dev_.wbuf[0];
    memset(&behind, 0xA5, sizeof behind);
    const qk_buffer guard = behind;

    Bytes body, escaped;
    for (size_t i = 0; i < c.size; ++i) {
      const char b = c.escaped ? DLE[0] : static_cast<char>('0' + i % 10);
      body += b;
      if (c.escaped) escaped += DLE;
      escaped += b;
    }
    ScriptedLineIo line({instrumentFrame(escaped), instrumentFrame("OK"), ""});
    SerialPort port(&dev_, &line, 115200, options_);
    testing::internal::CaptureStdout();
    bool telegram = false;
    const int rbuf = QK_NR_RBUFS - 1;
    EXPECT_EQ(port.pollExchange(&dev_, rbuf, &telegram), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(telegram);
    const Bytes expected = c.fits ? body : "OK";
    const qk_buffer& b = dev_.rbuf[rbuf];
    ASSERT_EQ(b.len, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(reinterpret_cast<const char*>(b.data), b.len), expected);
    EXPECT_EQ(b.data[b.len], 0);
    EXPECT_EQ(fifo_rd(&dev_.rfifo[0]), rbuf);
    EXPECT_EQ(out, c.fits ? "" : "BCC-Err retry 1\n");
    EXPECT_EQ(dev_.bcc_errs, c.fits ? 0u : 1u);
    EXPECT_EQ(memcmp(&behind, &guard, sizeof guard), 0) << "written behind the Rbuf";
  }
}

TEST_F(SerialPortTest, WrittenFrameRejectedElevenTimesIsAbandonedAndStaysQueued) {
  const int wbuf = queueWrite(1, "HELLO");
  ScriptedLineIo line(std::vector<Bytes>(11, NAK));
  SerialPort port(&dev_, &line, 115200, options_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(port.writeExchange(&dev_, 1, wbuf), SerialPort::kWriteRetries);
  const std::string out = testing::internal::GetCapturedStdout();
  Bytes expected_out;
  for (int i = 1; i <= 10; ++i) expected_out += "wr_retry " + std::to_string(i) + "\n";
  EXPECT_EQ(out, expected_out);
  const Bytes frame = SOH + "A" + STX + "bHELLO" + ETX + static_cast<char>(xorOf("bHELLO" + ETX)) + ENQ;
  ASSERT_EQ(line.writes().size(), 12u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(line.writes()[i], frame) << i;
  EXPECT_EQ(line.writes().back(), EOT);
  EXPECT_EQ(dev_.wrrtry_ctr, 1u);
  EXPECT_EQ(dev_.pkt_written, 0u);
  EXPECT_EQ(fifo_get(&dev_.wfifo[1]), wbuf);
  EXPECT_EQ(dev_.wbuf[wbuf].flags, uint32_t{QK_BUF_USED});
}

TEST_F(SerialPortTest, AcknowledgedWriteLeavesTheQueueAndOtherAnswersAreWrong) {
  const int first = queueWrite(0, "ONE");
  const int second = queueWrite(0, "TWO");
  ScriptedLineIo line({NAK, ACK, "A"});
  SerialPort port(&dev_, &line, 115200, options_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(port.writeExchange(&dev_, 0, first), 0);
  EXPECT_EQ(port.writeExchange(&dev_, 0, second), SerialPort::kWrongAnswer);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "wr_retry 1\n wr_qki: Exp: $06 ACK  Got: $41  ???\n");
  EXPECT_EQ(dev_.pkt_written, 1u);
  EXPECT_EQ(dev_.wbuf[first].flags, 0u);
  EXPECT_EQ(fifo_get(&dev_.wfifo[0]), second);
  EXPECT_EQ(dev_.wrrtry_ctr, 1u);
  EXPECT_EQ(line.writes().back(), EOT);
}

// After writing a frame the thread waits until the frame has left the line:
// 11 bits a character plus 10 percent, less the time the write took and
// 50 ms. The 12-byte frame here takes 1320 ms at 110 baud and 121 ms at 1200
// baud. A baud rate whose top byte is 7 (7 data bits) paces by its low 24 bits.
TEST_F(SerialPortTest, WrittenFrameIsPacedByItsTransmissionTime) {
  const struct {
    int baud;
    int write_ms;            // how long the write call takes
    std::vector<int> sleeps;  // the pause after each frame
  } cases[] = {
      {110, 0, {1270}},   {0x0700006E, 0, {1270}}, {110, 1000, {270}},  {110, 1269, {1}},
      {110, 1270, {}},    {1200, 0, {71}},         {0x070004B0, 0, {71}},
      {9600, 0, {}},  // less than 50 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "baud 0x" << std::hex << c.baud << std::dec << ", write " << c.write_ms
                                    << " ms");
    reset(QK_DEV_RUN);
    ScriptedLineIo line({NAK, ACK});  // the repeat after NAK is paced too
    std::chrono::steady_clock::time_point now{};
    line.on_write = [&](const Bytes&) { now += std::chrono::milliseconds(c.write_ms); };
    std::vector<int> sleeps;
    SerialPort port(&dev_, &line, c.baud, options_);
    port.setPacingClock({[&] { return now; }, [&](int ms) { sleeps.push_back(ms); }});
    const int wbuf = queueWrite(1, "HELLO");
    testing::internal::CaptureStdout();
    EXPECT_EQ(port.writeExchange(&dev_, 1, wbuf), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(line.writes().size(), 2u);
    ASSERT_EQ(line.writes()[0].size(), 12u);
    std::vector<int> expected = c.sleeps;
    expected.insert(expected.end(), c.sleeps.begin(), c.sleeps.end());
    EXPECT_EQ(sleeps, expected);
  }
}

// One scan of the W-FIFOs ends after two telegrams were delivered (a failed
// one does not count); the rest goes out in the next pass, where the scan
// goes on from the next application.
TEST_F(SerialPortTest, ScanEndsAfterTwoDeliveredTelegrams) {
  auto frame = [](const Bytes& body) {
    return SOH + "A" + STX + body + ETX + static_cast<char>(xorOf(body + ETX)) + ENQ;
  };
  const struct {
    const char* what;
    std::vector<Bytes> answers;  // for both passes
    Bytes first_pass, second_pass;
  } cases[] = {
      {"all delivered",
       {ACK, ACK, EOT, "", ACK, EOT, ""},
       frame("a0") + frame("b1") + kPoll + EOT,
       frame("c2") + kPoll + EOT},
      {"the first one unanswered",
       {"", "", ACK, ACK, EOT, "", ACK, EOT, ""},
       frame("a0") + EOT + frame("b1") + frame("c2") + kPoll + EOT,
       frame("a0") + kPoll + EOT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset(QK_DEV_RUN);
    dev_.app_id[2] = 'c';
    for (int app = 0; app < 3; ++app) queueWrite(app, Bytes(1, static_cast<char>('0' + app)));
    ScriptedLineIo line(c.answers);
    qk_port_entry entry = {};
    PortRuntime runtime;
    runtime.stop_requested.store(true);  // one pass a run
    PortContext context{0, &entry, records_, &runtime, &options_};
    SerialPort port(records_, &line, 115200, options_);
    EXPECT_EQ(port.run(context), 0);
    EXPECT_EQ(line.written(), c.first_pass);
    EXPECT_EQ(dev_.pkt_written, 2u);
    const size_t after_first = line.written().size();
    EXPECT_EQ(port.run(context), 0);
    EXPECT_EQ(line.written().substr(after_first), c.second_pass);
    EXPECT_EQ(dev_.pkt_written, 3u);
    for (int app = 0; app < 3; ++app) EXPECT_EQ(fifo_get(&dev_.wfifo[app]), -1) << app;
  }
}

// A whole pass: the instrument answers a written frame with neither ACK nor
// NAK, so the next poll that brings a telegram is followed by more polls.
TEST_F(SerialPortTest, WrongAnswerToAWriteMakesThePassPollHeavily) {
  queueWrite(0, "W");
  ScriptedLineIo line({"A", "", instrumentFrame("a1"), "", instrumentFrame("a2"), "", EOT, ""});
  qk_port_entry entry = {};
  PortRuntime runtime;
  runtime.stop_requested.store(true);  // one pass only
  PortContext context{0, &entry, records_, &runtime, &options_};
  SerialPort port(records_, &line, 115200, options_, &runtime.serving);
  testing::internal::CaptureStdout();
  EXPECT_EQ(port.run(context), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " wr_qki: Exp: $06 ACK  Got: $41  ???\n"
            "Heavy poll\n"
            "No more data at heavy poll 1\n");
  const Bytes frame = SOH + "A" + STX + "aW" + ETX + static_cast<char>(xorOf("aW" + ETX)) + ENQ;
  EXPECT_EQ(line.written(), frame + EOT + kPoll + ACK + kPoll + ACK + kPoll + EOT);
  EXPECT_EQ(dev_.wrrtry_ctr, 1u);
  EXPECT_EQ(dev_.pkt_read, 2u);
  EXPECT_EQ(dev_.flags & QK_DEV_HEAVYPOLL, 0u);  // cleared after the follow-ups
  EXPECT_EQ(fifo_rd(&dev_.rfifo[0]), 0);
  EXPECT_EQ(fifo_rd(&dev_.rfifo[0]), 1);
  EXPECT_EQ(runtime.serving.load(), -1);
}

// Failures in a pass: the first only counts down the retry delay, the second
// marks the pass (BSUS), and the pass's end makes the record suspect.
TEST_F(SerialPortTest, SecondFailureMakesTheRecordSuspect) {
  ScriptedLineIo line;  // silence
  qk_port_entry entry = {};
  PortRuntime runtime;
  runtime.stop_requested.store(true);
  PortContext context{0, &entry, records_, &runtime, &options_};
  SerialPort port(records_, &line, 115200, options_);
  EXPECT_EQ(port.run(context), 0);
  EXPECT_EQ(dev_.retry_delay, -1);
  EXPECT_EQ(dev_.flags & (QK_DEV_SUSP | QK_DEV_BSUS), 0u);
  EXPECT_EQ(port.run(context), 0);
  EXPECT_EQ(dev_.retry_delay, 50);
  EXPECT_EQ(dev_.flags & (QK_DEV_SUSP | QK_DEV_BSUS), uint32_t{QK_DEV_SUSP});
  EXPECT_EQ(dev_.read_err, 2u);
}

TEST_F(SerialPortTest, InitialExchangeEmptiesTheInstrumentAndFailsOnSilence) {
  {
    // An old telegram, a stray byte, then nothing pending.
    ScriptedLineIo line({instrumentFrame("aOLD"), "", "\x55", "", EOT});
    SerialPort port(&dev_, &line, 9600, options_);
    EXPECT_TRUE(port.initialExchange(&dev_));
    EXPECT_EQ(line.written(), kPoll + ACK + EOT + kPoll + ACK + EOT + kPoll + EOT);
    EXPECT_EQ(dev_.pkt_read, 0u);
  }
  {
    ScriptedLineIo line;
    SerialPort port(&dev_, &line, 9600, options_);
    EXPECT_FALSE(port.initialExchange(&dev_));
    EXPECT_EQ(line.written(), kPoll + NAK + EOT);
  }
}

}  // namespace
}  // namespace qkdriver
