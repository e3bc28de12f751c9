// 64-byte blocks: where an item lies in its block, the block's poll
// telegram, replies that are applied or dropped, and the bookkeeping of
// active blocks as items come and go.
#include "items/bit_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm_mngr_client.h"
#include "base/device_type.h"
#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::NamedClient;
using lumbra::test::TestOwner;

using Bytes = std::vector<std::uint8_t>;
using lumbra::test::ofFamily;

// A memory item as the item tree makes it.
std::unique_ptr<CQKPoint> memoryItem(const char* name, VARTYPE type, std::uint32_t sizeBits, std::uint16_t element) {
  // Builds an item as a block would accept it, with the caller's name, type, width in bits and
  // element index; the name only labels the item, and the element index alone sets the item's
  // place in the block.
  auto item = std::make_unique<CQKPoint>();
  item->setName(name);
  item->setCanonicalType(type);
  item->setSizeBits(sizeBits);
  item->setElementIndex(element);
  // Both flags are set; RefusesTextAndNonMemoryItems clears itemSpm to show that addItem turns
  // away an item without it.
  item->setFlag(CQKPoint::itemSpm | CQKPoint::itemBlockable);
  return item;
}

// The reply "qmrb" + 64 data bytes, data[i] = i unless set.
Bytes blockReply() {
  // The four-character header plus 64 data bytes gives 68 bytes, so data byte i sits at reply[4 +
  // i] in the tests below.
  Bytes reply = {'q', 'm', 'r', 'b'};
  for (int i = 0; i < 64; ++i) reply.push_back(static_cast<std::uint8_t>(i));
  return reply;
}

// ofFamily(n) hands back a family whose getFamily() is n, for each of the four families 0 to 3
// used below.
TEST(CBitBlock, FamiliesHaveTheModelTable) {
  EXPECT_EQ(ofFamily(1).getFamily(), 1);
  EXPECT_EQ(ofFamily(2).getFamily(), 2);
  EXPECT_EQ(ofFamily(3).getFamily(), 3);
  EXPECT_EQ(ofFamily(0).getFamily(), 0);
}

// Each row gives the expected block, byte offset and bit mask. Bit items number their bits from
// the top in families 2 and 3 and from the bottom in families 0 and 1, e.g. mx9 is byte 1 bit 1,
// giving mask 0x80 >> 1 = 64 or 1 << 1 = 2. Wider items have mask 0 and offset element × bytes,
// e.g. mw31 gives 31 × 2 = 62 and md20 gives 80, which is block 1 offset 16.
TEST(CBitBlock, PlaceOfAnItemInItsBlock) {
  const struct {
    const char* name;
    VARTYPE type;
    std::uint32_t sizeBits;
    std::uint16_t element;
    int family;
    std::uint32_t block;
    std::uint32_t offset;
    std::uint32_t mask;
  } cases[] = {
      {"mx9", VT_BOOL, 1, 9, 2, 0, 1, 64},  // bit 0 is the most significant bit
      {"mx9", VT_BOOL, 1, 9, 3, 0, 1, 64},
      {"mx9", VT_BOOL, 1, 9, 1, 0, 1, 2},   // bit 0 is the least significant bit
      {"mx9", VT_BOOL, 1, 9, 0, 0, 1, 2},
      {"mx519", VT_BOOL, 1, 519, 1, 1, 0, 128},
      {"md20", VT_I4, 32, 20, 2, 1, 16, 0},
      {"mw31", VT_UI2, 16, 31, 2, 0, 62, 0},
      {"mr10", VT_R4, 32, 10, 2, 0, 40, 0},
      {"mb8191", VT_UI1, 8, 8191, 2, 127, 63, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " family " << c.family);
    auto item = memoryItem(c.name, c.type, c.sizeBits, c.element);
    EXPECT_EQ(blockIndexOf(*item), c.block);
    CBitBlock block;
    block.init(static_cast<int>(c.block));
    // The first item in an empty block raises the caller's count of active blocks by one, from 3
    // to 4 here.
    int activeBlocks = 3;
    ASSERT_TRUE(block.addItem(item.get(), activeBlocks, ofFamily(c.family)));
    EXPECT_EQ(activeBlocks, 4);
    EXPECT_TRUE(item->testFlag(CQKPoint::itemValuePending));
    const auto entries = block.getEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].item, item.get());
    // Offset and mask share one value, offset in the upper bits: mb8191 gives 63 << 8 | 0.
    EXPECT_EQ(entries[0].position, c.offset << 8 | c.mask);
  }
}

TEST(CBitBlock, InitAndPollTelegram) {
  CBitBlock block;
  block.init(5);
  EXPECT_EQ(block.getName(), "Block 5");
  // The start address is the block index times 64: 5 × 64 = 320.
  EXPECT_EQ(block.getStartAddress(), 320u);
  EXPECT_EQ(block.getState(), PollItem::idle);
  // The telegram is prefilled so that a successful build is seen to replace the whole buffer, not
  // write into it.
  Bytes telegram = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(block.buildPollTelegram(telegram));  // no entries yet

  auto item = memoryItem("md80", VT_I4, 32, 80);
  int activeBlocks = 0;
  ASSERT_TRUE(block.addItem(item.get(), activeBlocks, ofFamily(2)));
  EXPECT_TRUE(block.buildPollTelegram(telegram));
  // "mrb", the start address 320 as the two bytes 0x01 0x40, most significant first, then the
  // length 64.
  EXPECT_EQ(telegram, (Bytes{'m', 'r', 'b', 0x01, 0x40, 64}));

  // After clear() the block has no entries, so no poll telegram is built for it.
  block.clear();
  EXPECT_EQ(block.entryCount(), 0u);
  EXPECT_FALSE(block.buildPollTelegram(telegram));
}

TEST(CBitBlock, ReplySetsEveryItemOfTheBlock) {
  // Six items overlap in the same bytes; one reply must fill every one of them.
  auto bit = memoryItem("mx9", VT_BOOL, 1, 9);      // data[1] & 0x40
  auto bitOff = memoryItem("mx8", VT_BOOL, 1, 8);   // data[1] & 0x80
  auto word = memoryItem("mw31", VT_UI2, 16, 31);   // data[62], data[63]
  auto real = memoryItem("mr10", VT_R4, 32, 10);    // data[40..43]
  auto last = memoryItem("mb63", VT_UI1, 8, 63);    // data[63]; the bytes after the block are not used
  auto dword = memoryItem("md15", VT_I4, 32, 15);   // data[60..63]
  CBitBlock block;
  block.init(0);
  int activeBlocks = 0;
  for (CQKPoint* item : {bit.get(), bitOff.get(), word.get(), real.get(), last.get(), dword.get()}) {
    ASSERT_TRUE(block.addItem(item, activeBlocks, ofFamily(2)));
  }
  // Six items in one block still count as one active block.
  EXPECT_EQ(activeBlocks, 1);

  Bytes reply = blockReply();
  reply[4 + 1] = 0x40;
  // 0x3F 0xC0 0x00 0x00 read most significant first is the float 1.5.
  reply[4 + 40] = 0x3F;
  reply[4 + 41] = 0xC0;
  reply[4 + 42] = 0x00;
  reply[4 + 43] = 0x00;
  reply[4 + 60] = 0x12;
  reply[4 + 61] = 0x34;
  reply[4 + 62] = 0x56;
  reply[4 + 63] = 0x78;
  // A reply is applied only while a poll is out, so the test sets that state first.
  block.setState(PollItem::pollSent);
  NamedClient manager;
  // The return of 1 means the reply was applied; the block goes back to idle, ready to be polled
  // again.
  EXPECT_EQ(block.updateBlock(reply.data(), reply.size(), manager), 1);
  EXPECT_EQ(block.getState(), PollItem::idle);

  EXPECT_EQ(bit->valueText(), "1");
  EXPECT_EQ(bitOff->valueText(), "0");
  EXPECT_EQ(word->valueText(), ">22136<");  // 0x56 * 256 + 0x78
  EXPECT_EQ(real->valueText(), ">1.500000<");
  EXPECT_EQ(last->valueText(), ">120<");    // 0x78
  // 0x12 0x34 0x56 0x78 read most significant first is 305419896.
  EXPECT_EQ(dword->valueText(), ">305419896<");
  for (CQKPoint* item : {bit.get(), word.get(), real.get(), last.get(), dword.get()}) {
    EXPECT_FALSE(item->testFlag(CQKPoint::itemValuePending));
    EXPECT_EQ(item->getQuality(), OPC_QUALITY_GOOD);
  }
}

// With family 1, which numbers bits from the bottom, multi-byte values are still read most
// significant byte first.
TEST(CBitBlock, Md20InBlockOne) {
  auto item = memoryItem("md20", VT_I4, 32, 20);
  CBitBlock block;
  block.init(static_cast<int>(blockIndexOf(*item)));
  int activeBlocks = 0;
  ASSERT_TRUE(block.addItem(item.get(), activeBlocks, ofFamily(1)));
  Bytes reply = blockReply();
  reply[4 + 16] = 0x12;
  reply[4 + 17] = 0x34;
  reply[4 + 18] = 0x56;
  reply[4 + 19] = 0x78;
  block.setState(PollItem::pollSent);
  EXPECT_EQ(block.updateBlock(reply.data(), reply.size(), NamedClient()), 1);
  EXPECT_EQ(item->valueText(), ">305419896<");
}

// Each row is a reply the block must drop, with the one log line it writes. The error line shows
// the first three bytes after 'e', padding with 00 when fewer came. A valid header with other than
// 68 bytes is logged with its length.
TEST(CBitBlockErrors, DroppedRepliesChangeNothing) {
  Bytes shortValid = blockReply();
  // Cutting to 14 bytes keeps the "qmrb" header, so only the length check rejects it.
  shortValid.resize(14);
  Bytes longValid = blockReply();
  longValid.push_back(0);
  const struct {
    const char* what;
    Bytes reply;
    int state;
    const char* line;
  } cases[] = {
      {"no poll out", blockReply(), PollItem::updated,
       "CBitBlock::updateBlock: got block poll reply for T:GROUP1 B:64 but state = 1"},
      {"error reply", {'e', 0x01, 0x02, 0x03}, PollItem::pollSent,
       "CBitBlock::updateBlock: T:GROUP1 B:64 device reported error <e 01 02 03>"},
      {"short error reply", {'e', 0xAB}, PollItem::pollSent,
       "CBitBlock::updateBlock: T:GROUP1 B:64 device reported error <e AB 00 00>"},
      {"other text", {'x', 'y', 0x05}, PollItem::pollSent,
       "CBitBlock::updateBlock: T:GROUP1 B:64 got unknown answer <x y 05 >"},
      {"empty", {}, PollItem::pollSent, "CBitBlock::updateBlock: T:GROUP1 B:64 got unknown answer <>"},
      {"too short", shortValid, PollItem::pollSent, "CBitBlock::updateBlock: T:GROUP1 B:64 answer wrong length 14"},
      {"too long", longValid, PollItem::pollSent, "CBitBlock::updateBlock: T:GROUP1 B:64 answer wrong length 69"},
  };
  // These log lines are written only while debug output is on.
  debugEnabled = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = memoryItem("md20", VT_I4, 32, 20);
    item->setValue(7L);
    item->setQuality(OPC_QUALITY_BAD);
    CBitBlock block;
    block.init(1);
    int activeBlocks = 0;
    ASSERT_TRUE(block.addItem(item.get(), activeBlocks, ofFamily(2)));
    block.setState(c.state);
    CapturedLog log;
    EXPECT_EQ(block.updateBlock(c.reply.data(), c.reply.size(), NamedClient()), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    // Whatever the failure, the block is back to idle, the item keeps its old value and bad
    // quality, and it stays pending for the next poll.
    EXPECT_EQ(block.getState(), PollItem::idle);  // polled again later
    EXPECT_EQ(item->valueText(), ">7<");
    EXPECT_EQ(item->getQuality(), OPC_QUALITY_BAD);
    EXPECT_TRUE(item->testFlag(CQKPoint::itemValuePending));
  }
  debugEnabled = 0;
  // Without debug output a reply while no poll is out is dropped silently.
  CBitBlock block;
  block.init(0);
  CapturedLog log;
  const Bytes reply = blockReply();
  EXPECT_EQ(block.updateBlock(reply.data(), reply.size(), NamedClient()), 0);
  EXPECT_TRUE(log.lines().empty());
}

// addItem takes all three items; whether a value fits is only found when a reply is applied.
TEST(CBitBlockErrors, ItemsThatCannotTakeABlockValue) {
  auto odd = memoryItem("mq0", VT_I4, 24, 0);  // a width no block item has
  auto notMemory = memoryItem("md1", VT_I4, 32, 1);
  auto otherType = memoryItem("md2", VT_R8, 32, 2);
  CBitBlock block;
  block.init(0);
  int activeBlocks = 0;
  for (CQKPoint* item : {odd.get(), notMemory.get(), otherType.get()}) {
    ASSERT_TRUE(block.addItem(item, activeBlocks, ofFamily(2)));
  }
  // The flag is cleared only after adding, so the item reaches updateBlock already in the block.
  notMemory->clearFlag(CQKPoint::itemSpm);  // no longer a memory item once in the block
  block.setState(PollItem::pollSent);
  CapturedLog log;
  const Bytes reply = blockReply();
  // Each item that cannot take a value writes its own log line, in the order the items were added.
  // The reply still counts as applied and returns 1.
  EXPECT_EQ(block.updateBlock(reply.data(), reply.size(), NamedClient()), 1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"CBitBlock::updateBlock: T:GROUP1 B:0 invalid ptType",
                                                    "updateBlockPoint: poll answer, point is not SPM",
                                                    "updateBlockPoint: poll answer, unrecognized point type"}));
  // The 24-bit item is turned away at block level and stays pending. The other two are taken off
  // pending but get no value.
  EXPECT_TRUE(odd->testFlag(CQKPoint::itemValuePending));
  EXPECT_FALSE(notMemory->testFlag(CQKPoint::itemValuePending));
  EXPECT_FALSE(otherType->testFlag(CQKPoint::itemValuePending));
  EXPECT_EQ(notMemory->getReadValue().value.vt, VT_EMPTY);
  EXPECT_EQ(otherType->getReadValue().value.vt, VT_EMPTY);
}

TEST(CBitBlock, RemovingItemsAndEmptyingTheBlock) {
  auto first = memoryItem("md0", VT_I4, 32, 0);
  auto second = memoryItem("md1", VT_I4, 32, 1);
  auto stranger = memoryItem("md2", VT_I4, 32, 2);
  CBitBlock block;
  block.init(0);
  int activeBlocks = 5;
  // Removing from an empty block returns false and leaves the count alone.
  EXPECT_FALSE(block.removeItem(first.get(), activeBlocks));  // empty block
  ASSERT_TRUE(block.addItem(first.get(), activeBlocks, ofFamily(2)));
  ASSERT_TRUE(block.addItem(second.get(), activeBlocks, ofFamily(2)));
  EXPECT_EQ(activeBlocks, 6);
  block.setState(PollItem::pollSent);

  // An item that is not in the block returns true while the block still has entries.
  EXPECT_TRUE(block.removeItem(stranger.get(), activeBlocks));  // not in the block
  EXPECT_TRUE(block.removeItem(first.get(), activeBlocks));
  EXPECT_EQ(block.entryCount(), 1u);
  // The count of active blocks and the poll state change only when the last entry goes.
  EXPECT_EQ(activeBlocks, 6);
  EXPECT_EQ(block.getState(), PollItem::pollSent);

  EXPECT_TRUE(block.removeItem(second.get(), activeBlocks));
  EXPECT_EQ(block.entryCount(), 0u);
  EXPECT_EQ(activeBlocks, 5);
  // Emptying the block lowers the active count by one and sets it back to idle.
  EXPECT_EQ(block.getState(), PollItem::idle);
  EXPECT_FALSE(block.removeItem(second.get(), activeBlocks));
  EXPECT_EQ(activeBlocks, 5);
}

TEST(CBitBlock, RefusesTextAndNonMemoryItems) {
  auto text = memoryItem("mb0l10", VT_BSTR, 80, 0);
  auto logical = memoryItem("Phase1", VT_I4, 32, 0);
  logical->clearFlag(CQKPoint::itemSpm);
  CBitBlock block;
  block.init(0);
  int activeBlocks = 0;
  for (CQKPoint* item : {text.get(), logical.get()}) {
    // A refused item gets no pending flag and adds nothing to the block or to the count of active
    // blocks.
    EXPECT_FALSE(block.addItem(item, activeBlocks, ofFamily(2)));
    EXPECT_FALSE(item->testFlag(CQKPoint::itemValuePending));
  }
  EXPECT_EQ(activeBlocks, 0);
  EXPECT_EQ(block.entryCount(), 0u);
}

}  // namespace
