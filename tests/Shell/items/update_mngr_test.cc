// The update manager in-process, with a real communication manager over a
// scripted link (an instrument played in the test): the round-robin poll
// pass, activation and removal (blocks, family-3 masters), status items,
// statistics, replies of every kind, spontaneous telegrams, writes and the
// closing of a group.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_mngr.h"
#include "items/update_mngr.h"
#include "logging/log.h"
#include "support/comm_test_support.h"
#include "support/scripted_comm_link.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::ForwardingController;
using lumbra::test::ScriptedCommLink;
using lumbra::test::TestGroup;
using lumbra::test::TestUpdateGroup;
using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The model text each device type number identifies with.
const char* modelText(int model) {
  switch (model) {
    case 0: return "4405";
    case 1: return "4403";
    case 5: return "6606";
    case 9: return "6607";
    default: return "4404";
  }
}

class UpdateMngrTest : public ::testing::Test {
 protected:
  // Groups of model `model`, connected (state 3).
  void start(int model = 2) {
    commGroup.setModel(model);
    group.type.setModel(model);
    group.comm = &comm;
    comm.init(&commGroup, commGroup.lock);
    updates.setOwner(&group, commGroup.lock);
    updates.setCommMngr(&comm);
    updates.init();
    link.onWrite = [this, model](const ScriptedCommLink::Telegram& t) {
      telegrams.push_back(t.data);
      if (t.data == bytesOf("V")) link.deliver(t.seq, std::string("QV") + modelText(model) + " V1.00");
      if (t.data == bytesOf("vmb")) link.deliver(t.seq, std::string("qvmb") + modelText(model) + "00200081");
      if (t.data == bytesOf("av")) link.deliver(t.seq, Bytes{'q', 0, 0, 0, 0});
      if (t.seq == CommMngr::kSupervisionSeq || !answer) return;
      Bytes reply = answer(t.data);
      if (!reply.empty()) link.deliver(t.seq, reply);
    };
    for (int i = 0; i < 4 && !comm.isConnected(); ++i) updates.updatePoints(50);
    ASSERT_TRUE(comm.isConnected());
    telegrams.clear();
  }

  // A memory item of `type` at element `index`, owned by the test.
  CQKPoint* memory(const std::string& name, VARTYPE type, std::uint16_t index, bool blockable = true,
                   std::uint16_t maxLength = 0) {
    auto item = std::make_unique<CQKPoint>();
    item->setName(name);
    item->setOwner(&group);
    item->setCanonicalType(type);
    item->setElementIndex(index);
    item->setMaxStringLength(maxLength);
    item->setSizeBits(type == VT_BOOL ? 1 : type == VT_UI1 ? 8 : type == VT_UI2 ? 16 : type == VT_BSTR ? 8u * maxLength : 32);
    item->setFlag(CQKPoint::itemSpm);
    if (blockable) item->setFlag(CQKPoint::itemBlockable);
    return keep(std::move(item));
  }

  // A logical item at logical address b0 b1 b2 b3.
  CQKPoint* logical(const std::string& name, VARTYPE type, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2 = 4,
                    std::uint8_t b3 = 0, char logicalType = 'I') {
    auto item = std::make_unique<CQKPoint>();
    item->setName(name);
    item->setOwner(&group);
    item->setCanonicalType(type);
    item->setLogicalAddress({b0, b1, b2, b3, 0, 0, 0});
    item->setLogicalType(logicalType);
    item->setFlag(CQKPoint::itemLogical);
    return keep(std::move(item));
  }

  // A status item as the group makes it (ioStatus, registered by name).
  CQKPoint* status(const std::string& name, VARTYPE type, std::uint16_t flags = 0) {
    auto item = std::make_unique<CQKPoint>();
    item->setName(name);
    item->setOwner(&group);
    item->setCanonicalType(type);
    item->setIoKind(CQKPoint::ioStatus);
    item->setFlag(flags);
    CQKPoint* kept = keep(std::move(item));
    group.items[name] = kept;
    return kept;
  }

  CQKPoint* keep(std::unique_ptr<CQKPoint> item) {
    items.push_back(std::move(item));
    return items.back().get();
  }

  // Deletes one of the test's items (as the tree deletes a removed item).
  void drop(CQKPoint* item) {
    std::erase_if(items, [item](const std::unique_ptr<CQKPoint>& kept) { return kept.get() == item; });
  }

  // The element indexes of the memory polls written since the last call.
  std::vector<int> polledIndexes() {
    std::vector<int> indexes;
    for (const Bytes& t : telegrams) {
      if (t.size() >= 5 && t[0] == 'm' && t[1] == 'r') indexes.push_back(t[3] * 256 + t[4]);
    }
    telegrams.clear();
    return indexes;
  }

  // The link takes `k` telegrams in the next tick and then reports its
  // buffers full.
  void acceptNext(int k) {
    link.writeResults.clear();
    for (int i = 0; i < k; ++i) link.writeResults.push_back(0);
    for (int i = 0; i < 50; ++i) link.writeResults.push_back(-6);
  }

  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : log.lines()) n += line.ends_with(text) ? 1 : 0;
    return n;
  }

  CapturedLog log;
  ScriptedCommLink link;
  TestGroup commGroup;
  TestUpdateGroup group;
  std::vector<std::unique_ptr<CQKPoint>> items;  // outlive the managers
  CommMngr comm{link};
  UpdateMngr updates;
  std::vector<Bytes> telegrams;
  std::function<Bytes(const Bytes&)> answer;  // the instrument's reply to a list telegram
};

// ---------------------------------------------------------------------------
// Scheduling

TEST_F(UpdateMngrTest, PollPassResumesWhereItStoppedAndSkipsItemsWaitingForReplies) {
  answer = [](const Bytes& t) { return t[3] * 256 + t[4] == 1 ? Bytes{} : bytesOf(std::string("qmrd\x00\x00\x00\x01", 8)); };
  start();
  for (int i = 0; i < 10; ++i) updates.activatePoint(memory("md" + std::to_string(i), VT_I4, i, false));
  ASSERT_EQ(updates.getPollList().size(), 10u);

  const std::vector<std::vector<int>> expected = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 0, 2}, {3, 4, 5}};
  for (const auto& tick : expected) {
    acceptNext(3);
    updates.updatePoints(50);
    EXPECT_EQ(polledIndexes(), tick) << "item 1 never answers: it is not polled again while its poll is out";
  }
}

TEST_F(UpdateMngrTest, ActivationPutsBlockableItemsIntoOneBlockAndCountsActivations) {
  start();
  std::vector<CQKPoint*> bits;
  for (int i = 0; i < 8; ++i) bits.push_back(memory("mx" + std::to_string(i), VT_BOOL, i));
  for (CQKPoint* bit : bits) EXPECT_TRUE(updates.activatePoint(bit));
  EXPECT_TRUE(updates.activatePoint(bits[0])) << "a second activation";
  ASSERT_EQ(updates.getPollList().size(), 1u);
  EXPECT_EQ(updates.getPollList()[0], &updates.block(0));
  EXPECT_EQ(updates.block(0).entryCount(), 8u);
  EXPECT_EQ(updates.getActiveBlocks(), 1);
  EXPECT_EQ(updates.activeItemCount(), 8u);

  for (std::size_t i = 0; i < 7; ++i) updates.removeTag(bits[i]);
  EXPECT_EQ(updates.getPollList().size(), 1u);
  EXPECT_FALSE(bits[0]->isActive()) << "one removal undoes any number of activations";
  updates.removeTag(bits[7]);
  EXPECT_TRUE(updates.getPollList().empty());
  EXPECT_EQ(updates.getActiveBlocks(), 0);
  EXPECT_EQ(updates.activeItemCount(), 0u);

  // A single item: on the list once, off with one removal.
  CQKPoint* text = memory("mb10l4", VT_BSTR, 10, false, 4);
  updates.activatePoint(text);
  updates.activatePoint(text);
  EXPECT_EQ(updates.getPollList().size(), 1u);
  updates.removeTag(text);
  EXPECT_TRUE(updates.getPollList().empty());
  EXPECT_EQ(text->getState(), PollItem::idle);
}

TEST_F(UpdateMngrTest, BlockRepliesReachTheirItems) {
  answer = [](const Bytes& t) {
    Bytes reply = bytesOf("qmrb");
    reply.resize(68, 0);
    if (t[3] == 0 && t[4] == 64) {  // block 1: md20 at offset 16
      reply[4 + 16] = 0x12;
      reply[4 + 17] = 0x34;
      reply[4 + 18] = 0x56;
      reply[4 + 19] = 0x78;
    }
    return reply;
  };
  start();
  CQKPoint* md20 = memory("md20", VT_I4, 20);
  updates.activatePoint(md20);
  acceptNext(5);
  updates.updatePoints(50);
  EXPECT_EQ(polledIndexes(), std::vector<int>{64});
  acceptNext(0);
  updates.updatePoints(50);  // the reply is read at the start of the next tick
  EXPECT_EQ(md20->getReadValue().value.lVal, 305419896);
  EXPECT_EQ(md20->getQuality(), OPC_QUALITY_GOOD);
  EXPECT_EQ(updates.getStatistics().blockPolls, 1);
}

TEST_F(UpdateMngrTest, StatisticsAreRecomputedEverySixtyTicks) {
  int polls = 0;
  answer = [&](const Bytes&) {
    ++polls;
    return bytesOf(std::string("qmrd\x00\x00\x00\x01", 8));
  };
  // Active from the first tick on; the ticks that connect count too.
  updates.activatePoint(memory("md1", VT_I4, 1, false));
  start();
  const long connecting = updates.getStatistics().ticks;
  for (long tick = connecting + 1; tick < 60; ++tick) updates.updatePoints(50);
  EXPECT_EQ(updates.getStatistics().stdPollRate, 0.0);
  const int inWindow = polls;
  updates.updatePoints(50);
  ASSERT_GT(inWindow, 50);
  EXPECT_DOUBLE_EQ(updates.getStatistics().stdPollRate, inWindow / 3.0) << "the window closes before this tick polls";
  // The closing tick is counted before its own sum is added: 59 of 60.
  EXPECT_DOUBLE_EQ(updates.getStatistics().avgActivePoints, 59.0 / 60.0);
  EXPECT_NE(updates.statisticsText().find(formatLogText("Std. Poll Messages\t[1/s]: %.1f\n", inWindow / 3.0)),
            std::string::npos)
      << updates.statisticsText();
  EXPECT_EQ(updates.getStatistics().ticks, 0) << "a new window began";
}

TEST_F(UpdateMngrTest, FamilyThreeDependentsActivateAndKeepTheirMaster) {
  start(5);
  CQKPoint* master = status("ST_WGT_A", VT_BSTR);
  CQKPoint* zero = status("ST_WGT_A_GROSS_ZERO", VT_BOOL);
  CQKPoint* other = status("ST_WGT_B", VT_BSTR);
  for (CQKPoint* dependent : {zero, other}) {
    dependent->setIsDependent(true);
    dependent->setMaster(master);
    master->addDependent(dependent);
  }
  updates.activatePoint(other);
  EXPECT_EQ(updates.getPollList(), std::vector<PollItem*>{master}) << "the master is polled for its dependents";
  updates.activatePoint(zero);
  updates.removeTag(other);
  EXPECT_EQ(updates.getPollList().size(), 1u) << "another dependent is still active";
  updates.removeTag(zero);
  EXPECT_TRUE(updates.getPollList().empty());

  // The master's "lsi*" poll is answered for all points.
  answer = [](const Bytes& t) {
    if (t != bytesOf("lsi*")) return bytesOf("q");
    Bytes reply = bytesOf("qlsi*");
    reply.push_back(1);   // one weighing point
    reply.push_back(12);  // records of 12 bytes
    const Bytes gross{0x00, 0x00, 0x04, 0xE2, 0xFE, 3, 0, 0xD0, 0x08, 0x00, 0x20, 'A'};
    const Bytes net{0x00, 0x00, 0x00, 0x05, 0xFE, 3, 0, 0x00, 0x00, 0x00, 0x10, 'A'};
    reply.insert(reply.end(), gross.begin(), gross.end());
    reply.insert(reply.end(), net.begin(), net.end());
    return reply;
  };
  updates.activatePoint(master);
  updates.activatePoint(zero);
  acceptNext(5);
  updates.updatePoints(50);
  updates.updatePoints(50);
  EXPECT_EQ(GPvariant(master->getReadValue()).valueText(), "     12.50 kg");
  EXPECT_EQ(zero->getReadValue().value.bVal, 1) << "status byte A bit 6";
}

// ---------------------------------------------------------------------------
// Replies

TEST_F(UpdateMngrTest, MemoryAndLogicalPollReplies) {
  start();
  const struct {
    const char* what;
    std::function<CQKPoint*()> item;
    Bytes reply;
    int result;
    std::string value;  // valueText() of the read value
  } cases[] = {
      {"bit", [&] { return memory("mx3", VT_BOOL, 3); }, Bytes{'q', 'm', 'r', 'x', 0x01}, 1, "-1"},
      {"byte", [&] { return memory("mb3", VT_UI1, 3); }, Bytes{'q', 'm', 'r', 'b', 0xFE}, 1, "254"},
      {"word", [&] { return memory("mw3", VT_UI2, 3); }, Bytes{'q', 'm', 'r', 'w', 0x01, 0x2C}, 1, "300"},
      {"dword", [&] { return memory("md3", VT_I4, 3); }, Bytes{'q', 'm', 'r', 'd', 0xFF, 0xFF, 0xFF, 0xFE}, 1, "-2"},
      {"real", [&] { return memory("mr3", VT_R4, 3); }, Bytes{'q', 'm', 'r', 'd', 0x3F, 0xC0, 0, 0}, 1,
       "1.500000000000000000000000000000e+00"},
      {"wrong letter", [&] { return memory("md4", VT_I4, 4); }, Bytes{'q', 'm', 'r', 'w', 0, 1}, 0, ""},
      {"short dword", [&] { return memory("md5", VT_I4, 5); }, Bytes{'q', 'm', 'r', 'd', 0, 1}, 0, ""},
      {"text cut to its length", [&] { return memory("mb0l10", VT_BSTR, 0, false, 10); },
       [] { Bytes r = bytesOf("qmrb"); r.push_back(200); for (int i = 0; i < 30; ++i) r.push_back('a' + i % 26); return r; }(),
       1, "abcdefghij"},
      {"text longer than the reply", [&] { return memory("mb0l20", VT_BSTR, 0, false, 20); },
       Bytes{'q', 'm', 'r', 'b', 9, 'x', 'y'}, 1, "xy"},
      {"logical bool", [&] { return logical("L1", VT_BOOL, 1, 0); }, Bytes{'q', 0x01}, 1, "-1"},
      {"logical byte", [&] { return logical("L2", VT_I4, 2, 0); }, Bytes{'q', 0xFF}, 1, "-1"},
      {"logical word", [&] { return logical("L3", VT_I4, 3, 0); }, Bytes{'q', 0xFF, 0xFE}, 1, "-2"},
      {"logical dword", [&] { return logical("L4", VT_I4, 4, 0); }, Bytes{'q', 0, 0, 1, 0}, 1, "256"},
      {"logical real", [&] { return logical("L5", VT_R4, 5, 0); }, Bytes{'q', 0x3F, 0xC0, 0, 0}, 1,
       "1.500000000000000000000000000000e+00"},
      {"logical length not listed", [&] { return logical("L6", VT_I4, 6, 0); }, Bytes{'q', 0, 0, 0}, 0, ""},
      {"logical text", [&] { CQKPoint* i = logical("L7", VT_BSTR, 7, 0); i->setMaxStringLength(3); return i; },
       Bytes{'q', 5, 'h', 'e', 'l', 'l', 'o'}, 1, "hel"},
      {"error reply", [&] { return memory("md6", VT_I4, 6); }, Bytes{'e', 1, 2, 3}, 0, ""},
  };
  for (const auto& c : cases) {
    CQKPoint* item = c.item();
    item->setState(PollItem::pollSent);
    CMessage message(item, CMessage::POLL, &updates);
    EXPECT_EQ(updates.getReplies_poll(c.reply.data(), static_cast<int>(c.reply.size()), &message), c.result) << c.what;
    EXPECT_EQ(item->getState(), PollItem::updated) << c.what;
    GPvariant value = item->getReadValue();
    EXPECT_EQ(value.valueText(), c.value) << c.what;
    EXPECT_EQ(item->getQuality(), c.result == 1 ? OPC_QUALITY_GOOD : 0) << c.what;
  }
  EXPECT_TRUE(log.hasLineEndingWith("UpdateMngr::getReplies_poll:phase poll answer T: UpdateMngr P: L6 int rlen=4"));
  EXPECT_TRUE(log.hasLineEndingWith("UpdateMngr::getReplies_poll: group UpdateMngr Point md6 poll answer >65 01 02<"));
}

TEST_F(UpdateMngrTest, PollReplyForAnItemNotWaitingIsDropped) {
  start();
  CQKPoint* item = memory("md3", VT_I4, 3);
  item->setState(PollItem::updated);
  CMessage message(item, CMessage::POLL, &updates);
  const Bytes reply{'q', 'm', 'r', 'd', 0, 0, 0, 7};
  EXPECT_EQ(updates.getReplies_poll(reply.data(), 8, &message), 0);
  EXPECT_EQ(item->getQuality(), 0);
}

TEST_F(UpdateMngrTest, OnePointWeightReplies) {
  start(0);
  CQKPoint* weight = status("ST_WGT_A", VT_BSTR, CQKPoint::itemSpontaneous);
  CQKPoint* word = status("ST_WPA", VT_I4, CQKPoint::itemSpontaneous);
  const struct {
    Bytes record;  // after "qlsi"
    std::string text;
    long word;
  } cases[] = {
      {{'A', 0x39, 0x30, 0, 0, 0xFE, 0x30, 0x00, 0x00, 0x00}, "    123.45 kg", 0},
      {{'A', 0x39, 0x30, 0, 0, 0xFE, 0x30, 0x00, 0x01, 0x00}, "   -123.45 kg", 256},
      {{'A', 0x39, 0x30, 0, 0, 0xFE, 0x30, 0x05, 0x00, 0x00}, "Error 5", 0},
      {{'A', 0x39, 0x30, 0, 0, 0xFE, 0x30, 0x00, 0x01}, "   -123.45 kg", 256},  // 13 bytes: no low status byte
  };
  for (const auto& c : cases) {
    Bytes reply = bytesOf("qlsi");
    reply.insert(reply.end(), c.record.begin(), c.record.end());
    EXPECT_EQ(updates.decode_Lsi(reply.data(), static_cast<int>(reply.size())), 1);
    EXPECT_EQ(GPvariant(weight->getReadValue()).valueText(), c.text);
    EXPECT_EQ(word->getReadValue().value.lVal, c.word);
  }
  const Bytes unknownPoint{'q', 'l', 's', 'i', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(updates.decode_Lsi(unknownPoint.data(), 14), 0);
  EXPECT_TRUE(log.hasLineEndingWith("UpdateMngr::getReplies_spontan: got wrong weighing point index"));
  const Bytes tooShort{'q', 'l', 's', 'i', 'A', 1, 2};
  EXPECT_EQ(updates.decode_Lsi(tooShort.data(), 7), 0);
  EXPECT_TRUE(log.hasLineEndingWith("UpdateMngr::decode_Lsi: wrong size"));
}

TEST_F(UpdateMngrTest, SpontaneousTelegramsFeedActiveLogicalItemsAndRememberTheRest) {
  start();
  CQKPoint* bit3 = logical("B3", VT_BOOL, 0x00, 0x10, 1, 3);   // key 10 00 01 03: sps group 10 00, bit 3
  CQKPoint* analog = logical("A1", VT_I4, 0x02, 0x01, 4, 9);   // key 01 02 04 09
  updates.activatePoint(bit3);
  updates.activatePoint(analog);
  // sps: group 10 00, 3 bits 101, then an entry of 32 bits (7 bytes) and
  // one cut short by the end of the telegram.
  const Bytes sps{'s', 'p', 's', 0x10, 0x00, 3, 0xA0, 0x00, 0x00, 0x20, 0x00, 32, 0x80, 0, 0, 0x01, 0x30};
  EXPECT_EQ(updates.getReplies_spontan(sps.data(), static_cast<int>(sps.size())), 1);
  for (std::uint32_t i : {1u, 2u, 3u}) EXPECT_TRUE(updates.hasSpontValue(0x10 | 1u << 16 | i << 24)) << i;
  EXPECT_TRUE(updates.hasSpontValue(0x20 | 1u << 16 | 32u << 24)) << "the second entry starts 6 bytes later";
  EXPECT_FALSE(updates.hasSpontValue(0x30 | 1u << 16 | 1u << 24)) << "an entry without its count is dropped";
  EXPECT_EQ(bit3->getReadValue().value.boolVal, VARIANT_TRUE);
  EXPECT_TRUE(bit3->testFlag(CQKPoint::itemSpontaneous));
  EXPECT_TRUE(updates.getPollList().size() == 1u) << "the bit item left the poll list";

  const Bytes spa{'s', 'p', 'a', 0x01, 0x02, 0x04, 0x09, 0x00, 0x00, 0x01, 0x00, 0x05, 0x06};
  EXPECT_EQ(updates.getReplies_spontan(spa.data(), static_cast<int>(spa.size())), 1);
  EXPECT_EQ(analog->getReadValue().value.lVal, 256);

  // A write in flight keeps the older spontaneous value out.
  analog->incrementPendingPokes();
  const Bytes later{'s', 'p', 'a', 0x01, 0x02, 0x04, 0x09, 0x00, 0x00, 0x02, 0x00};
  updates.getReplies_spontan(later.data(), static_cast<int>(later.size()));
  EXPECT_EQ(analog->getReadValue().value.lVal, 256);

  // A logical item activated later takes the remembered value instead of a poll.
  CQKPoint* bit1 = logical("B1", VT_BOOL, 0x00, 0x10, 1, 1);
  updates.activatePoint(bit1);
  telegrams.clear();
  acceptNext(10);
  updates.updatePoints(50);
  EXPECT_EQ(bit1->getReadValue().value.boolVal, VARIANT_TRUE);
  EXPECT_TRUE(polledIndexes().empty());
  for (const Bytes& t : telegrams) EXPECT_NE(t[0], 'p') << "no logical poll";

  const Bytes odd = bytesOf("xyz");
  EXPECT_EQ(updates.getReplies_spontan(odd.data(), 3), 0);
  EXPECT_TRUE(log.hasLineEndingWith("UpdateMngr::getReplies_spontan: got unrecognized spont message <x y z >"));
}

// After every preparation (a reconnection, the end of a phase
// initialisation) the instrument's spontaneous telegrams are off, and what
// changed meanwhile was never sent: a logical item fed by them is polled
// again until its next spontaneous value, and the switch goes out again.
TEST_F(UpdateMngrTest, APreparationSwitchesSpontaneousTelegramsOnAgainAndPollsTheirItems) {
  start();
  CQKPoint* analog = logical("Analog1", VT_I4, 0x02, 0x01, 4, 9);
  CQKPoint* command = logical("Command1", VT_BOOL, 0x03, 0x01, 1, 0, 'U');
  ASSERT_TRUE(updates.activatePoint(analog));
  ASSERT_TRUE(updates.activatePoint(command));
  const Bytes spa77{'s', 'p', 'a', 0x01, 0x02, 0x04, 0x09, 0, 0, 0, 77};
  updates.getReplies_spontan(spa77.data(), static_cast<int>(spa77.size()));
  ASSERT_EQ(analog->getReadValue().value.lVal, 77);
  ASSERT_TRUE(updates.getPollList().empty());

  // The instrument holds -78 now; the group prepares it again.
  answer = [](const Bytes& t) { return t[0] == 'p' ? Bytes{'q', 0xFF, 0xFF, 0xFF, 0xB2} : bytesOf("q"); };
  telegrams.clear();
  comm.setIoState(CommMngr::kPreparing);
  for (int i = 0; i < 4; ++i) updates.updatePoints(50);
  ASSERT_TRUE(comm.isConnected());
  auto sent = [&](const Bytes& telegram) { return std::count(telegrams.begin(), telegrams.end(), telegram); };
  EXPECT_EQ(sent(Bytes{'p', 's', 's', 0, 7}), 1) << "the switch after the preparation's switch-off";
  EXPECT_GE(sent(Bytes{'p', 'p', 'r', 'R', 0x01, 0x02, 'T', 4, 'S', 9}), 1) << "the item is polled";
  EXPECT_EQ(analog->getReadValue().value.lVal, -78);
  for (const Bytes& t : telegrams) EXPECT_FALSE(t[0] == 'p' && t[1] == 'p' && t[4] == 0x01 && t[5] == 0x03) << "command items are never polled";

  // Its next spontaneous value takes it off the poll list again.
  const Bytes spa5{'s', 'p', 'a', 0x01, 0x02, 0x04, 0x09, 0, 0, 0, 5};
  updates.getReplies_spontan(spa5.data(), static_cast<int>(spa5.size()));
  EXPECT_EQ(analog->getReadValue().value.lVal, 5);
  EXPECT_TRUE(updates.getPollList().empty());
}

// Two names of one logical variable both take its spontaneous values; an
// item that is removed (and deleted, as the tree deletes it) leaves the
// spontaneous map with it, so later telegrams find no stale entry and
// ST_SPONT_ACTIVE counts the active items.
TEST_F(UpdateMngrTest, EveryActiveNameOfALogicalVariableTakesItsValuesUntilRemoved) {
  start();
  CQKPoint* first = logical("Flag.one", VT_BOOL, 0x00, 0x10, 1, 3);
  CQKPoint* second = logical("Flag.two", VT_BOOL, 0x00, 0x10, 1, 3);
  CQKPoint* active = status("ST_SPONT_ACTIVE", VT_I4, CQKPoint::itemLocal);
  active->addGroupUse();
  ASSERT_TRUE(updates.activatePoint(first));
  ASSERT_TRUE(updates.activatePoint(second));
  EXPECT_EQ(updates.spontActiveCount(), 2u);
  auto sps = [&](std::uint8_t bits) {
    const Bytes telegram{'s', 'p', 's', 0x10, 0x00, 3, bits, 0, 0};
    updates.getReplies_spontan(telegram.data(), static_cast<int>(telegram.size()));
  };
  sps(0xA0);  // bits 1 0 1: bit 3 is 1
  EXPECT_EQ(first->getReadValue().value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(second->getReadValue().value.boolVal, VARIANT_TRUE);
  updates.updatePoints(50);
  EXPECT_EQ(active->getReadValue().value.lVal, 2);

  ASSERT_TRUE(updates.removeTag(first));
  drop(first);
  EXPECT_EQ(updates.spontActiveCount(), 1u);
  sps(0x80);  // bit 3 is 0
  EXPECT_EQ(second->getReadValue().value.boolVal, VARIANT_FALSE);
  ASSERT_TRUE(updates.removeTag(second));
  drop(second);
  sps(0xA0);
  updates.updatePoints(50);
  EXPECT_EQ(active->getReadValue().value.lVal, 0);
  EXPECT_EQ(updates.spontActiveCount(), 0u);
  EXPECT_EQ(count("could not find item in active List"), 0);
}

TEST_F(UpdateMngrTest, OnlyNamesOfFiveCharactersOrMoreSwitchSpontaneousTelegramsOn) {
  // "W\xC3\xA4ge" is four characters in five bytes: too short; five characters are enough.
  const Bytes switchOn{'p', 's', 's', 0, 7};
  start();
  updates.activatePoint(logical("W\xC3\xA4ge", VT_I4, 0x01, 0x02));
  acceptNext(10);
  updates.updatePoints(50);
  EXPECT_EQ(std::count(telegrams.begin(), telegrams.end(), switchOn), 0);
  updates.activatePoint(logical("W\xC3\xA4gen", VT_I4, 0x03, 0x02));
  acceptNext(10);
  updates.updatePoints(50);
  EXPECT_EQ(std::count(telegrams.begin(), telegrams.end(), switchOn), 1);
}

TEST_F(UpdateMngrTest, WeightItemsSwitchSpontaneousTelegramsOnOnceAndRequestTheirPoints) {
  start(0);
  CQKPoint* a = status("ST_WGT_A", VT_BSTR, CQKPoint::itemSpontaneous);
  CQKPoint* b = status("ST_WPB", VT_I4, CQKPoint::itemSpontaneous);
  updates.activatePoint(a);
  updates.activatePoint(b);
  answer = [](const Bytes& t) {
    if (t == Bytes{'l', 's', 'i', 'A'}) return Bytes{'q', 'l', 's', 'i', 'A', 0x39, 0x30, 0, 0, 0xFE, 0x30, 0, 0, 0};
    if (t == Bytes{'l', 's', 'i', 'B'}) return Bytes{'e', 3, 1, 0};
    return bytesOf("q");
  };
  for (int i = 0; i < 3; ++i) updates.updatePoints(50);
  const std::vector<Bytes> expected = {Bytes{'p', 's', 's', 0, 7}, bytesOf("lsiA"), bytesOf("lsiB")};
  EXPECT_EQ(telegrams, expected);
  EXPECT_EQ(GPvariant(a->getReadValue()).valueText(), "    123.45 kg");
  EXPECT_FALSE(log.hasLineEndingWith("unrecognized answer $71 $0 $0 $0")) << "the switch's answer is accepted";

  // The error answer to "lsi" B goes to ST_WGT_B when the group has it.
  CQKPoint* weightB = status("ST_WGT_B", VT_BSTR, CQKPoint::itemSpontaneous);
  updates.reactivateWeightPoints();
  for (int i = 0; i < 3; ++i) updates.updatePoints(50);
  EXPECT_EQ(GPvariant(weightB->getReadValue()).valueText(), "Error 3 1 0");
}

TEST_F(UpdateMngrTest, StatusItemsAreFedWhileInUse) {
  start();
  CQKPoint* commOk = status("ST_COMM_OK", VT_BOOL, CQKPoint::itemLocal);
  CQKPoint* points = status("ST_ACTIVE_POINTS", VT_I4, CQKPoint::itemLocal);
  CQKPoint* version = status("ST_DEVICE_VERSION", VT_BSTR, CQKPoint::itemLocal);
  updates.activatePoint(memory("md1", VT_I4, 1));
  updates.updatePoints(50);
  EXPECT_EQ(commOk->getQuality(), 0) << "not in use: not fed";
  for (CQKPoint* item : {commOk, points, version}) item->addGroupUse();
  updates.updatePoints(50);
  EXPECT_EQ(commOk->getReadValue().value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(points->getReadValue().value.lVal, 1);
  EXPECT_EQ(GPvariant(version->getReadValue()).valueText(), "4404 V1.00");
  link.aliveValue = 0;
  updates.updatePoints(50);
  EXPECT_EQ(commOk->getReadValue().value.boolVal, VARIANT_FALSE);
}

TEST_F(UpdateMngrTest, RepliesOtherThanWritesAreDroppedWhileClosing) {
  start();
  CQKPoint* polled = memory("md1", VT_I4, 1, false);
  CQKPoint* written = memory("md2", VT_I4, 2, false);
  written->setWriteValue(7L);
  updates.activatePoint(polled);
  acceptNext(5);
  updates.updatePoints(50);  // the poll goes out, unanswered
  ASSERT_EQ(polled->getState(), PollItem::pollSent);
  ASSERT_TRUE(updates.pokePoint(written));
  link.writeResults.clear();
  updates.updatePoints(50);  // the write goes out
  ASSERT_EQ(comm.pendingCount(), 2);
  std::vector<int> seqs;
  for (const auto& t : link.written) seqs.push_back(t.seq);
  comm.setShutdownPending(true);
  link.deliver(seqs[seqs.size() - 2], "qmrd\x00\x00\x00\x09");
  link.deliver(seqs.back(), "q");
  updates.updatePoints(50);
  EXPECT_EQ(polled->getQuality(), 0) << "poll reply dropped";
  EXPECT_EQ(written->getState(), PollItem::updated) << "write reply still handled";
  EXPECT_FALSE(written->noPendingPokes()) << "while closing the item is left alone";
  EXPECT_EQ(comm.pendingCount(), 0);
}

// ---------------------------------------------------------------------------
// Phase initialisation

// The function blocks of a phase file, read as the group reads its INI file.
CTransLogic phaseBlocks(const std::string& iniText) {
  class Reader : public TransLogicGroup {
   public:
    explicit Reader(const std::string& text) { ini.readText(text); }
    const std::string& getName() const override { return name; }
    IniFile* getIniReader() override { return &ini; }
    DebugPrinter& printer() override { return lines; }
    std::string name = "GROUP1";
    IniFile ini;
    DebugPrinter lines;
  } reader(iniText);
  CTransLogic blocks;
  blocks.getFbList(reader);
  return blocks;
}

class PhaseInitTest : public UpdateMngrTest {
 protected:
  void SetUp() override {
    group.phaseFiles["blocks.ini"] = phaseBlocks("[FbList - GROUP1]\nMix1=2500/7\n[Unit - GROUP1]\nMaxUnits=300\n");
    group.phaseFiles["empty.ini"] = phaseBlocks("[Unit - GROUP1]\nMaxUnits=300\n");
    execute = status("ST_EXECUTE", VT_BSTR, CQKPoint::itemLocal | CQKPoint::itemQualityKept);
    // The instrument acknowledges what the test says, answers polls, and
    // its phase telegrams are collected.
    answer = [this](const Bytes& t) {
      if (t[0] == 'a' && t[1] != 'v') {  // "av" is supervision's question
        phases.push_back(t);
        return phaseAnswer ? phaseAnswer(t) : bytesOf("q");
      }
      if (t[0] == 'm' && t[1] == 'r') return Bytes{'q', 'm', 'r', 'd', 0, 0, 0, 9};
      return bytesOf("q");
    };
  }

  // Ticks until the run has ended (at most `ticks` ticks).
  void tickUntilDone(int ticks = 40) {
    for (int i = 0; i < ticks && updates.phaseInitRunning(); ++i) updates.updatePoints(50);
  }
  std::string result() const { return GPvariant(execute->getReadValue()).valueText(); }

  CQKPoint* execute = nullptr;
  std::vector<Bytes> phases;
  std::function<Bytes(const Bytes&)> phaseAnswer;
};

// The ticks carry the run: each telegram goes out after the one before was
// acknowledged; polls and writes wait until it has ended; the id is stamped
// (and saved) before "ae" carries it; "OK" at the end, and the group
// identifies the instrument again.
TEST_F(PhaseInitTest, RunsOnTheTicksOneTelegramAfterTheOther) {
  start(0);
  ASSERT_TRUE(updates.phaseInit("PhaseInit blocks.ini"));
  EXPECT_TRUE(updates.phaseInitRunning());
  EXPECT_GT(updates.phaseInitRemainingMs(), 3 * UpdateMngr::kPhaseReplyWaitMs) << "as, aw, au and ae to come";
  EXPECT_EQ(phases, (std::vector<Bytes>{{'a', 's'}})) << "only the first telegram goes out at once";
  CQKPoint* polled = memory("md1", VT_I4, 1, false);
  ASSERT_TRUE(updates.activatePoint(polled));
  polled->setWriteValue(3L);
  ASSERT_TRUE(updates.pokePoint(polled));
  telegrams.clear();
  int ticks = 0;
  for (; ticks < 10 && result() != "OK"; ++ticks) {
    updates.updatePoints(50);
    for (const Bytes& t : telegrams) EXPECT_EQ(t[0], 'a') << "nothing else while the run goes on";
    telegrams.clear();
  }
  EXPECT_EQ(ticks, 4) << "one acknowledgement a tick";
  EXPECT_EQ(phases, (std::vector<Bytes>{{'a', 's'}, {'a', 'w', 2, 4, 'M', 'i', 'x', '1', 0, 7}, {'a', 'u', 1, 44},
                                        {'a', 'e', 0xE9, 0x03, 0, 0}}))
      << "the id 1001 that touchConfigId stamped, lowest byte first";
  EXPECT_EQ(group.touches, 1);
  EXPECT_EQ(result(), "OK");
  // The client's write is done once the instrument has been identified
  // again (with the new id).
  EXPECT_EQ(comm.getState(), CommMngr::kPreparing);
  EXPECT_TRUE(updates.phaseInitRunning());
  EXPECT_EQ(updates.phaseInitRemainingMs(), UpdateMngr::kReidentifyWaitMs);
  updates.updatePoints(50);
  EXPECT_TRUE(comm.isConnected());
  EXPECT_FALSE(updates.phaseInitRunning());
  EXPECT_EQ(updates.phaseInitRemainingMs(), 0);
  for (int i = 0; i < 3; ++i) updates.updatePoints(50);
  EXPECT_EQ(GPvariant(polled->getReadValue()).valueText(), "9") << "polls after the run";
  EXPECT_TRUE(polled->noPendingPokes()) << "and the write that waited";
}

// Every way a run can end early: its step's text in ST_EXECUTE, nothing
// sent after the failed step, no message left behind.
TEST_F(PhaseInitTest, EachEarlyEndLeavesItsStepsText) {
  const struct {
    const char* what;
    std::function<Bytes(const Bytes&)> phaseAnswer;
    bool saveWorks;
    std::function<void()> afterStart;  // right after the run started
    std::string text;
    std::size_t telegrams;
  } cases[] = {
      {"block refused", [](const Bytes& t) { return t[1] == 'w' ? Bytes{'e', 1, 2, 3} : bytesOf("q"); }, true, {},
       "Err: PhaseInit <aw 2Mix17>", 2},
      {"wrong reply to au", [](const Bytes& t) { return t[1] == 'u' ? bytesOf("x") : bytesOf("q"); }, true, {},
       "Err: Phase init <au> failed", 3},
      {"no reply to as", [](const Bytes& t) { return t[1] == 's' ? Bytes{} : bytesOf("q"); }, true, {},
       "Err: Rejected by device: Device busy (phases active)?", 1},
      {"ae refused", [](const Bytes& t) { return t[1] == 'e' ? Bytes{'e', 0, 0, 0} : bytesOf("q"); }, true, {},
       "Err: Phase init <ae> failed", 4},
      {"id not saved", {}, false, {}, UpdateMngr::kPhaseNotSaved, 3},
      {"connection lost", {}, true, [this] { link.aliveValue = 0; },
       "Err: Rejected by device: Device busy (phases active)?", 1},
      {"group closes", {}, true, [this] { updates.requestClose(); },
       "Err: Rejected by device: Device busy (phases active)?", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    phases.clear();
    phaseAnswer = c.phaseAnswer;
    group.saveWorks = c.saveWorks;
    link.aliveValue = 1;
    if (!comm.isConnected()) start(0);
    ASSERT_TRUE(updates.phaseInit("PhaseInit blocks.ini"));
    if (c.afterStart) c.afterStart();
    tickUntilDone();
    EXPECT_FALSE(updates.phaseInitRunning());
    EXPECT_EQ(result(), c.text);
    EXPECT_EQ(phases.size(), c.telegrams);
    EXPECT_EQ(comm.pendingCount(), 0);
    for (int i = 0; i < 30 && updates.isClosing(); ++i) updates.updatePoints(50);
    if (comm.getState() != CommMngr::kClosed) updates.closeDeviceAndCleanup();
  }
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::phaseInit(): no reply"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::phaseInit(): got error msg: 1 2"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::phaseInit():   PhaseInit <aw 2 Mix1 7> ERROR"));
  EXPECT_TRUE(log.hasLineEndingWith(
      "GROUP1: UpdateMngr::phaseInit(): PhaseInit <ae> not sent: the new configuration id could not be saved"));
}

// While a run goes on, another command is refused as with messages
// pending (the run itself is not disturbed), files that cannot be used
// change nothing, and the instrument's spontaneous values still reach
// their items.
TEST_F(PhaseInitTest, WhileARunGoesOnOtherCommandsWaitAndSpontaneousValuesArrive) {
  start(0);
  EXPECT_FALSE(updates.phaseInit("PhaseInit missing.ini"));
  EXPECT_EQ(result(), "Err: Couldn't access inifile, check path/filename");
  EXPECT_FALSE(updates.phaseInit("PhaseInit empty.ini"));
  EXPECT_EQ(result(), "Error reading INI-File");
  EXPECT_TRUE(group.translation.getFbEntries().empty()) << "the group's blocks are untouched";

  // A logical item that takes its values from spontaneous telegrams, and an
  // idle group.
  CQKPoint* analog = logical("Analog1", VT_I4, 0x02, 0x01, 4, 9);
  ASSERT_TRUE(updates.activatePoint(analog));
  link.deliver(0, Bytes{'s', 'p', 'a', 0x01, 0x02, 0x04, 0x09, 0, 0, 0, 7});
  for (int i = 0; i < 5 && (comm.pendingCount() > 0 || !updates.getPollList().empty()); ++i) updates.updatePoints(50);
  ASSERT_EQ(comm.pendingCount(), 0);
  ASSERT_EQ(analog->getReadValue().value.lVal, 7);
  ASSERT_TRUE(updates.phaseInit("PhaseInit blocks.ini"));
  EXPECT_FALSE(updates.phaseInit("PhaseInit blocks.ini"));
  EXPECT_EQ(result(), "Err: MessageList not empty, wait & retry");
  link.deliver(0, Bytes{'s', 'p', 'a', 0x01, 0x02, 0x04, 0x09, 0, 0, 0, 42});
  tickUntilDone();
  EXPECT_EQ(result(), "OK");
  EXPECT_EQ(phases.size(), 4u) << "the second command sent nothing";
  EXPECT_EQ(analog->getReadValue().value.lVal, 42);
}

// ---------------------------------------------------------------------------
// Writes

TEST_F(UpdateMngrTest, CommandItemsSendTrueOnlyAndReadFalseAfterTheReply) {
  answer = [](const Bytes&) { return bytesOf("q"); };
  start();
  CQKPoint* command = logical("CMD", VT_BOOL, 1, 2, 1, 0, 'U');
  updates.activatePoint(command);
  command->setWriteValue(false);
  EXPECT_FALSE(updates.pokePoint(command));
  command->setWriteValue(true);
  EXPECT_TRUE(updates.pokePoint(command));
  {
    // Storing a value asks the group whether it is closing, which takes the
    // tree lock: the caller holds it first (lock order tree, then item).
    std::lock_guard<std::recursive_mutex> tree(commGroup.lock);
    command->setValue(true);
  }
  updates.updatePoints(50);
  updates.updatePoints(50);
  std::vector<Bytes> writes;
  for (const Bytes& t : telegrams) {
    if (t[0] == 'u') writes.push_back(t);
  }
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (Bytes{'u', 'c', 'U', 2, 1, 'T', 1, 'S', 0}));
  EXPECT_EQ(command->getReadValue().value.boolVal, VARIANT_FALSE);
  EXPECT_TRUE(command->noPendingPokes());
  EXPECT_EQ(updates.getStatistics().pokesSent, 1);
}

TEST_F(UpdateMngrTest, WriteRefusalsAndErrorReplies) {
  answer = [](const Bytes&) { return Bytes{'e', 5, 0x0B, 0}; };
  start();
  CQKPoint* item = memory("md3", VT_I4, 3);
  item->setWriteValue(5L);
  link.writeResults.assign(2000, -6);  // the link takes nothing
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(updates.pokePoint(item));
  EXPECT_FALSE(updates.pokePoint(item));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: pokePoint: could not poke P: md3 poke list is full!!!"));
  updates.updatePoints(50);
  EXPECT_EQ(count("GROUP1: UpdateMngr::processPokes: ERROR poking P: md3"), 8) << "eight attempts per tick";
  EXPECT_EQ(updates.pokeQueueSize(), 1000u);

  CQKPoint* st = status("ST_CYCLE_TIME", VT_I4, CQKPoint::itemLocal);
  EXPECT_FALSE(updates.pokePoint(st));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: pokePoint:: STATUS ST_CYCLE_TIME,: poke denied"));

  // The instrument refuses a write: logged, and the write is no longer pending.
  updates.cleanup();
  link.writeResults.clear();
  CQKPoint* refused = memory("md4", VT_I4, 4);
  refused->setWriteValue(1L);
  ASSERT_TRUE(updates.pokePoint(refused));
  updates.updatePoints(50);
  updates.updatePoints(50);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::getReplies:: got poke error-reply for I:md4 5 b 0"));
  EXPECT_TRUE(refused->noPendingPokes());
}

// A silent instrument with 1,000 queued writes: the close stops waiting
// after one message time-out without an answer (not 2 s per write), names
// the writes it could not send once, and never holds the tree lock while
// it pauses.
TEST_F(UpdateMngrTest, ClosingASilentInstrumentEndsAfterOneMessageTimeOut) {
  start();
  CQKPoint* item = memory("md3", VT_I4, 3);
  CQKPoint* other = memory("md4", VT_I4, 4);
  item->setWriteValue(5L);
  other->setWriteValue(6L);
  for (int i = 0; i < 999; ++i) ASSERT_TRUE(updates.pokePoint(item));
  ASSERT_TRUE(updates.pokePoint(other));
  int pausesUnderLock = 0;
  link.onSleep = [&](int) {
    std::thread probe([&] {
      if (commGroup.lock.try_lock()) {
        commGroup.lock.unlock();
      } else {
        ++pausesUnderLock;
      }
    });
    probe.join();
  };
  link.sleptMs = 0;
  EXPECT_TRUE(updates.closeDeviceAndCleanup());
  EXPECT_EQ(pausesUnderLock, 0);
  // The instrument took ten writes (a full list) and answered none.
  EXPECT_LE(link.sleptMs, commGroup.messageTimeout + 2 * UpdateMngr::kClosePassMs + CommMngr::kCleanupPauseMs);
  EXPECT_GE(link.sleptMs, commGroup.messageTimeout);
  EXPECT_EQ(count("GROUP1: UpdateMngr::closeDeviceAndCleanup: 990 writes not sent: md3, md4"), 1);
  EXPECT_LE(count("shutdown pending"), 10) << "an unanswered write is said to expire at most once";
  EXPECT_EQ(comm.getState(), CommMngr::kClosed);
  EXPECT_FALSE(comm.isShutdownPending());
  EXPECT_EQ(updates.pokeQueueSize(), 0u);
  EXPECT_EQ(group.closes, 1);
  EXPECT_EQ(link.written.back().data, (Bytes{'p', 's', 's', 0, 0})) << "the last telegram switches spontaneous off";
}

// The writes nobody accepts (the link refuses them) give up after 2 s per
// queued write, the old bound, when that comes before the time-out.
TEST_F(UpdateMngrTest, ClosingWithWritesNobodyAcceptsGivesUpAfterTwoSecondsPerWrite) {
  start();
  commGroup.messageTimeout = 60000;
  CQKPoint* item = memory("md3", VT_I4, 3);
  item->setWriteValue(5L);
  link.writeResults.assign(100000, -6);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(updates.pokePoint(item));
  link.sleptMs = 0;
  EXPECT_TRUE(updates.closeDeviceAndCleanup());
  EXPECT_EQ(link.sleptMs, 3 * UpdateMngr::kCloseWaitPerMessageMs + CommMngr::kCleanupPauseMs);
  EXPECT_EQ(count("GROUP1: UpdateMngr::closeDeviceAndCleanup:maxRetryCount (pokes) reached .. abort"), 1);
  EXPECT_EQ(count("GROUP1: UpdateMngr::closeDeviceAndCleanup: 3 writes not sent: md3"), 1);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::closeDeviceAndCleanup: closing communication"));
  EXPECT_EQ(comm.getState(), CommMngr::kClosed);
}

TEST_F(UpdateMngrTest, ClosingWaitsForAnsweredWritesAndPendingMessages) {
  start();
  CQKPoint* item = memory("md3", VT_I4, 3);
  item->setWriteValue(5L);
  ASSERT_TRUE(updates.pokePoint(item));
  int passes = 0;
  link.onSleep = [&](int) {
    // The instrument answers the write after five passes.
    if (++passes == 5) {
      for (const auto& t : link.written) {
        if (t.data[0] == 'm' && t.data[1] == 'w') link.deliver(t.seq, "q");
      }
    }
  };
  EXPECT_TRUE(updates.closeDeviceAndCleanup());
  EXPECT_EQ(count("maxRetryCount (pokes) reached .. abort"), 0);
  EXPECT_EQ(count("maxRetryCount (messages) reached .. abort"), 0);
  EXPECT_EQ(count("writes not sent"), 0);
  EXPECT_EQ(passes, 5 + CommMngr::kCleanupPauseMs / UpdateMngr::kClosePassMs)
      << "one pass sends the write, four more wait for its reply, then the switch-off's pause";
  EXPECT_EQ(item->getState(), PollItem::updated) << "the write reply was handled";
  EXPECT_EQ(comm.getState(), CommMngr::kClosed);
}

// requestClose waits on the ticks, not in the caller: the device stays open
// while a write is answered, and an item activated before the close ended
// keeps it open (also once the switch-off went out, after which the
// instrument is prepared again).
TEST_F(UpdateMngrTest, ACloseRunsOnTheTicksAndAnActivationCancelsIt) {
  answer = [](const Bytes& t) {
    if (t[0] == 'm' && t[1] == 'w') return bytesOf("q");
    if (t[0] == 'm' && t[1] == 'r') return Bytes{'q', 'm', 'r', 'd', 0, 0, 0, 9};
    return Bytes{};
  };
  start();
  CQKPoint* written = memory("md3", VT_I4, 3, false);
  written->setWriteValue(5L);
  ASSERT_TRUE(updates.pokePoint(written));
  updates.requestClose();
  EXPECT_TRUE(updates.isClosing());
  EXPECT_TRUE(comm.isShutdownPending());
  EXPECT_EQ(group.closes, 0) << "nothing waited for in requestClose";
  CQKPoint* polled = memory("md5", VT_I4, 5, false);
  EXPECT_FALSE(updates.pokePoint(polled)) << "no new writes while closing";
  updates.updatePoints(50);  // the write goes out
  EXPECT_EQ(comm.pendingCount(), 1);
  ASSERT_TRUE(updates.activatePoint(polled));
  EXPECT_FALSE(updates.isClosing());
  EXPECT_FALSE(comm.isShutdownPending());
  updates.updatePoints(50);
  EXPECT_EQ(polledIndexes(), std::vector<int>{5}) << "the group runs on";
  EXPECT_TRUE(written->noPendingPokes()) << "its reply was taken as usual";
  EXPECT_EQ(comm.getState(), CommMngr::kCommunicating);

  // Cancelled in the switch-off's pause: prepared again.
  updates.removeTag(polled);
  updates.requestClose();
  for (int i = 0; i < 20 && comm.getState() == CommMngr::kCommunicating && link.written.back().data != Bytes{'p', 's', 's', 0, 0}; ++i) {
    updates.updatePoints(50);
  }
  ASSERT_EQ(link.written.back().data, (Bytes{'p', 's', 's', 0, 0}));
  ASSERT_TRUE(updates.isClosing());
  ASSERT_TRUE(updates.activatePoint(polled));
  EXPECT_EQ(comm.getState(), CommMngr::kPreparing);
  for (int i = 0; i < 3 && !comm.isConnected(); ++i) updates.updatePoints(50);
  EXPECT_TRUE(comm.isConnected());
  EXPECT_EQ(link.closes, 0);
  EXPECT_EQ(group.closes, 0);
}

}  // namespace
