// The update manager end to end: a real communication manager on the real
// link (library and driver) to a simulated KM4405 in-process, on the network
// (UDP on a loopback address) and on a serial line (COM1, a pseudo-terminal).
// The simulator reads the protocol with code of its own, so these tests check
// what the manager sends and how it reads the answers against a second
// reading: memory items in blocks and alone, writes, weights that arrive by
// themselves, logical items fed by the instrument's spontaneous telegrams, a
// silent instrument and closing the group.
//
// The manager is driven as the server's ticker drives it: updatePoints(50)
// every 50 ms until the wanted state. Instrument addresses: 127.0.0.164 to
// 127.0.0.167, one per test (cases run in parallel).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "comm/comm_mngr.h"
#include "items/update_mngr.h"
#include "qksim/telegram_instrument.h"
#include "support/comm_test_support.h"
#include "support/driver_fixture.h"
#include "support/shell_test_support.h"
#include "support/simulated_instrument.h"

namespace lumbra::test {
namespace {

using qksim::Bytes;
using qksim::LogicalAddress;
using qksim::LogicalValue;
using qksim::TelegramInstrument;
using qksim::Weight;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string textOf(const CQKPoint* item) { return GPvariant(item->getReadValue()).valueText(); }

// The network driver notices a silent instrument after about 10 s without a
// datagram, the serial one after the 5-second time-out of a SUSP device.
constexpr std::chrono::milliseconds kSilenceDeadline = 40s;

class UpdateMngrE2eTest : public DriverTest, public ::testing::WithParamInterface<Link> {
 protected:
  void TearDown() override {
    if (comm.getState() != CommMngr::kClosed) comm.closeDevice();
    instrument.stop();
    DriverTest::TearDown();
  }

  // A KM4405 for a group of model 0 on the test's link: on the network at
  // 127.0.0.`last` (application id B), or as slave A on COM1. Its
  // spontaneous telegrams go to the driver's spontaneous port, or wait in
  // the slave's poll queue. Ticks until the group communicates.
  void start(int last, const std::function<void(TelegramInstrument&)>& prepare = {}) {
    if (prepare) prepare(instrument.instrument());
    std::string error;
    ASSERT_TRUE(GetParam() == Link::kNetwork
                    ? instrument.startNetwork("127.0.0." + std::to_string(last), &error)
                    : instrument.startSerial(com1().master(), com1().slavePath(), "COM1", &error))
        << error;
    commGroup.comPort = instrument.comPort();
    commGroup.setModel(0);
    group.type.setModel(0);
    group.comm = &comm;
    comm.init(&commGroup, commGroup.lock);
    updates.setOwner(&group, commGroup.lock);
    updates.setCommMngr(&comm);
    updates.init();
    ASSERT_TRUE(tickUntil([&] { return comm.isConnected(); }));
  }

  // Ticks every 50 ms, as the ticker does, until `condition` holds; false
  // at the deadline.
  bool tickUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline) {
    return eventually(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (now >= nextTick) {
            updates.updatePoints(50);
            nextTick = now + 50ms;
          }
          return condition();
        },
        deadline);
  }

  // The telegrams the instrument received, without link prefixes, in order.
  std::vector<Bytes> seen() const { return instrument.seen(); }
  int seenCount(const Bytes& telegram) const { return instrument.seenCount(telegram); }

  // What the instrument received and the log, for failure messages.
  std::string trace() const {
    std::string all = "\ntelegrams:" + instrument.seenText();
    for (const auto& line : log.lines()) all += "\n" + line;
    return all;
  }

  void setSilent(bool silent) { instrument.setSilent(silent); }

  // Closes the group: the instrument is told to stop its spontaneous
  // telegrams, and that is the last thing it hears.
  void closeGroup() {
    const Bytes off = SimulatedInstrument::spontaneousOff();
    const int before = seenCount(off);  // supervision also sends it when it opens the device
    EXPECT_TRUE(updates.closeDeviceAndCleanup());
    EXPECT_EQ(comm.getState(), CommMngr::kClosed);
    EXPECT_TRUE(eventually([&] { return seenCount(off) == before + 1; })) << trace();
    ASSERT_FALSE(seen().empty());
    EXPECT_EQ(seen().back(), off);
    EXPECT_FALSE(instrument->spontaneousOn());
    EXPECT_TRUE(updates.getPollList().empty());
    EXPECT_EQ(updates.activeItemCount(), 0u);
  }

  // A memory item of `type` at element `index`, owned by the test.
  CQKPoint* memory(const std::string& name, VARTYPE type, std::uint16_t index, bool blockable,
                   std::uint16_t maxLength = 0) {
    CQKPoint* item = make(name, type);
    item->setElementIndex(index);
    item->setMaxStringLength(maxLength);
    item->setSizeBits(type == VT_BOOL ? 1 : type == VT_UI1 ? 8 : type == VT_UI2 ? 16 : type == VT_BSTR ? 8u * maxLength : 32);
    item->setFlag(CQKPoint::itemSpm);
    if (blockable) item->setFlag(CQKPoint::itemBlockable);
    return item;
  }

  CQKPoint* logical(const std::string& name, VARTYPE type, LogicalAddress a) {
    CQKPoint* item = make(name, type);
    item->setLogicalAddress({a.b0, a.b1, a.b2, a.b3, 0, 0, 0});
    item->setLogicalType('I');
    item->setFlag(CQKPoint::itemLogical);
    return item;
  }

  // A status item as the group makes it (ioStatus, registered by name).
  CQKPoint* status(const std::string& name, VARTYPE type, std::uint16_t flags) {
    CQKPoint* item = make(name, type);
    item->setIoKind(CQKPoint::ioStatus);
    item->setFlag(flags);
    group.items[name] = item;
    return item;
  }

  CQKPoint* make(const std::string& name, VARTYPE type) {
    items.push_back(std::make_unique<CQKPoint>());
    CQKPoint* item = items.back().get();
    item->setName(name);
    item->setOwner(&group);
    item->setCanonicalType(type);
    return item;
  }

  CapturedLog log;
  SimulatedInstrument instrument{"4405"};
  TestGroup commGroup;
  TestUpdateGroup group;
  std::vector<std::unique_ptr<CQKPoint>> items;  // outlive the managers
  CommMngr comm;
  UpdateMngr updates;
  std::chrono::steady_clock::time_point nextTick{};
};

// Memory items in 64-byte blocks and alone come with good quality, follow
// the instrument's memory, and writes reach it, also one queued just before
// the group closes.
TEST_P(UpdateMngrE2eTest, MemoryItemsFollowTheInstrumentAndWritesReachIt) {
  start(164, [](TelegramInstrument& km) {
    km.setDword(13, 1234);
    km.setBit(800, true);  // byte 100: its most significant bit on a KM4405
    km.setBit(805, true);
    km.setWord(100, 4660);
    km.setReal(60, 2.5f);
    km.setDword(500, static_cast<std::uint32_t>(-7));
    km.setText(1000, "hello km");
  });
  const struct {
    CQKPoint* item;
    std::string first;
  } cases[] = {
      {memory("md13", VT_I4, 13, true), "1234"},
      {memory("mx800", VT_BOOL, 800, true), "-1"},
      {memory("mx801", VT_BOOL, 801, true), "0"},
      {memory("mx805", VT_BOOL, 805, true), "-1"},
      {memory("mw100", VT_UI2, 100, true), "4660"},
      {memory("mr60", VT_R4, 60, true), "2.500000000000000000000000000000e+00"},
      {memory("md500", VT_I4, 500, false), "-7"},
      {memory("mb1000l12", VT_BSTR, 1000, false, 12), "hello km"},
  };
  const std::uint64_t activated = fileTimeTicks(fileTimeNow());
  for (const auto& c : cases) ASSERT_TRUE(updates.activatePoint(c.item));
  EXPECT_EQ(updates.getPollList().size(), 5u) << "blocks 0, 1 and 3, and the two single items";
  ASSERT_TRUE(tickUntil([&] {
    return std::all_of(std::begin(cases), std::end(cases), [](const auto& c) { return textOf(c.item) == c.first; });
  })) << textOf(cases[0].item);
  for (const auto& c : cases) {
    EXPECT_EQ(c.item->getQuality(), OPC_QUALITY_GOOD) << c.item->getName();
    EXPECT_GE(fileTimeTicks(c.item->getUpdateTime()), activated) << c.item->getName();
  }

  // Changes in the instrument show up; unchanged items keep being polled
  // (their update time moves on).
  CQKPoint* md13 = cases[0].item;
  CQKPoint* mx800 = cases[1].item;
  CQKPoint* text = cases[7].item;
  CQKPoint* md500 = cases[6].item;
  const std::uint64_t before = fileTimeTicks(md500->getUpdateTime());
  instrument->setDword(13, 4321);
  instrument->setBit(800, false);
  instrument->setText(1000, "changed");
  EXPECT_TRUE(tickUntil([&] {
    return textOf(md13) == "4321" && textOf(mx800) == "0" && textOf(text) == "changed" &&
           fileTimeTicks(md500->getUpdateTime()) > before;
  })) << textOf(md13) << " " << textOf(mx800) << " " << textOf(text);
  EXPECT_EQ(textOf(cases[3].item), "-1") << "its neighbour in the byte changed";

  // A write reaches the memory, and the item reads it back.
  md13->setWriteValue(777L);
  ASSERT_TRUE(updates.pokePoint(md13));
  EXPECT_TRUE(tickUntil([&] { return instrument->dword(13) == 777u && textOf(md13) == "777"; }))
      << instrument->dword(13).value_or(0) << " " << textOf(md13);
  EXPECT_TRUE(md13->noPendingPokes());
  text->setWriteValue("written");
  ASSERT_TRUE(updates.pokePoint(text));
  EXPECT_TRUE(tickUntil([&] { return instrument->text(1000) == "written"; }));

  // Closing waits for a write still queued.
  md13->setWriteValue(778L);
  ASSERT_TRUE(updates.pokePoint(md13));
  closeGroup();
  EXPECT_EQ(instrument->dword(13), 778u);
}

// A weight that changes in the instrument reaches the weight items through
// "slsi" telegrams: the point is asked for when its items are activated
// ("lsi") and never again.
TEST_P(UpdateMngrE2eTest, WeightChangesArriveWithoutPolls) {
  start(165, [](TelegramInstrument& km) { km.setWeight('A', Weight{12345, -2}); });
  CQKPoint* weight = status("ST_WGT_A", VT_BSTR, CQKPoint::itemSpontaneous);
  CQKPoint* word = status("ST_WPA", VT_I4, CQKPoint::itemSpontaneous);
  ASSERT_TRUE(updates.activatePoint(weight));
  ASSERT_TRUE(updates.activatePoint(word));
  EXPECT_TRUE(updates.getPollList().empty());

  // Status word: sign byte, then the flags (80 standstill, 10 measured,
  // 01 negative).
  ASSERT_TRUE(tickUntil([&] { return textOf(weight) == "    123.45 kg" && word->getReadValue().value.lVal == 0x90; }))
      << textOf(weight) << " " << word->getReadValue().value.lVal;
  EXPECT_TRUE(instrument->spontaneousOn());
  ASSERT_TRUE(tickUntil([&] { return updates.otherSendQueueSize() == 0 && comm.pendingCount() == 0; }));
  const int requests = seenCount(bytesOf("lsiA"));
  EXPECT_GE(requests, 1);

  for (const auto& [w, text, status] : {std::tuple{Weight{-1250, -2}, "    -12.50 kg", 0x191},
                                        std::tuple{Weight{5, 0}, "         5 kg", 0x90}}) {
    instrument->setWeight('A', w);
    EXPECT_TRUE(tickUntil([&] { return textOf(weight) == text && word->getReadValue().value.lVal == status; }))
        << textOf(weight) << " " << word->getReadValue().value.lVal;
  }
  EXPECT_EQ(seenCount(bytesOf("lsiA")), requests) << "no further request";
  EXPECT_GE(updates.getStatistics().spontReceived, 2);
  closeGroup();
}

// Logical items take their values from the instrument's "spa" and "sps"
// telegrams and are then no longer polled; one activated later takes the
// remembered value without any poll.
TEST_P(UpdateMngrE2eTest, LogicalItemsAreFedBySpontaneousTelegrams) {
  const LogicalAddress number = LogicalAddress::of(0x0102, 4, 9);
  const LogicalAddress bit1 = LogicalAddress::of(0x0102, 1, 1);
  const LogicalAddress bit3 = LogicalAddress::of(0x0102, 1, 3);
  start(166, [&](TelegramInstrument& km) {
    km.setLogical(number, LogicalValue::int32(77));
    km.setLogical(bit1, LogicalValue::boolean(true));
    km.setLogical(bit3, LogicalValue::boolean(true));
  });
  ASSERT_TRUE(comm.isLogicalsEnabled());
  auto polls = [&](LogicalAddress a) { return seenCount(Bytes{'p', 'p', 'r', 'R', a.b1, a.b0, 'T', a.b2, 'S', a.b3}); };
  CQKPoint* analog = logical("U258,4,9", VT_I4, number);
  CQKPoint* flag = logical("U258,1,3", VT_BOOL, bit3);
  ASSERT_TRUE(updates.activatePoint(analog));
  ASSERT_TRUE(updates.activatePoint(flag));

  ASSERT_TRUE(tickUntil([&] {
    return updates.hasSpontValue(number.key()) && updates.hasSpontValue(bit3.key()) && textOf(analog) == "77" &&
           textOf(flag) == "-1" && updates.getPollList().empty();
  })) << textOf(analog) << " " << textOf(flag) << " " << updates.getPollList().size() << trace();
  EXPECT_TRUE(analog->testFlag(CQKPoint::itemSpontaneous));
  EXPECT_TRUE(flag->testFlag(CQKPoint::itemSpontaneous));
  EXPECT_EQ(analog->getQuality(), OPC_QUALITY_GOOD);
  const int numberPolls = polls(number);
  const int bitPolls = polls(bit3);

  instrument->setLogical(number, LogicalValue::int32(-78));
  instrument->setLogical(bit3, LogicalValue::boolean(false));
  EXPECT_TRUE(tickUntil([&] { return textOf(analog) == "-78" && textOf(flag) == "0"; }))
      << textOf(analog) << " " << textOf(flag);
  EXPECT_EQ(polls(number), numberPolls) << "not polled once its value came by itself";
  EXPECT_EQ(polls(bit3), bitPolls);

  CQKPoint* later = logical("U258,1,1", VT_BOOL, bit1);
  ASSERT_TRUE(updates.activatePoint(later));
  EXPECT_TRUE(tickUntil([&] { return textOf(later) == "-1" && updates.getPollList().empty(); }));
  // The requests the activation queued are answered, and still no poll.
  EXPECT_TRUE(tickUntil([&] { return updates.spontRequestQueueSize() == 0 && comm.pendingCount() == 0; }));
  EXPECT_EQ(polls(bit1), 0);
  EXPECT_EQ(polls(number), numberPolls);

  // The group prepares the instrument again (as after a reconnection or a
  // phase initialisation), which switches its spontaneous telegrams off;
  // what changes then (here: while its telegrams are lost, so that no
  // switch-on can race the change) is read all the same, and later changes
  // come by themselves again.
  instrument.dropSpontaneous(true);
  comm.setIoState(CommMngr::kPreparing);
  updates.updatePoints(50);
  ASSERT_TRUE(comm.isConnected()) << trace();
  instrument->setLogical(number, LogicalValue::int32(12));
  instrument->setLogical(bit3, LogicalValue::boolean(true));
  EXPECT_TRUE(tickUntil([&] { return textOf(analog) == "12" && textOf(flag) == "-1"; }))
      << textOf(analog) << " " << textOf(flag) << trace();
  instrument.dropSpontaneous(false);
  EXPECT_TRUE(tickUntil([&] { return instrument->spontaneousOn(); })) << trace();
  instrument->setLogical(number, LogicalValue::int32(13));
  instrument->setLogical(bit3, LogicalValue::boolean(false));
  EXPECT_TRUE(tickUntil([&] { return textOf(analog) == "13" && textOf(flag) == "0" && updates.getPollList().empty(); }))
      << textOf(analog) << " " << textOf(flag) << trace();
  closeGroup();
}

// A silent instrument: ST_COMM_OK turns false, the items stay active, and
// values flow again once it answers.
TEST_P(UpdateMngrE2eTest, SilentInstrumentAndItsRecovery) {
  start(167, [](TelegramInstrument& km) { km.setDword(13, 1234); });
  CQKPoint* commOk = status("ST_COMM_OK", VT_BOOL, CQKPoint::itemLocal);
  commOk->addGroupUse();
  CQKPoint* md13 = memory("md13", VT_I4, 13, true);
  CQKPoint* text = memory("mb1000l8", VT_BSTR, 1000, false, 8);
  ASSERT_TRUE(updates.activatePoint(md13));
  ASSERT_TRUE(updates.activatePoint(text));
  ASSERT_TRUE(tickUntil([&] { return textOf(md13) == "1234" && commOk->getReadValue().value.boolVal == VARIANT_TRUE; }));

  setSilent(true);
  ASSERT_TRUE(tickUntil([&] { return commOk->getReadValue().value.boolVal == VARIANT_FALSE; }, kSilenceDeadline));
  EXPECT_EQ(updates.activeItemCount(), 2u);
  EXPECT_EQ(updates.getPollList().size(), 2u);
  EXPECT_EQ(textOf(md13), "1234") << "the last value stays";

  instrument->setDword(13, 5678);
  instrument->setText(1000, "back");
  setSilent(false);
  EXPECT_TRUE(tickUntil(
      [&] {
        return commOk->getReadValue().value.boolVal == VARIANT_TRUE && textOf(md13) == "5678" && textOf(text) == "back";
      },
      kSilenceDeadline))
      << comm.getState() << " " << textOf(md13) << " " << textOf(text);
  closeGroup();
}

INSTANTIATE_TEST_SUITE_P(Links, UpdateMngrE2eTest, ::testing::Values(Link::kNetwork, Link::kSerial),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return linkName(info.param);
                         });

}  // namespace
}  // namespace lumbra::test
