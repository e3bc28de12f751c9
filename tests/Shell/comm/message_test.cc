// The message object made from raw bytes: its parts, the reply and its
// readers (reads that end exactly at the end of the reply, and one byte
// beyond it), the debug print per kind and the text form of telegrams.
// Telegrams built from items and blocks are in message_item_test.cc.
#include "comm/message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "comm/comm_mngr_client.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::NamedClient;

using Bytes = std::vector<std::uint8_t>;

// A client that keeps the interface's own device type.
class PlainClient : public CommMngrClient {
 public:
  // Only the name members are overridden, so getDeviceType comes from CommMngrClient itself.
  const char* getNameC() const override { return name_.c_str(); }
  void setName(const std::string& name) override { name_ = name; }
  void setName(const char* name) override { name_ = name; }
  const std::string& getName() const override { return name_; }

 private:
  std::string name_;
};

// The base class's device type equals a default-built DeviceType: model 100 with one weighing
// point.
TEST(CommMngrClient, DefaultDeviceTypeIsANewRecord) {
  const PlainClient client;
  const DeviceType type = client.getDeviceType();
  EXPECT_EQ(type, DeviceType());
  EXPECT_EQ(type.getModel(), 100);
  EXPECT_EQ(type.getWeighingPointCount(), 1);
}

TEST(CMessage, Constructors) {
  // A default message is SIMPLE, with an empty telegram and reply, sequence -1, age 0, no client
  // and the telegram reserve already allocated.
  const CMessage plain;
  EXPECT_EQ(plain.getKind(), CMessage::SIMPLE);
  EXPECT_TRUE(plain.getTelegram().empty());
  EXPECT_GE(plain.getTelegram().capacity(), CMessage::kTelegramReserve);
  EXPECT_EQ(plain.getItemId(), 0u);
  EXPECT_EQ(plain.getClient(), nullptr);
  EXPECT_EQ(plain.getSeq(), -1);
  EXPECT_EQ(plain.getAge(), 0);
  EXPECT_TRUE(plain.getReply().empty());

  NamedClient client;
  const std::uint8_t raw[] = {'s', 'x', 0x00, 0x11};
  // The count limits the copy: 3 of the 4 bytes become the telegram, and 0x11 is left out.
  const CMessage fromBytes(raw, 3, CMessage::PHCONFIG, &client);
  EXPECT_EQ(fromBytes.getKind(), CMessage::PHCONFIG);
  EXPECT_EQ(fromBytes.getTelegram(), (Bytes{'s', 'x', 0x00}));
  EXPECT_GE(fromBytes.getTelegram().capacity(), CMessage::kTelegramReserve);
  EXPECT_EQ(fromBytes.getClient(), &client);
  EXPECT_EQ(fromBytes.getItemId(), 0u);
  EXPECT_EQ(fromBytes.getSeq(), -1);

  // A null pointer with count 0 gives an empty telegram.
  const CMessage empty(nullptr, 0, CMessage::SIMPLE, nullptr);
  EXPECT_TRUE(empty.getTelegram().empty());

  const Bytes list(300, 0x81);  // database telegrams grow beyond the reserve
  // The vector constructor copies all 300 bytes, beyond kTelegramReserve.
  const CMessage fromList(list, CMessage::SIMPLE, &client);
  EXPECT_EQ(fromList.getTelegram(), list);
  EXPECT_EQ(fromList.getKind(), CMessage::SIMPLE);
}

TEST(CMessage, SequenceAgeAndReply) {
  CMessage message;
  message.setSeq(255);
  // Ages add up: 100 + 250 = 350.
  message.addAge(100);
  message.addAge(250);
  EXPECT_EQ(message.getSeq(), 255);
  EXPECT_EQ(message.getAge(), 350);

  const std::uint8_t part[] = {1, 2, 3};
  // setReply takes only the first 2 bytes (1, 2). Each append adds at the end in call order, and a
  // later setReply replaces the whole reply.
  message.setReply(part, 2);
  message.appendReply(Bytes{9});
  message.appendReply(part, 3);
  EXPECT_EQ(message.getReply(), (Bytes{1, 2, 9, 1, 2, 3}));
  message.setReply(Bytes{7, 8});
  EXPECT_EQ(message.getReply(), (Bytes{7, 8}));
  // A null append of 0 bytes changes nothing, and a null setReply of 0 bytes empties the reply.
  message.appendReply(nullptr, 0);
  EXPECT_EQ(message.getReply(), (Bytes{7, 8}));
  message.setReply(nullptr, 0);
  EXPECT_TRUE(message.getReply().empty());
}

TEST(CMessageReaders, NumbersInBothOrders) {
  CMessage message;
  message.setReply(Bytes{0x12, 0x34, 0x56, 0x78, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01});
  int pos = 0;
  EXPECT_EQ(message.getByte(pos), 0x12);
  EXPECT_EQ(pos, 1);
  pos = 0;
  // Each reader advances pos by its width. Little-endian 0x12, 0x34 gives 0x3412, and big-endian
  // 0x56, 0x78 gives 0x5678.
  EXPECT_EQ(message.getShortLE(pos), 0x3412);
  EXPECT_EQ(message.getShortBE(pos), 0x5678);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(message.getShortBE(pos), -2);  // FF FE
  pos = 4;
  // Shorts are signed: FF then FE read little-endian is 0xFEFF = -257.
  EXPECT_EQ(message.getShortLE(pos), -257);  // FE FF
  pos = 0;
  EXPECT_EQ(message.getLongLE(pos), 0x78563412);
  EXPECT_EQ(pos, 4);
  // Longs are signed too: FF FE 80 00 is negative when read big-endian.
  EXPECT_EQ(message.getLongBE(pos), static_cast<std::int32_t>(0xFFFE8000u));
  EXPECT_EQ(pos, 8);
  pos = 6;
  // 80 00 00 01 big-endian is 0x80000001, while little-endian the same bytes give 0x01000080.
  EXPECT_EQ(message.getLongBE(pos), static_cast<std::int32_t>(0x80000001u));
  EXPECT_EQ(pos, 10);
  pos = 6;
  EXPECT_EQ(message.getLongLE(pos), 0x01000080);
}

TEST(CMessageReaders, TextsAndByteRanges) {
  CMessage message;
  message.setReply(Bytes{'d', 'b', 3, 'A', 'B', 'C', 0, 'x'});
  int pos = 0;
  // getText copies the bytes as they are, a NUL included. getCountedText reads the length byte 3
  // and then "ABC", leaving pos at 6.
  EXPECT_EQ(message.getText(pos, 2), "db");
  EXPECT_EQ(message.getCountedText(pos), "ABC");
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(message.getText(pos, 2), std::string("\0x", 2));
  EXPECT_EQ(pos, 8);
  pos = 0;
  EXPECT_EQ(message.getText(pos, 0), "");
  EXPECT_EQ(pos, 0);

  // getBytes takes an inclusive range: (2, 4) gives three bytes, and a range whose end is before
  // its start gives none.
  EXPECT_EQ(message.getBytes(2, 4), (Bytes{3, 'A', 'B'}));
  EXPECT_EQ(message.getBytes(7, 7), (Bytes{'x'}));
  EXPECT_EQ(message.getBytes(0, 7).size(), 8u);
  EXPECT_TRUE(message.getBytes(5, 4).empty());
}

// Every reader on a reply of six bytes: a read that ends on the last byte
// succeeds and leaves the position at the end; a read that would take one
// byte more throws and leaves the position where it was.
TEST(CMessageReaders, ReadToTheEndSucceedsAndOneBeyondThrows) {
  const Bytes reply{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const int size = static_cast<int>(reply.size());
  const struct {
    const char* reader;
    int width;
    std::function<void(const CMessage&, int&)> read;
  } readers[] = {
      {"getByte", 1, [](const CMessage& m, int& p) { m.getByte(p); }},
      {"getShortLE", 2, [](const CMessage& m, int& p) { m.getShortLE(p); }},
      {"getShortBE", 2, [](const CMessage& m, int& p) { m.getShortBE(p); }},
      {"getLongLE", 4, [](const CMessage& m, int& p) { m.getLongLE(p); }},
      {"getLongBE", 4, [](const CMessage& m, int& p) { m.getLongBE(p); }},
      {"getText 3", 3, [](const CMessage& m, int& p) { m.getText(p, 3); }},
      {"getText 6", 6, [](const CMessage& m, int& p) { m.getText(p, 6); }},
      {"getText 0", 0, [](const CMessage& m, int& p) { m.getText(p, 0); }},
  };
  CMessage message;
  message.setReply(reply);
  for (const auto& r : readers) {
    SCOPED_TRACE(r.reader);
    // Each reader starts where its read ends exactly on the last byte. For getText 0 that start is
    // 6, the size itself.
    int pos = size - r.width;
    EXPECT_NO_THROW(r.read(message, pos));
    EXPECT_EQ(pos, size);

    // One byte past that start, or -1, must throw ReplyReadError. The position must stay
    // unchanged.
    for (const int start : {size - r.width + 1, -1}) {
      SCOPED_TRACE(start);
      pos = start;
      EXPECT_THROW(r.read(message, pos), ReplyReadError);
      EXPECT_EQ(pos, start);
    }
  }

  int pos = 0;
  // A negative length, or one longer than the reply, throws before pos moves.
  EXPECT_THROW(message.getText(pos, -1), ReplyReadError);
  EXPECT_EQ(pos, 0);
  pos = 0;
  EXPECT_THROW(message.getText(pos, size + 1), ReplyReadError);
  EXPECT_EQ(pos, 0);

  // The end index of getBytes is inclusive. An end or start at size, a negative start, or any
  // range on an empty reply throws std::out_of_range rather than ReplyReadError.
  EXPECT_EQ(message.getBytes(size - 1, size - 1), Bytes{0x06});
  EXPECT_EQ(message.getBytes(0, size - 1), reply);
  EXPECT_THROW(message.getBytes(size - 1, size), std::out_of_range);
  EXPECT_THROW(message.getBytes(size, size), std::out_of_range);
  EXPECT_THROW(message.getBytes(-1, 0), std::out_of_range);
  EXPECT_THROW(CMessage().getBytes(0, 0), std::out_of_range);
}

// Unlike the fixed-width readers, getCountedText does not throw. A read needs the length byte plus
// that many bytes from pos: {3, 'a', 'b'} lacks one and fails.
TEST(CMessageReaders, CountedText) {
  const struct {
    Bytes reply;
    int pos;
    const char* text;  // what is read; a failed read gives "" and keeps the position
    int after;         // the position afterwards
  } cases[] = {
      {{2, 'a', 'b'}, 0, "ab", 3},      // exactly to the end
      {{'x', 0}, 1, "", 2},             // an empty text at the end
      {{}, 0, "", 0},                   // no length byte
      {{5, 'a', 'b'}, 0, "", 0},        // text shorter than its length byte
      {{3, 'a', 'b'}, 0, "", 0},        // one byte short
      {{1, 'a'}, 2, "", 2},             // position at the end
      {{1, 'a'}, -1, "", -1},           // position before the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply) + " at " + std::to_string(c.pos));
    CMessage message;
    message.setReply(c.reply);
    int pos = c.pos;
    EXPECT_EQ(message.getCountedText(pos), c.text);
    EXPECT_EQ(pos, c.after);
  }
}

// POKE and POLL print no kind name. BLOCKPOLL also prints the address from bytes 3 and 4, high
// first, and the length from byte 5: 0x01, 0x2C, 0x40 gives Adr:300 L:64. An unknown kind prints
// only its number.
TEST(CMessage, PrintDebugLinePerKind) {
  const struct {
    int kind;
    Bytes telegram;
    const char* line;
  } cases[] = {
      {CMessage::POKE, {'m', 'w', 'd', 0x00, 0x0A, 0x3F, 0xC0, 0x00, 0x00},
       "CMessage::printDebug Data: m w d 00 0a 3f c0 00 00 "},
      {CMessage::POLL, {'m', 'r', 'w', 0x01, 0x2C}, "CMessage::printDebug Data: m r w 01 2c "},
      {CMessage::SIMPLE, {0x81, 0x80, 0x00, 0x01}, "CMessage::printDebug SIMPLE Data: 81 80 00 01 "},
      {CMessage::SPONTAN, {'l', 's', 'i', 'A'}, "CMessage::printDebug SPONTAN Data: l s i A "},
      {CMessage::PHCONFIG, {}, "CMessage::printDebug PHCONFIG Data: "},
      {CMessage::BLOCKPOLL, {'m', 'r', 'b', 0x01, 0x2C, 64},
       "CMessage::printDebug BLOCKPOLL Data: m r b 01 2c 40  Adr:300 L:64"},
      {CMessage::BLOCKPOLL, {'m', 'r', 'b', 0xFF, 0xFF, 0xFF},
       "CMessage::printDebug BLOCKPOLL Data: m r b ff ff ff  Adr:65535 L:255"},
      // Bytes the telegram does not have count as 0.
      {CMessage::BLOCKPOLL, {'m', 'r', 'b', 0x01}, "CMessage::printDebug BLOCKPOLL Data: m r b 01  Adr:256 L:0"},
      {CMessage::BLOCKPOLL, {'m', 'r', 'b'}, "CMessage::printDebug BLOCKPOLL Data: m r b  Adr:0 L:0"},
      {9, {'x'}, "CMessage::printDebug unknown Message-type 9"},
      {-1, {}, "CMessage::printDebug unknown Message-type -1"},
  };
  // One capture covers all cases, and the count check ensures each case logged exactly one line,
  // in table order.
  CapturedLog log;
  for (const auto& c : cases) CMessage(c.telegram, c.kind, nullptr).printDebug();
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

// A telegram counts as letters only if its first byte is an ASCII letter. Then ASCII letters among
// its first five bytes print as themselves, and every other byte prints as two lowercase hex
// digits. Each is followed by a space: the sixth byte 'S' gives "53".
TEST(TelegramText, LettersOnlyAmongTheFirstFiveBytesOfALetterTelegram) {
  const struct {
    Bytes telegram;
    const char* text;
  } cases[] = {
      {{'m', 'r', 'd', 0x00, 0x0A}, "m r d 00 0a "},
      {{0x81, 0x80, 0x00, 0x01}, "81 80 00 01 "},
      {{0x01, 'a', 'B'}, "01 61 42 "},  // the first byte is no letter
      {{'p', 'p', 'r', 'R', 'T', 'S', 'z'}, "p p r R T 53 7a "},
      {{'Z', '0', 'a', 0xFF}, "Z 30 a ff "},
      {{'A', 0xC1, 0xE1}, "A c1 e1 "},  // Latin-1 letters are bytes
      {{'@'}, "40 "},
      {{'['}, "5b "},
      {{'`'}, "60 "},
      {{'{'}, "7b "},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(telegramText(c.telegram), c.text);
    // The vector and pointer-and-size overloads give the same text, also for an empty telegram.
    EXPECT_EQ(telegramText(c.telegram.data(), c.telegram.size()), c.text);
  }
}

}  // namespace
