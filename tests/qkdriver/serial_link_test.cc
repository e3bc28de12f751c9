// The serial link end to end: an application, the real driver and a
// simulated instrument on a pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qksim/frame.h"
#include "qksim/serial_simulator.h"
#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::InstrumentConfig;
using qksim::SerialInstrument;
using qksim::SerialLine;
using qksim::SerialSimulator;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The fixture's driver sees COM1 as a pseudo-terminal; the simulator serves
// its other end.
class SerialLinkTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    simulator_ = std::make_unique<SerialSimulator>(SerialLine::attach(com1().master(), com1().slavePath()));
  }
  void TearDown() override {
    simulator_->stop();
    DriverTest::TearDown();
  }

  SerialInstrument* addInstrument(char letter, bool app_ids, bool sequence,
                                  InstrumentConfig::Layer layer = InstrumentConfig::Layer::kEcho) {
    InstrumentConfig config;
    config.letter = letter;
    config.app_ids = app_ids;
    config.sequence = sequence;
    config.layer = layer;
    return simulator_->addInstrument(std::move(config));
  }
  void startSimulator() {
    std::string error;
    ASSERT_TRUE(simulator_->start(&error)) << error;
  }

  std::unique_ptr<SerialSimulator> simulator_;
};

// An instrument played by hand on a line: polls are answered with EOT, every
// written frame's answer comes from `answer` (0: none), on a thread of its
// own until destruction.
class HandInstrument {
 public:
  using Answer = std::function<uint8_t(const std::string& body)>;
  HandInstrument(int fd, Answer answer) : fd_(fd), answer_(std::move(answer)), thread_([this] { serve(); }) {}
  ~HandInstrument() {
    stop_ = true;
    thread_.join();
  }
  // How many frames with this body the instrument received.
  int framesOf(const std::string& body) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(body);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  void serve() {
    qksim::DriverByteReader reader;
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      uint8_t byte = 0;
      if (poll(&p, 1, 10) != 1 || read(fd_, &byte, 1) != 1) continue;
      auto unit = reader.push(byte);
      if (!unit) continue;
      uint8_t reply = 0;
      if (unit->kind == qksim::DriverByteReader::Unit::Kind::kPoll) {
        reply = qksim::kEot;
      } else if (unit->kind == qksim::DriverByteReader::Unit::Kind::kFrame) {
        const std::string body(unit->body.begin(), unit->body.end());
        {
          std::lock_guard<std::mutex> guard(mutex_);
          ++counts_[body];
        }
        reply = answer_(body);
      }
      if (reply != 0 && write(fd_, &reply, 1) != 1) ADD_FAILURE() << "instrument cannot answer";
    }
  }

  const int fd_;
  const Answer answer_;
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;  // guarded by mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The write exchange of an application's telegram is kept going by NAKs
// (each just inside the driver's wait for an answer) while that application
// closes and a newcomer writes. The instrument accepts the old telegram only
// once the newcomer's is queued: the newcomer's telegram must still go out.
// (Acknowledged against the queue head, the old telegram's ACK would take the
// newcomer's telegram, which reused the buffer, as written.)
TEST_F(DriverTest, TelegramQueuedWhileAnEarlierOwnersExchangeRunsIsSent) {
  std::atomic<bool> newcomer_queued{false};
  HandInstrument instrument(com1().master(), [&](const std::string& body) -> uint8_t {
    if (body == "b1" && !newcomer_queued) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      return qksim::kNak;
    }
    return qksim::kAck;
  });
  qk_dev_handle keeper, leaving, newcomer;
  ASSERT_EQ(openDevice(&keeper, "COM1", 'A', '?'), 0);  // keeps the record in use
  ASSERT_EQ(openDevice(&leaving, "COM1", 'A', '?'), 0);
  ASSERT_TRUE(eventually([&] { return (loadShared(keeper.view->flags) & QK_DEV_INIT) == 0; }));
  ASSERT_EQ(qk_dev_write(&leaving, 1, "1", 0, 0), 0);
  ASSERT_TRUE(eventually([&] { return instrument.framesOf("b1") >= 1; }));
  EXPECT_EQ(qk_dev_close(&leaving), 0);
  ASSERT_EQ(openDevice(&newcomer, "COM1", 'A', '?'), 0);
  ASSERT_EQ(qk_dev_write(&newcomer, 1, "2", 0, 0), 0);
  newcomer_queued = true;

  EXPECT_TRUE(eventually([&] { return instrument.framesOf("c2") == 1; }));
  EXPECT_TRUE(eventually([&] { return fifo_get(&newcomer.view->wfifo[newcomer.app]) == -1; }));
  for (const qk_buffer& b : newcomer.view->wbuf) EXPECT_EQ(loadShared(b.flags), 0u);
  EXPECT_EQ(qk_dev_close(&newcomer), 0);
  EXPECT_EQ(qk_dev_close(&keeper), 0);
}

// Every listed rate opens a line (a pseudo-terminal keeps no rate, but the
// settings are requested all the same); other rates are refused.
TEST_F(DriverTest, SerialLinesOpenWithTheListedBaudRatesOnly) {
  const int rates[] = {110,  134,  150,  300,  600,   1200,  1800,  2000,  2400,      3600,
                       4800, 9600, 19200, 38400, 56000, 57600, 115200, 0x07002580, 0x07000000 | 115200};
  AreaView area;
  ASSERT_TRUE(area.map());
  for (int rate : rates) {
    SCOPED_TRACE(rate);
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, "COM2", 'A', '?', 0, rate), 0);
    ASSERT_EQ(h.port, 0);
    EXPECT_EQ(area.port(0).baud, rate);
    ASSERT_EQ(qk_dev_close(&h), 0);
    ASSERT_TRUE(eventually([&] { return area.portFlags(0) == 0; }));  // the port ended
  }
  for (int rate : {14400, 0, -9600, 0x07003840 /* 7 bits, 14400 */, 0x08002580}) {
    SCOPED_TRACE(rate);
    qk_dev_handle h;
    EXPECT_EQ(openDevice(&h, "COM2", 'A', '?', 0, rate), QK_E_NAME);
    EXPECT_EQ(area.portFlags(0), 0u);
  }
}

TEST_F(SerialLinkTest, TelegramsTravelBothWaysWithTheirPrefixes) {
  struct Case {
    const char* what;
    int app_id;  // 0: single application
    int flags;
    Bytes expected_body;  // as the instrument receives it
  };
  // Control characters in the data travel escaped and arrive unchanged.
  const std::string data = std::string("R\x01\x03\x10", 4) + std::string(1, '\0') + "Z";
  const Case cases[] = {
      {"single application", 0, 0, bytes(data)},
      {"single application with sequence bytes", 0, QK_APP_SEQ, bytes("\x2A" + data)},
      {"application ids", '?', 0, bytes("a" + data)},
      {"application ids with sequence bytes", '?', QK_APP_SEQ, bytes("a\x2A" + data)},
  };
  char letter = 'A';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simulator_->stop();
    addInstrument(letter, c.app_id != 0, (c.flags & QK_APP_SEQ) != 0);
    startSimulator();
    qk_dev_handle h;
    ASSERT_EQ(openDevice(&h, "COM1", letter, c.app_id, c.flags), 0);
    ASSERT_EQ(qk_dev_write(&h, static_cast<int>(data.size()), data.data(), 0, 0x2A), 0);
    std::string reply;
    int seq = -1;
    ASSERT_TRUE(readTelegram(&h, &reply, &seq));
    EXPECT_EQ(reply, data);
    if (c.flags & QK_APP_SEQ) {
      EXPECT_EQ(seq, 0x2A);
    }
    const auto frames = simulator_->receivedFrames(letter);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].body, c.expected_body);
    EXPECT_TRUE(frames[0].bcc_ok);
    EXPECT_EQ(loadShared(h.view->pkt_written), 1u);
    EXPECT_EQ(loadShared(h.view->pkt_read), 1u);
    EXPECT_EQ(qk_dev_close(&h), 0);
    ++letter;
  }
}

TEST_F(SerialLinkTest, WrittenFrameRefusedElevenTimesIsWrittenAgainLater) {
  SerialInstrument* instrument = addInstrument('A', true, false, InstrumentConfig::Layer::kNone);
  startSimulator();
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
  ASSERT_TRUE(eventually([&] { return (loadShared(h.view->flags) & QK_DEV_INIT) == 0; }));
  instrument->setNakCount(11);
  ASSERT_EQ(qk_dev_write(&h, 5, "HELLO", 0, 0), 0);
  ASSERT_TRUE(eventually([&] { return loadShared(h.view->pkt_written) == 1; }));
  EXPECT_EQ(loadShared(h.view->wrrtry_ctr), 1u);
  const auto frames = simulator_->receivedFrames('A');
  ASSERT_EQ(frames.size(), 12u);  // eleven refused, the twelfth accepted in a later pass
  for (const auto& f : frames) EXPECT_EQ(text(f.body), "aHELLO");
  EXPECT_GE(simulator_->otherControlBytes('A').eot, 1);  // the failed exchange ended with EOT
  std::string console_text = console();
  for (int i = 1; i <= 10; ++i) {
    EXPECT_NE(console_text.find("wr_retry " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  EXPECT_EQ(console_text.find("wr_retry 11\n"), std::string::npos);
  EXPECT_EQ(qk_dev_close(&h), 0);
}

TEST_F(SerialLinkTest, TelegramForAnIdNobodyHoldsIsAcknowledgedAndThrownAway) {
  SerialInstrument* instrument = addInstrument('A', true, false);
  startSimulator();
  qk_dev_handle a, b;
  ASSERT_EQ(openDevice(&a, "COM1", 'A', '?'), 0);
  ASSERT_EQ(openDevice(&b, "COM1", 'A', '?'), 0);
  ASSERT_TRUE(eventually([&] { return (loadShared(a.view->flags) & QK_DEV_INIT) == 0; }));
  instrument->queueTelegram(bytes("cXY"));
  ASSERT_TRUE(eventually([&] { return loadShared(a.view->pkt_thrown) == 1; }));
  EXPECT_EQ(loadShared(a.view->pkt_read), 1u);
  EXPECT_EQ(simulator_->telegramReplies('A').ack, 1);
  EXPECT_TRUE(instrument->queued().empty());
  for (int slot = 0; slot < QK_APPS_PER_DEV; ++slot) EXPECT_EQ(fifo_get(&a.view->rfifo[slot]), -1) << slot;
  char buffer[300];
  int len = 0, seq = 0;
  EXPECT_EQ(qk_dev_read(&a, &len, buffer, &seq), QK_E_LENGTH);
  EXPECT_EQ(qk_dev_read(&b, &len, buffer, &seq), QK_E_LENGTH);
}

TEST_F(SerialLinkTest, SilentInstrumentBecomesSuspectThenNoCommAndRecovers) {
  SerialInstrument* instrument = addInstrument('A', true, false);
  startSimulator();
  qk_dev_handle h;
  ASSERT_EQ(openDevice(&h, "COM1", 'A', '?'), 0);
  ASSERT_TRUE(eventually([&] { return (loadShared(h.view->flags) & QK_DEV_INIT) == 0; }));
  int timeout[2] = {1, 0};  // one second in SUSP before NOCOMM
  ASSERT_EQ(qk_dev_sstat(&h, 0, timeout), 0);
  EXPECT_EQ(timeout[1], 5);
  EXPECT_EQ(qk_dev_alive(&h), 1);

  instrument->setSilent(true);
  ASSERT_TRUE(eventually([&] { return (loadShared(h.view->flags) & QK_DEV_SUSP) != 0; }));
  EXPECT_EQ(qk_dev_alive(&h), 1);  // suspect is not yet lost
  ASSERT_TRUE(eventually([&] { return (loadShared(h.view->flags) & QK_DEV_NOCOMM) != 0; }));
  EXPECT_EQ(loadShared(h.view->flags) & QK_DEV_SUSP, 0u);
  EXPECT_EQ(qk_dev_alive(&h), 0);
  EXPECT_GE(loadShared(h.view->read_err), 2u);

  instrument->setSilent(false);
  ASSERT_TRUE(eventually([&] { return qk_dev_alive(&h) == 1; }));
  EXPECT_EQ(loadShared(h.view->flags) & (QK_DEV_SUSP | QK_DEV_NOCOMM | QK_DEV_BSUS), 0u);
  EXPECT_EQ(qk_dev_close(&h), 0);
}

TEST_F(SerialLinkTest, SlavesAreServedInTurnUntilTheirApplicationsLeave) {
  addInstrument('A', true, false);
  addInstrument('B', true, false);
  startSimulator();
  qk_dev_handle a, b;
  ASSERT_EQ(openDevice(&a, "COM1", 'A', '?'), 0);
  ASSERT_EQ(openDevice(&b, "COM1", 'B', '?'), 0);
  ASSERT_EQ(qk_dev_write(&a, 2, "to", 0, 0), 0);
  ASSERT_EQ(qk_dev_write(&b, 2, "to", 0, 0), 0);
  std::string data;
  int seq = 0;
  ASSERT_TRUE(readTelegram(&a, &data, &seq));
  ASSERT_TRUE(readTelegram(&b, &data, &seq));
  ASSERT_TRUE(eventually([&] { return simulator_->polls('A') > 30 && simulator_->polls('B') > 30; }));

  // B's application leaves: B is polled no more, A goes on.
  ASSERT_EQ(qk_dev_close(&b), 0);
  const int b_polls = simulator_->polls('B');
  const int a_polls = simulator_->polls('A');
  ASSERT_TRUE(eventually([&] { return simulator_->polls('A') > a_polls + 20; }));
  EXPECT_EQ(simulator_->polls('B'), b_polls);

  // The last application leaves: the port ends and is released.
  ASSERT_EQ(qk_dev_close(&a), 0);
  EXPECT_TRUE(waitForConsole("IO on COM1 terminated with 0\n"));
  AreaView area;
  ASSERT_TRUE(area.map());
  EXPECT_TRUE(eventually([&] { return area.portFlags(0) == 0; }));
}

}  // namespace
}  // namespace lumbra::test
