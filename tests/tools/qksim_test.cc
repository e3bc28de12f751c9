// The serial side of the instrument simulator on its own, and the program's
// arguments for both sides: the test plays the driver on the slave side of
// the simulator's pseudo-terminal and speaks raw bytes to it. Expected frames
// are written out byte by byte here, so that a fault in the simulator's
// framing cannot hide behind the same fault in the test. The network side
// has its own file; this one takes 127.0.0.209 for its address checks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qksim/reply_table.h"
#include "qksim/serial_simulator.h"
#include "qksim/telegram_instrument.h"
#include "qksim/udp_simulator.h"
#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::InstrumentConfig;
using qksim::SerialInstrument;
using qksim::SerialLine;
using qksim::SerialSimulator;
using Layer = InstrumentConfig::Layer;

constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06,
                  NAK = 0x15;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes poll(char letter) { return {SOH, static_cast<uint8_t>(letter), 'p', ENQ}; }

// SOH letter STX wire ETX bcc [ENQ]: `wire` is the body as it travels
// (escaped), `bcc` the block check worked out by hand.
Bytes frame(char letter, const Bytes& wire, uint8_t bcc, bool enq) {
  Bytes out{SOH, static_cast<uint8_t>(letter), STX};
  out.insert(out.end(), wire.begin(), wire.end());
  out.push_back(ETX);
  out.push_back(bcc);
  if (enq) out.push_back(ENQ);
  return out;
}
Bytes written(char letter, const Bytes& wire, uint8_t bcc) { return frame(letter, wire, bcc, true); }
Bytes telegram(char letter, const Bytes& wire, uint8_t bcc) { return frame(letter, wire, bcc, false); }

// "abc" needs no escapes; its block check is 61^62^63^03.
const Bytes kAbc = text("abc");
constexpr uint8_t kAbcBcc = 0x63;

// Reads from `fd` until `count` bytes have come or the deadline passed.
Bytes receiveFrom(int fd, size_t count) {
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    struct pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    uint8_t byte;
    if (read(fd, &byte, 1) == 1) got.push_back(byte);
  }
  return got;
}

// A simulator on a fresh pseudo-terminal, and the test's end of the line,
// opened as the driver opens it.
class QksimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    auto line = SerialLine::openPseudoTerminal(&error);
    ASSERT_TRUE(line) << error;
    sim_ = std::make_unique<SerialSimulator>(std::move(line));
    driver_ = open(sim_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(driver_, 0) << sim_->path();
    struct termios settings;
    ASSERT_EQ(tcgetattr(driver_, &settings), 0);
    cfmakeraw(&settings);
    ASSERT_EQ(tcsetattr(driver_, TCSANOW, &settings), 0);
  }

  void TearDown() override {
    if (sim_) sim_->stop();
    if (driver_ >= 0) close(driver_);
  }

  SerialInstrument* add(InstrumentConfig config) {
    SerialInstrument* instrument = sim_->addInstrument(std::move(config));
    EXPECT_NE(instrument, nullptr);
    return instrument;
  }
  SerialInstrument* addEcho(char letter) {
    return add({.letter = letter, .layer = Layer::kEcho});
  }
  void start() { ASSERT_TRUE(sim_->start()); }

  void send(const Bytes& bytes) {
    ASSERT_EQ(write(driver_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  Bytes receive(size_t count) { return receiveFrom(driver_, count); }

  // Sends `request` and returns the next `answer_size` bytes.
  Bytes exchange(const Bytes& request, size_t answer_size) {
    send(request);
    return receive(answer_size);
  }

  std::unique_ptr<SerialSimulator> sim_;
  int driver_ = -1;
};

// ---------------------------------------------------------------------------
// Framing

struct FramingCase {
  const char* name;
  Bytes body;
  Bytes wire;  // the body as it travels on the line
  uint8_t bcc;
};

const std::vector<FramingCase> kFramingCases = {
    {"plain letters", kAbc, kAbc, kAbcBcc},
    {"SOH ETX EOT DLE get a DLE", {0x01, 0x03, 0x04, 0x10},
     {0x10, 0x01, 0x10, 0x03, 0x10, 0x04, 0x10, 0x10}, 0x15},
    {"STX and ENQ go unescaped", {0x02, 0x05}, {0x02, 0x05}, 0x04},
    {"DLE ETX inside the body", {'x', 0x10, 0x03, 'y'}, {'x', 0x10, 0x10, 0x10, 0x03, 'y'}, 0x11},
    {"the BCC covers the escape DLE", {0x03}, {0x10, 0x03}, 0x10},
};

TEST_F(QksimTest, FramesAreEscapedAndCheckedBothWays) {
  SerialInstrument* a = add({.letter = 'A'});
  start();
  for (const auto& c : kFramingCases) {
    SCOPED_TRACE(c.name);
    // Driver to instrument: the frame is accepted and unescaped.
    const Bytes request = written('A', c.wire, c.bcc);
    EXPECT_EQ(exchange(request, 1), Bytes{ACK});
    auto frames = sim_->receivedFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().raw, request);
    EXPECT_EQ(frames.back().body, c.body);
    EXPECT_TRUE(frames.back().bcc_ok);

    // Instrument to driver: a queued body goes out escaped, with its BCC.
    a->queueTelegram(c.body);
    const Bytes expected = telegram('A', c.wire, c.bcc);
    EXPECT_EQ(exchange(poll('A'), expected.size()), expected);
    send({ACK});
    if (HasFailure()) break;  // the rows after it would only wait out the deadline
  }
}

TEST_F(QksimTest, WrittenFramesAreAckedOnlyWithTheRightBcc) {
  SerialInstrument* a = addEcho('A');
  start();
  const Bytes bad = written('A', kAbc, kAbcBcc ^ 0x01);
  EXPECT_EQ(exchange(bad, 1), Bytes{NAK});
  EXPECT_EQ(exchange(written('A', kAbc, kAbcBcc), 1), Bytes{ACK});

  auto frames = sim_->receivedFrames('A');
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].raw, bad);
  EXPECT_FALSE(frames[0].bcc_ok);
  EXPECT_EQ(frames[0].answer, NAK);
  EXPECT_TRUE(frames[1].bcc_ok);
  EXPECT_EQ(frames[1].answer, ACK);
  // Only the accepted frame reached the echo layer.
  EXPECT_EQ(a->queued(), std::vector<Bytes>{kAbc});
}

// ---------------------------------------------------------------------------
// Polls

TEST_F(QksimTest, PollGetsEotOrTheOldestTelegramUntilTheDriverAcksIt) {
  SerialInstrument* a = add({.letter = 'A'});
  start();
  EXPECT_EQ(exchange(poll('A'), 1), Bytes{EOT});
  send({EOT});  // the driver ends the empty poll

  const Bytes first = text("c");
  const Bytes first_frame = telegram('A', first, 0x60);
  const Bytes second_frame = telegram('A', kAbc, kAbcBcc);
  a->queueTelegram(first);
  a->queueTelegram(kAbc);
  EXPECT_EQ(exchange(poll('A'), first_frame.size()), first_frame);
  EXPECT_EQ(exchange({NAK}, first_frame.size()), first_frame) << "NAK repeats the frame";
  send({ACK});
  EXPECT_EQ(exchange(poll('A'), second_frame.size()), second_frame) << "ACK removed the first";
  send({EOT});  // a failed exchange leaves the telegram queued
  EXPECT_EQ(exchange(poll('A'), second_frame.size()), second_frame);
  send({ACK});
  EXPECT_EQ(exchange(poll('A'), 1), Bytes{EOT});

  EXPECT_TRUE(a->queued().empty());
  EXPECT_EQ(sim_->polls('A'), 5);
  auto replies = sim_->telegramReplies('A');
  EXPECT_EQ(replies.ack, 2);
  EXPECT_EQ(replies.nak, 1);
  EXPECT_EQ(replies.eot, 1);
  EXPECT_EQ(sim_->otherControlBytes('A').eot, 1);
}

// Letters without an instrument and control bytes nobody waits for get no
// answer: the first answer to arrive is the one to the poll sent last.
TEST_F(QksimTest, LettersWithoutInstrumentAndStrayBytesGetNoAnswer) {
  addEcho('A');
  start();
  send(poll('C'));
  send(written('C', kAbc, kAbcBcc));
  send({ACK, NAK, EOT, 0x55});
  EXPECT_EQ(exchange(poll('A'), 1), Bytes{EOT});
  EXPECT_EQ(sim_->polls('C'), 1);
  ASSERT_EQ(sim_->receivedFrames('C').size(), 1u);
  EXPECT_EQ(sim_->receivedFrames('C')[0].answer, std::nullopt);
  EXPECT_EQ(sim_->strayBytes(), 1u);
}

// ---------------------------------------------------------------------------
// Instrument layers

TEST_F(QksimTest, LayersAnswerWithTheReceivedPrefixBytes) {
  std::string error;
  auto table = qksim::parseReplyTable("\"R\" 07 -> \"OK\" 10\n", &error);
  ASSERT_TRUE(table) << error;
  std::vector<Bytes> seen;
  struct Case {
    InstrumentConfig config;
    Bytes body;  // written by the driver
    std::vector<Bytes> queued;
  };
  // The bodies need no escapes; each row has its own slave on the line.
  const std::vector<Case> cases = {
      {{.letter = 'A', .app_ids = true, .sequence = true, .layer = Layer::kEcho},
       text("a\x07XY"), {text("a\x07XY")}},
      {{.letter = 'B', .app_ids = true, .sequence = true, .layer = Layer::kTable, .table = *table},
       text("b\x09R\x07"), {text("b\x09OK\x10")}},
      {{.letter = 'C', .sequence = true, .layer = Layer::kTable, .table = *table},
       text("\x09R\x07"), {text("\x09OK\x10")}},
      {{.letter = 'D', .app_ids = true, .layer = Layer::kTable, .table = *table},
       text("aR\x07"), {text("aOK\x10")}},
      {{.letter = 'E', .app_ids = true, .layer = Layer::kTable, .table = *table},
       text("aR\x08"), {}},  // no entry: no answer
      {{.letter = 'F', .layer = Layer::kNone}, text("R"), {}},
      {{.letter = 'G',
        .layer = Layer::kCallback,
        .callback = [&seen](const Bytes& body) {
          seen.push_back(body);
          return std::vector<Bytes>{text("one"), text("two")};
        }},
       text("ZZ"), {text("one"), text("two")}},
  };
  for (const auto& c : cases) add(c.config);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.config.letter));
    uint8_t bcc = ETX;
    for (uint8_t byte : c.body) bcc ^= byte;
    EXPECT_EQ(exchange(written(c.config.letter, c.body, bcc), 1), Bytes{ACK});
    EXPECT_EQ(sim_->instrument(c.config.letter)->queued(), c.queued);
  }
  EXPECT_EQ(seen, std::vector<Bytes>{text("ZZ")});
}

TEST(ReplyTableTest, ReadsHexBytesAndQuotedTextsAndNamesTheBadLine) {
  std::string error;
  auto table = qksim::parseReplyTable(
      "# comment\n"
      "\n"
      "  \"W\" 0x0d -> \"a \\\"->\\\" b\"\r\n"
      "\"\" -> ff\n",
      &error);
  ASSERT_TRUE(table) << error;
  EXPECT_EQ(*table, (qksim::ReplyTable{{Bytes{'W', 0x0D}, text("a \"->\" b")},
                                       {Bytes{}, Bytes{0xFF}}}));

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& bad : std::vector<Bad>{{"01 -> 02\n01 02\n", "line 2: no \"->\""},
                                         {"1 -> 02\n", "line 1: \"1\" is neither"},
                                         {"01 -> \"R\n", "line 1: text without"},
                                         {"01 ->\n", "line 1: empty side"}}) {
    EXPECT_FALSE(qksim::parseReplyTable(bad.text, &error)) << bad.text;
    EXPECT_EQ(error.rfind(bad.error, 0), 0u) << error;
  }
}

// ---------------------------------------------------------------------------
// Faults

// Each fault as a short conversation: what the driver sends, what comes back.
struct Step {
  Bytes send;
  Bytes answer;
};
struct FaultCase {
  const char* name;
  std::function<void(SerialInstrument&)> set;
  std::vector<Step> steps;
};

// A simulated instrument's spontaneous telegrams wait in the slave's poll
// queue behind the answer that caused them, with its application id and
// sequence byte 0; a change outside a telegram queues one by itself.
TEST_F(QksimTest, InstrumentSpontaneousTelegramsGoOutAtThePolls) {
  qksim::TelegramInstrument km("4402");
  const auto variable = qksim::LogicalAddress::of(0x0042, 3, 'C');
  km.setLogical(variable, qksim::LogicalValue::int16(0x4142));
  SerialInstrument* a = add({.letter = 'A', .app_ids = true, .sequence = true, .layer = Layer::kCallback,
                             .callback = km.spontaneousCallback(2, true, true)});
  km.setSpontaneousSink([a](Bytes body) { a->queueTelegram(std::move(body)); });
  start();
  for (const Bytes& body : {Bytes{'a', 5, 'p', 's', 's', 0, 7}, Bytes{'a', 6, 's', 'p', 'a', 0, 0x42}}) {
    uint8_t bcc = ETX;
    for (uint8_t byte : body) bcc ^= byte;
    EXPECT_EQ(exchange(written('A', body, bcc), 1), Bytes{ACK});
  }
  km.setLogical(variable, qksim::LogicalValue::int16(-1));
  for (const Bytes& body : {Bytes{'a', 5, 'q'}, Bytes{'a', 6, 'q'},
                            Bytes{'a', 0, 's', 'p', 'a', 0, 0x42, 3, 'C', 0, 0, 0x41, 0x42},
                            Bytes{'a', 0, 's', 'p', 'a', 0, 0x42, 3, 'C', 0xFF, 0xFF, 0xFF, 0xFF}}) {
    const Bytes expected = qksim::telegramFrame('A', body);
    EXPECT_EQ(exchange(poll('A'), expected.size()), expected);
    send({ACK});
  }
  EXPECT_EQ(exchange(poll('A'), 1), Bytes{EOT});
}

TEST_F(QksimTest, FaultsChangeTheAnswersAsTold) {
  const Bytes write_abc = written('A', kAbc, kAbcBcc);
  const Bytes abc_frame = telegram('A', kAbc, kAbcBcc);
  const std::vector<FaultCase> cases = {
      {"NAK twice, whatever the BCC",
       [](SerialInstrument& a) { a.setNakCount(2); },
       {{write_abc, {NAK}}, {write_abc, {NAK}}, {write_abc, {ACK}}}},
      {"another byte instead of ACK",
       [](SerialInstrument& a) { a.setAnswerWrittenWith(0x41); },
       {{write_abc, {0x41}}, {write_abc, {0x41}}}},
      {"wrong BCC once, then the right frame on NAK",
       [&](SerialInstrument& a) {
         a.queueTelegram(kAbc);
         a.setWrongBcc(1);
       },
       {{poll('A'), telegram('A', kAbc, kAbcBcc ^ 0xFF)}, {{NAK}, abc_frame}, {{ACK}, {}}}},
      {"frames for the next letter",
       [&](SerialInstrument& a) {
         a.queueTelegram(kAbc);
         a.setWrongLetter(true);
       },
       {{poll('A'), telegram('B', kAbc, kAbcBcc)}, {{NAK}, telegram('B', kAbc, kAbcBcc)}}},
      {"garbage once, then the real answer on NAK",
       [](SerialInstrument& a) { a.setGarbage(1); },
       {{poll('A'), {0x55, 0x55}}, {{NAK}, {EOT}}, {poll('A'), {EOT}}}},
  };
  SerialInstrument* a = add({.letter = 'A'});
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a->clearFaults();
    a->clearQueue();
    c.set(*a);  // while the line thread runs
    for (const Step& step : c.steps) {
      EXPECT_EQ(exchange(step.send, step.answer.size()), step.answer);
    }
    send({EOT});  // end whatever exchange is open
    if (HasFailure()) break;  // the rows after it would only wait out the deadline
  }
  // Written frames that got NAK or another byte never reached the layer.
  EXPECT_TRUE(a->queued().empty());
}

TEST_F(QksimTest, SilentInstrumentAnswersNothingUntilToldOtherwise) {
  SerialInstrument* a = addEcho('A');
  addEcho('B');
  start();
  a->setSilent(true);
  send(poll('A'));
  send(written('A', kAbc, kAbcBcc));
  // B's answer is the first byte on the line: A said nothing before it.
  EXPECT_EQ(exchange(poll('B'), 1), Bytes{EOT});
  EXPECT_EQ(sim_->polls('A'), 1);
  ASSERT_EQ(sim_->receivedFrames('A').size(), 1u);
  EXPECT_EQ(sim_->receivedFrames('A')[0].answer, std::nullopt);
  EXPECT_TRUE(a->queued().empty());

  a->setSilent(false);
  EXPECT_EQ(exchange(poll('A'), 1), Bytes{EOT});
}

TEST_F(QksimTest, OversizedTelegramGoesOutWholeAndEscaped) {
  SerialInstrument* a = add({.letter = 'A', .app_ids = true});
  start();
  a->queueOversizedTelegram();
  send(poll('A'));

  // Read the frame as a driver would: unescape up to the ETX, then the BCC.
  ASSERT_EQ(receive(3), (Bytes{SOH, 'A', STX}));
  Bytes body;
  uint8_t check = 0;
  for (bool escaped = false;;) {
    Bytes got = receive(1);
    ASSERT_EQ(got.size(), 1u);
    check ^= got[0];
    if (!escaped && got[0] == 0x10) {
      escaped = true;
    } else if (!escaped && got[0] == ETX) {
      break;
    } else {
      body.push_back(got[0]);
      escaped = false;
    }
  }
  EXPECT_EQ(receive(1), Bytes{check});
  ASSERT_GT(body.size(), 257u);
  EXPECT_EQ(body, a->queued().at(0));
  EXPECT_EQ(body[0], 'a');
}

// ---------------------------------------------------------------------------
// The program

class QksimProgramTest : public ::testing::Test {
 protected:
  std::string qksim() const { return binDir() + "/qksim"; }
  std::string outputFile(const std::string& name) const {
    return ::testing::TempDir() + "qksim-" + std::to_string(getpid()) + "-" + name;
  }
};

TEST_F(QksimProgramTest, ServesThePrintedPseudoTerminalUntilSigterm) {
  ChildProcess program;
  ASSERT_TRUE(program.start(qksim(), {"serial", "--slave", "A,B", "--echo"}, {},
                            outputFile("serve.out")));
  ASSERT_TRUE(program.waitForOutput("qkdriver\n")) << program.output();
  const std::string output = program.output();
  const std::string path = output.substr(0, output.find('\n'));
  EXPECT_NE(output.find("QK_COM1=" + path + " qkdriver"), std::string::npos) << output;

  int line = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(line, 0) << path;
  const Bytes request = written('B', kAbc, kAbcBcc);
  ASSERT_EQ(write(line, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(receiveFrom(line, 1), Bytes{ACK});
  close(line);
  EXPECT_TRUE(program.waitForOutput("B write 3 bytes ACK\nB queued telegram 3 bytes\n"))
      << program.output();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  ASSERT_TRUE(program.waitForExit());
  EXPECT_EQ(program.exitCode(), 0);
}

TEST_F(QksimProgramTest, ExplainsItselfAndRefusesBadArgumentsAndAddresses) {
  RunResult help = runProgram(qksim(), {"--help"}, {}, outputFile("help.out"));
  EXPECT_EQ(help.exit_code, 0);
  for (const char* word : {"--pty", "--device", "--7bit", "--table", "nak:N", "wrong-letter",
                           "qksim udp", "--app-id", "--driver-address", "--spontaneous-every",
                           "lost-ack:N", "replies-only", "no-alive"}) {
    EXPECT_NE(help.output.find(word), std::string::npos) << word;
  }

  // An instrument on 127.0.0.209 holds data port 11002 there.
  std::string error;
  auto holder = qksim::UdpSimulator::create({.address = "127.0.0.209"}, &error);
  ASSERT_TRUE(holder) << error;

  struct Bad {
    std::vector<std::string> args;
    std::string message;
    int exit_code = 2;
  };
  const std::vector<Bad> bad = {
      {{}, "missing the command"},
      {{"udp"}, "--address is required"},
      {{"udp", "--address", "127.0.0.256"}, "--address needs an IPv4 address"},
      {{"udp", "--address", "127.0.0.209", "--port", "11209", "--app-id", "C"}, "exclude each other"},
      {{"udp", "--address", "127.0.0.209", "--app-id", "c"}, "--app-id needs a letter"},
      {{"udp", "--address", "127.0.0.209", "--fault", "lost-ack"}, "unknown fault 'lost-ack'"},
      {{"udp", "--address", "127.0.0.209", "--spontaneous", "01"}, "go together"},
      {{"udp", "--address", "127.0.0.209", "--spontaneous", "\"W"}, "text without closing quote"},
      {{"udp", "--address", "127.0.0.209"}, "UDP port 127.0.0.209:11002 is in use", 1},
      {{"udp", "--address", "192.0.2.1"}, "192.0.2.1 is not an address of this computer", 1},
      {{"serial"}, "--slave is required"},
      {{"serial", "--slave", "A,"}, "--slave takes letters"},
      {{"serial", "--slave", "a"}, "--slave takes letters"},
      {{"serial", "--slave", "A", "--baud", "9600"}, "belong to --device"},
      {{"serial", "--slave", "A", "--device", "/dev/null"}, "--device needs --baud"},
      {{"serial", "--slave", "A", "--fault", "nak"}, "unknown fault 'nak'"},
      {{"serial", "--slave", "A", "--table", "/nonexistent/t"}, "cannot be read"},
      {{"serial", "--slave", "A", "--echo", "--table", "t"}, "exclude each other"},
      {{"serial", "--slave", "A", "--speed"}, "unknown argument '--speed'"},
  };
  int run = 0;
  for (const Bad& b : bad) {
    RunResult result = runProgram(qksim(), b.args, {}, outputFile("bad" + std::to_string(++run)));
    EXPECT_EQ(result.exit_code, b.exit_code) << b.message;
    EXPECT_NE(result.output.find(b.message), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace lumbra::test
