// Telegrams built from items and blocks: memory, logical, weight and
// command items, polls and pokes, the cut of texts and arrays, and the
// lines for items that have no telegram.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/comm_mngr_client.h"
#include "comm/message.h"
#include "base/device_type.h"
#include "items/bit_block.h"
#include "items/qk_point.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::NamedClient;
using lumbra::test::TestOwner;

using Bytes = std::vector<std::uint8_t>;

// A client of a device of `family` (0: no known model).
NamedClient familyClient(int family) { return NamedClient("GROUP1", lumbra::test::ofFamily(family)); }

// Makes `item` a memory item. In the telegrams below the element index becomes the two bytes after
// the three letters, high byte first: 300 gives 0x01, 0x2C. The maximum length bounds texts and
// arrays.
void memory(CQKPoint& item, VARTYPE type, std::uint16_t element, std::uint16_t maxLength = 0) {
  item.setCanonicalType(type);
  item.setElementIndex(element);
  item.setMaxStringLength(maxLength);
  item.setFlag(CQKPoint::itemSpm);
}

// Makes `item` a logical item. In the telegrams below, b1 comes before b0 after 'R', b2 follows
// 'T' and b3 follows 'S'. A logical type of 'U' gives a command telegram ("uc") instead of
// "ppr"/"ppw".
void logical(CQKPoint& item, VARTYPE type, CQKPoint::LogicalAddress address, char logicalType = 'I') {
  item.setCanonicalType(type);
  item.setLogicalAddress(address);
  item.setLogicalType(logicalType);
  item.setFlag(CQKPoint::itemLogical);
}

// Makes `item` a status item. In the cases below, only its name and the client's family choose the
// weight telegram. A status name that is no weight name gives an empty telegram and no log line.
void status(CQKPoint& item, const char* name, VARTYPE type) {
  item.setName(name);
  item.setCanonicalType(type);
  item.setIoKind(CQKPoint::ioStatus);
}

constexpr int POKE = CMessage::POKE;
constexpr int POLL = CMessage::POLL;

TEST(CMessageFromItem, Telegrams) {
  const unsigned char blob[] = {1, 2, 3};
  const struct {
    const char* what;
    std::function<void(CQKPoint&)> setUp;
    int kind;
    int family;
    Bytes telegram;
    const char* line;  // the one logText line, or none
  } cases[] = {
      // Memory items.
      {"mw300 poll", [](CQKPoint& i) { memory(i, VT_UI2, 300); }, POLL, 2, {'m', 'r', 'w', 0x01, 0x2C}, nullptr},
      {"mr10 poke 1.5",
       [](CQKPoint& i) {
         memory(i, VT_R4, 10);
         // 1.5 as an IEEE-754 single is 0x3FC00000, and it is sent high byte first.
         i.setWriteValue(1.5f);
       },
       POKE, 2, {'m', 'w', 'd', 0x00, 0x0A, 0x3F, 0xC0, 0x00, 0x00}, nullptr},
      {"mr10 poke of a double",
       [](CQKPoint& i) {
         memory(i, VT_R4, 10);
         // A double is sent as the item's four-byte real, so the bytes match the float case.
         i.setWriteValue(1.5);
       },
       POKE, 2, {'m', 'w', 'd', 0x00, 0x0A, 0x3F, 0xC0, 0x00, 0x00}, nullptr},
      {"mr10 poll", [](CQKPoint& i) { memory(i, VT_R4, 10); }, POLL, 2, {'m', 'r', 'd', 0x00, 0x0A}, nullptr},
      {"mx5 poke true",
       [](CQKPoint& i) {
         memory(i, VT_BOOL, 5);
         // A bool takes one byte after the address: 1 for true, 0 for false.
         i.setWriteValue(true);
       },
       POKE, 2, {'m', 'w', 'x', 0x00, 0x05, 1}, nullptr},
      {"mx5 poke false",
       [](CQKPoint& i) {
         memory(i, VT_BOOL, 5);
         i.setWriteValue(false);
       },
       POKE, 2, {'m', 'w', 'x', 0x00, 0x05, 0}, nullptr},
      {"mb7 poke",
       [](CQKPoint& i) {
         memory(i, VT_UI1, 7);
         // 200 fits the single byte of a 'b' item unchanged.
         i.setWriteValue(200L);
       },
       POKE, 2, {'m', 'w', 'b', 0x00, 0x07, 200}, nullptr},
      {"mw3 poke",
       [](CQKPoint& i) {
         memory(i, VT_UI2, 3);
         // A word goes out high byte first: 0x1234 gives 0x12, 0x34.
         i.setWriteValue(0x1234L);
       },
       POKE, 2, {'m', 'w', 'w', 0x00, 0x03, 0x12, 0x34}, nullptr},
      {"md1 poke",
       [](CQKPoint& i) {
         memory(i, VT_I4, 1);
         // -2 in 32-bit two's complement is FF FF FF FE, sent high byte first.
         i.setWriteValue(-2L);
       },
       POKE, 2, {'m', 'w', 'd', 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, nullptr},
      {"text poke cut to 2",
       [](CQKPoint& i) {
         memory(i, VT_BSTR, 12, 10);
         i.setWriteValue("ABC");
         // The limit set after the value still counts. The telegram carries 3, which is the length
         // byte plus the text, then the cut length 2 and "AB".
         i.setMaxStringLength(2);
       },
       POKE, 2, {'m', 'w', 'b', 0x00, 0x0C, 3, 2, 'A', 'B'}, nullptr},
      {"text poke beyond Latin-1",
       [](CQKPoint& i) {
         // é maps to the Latin-1 byte 0xE9, and € has no Latin-1 byte, so it becomes '?'. Two
         // characters give the bytes 3 and 2 after the address.
         memory(i, VT_BSTR, 12, 10);
         i.setWriteValue("\xC3\xA9\xE2\x82\xAC");  // e acute (U+00E9), euro sign (U+20AC)
       },
       POKE, 2, {'m', 'w', 'b', 0x00, 0x0C, 3, 2, 0xE9, '?'}, nullptr},
      {"text poll", [](CQKPoint& i) { memory(i, VT_BSTR, 12, 10); }, POLL, 2, {'m', 'r', 'b', 0x00, 0x0C, 11},
       nullptr},
      {"array poke cut to 2",
       [&blob](CQKPoint& i) {
         memory(i, VT_ARRAY | VT_UI1, 0, 2);
         GPvariant bytes;
         bytes.set(blob, 3);
         // Arrays have no length byte: the count 2 (the maximum length) is followed by the first
         // two of the three bytes. A text poll, by contrast, asks for max + 1 = 11.
         i.setWriteValue(bytes);
       },
       POKE, 2, {'m', 'w', 'b', 0x00, 0x00, 2, 1, 2}, nullptr},
      {"array poll", [](CQKPoint& i) { memory(i, VT_ARRAY | VT_UI1, 0, 2); }, POLL, 2, {'m', 'r', 'b', 0x00, 0x00, 2},
       nullptr},
      {"other memory type",
       [](CQKPoint& i) {
         // A real of eight bytes has no memory letter. The telegram stops after "mw" and the
         // address, and no line is logged.
         memory(i, VT_R8, 5);
         i.setWriteValue(2.0);
       },
       POKE, 2, {'m', 'w', 0x00, 0x05}, nullptr},
      {"write value that is no number",
       [](CQKPoint& i) {
         // The name appears only in the log line. "abc" is no number, so the telegram ends after
         // the address.
         i.setName("md1");
         memory(i, VT_I4, 1, 10);
         i.setWriteValue("abc");
       },
       POKE, 2, {'m', 'w', 'd', 0x00, 0x01},
       "CMessage::CMessage(aPoint) write value of 'md1' does not fit its type"},
      // Logical items: b0..b3 = 0x10, 0x20, b2, 0x40.
      {"logical poll", [](CQKPoint& i) { logical(i, VT_I4, {0x10, 0x20, 0x02, 0x40}); }, POLL, 2,
       {'p', 'p', 'r', 'R', 0x20, 0x10, 'T', 0x02, 'S', 0x40}, nullptr},
      {"logical poke b2 = 2",
       [](CQKPoint& i) {
         // For a VT_I4 value, b2 = 2 sends only the low byte, 0x34.
         logical(i, VT_I4, {0x10, 0x20, 0x02, 0x40});
         i.setWriteValue(0x1234L);
       },
       POKE, 2, {'p', 'p', 'w', 'R', 0x20, 0x10, 'T', 0x02, 'S', 0x40, 0x34}, nullptr},
      {"logical poke b2 = 3",
       [](CQKPoint& i) {
         // b2 = 3 sends the low two bytes, high first: 0x34, 0x56.
         logical(i, VT_I4, {0x10, 0x20, 0x03, 0x40});
         i.setWriteValue(0x123456L);
       },
       POKE, 2, {'p', 'p', 'w', 'R', 0x20, 0x10, 'T', 0x03, 'S', 0x40, 0x34, 0x56}, nullptr},
      {"logical poke b2 = 4",
       [](CQKPoint& i) {
         // b2 = 4 sends all four bytes, high first.
         logical(i, VT_I4, {0x10, 0x20, 0x04, 0x40});
         i.setWriteValue(0x12345678L);
       },
       POKE, 2, {'p', 'p', 'w', 'R', 0x20, 0x10, 'T', 0x04, 'S', 0x40, 0x12, 0x34, 0x56, 0x78}, nullptr},
      {"logical real",
       [](CQKPoint& i) {
         // A real is sent as its whole four-byte float, whatever b2 says.
         logical(i, VT_R4, {0x10, 0x20, 0x02, 0x40});
         i.setWriteValue(1.5f);
       },
       POKE, 2, {'p', 'p', 'w', 'R', 0x20, 0x10, 'T', 0x02, 'S', 0x40, 0x3F, 0xC0, 0x00, 0x00}, nullptr},
      {"logical bool",
       [](CQKPoint& i) {
         logical(i, VT_BOOL, {0x10, 0x20, 0x01, 0x40});
         i.setWriteValue(true);
       },
       POKE, 2, {'p', 'p', 'w', 'R', 0x20, 0x10, 'T', 0x01, 'S', 0x40, 1}, nullptr},
      {"logical text",
       [](CQKPoint& i) {
         // A text cannot be written to a logical item. The telegram ends after the address, and
         // one line is logged.
         logical(i, VT_BSTR, {0x10, 0x20, 0x09, 0x40});
         i.setMaxStringLength(10);
         i.setWriteValue("abc");
       },
       POKE, 2, {'p', 'p', 'w', 'R', 0x20, 0x10, 'T', 0x09, 'S', 0x40},
       "CMessage::_createLogicalMessage: BSTR not possible"},
      {"command item poke",
       [](CQKPoint& i) {
         // A 'U' item carries no value. The same telegram goes out for a poke (family 2) and a
         // poll (family 3).
         logical(i, VT_BOOL, {0x10, 0x20, 0x30, 0x40}, 'U');
         i.setWriteValue(true);
       },
       POKE, 2, {'u', 'c', 'U', 0x20, 0x10, 'T', 0x30, 'S', 0x40}, nullptr},
      {"command item poll", [](CQKPoint& i) { logical(i, VT_BOOL, {0x10, 0x20, 0x30, 0x40}, 'U'); }, POLL, 3,
       {'u', 'c', 'U', 0x20, 0x10, 'T', 0x30, 'S', 0x40}, nullptr},
      // Weight items.
      {"ST_WGT_B family 3", [](CQKPoint& i) { status(i, "ST_WGT_B", VT_BSTR); }, POLL, 3, {'l', 's', 'i', '*'},
       nullptr},
      {"ST_WGT_B family 2", [](CQKPoint& i) { status(i, "ST_WGT_B", VT_BSTR); }, POLL, 2, {'l', 's', 'i', 'B'},
       nullptr},
      {"ST_WPC family 1", [](CQKPoint& i) { status(i, "ST_WPC", VT_I4); }, POLL, 1, {'l', 's', 'i', 'C'}, nullptr},
      {"ST_WGT_A_GROSS_ZERO family 3", [](CQKPoint& i) { status(i, "ST_WGT_A_GROSS_ZERO", VT_BOOL); }, POLL, 3,
       {'l', 's', 'i', '*'}, nullptr},
      {"other status item", [](CQKPoint& i) { status(i, "ST_COMM_OK", VT_BOOL); }, POLL, 3, {}, nullptr},
      {"status item named only by the prefix", [](CQKPoint& i) { status(i, "ST_WGT_", VT_BSTR); }, POLL, 3, {},
       nullptr},
      // Anything else.
      {"unhandled", [](CQKPoint& i) { i.setName("Phase7"); }, POLL, 2, {},
       "CMessage::CMessage(aPoint) unhandled 'ioXxx' for 'Phase7'\n"},
  };
  // Each case gets a fresh item, client and log capture, so lines from one case cannot reach the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CQKPoint item;
    c.setUp(item);
    NamedClient client = familyClient(c.family);
    CapturedLog log;
    // The item constructor reads the client's device family. With family 3, weight items ask for
    // '*', while families 2 and 1 ask for the item's own letter.
    const CMessage message(&item, c.kind, &client);
    EXPECT_EQ(message.getTelegram(), c.telegram);
    EXPECT_EQ(message.getKind(), c.kind);
    EXPECT_EQ(message.getItemId(), item.getId());
    EXPECT_EQ(message.getClient(), &client);
    // The telegram's storage is reserved even when nothing is built, as for the empty status
    // telegrams.
    EXPECT_GE(message.getTelegram().capacity(), CMessage::kTelegramReserve);
    // A case expects either exactly its one line or no line at all.
    EXPECT_EQ(log.lines(), c.line != nullptr ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

// Without a client the family is not 3, so ST_WGT_B asks for 'B' rather than '*'. A null item
// gives an empty telegram and id 0.
TEST(CMessageFromItem, WeightItemWithoutClientIsNotFamily3) {
  CQKPoint item;
  status(item, "ST_WGT_B", VT_BSTR);
  EXPECT_EQ(CMessage(&item, POLL, nullptr).getTelegram(), (Bytes{'l', 's', 'i', 'B'}));
  // The cast picks the item constructor for a null pointer.
  const CMessage none(static_cast<CQKPoint*>(nullptr), POLL, nullptr);
  EXPECT_TRUE(none.getTelegram().empty());
  EXPECT_EQ(none.getItemId(), 0u);
}

// The item is memory element 80 of 32 bits. The block's telegram reads bytes ('b') from 0x01, 0x40
// = 320, with length 64.
TEST(CMessageFromBlock, BlockPoll) {
  CQKPoint item;
  memory(item, VT_I4, 80);
  item.setSizeBits(32);
  CBitBlock block;
  block.init(5);
  int activeBlocks = 0;
  // addItem updates activeBlocks and is given a default DeviceType.
  ASSERT_TRUE(block.addItem(&item, activeBlocks, DeviceType()));
  NamedClient client = familyClient(2);
  // The block constructor sets the kind BLOCKPOLL and takes the block's id, not the item's.
  const CMessage message(&block, &client);
  EXPECT_EQ(message.getKind(), CMessage::BLOCKPOLL);
  EXPECT_EQ(message.getItemId(), block.getId());
  EXPECT_EQ(message.getClient(), &client);
  EXPECT_EQ(message.getTelegram(), (Bytes{'m', 'r', 'b', 0x01, 0x40, 64}));
}

}  // namespace
