// Connection supervision of the communication manager end to end: the real
// driver, and a simulated instrument in-process, on the network (UDP on a
// loopback address) or on a serial line (COM1, a pseudo-terminal). The
// simulator reads the protocol with code of its own, so these tests check the
// manager's telegrams against a second reading of them.
//
// The manager is driven as the server's ticker drives it: tick(50) again and
// again until the wanted state. Instrument addresses: 127.0.0.150 to
// 127.0.0.163, one per test case (cases run in parallel; the driver's
// spontaneous port follows from the address).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm_mngr.h"
#include "comm/message.h"
#include "qksim/serial_simulator.h"
#include "qksim/telegram_instrument.h"
#include "qksim/udp_simulator.h"
#include "support/comm_test_support.h"
#include "support/driver_fixture.h"
#include "support/shell_test_support.h"
#include "support/simulator_telegrams.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::TelegramFaults;
using qksim::TelegramInstrument;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

const std::string kInitializing = "CommMngr::checkCommStatus: initializing communication. Waiting...";
const std::string kInitialized = "CommMngr::checkCommStatus: Communication initialized";
const std::string kNoCommunication = "CommMngr::checkCommStatus: No communication";
const std::string kNoSequence = "CommMngr::checkCommStatus: KM44xx must have software config:sequence number enabled";

// No datagram for about 10 s (network) or the 5-second time-out of a silent
// serial device (SUSP), then supervision's own ticks: more than the usual deadline.
constexpr std::chrono::milliseconds kSilenceDeadline = 40s;

enum class Link { kNetwork, kSerial };

class CommSupervisionTest : public DriverTest {
 protected:
  void TearDown() override {
    if (manager.getState() != CommMngr::kClosed) manager.closeDevice();
    if (udp) udp->stop();
    if (serial) serial->stop();
    DriverTest::TearDown();
  }

  // An instrument of `model` for a group of device type `groupModel`: on the
  // network at 127.0.0.`last` (application id B, data port 11002), or as
  // slave A on COM1. `prepare` adjusts the instrument before it serves.
  void start(Link link, int last, int groupModel, const std::string& model,
             const std::function<void(TelegramInstrument&)>& prepare = {}) {
    instrument = std::make_unique<TelegramInstrument>(model);
    if (prepare) prepare(*instrument);
    group.setModel(groupModel);
    std::string error;
    if (link == Link::kNetwork) {
      const std::string address = "127.0.0." + std::to_string(last);
      udp = qksim::UdpSimulator::create({.address = address,
                                         .app_id = 'B',
                                         .layer = qksim::InstrumentLayer::kCallback,
                                         .callback = instrument->callback(1, true),
                                         .sequence_prefix = true},
                                        &error);
      ASSERT_TRUE(udp) << error;
      ASSERT_TRUE(udp->start(&error)) << error;
      group.comPort = "\\\\" + address;
    } else {
      serial = std::make_unique<qksim::SerialSimulator>(
          qksim::SerialLine::attach(com1().master(), com1().slavePath()));
      // The server's serial devices carry an application id and a sequence
      // byte in front of every telegram.
      slave = serial->addInstrument({.letter = 'A',
                                     .app_ids = true,
                                     .sequence = true,
                                     .layer = qksim::InstrumentLayer::kCallback,
                                     .callback = instrument->callback(2, true)});
      ASSERT_TRUE(slave != nullptr);
      ASSERT_TRUE(serial->start(&error)) << error;
      group.comPort = "COM1";
    }
    manager.init(&group, group.lock);
    manager.setUpdateManager(&reconnect);
  }

  // Ticks until `condition` holds; false at the deadline.
  bool tickUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline) {
    return eventually(
        [&] {
          manager.tick(50);
          return condition();
        },
        deadline);
  }
  bool tickUntilState(int state, std::chrono::milliseconds deadline = kDeadline) {
    return tickUntil([&] { return manager.getState() == state; }, deadline);
  }

  // The telegrams the instrument received, without link prefixes, in order.
  std::vector<Bytes> seen() const { return receivedTelegrams(udp.get(), serial.get()); }
  int seenCount(const Bytes& telegram) const {
    const auto all = seen();
    return static_cast<int>(std::count(all.begin(), all.end(), telegram));
  }

  // Link-level silence: no acknowledgements, answers or poll answers.
  void setSilent(bool silent) {
    if (udp) udp->setFaults({.silent = silent});
    if (slave != nullptr) slave->setSilent(silent);
  }

  int logCount(const std::string& ending) const {
    int count = 0;
    for (const std::string& line : log.lines()) {
      if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
        ++count;
      }
    }
    return count;
  }

  // Success when the log has lines ending with each of `endings`, in this
  // order (other lines may lie between).
  ::testing::AssertionResult logInOrder(const std::vector<std::string>& endings) const {
    const auto lines = log.lines();
    auto line = lines.begin();
    for (const std::string& ending : endings) {
      line = std::find_if(line, lines.end(), [&](const std::string& l) {
        return l.size() >= ending.size() && l.compare(l.size() - ending.size(), ending.size(), ending) == 0;
      });
      if (line == lines.end()) {
        std::string all;
        for (const auto& l : lines) all += l + "\n";
        return ::testing::AssertionFailure() << "no line ending with \"" << ending << "\" in order in:\n" << all;
      }
      ++line;
    }
    return ::testing::AssertionSuccess();
  }

  // Polls md13 through the message list and returns the reply.
  std::optional<Bytes> pollMd13() {
    const Bytes telegram{'m', 'r', 'd', 0x00, 0x0D};
    if (!manager.post(new CMessage(telegram, CMessage::SIMPLE, &client))) return std::nullopt;
    std::unique_ptr<CMessage> reply;
    if (!tickUntil([&] {
          reply.reset(manager.takeReply(&client));
          return reply != nullptr;
        })) {
      return std::nullopt;
    }
    return reply->getReply();
  }

  CapturedLog log;
  TestGroup group;
  CountingReconnectClient reconnect;
  NamedClient client{"UpdateMngr"};
  std::unique_ptr<TelegramInstrument> instrument;
  std::unique_ptr<qksim::UdpSimulator> udp;
  std::unique_ptr<qksim::SerialSimulator> serial;
  qksim::SerialInstrument* slave = nullptr;
  CommMngr manager;
};

// ---------------------------------------------------------------------------
// An instrument that fits: open, answering, identified, prepared, polled.

struct Connection {
  const char* name;
  Link link;
  int last;  // network address byte
  int groupModel;
  const char* model;
  std::uint32_t configId;
  bool vmb;              // family 2 asks for the versions; family 1 is ready after "V"
  bool logicalsEnabled;  // the configuration id matched
  int reRequests;
};

void PrintTo(const Connection& c, std::ostream* os) { *os << c.name; }

class ConnectionTest : public CommSupervisionTest, public ::testing::WithParamInterface<Connection> {};

TEST_P(ConnectionTest, IdentifiesPreparesAndPolls) {
  const Connection& c = GetParam();
  start(c.link, c.last, c.groupModel, c.model, [&](TelegramInstrument& km) {
    km.setVersionText("V3.14");
    km.setConfigId(c.configId);
    km.setDword(13, 0x12345678);
  });
  EXPECT_EQ(manager.getDeviceVersion(), "???");

  // Every state on the way is passed (the first tick opens the device).
  manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kOpen);
  ASSERT_TRUE(tickUntilState(CommMngr::kPreparing));
  ASSERT_TRUE(tickUntilState(CommMngr::kCommunicating));

  const std::string identified = std::string("CommMngr::device identifies as <") + c.model + " V3.14>";
  EXPECT_TRUE(logInOrder({kInitializing, identified, kInitialized}));
  EXPECT_EQ(logCount(kInitializing), 1);
  EXPECT_EQ(manager.getDeviceVersion(), std::string(c.model) + " V3.14");
  EXPECT_EQ(seenCount(bytesOf("V")), 1);
  EXPECT_EQ(seenCount(bytesOf("vmb")), c.vmb ? 1 : 0);
  EXPECT_EQ(manager.isLogicalsEnabled(), c.logicalsEnabled);
  EXPECT_EQ(logCount("CommMngr::checkConfigInfo: phase configuration NOT ok (version), logicals disabled GROUP1"),
            c.logicalsEnabled ? 0 : 1);
  EXPECT_EQ(reconnect.reactivations, 1);
  EXPECT_EQ(reconnect.reRequests, c.reRequests);

  EXPECT_EQ(pollMd13(), (Bytes{'q', 'm', 'r', 'd', 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(manager.pendingCount(), 0);
  EXPECT_EQ(manager.getState(), CommMngr::kCommunicating);
}

INSTANTIATE_TEST_SUITE_P(
    Instruments, ConnectionTest,
    ::testing::Values(Connection{"Km4405OnTheNetwork", Link::kNetwork, 150, 0, "4405", 0, true, true, 1},
                      Connection{"Km4402OnASerialLine", Link::kSerial, 0, 3, "4402", 0, false, true, 0},
                      // A phase configuration of its own: communication, but
                      // no logical items.
                      Connection{"Km4405WithOtherConfiguration", Link::kNetwork, 151, 0, "4405", 7, true, false,
                                 0}),
    [](const ::testing::TestParamInfo<Connection>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Instruments that the group's device type does or does not accept.

struct Identification {
  const char* name;
  Link link;
  int last;
  int groupModel;
  const char* model;
  bool noSequence;  // the instrument answers with its no-sequence-number error
  std::pair<int, int> versions;
  bool accepted;
  std::string line;
  int lineCount;  // how often the line appears (refused: over three attempts)
};

void PrintTo(const Identification& c, std::ostream* os) { *os << c.name; }

class IdentificationTest : public CommSupervisionTest, public ::testing::WithParamInterface<Identification> {};

// A refused instrument stays in preparation and is asked again and again;
// its identification line appears for the first two attempts only.
TEST_P(IdentificationTest, AcceptsOrRefusesAndRetries) {
  const Identification& c = GetParam();
  start(c.link, c.last, c.groupModel, c.model, [&](TelegramInstrument& km) {
    km.setVersions(c.versions.first, c.versions.second);
    if (c.noSequence) km.setFaults(TelegramFaults{.no_sequence = true, .no_sequence_code = 0x07});
  });
  if (c.accepted) {
    ASSERT_TRUE(tickUntilState(CommMngr::kCommunicating));
    EXPECT_EQ(logCount(c.line), c.lineCount);
    EXPECT_EQ(seenCount(bytesOf("V")), 1);
    return;
  }
  ASSERT_TRUE(tickUntilState(CommMngr::kPreparing));
  bool left = false;
  // Attempts follow with pauses that double: three take a few seconds.
  EXPECT_TRUE(tickUntil([&] {
    left = left || manager.getState() != CommMngr::kPreparing;
    return left || seenCount(bytesOf("V")) >= 3;
  }));
  EXPECT_FALSE(left) << "state " << manager.getState();
  EXPECT_EQ(logCount(kInitialized), 0);
  EXPECT_EQ(logCount(kInitializing), 1);
  EXPECT_EQ(logCount(c.line), c.lineCount);
}

INSTANTIATE_TEST_SUITE_P(
    Instruments, IdentificationTest,
    ::testing::Values(
        Identification{"Km4402ForAKm4401Group", Link::kNetwork, 152, 4, "4402", false, {20, 81}, false,
                       "CommMngr::checkCommSTatus: device identifies as <KM4402>. Check Group config", 2},
        Identification{"ListedModelForAGroupOfNoModel", Link::kNetwork, 153, 100, "4405", false, {20, 81}, false,
                       "CommMngr::checkCommSTatus: device identifies as <KM4405>. Check Group config", 2},
        Identification{"UnlistedModelForAGroupOfNoModel", Link::kNetwork, 154, 100, "7777", false, {20, 81}, true,
                       "CommMngr::device identifies as <7777 V1.00>", 1},
        Identification{"HardwareTooOld", Link::kNetwork, 155, 0, "4405", false, {19, 81}, false,
                       "CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version", 1},
        Identification{"SoftwareTooOld", Link::kNetwork, 156, 0, "4405", false, {20, 80}, false,
                       "CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version", 1},
        Identification{"NoSequenceNumbersOnTheNetwork", Link::kNetwork, 157, 0, "4405", true,
                       {20, 81}, false, kNoSequence, 2},
        Identification{"NoSequenceNumbersOnASerialLine", Link::kSerial, 0, 3, "4402", true,
                       {20, 81}, false, kNoSequence, 2}),
    [](const ::testing::TestParamInfo<Identification>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Losing the instrument and finding it again; closing.

struct Silence {
  const char* name;
  Link link;
  int last;
  int groupModel;
  const char* model;
};

void PrintTo(const Silence& c, std::ostream* os) { *os << c.name; }

class SilenceTest : public CommSupervisionTest, public ::testing::WithParamInterface<Silence> {};

// The driver notices the silence by itself (network: no datagram for about
// 10 s; serial: the 5-second time-out of a SUSP device); supervision then
// waits for the instrument and identifies it afresh.
TEST_P(SilenceTest, SilenceClosesCommunicationAndAnAnswerReopensIt) {
  const Silence& c = GetParam();
  start(c.link, c.last, c.groupModel, c.model);
  ASSERT_TRUE(tickUntilState(CommMngr::kCommunicating));

  setSilent(true);
  ASSERT_TRUE(tickUntilState(CommMngr::kOpen, kSilenceDeadline));
  EXPECT_EQ(logCount(kNoCommunication), 1);
  EXPECT_EQ(seenCount(bytesOf("V")), 1) << "no identification while silent";

  setSilent(false);
  ASSERT_TRUE(tickUntilState(CommMngr::kCommunicating, kSilenceDeadline));
  EXPECT_TRUE(logInOrder({kInitializing, kInitialized, kNoCommunication, kInitializing, kInitialized}));
  EXPECT_EQ(logCount(kNoCommunication), 1);
  EXPECT_EQ(seenCount(bytesOf("V")), 2);
  EXPECT_EQ(reconnect.reactivations, 2);
  EXPECT_TRUE(pollMd13().has_value());
}

INSTANTIATE_TEST_SUITE_P(Links, SilenceTest,
                         ::testing::Values(Silence{"Network", Link::kNetwork, 158, 0, "4405"},
                                           Silence{"Serial", Link::kSerial, 0, 3, "4402"}),
                         [](const ::testing::TestParamInfo<Silence>& info) { return std::string(info.param.name); });

// cleanup() switches the instrument's spontaneous telegrams off and closes
// the device: the driver ends the network port with a CLOSE datagram.
TEST_F(CommSupervisionTest, CleanupSwitchesSpontaneousOffAndCloses) {
  start(Link::kNetwork, 159, 0, "4405");
  ASSERT_TRUE(tickUntilState(CommMngr::kCommunicating));
  const Bytes spontaneousOff{'p', 's', 's', 0, 0};
  const int before = seenCount(spontaneousOff);
  ASSERT_EQ(udp->closeDatagrams(), 0);

  manager.cleanup();
  EXPECT_EQ(manager.getState(), CommMngr::kClosed);
  EXPECT_TRUE(eventually([&] { return seenCount(spontaneousOff) == before + 1; }));
  EXPECT_TRUE(eventually([&] { return udp->closeDatagrams() == 1; }));
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ(seen().back(), spontaneousOff) << "nothing follows the switch";
  EXPECT_TRUE(log.hasLineEndingWith("CommMngr::cleanup: communication with Group GROUP1 closed"));
}

}  // namespace
}  // namespace lumbra::test
