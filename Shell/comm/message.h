// One telegram exchange between the server and an instrument: the telegram
// to send, the reply that came back for it, its kind, the poll item it
// concerns, the client that gets the reply, its sequence number and its age.
//
// Ownership: the creator hands a message to the communication manager, which
// owns it until it hands it back with its reply to the client; the client
// deletes it. A message belongs to one thread at a time (the ticker thread,
// under the group's lock); it is not synchronised itself.
#ifndef LUMBRA_SHELL_COMM_MESSAGE_H
#define LUMBRA_SHELL_COMM_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class CBitBlock;
class CommMngrClient;
class CQKPoint;

// Reading a reply beyond its end (or before its start). The reading code
// catches it; it is a std::out_of_range, so a handler for that kind (or for
// std::exception) catches it too.
class ReplyReadError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class CMessage {
 public:
  // Message kinds. Values outside this list are kept as they are and show
  // as unknown in the debug print.
  enum Kind : int { POKE = 0, POLL = 1, SIMPLE = 2, SPONTAN = 3, PHCONFIG = 4, BLOCKPOLL = 5 };

  // The id of a poll item (item or block), never reused within a process
  // (see PollItem); 0 for none.
  using ItemId = std::uint64_t;

  // Room reserved in the telegram at construction.
  static constexpr std::size_t kTelegramReserve = 240;

  // Kind SIMPLE, empty telegram, no item, no client.
  CMessage();
  // The telegram is a copy of the `length` bytes at `bytes` (which may be
  // null when `length` is 0); no item.
  CMessage(const std::uint8_t* bytes, std::size_t length, int kind, CommMngrClient* client);
  // The telegram is a copy of `bytes`; no item.
  CMessage(const std::vector<std::uint8_t>& bytes, int kind, CommMngrClient* client);

  // A telegram for `item`, kind POKE (with the item's write value) or POLL;
  // itemId := the item's id. The first rule that applies decides:
  //   memory item (itemSpm): "m", "r" (POKE: "w"), the area letter of the
  //     canonical type, the element index (high byte first), then for POKE
  //     the value (bool 1/0; byte; word and dword high first; real as its
  //     IEEE single bits; text: n + 1, n and n characters; byte array: n
  //     and n bytes, n cut to maxStringLength), for POLL of a text
  //     maxStringLength + 1, of a byte array maxStringLength;
  //   logical item (itemLogical): "u c U b1 b0 T b2 S b3" for command items
  //     (logicalType 'U'); else "p p r R b1 b0 T b2 S b3" (POKE: "w" third)
  //     with the POKE value (32-bit: 1, 2 or 4 bytes as b2 is 2, 3 or else;
  //     real; bool; a text logs "CMessage::_createLogicalMessage: BSTR not
  //     possible" and adds nothing);
  //   status item (ioKind 1): "lsi" and the weighing-point letter after
  //     "ST_WP" or "ST_WGT_", or "*" on device family 3 (the client's
  //     device type is asked only here, before the item lock is taken);
  //     other names: empty telegram;
  //   anything else: empty telegram and the line "CMessage::CMessage(aPoint)
  //     unhandled 'ioXxx' for '<name>'".
  // The write value is read as the type the telegram needs (converted by
  // the English (United States) rules); one that does not convert adds no
  // value bytes and logs "CMessage::CMessage(aPoint) write value of '<name>'
  // does not fit its type". Text characters above U+00FF travel as "?".
  // Null `item`: empty telegram, no item. Takes the item lock; throws
  // ComError when out of memory.
  CMessage(CQKPoint* item, int kind, CommMngrClient* client);
  // Kind BLOCKPOLL for a 64-byte block: itemId := the block's id, the
  // telegram is the block's poll telegram ("mrb", start address, 64). Null
  // `block`: empty telegram, no item.
  CMessage(CBitBlock* block, CommMngrClient* client);

  virtual ~CMessage() = default;
  CMessage(const CMessage&) = delete;
  CMessage& operator=(const CMessage&) = delete;

  int getKind() const { return kind; }
  ItemId getItemId() const { return itemId; }
  // Forgets the item (its id becomes 0): the item was withdrawn while the
  // message was out.
  void clearItem() { itemId = 0; }
  CommMngrClient* getClient() const { return client; }
  // The bytes to send; the list's size is the telegram length.
  const std::vector<std::uint8_t>& getTelegram() const { return telegram; }
  // Sequence number 1 to 255, or -1 while none is assigned.
  int getSeq() const { return seq; }
  void setSeq(int n) { seq = n; }
  // Milliseconds since the message was queued for sending.
  void addAge(int ms) { age += ms; }
  int getAge() const { return age; }

  // The reply bytes; empty until a reply arrives.
  const std::vector<std::uint8_t>& getReply() const { return reply; }
  // Replaces the reply with `length` bytes at `bytes` (null allowed when
  // `length` is 0), or with `bytes`.
  void setReply(const std::uint8_t* bytes, std::size_t length);
  void setReply(const std::vector<std::uint8_t>& bytes);
  // Appends `length` bytes at `bytes`, or `bytes`, to the reply.
  void appendReply(const std::uint8_t* bytes, std::size_t length);
  void appendReply(const std::vector<std::uint8_t>& bytes);

  // Reply readers. Each reads at position `pos` of the reply and advances
  // `pos` past what it read. Reading beyond the end of the reply (or at a
  // negative position) throws ReplyReadError and leaves `pos` unchanged.
  std::uint8_t getByte(int& pos) const;
  // Two bytes as a signed 16-bit number, low byte first / high byte first.
  std::int16_t getShortLE(int& pos) const;
  std::int16_t getShortBE(int& pos) const;
  // Four bytes as a signed 32-bit number, lowest byte first / highest first.
  std::int32_t getLongLE(int& pos) const;
  std::int32_t getLongBE(int& pos) const;
  // `n` bytes as a text, every byte kept (also zero bytes). Throws
  // ReplyReadError when n is negative or the bytes are not all there.
  std::string getText(int& pos, int n) const;
  // One length byte, then that many bytes as a text. Never throws: when the
  // length byte or the text is not all there, the result is an empty text
  // and `pos` is left unchanged.
  std::string getCountedText(int& pos) const;
  // The bytes from position `first` to position `last`, both included; an
  // empty list when last < first. Throws ReplyReadError when the range is
  // not inside the reply.
  std::vector<std::uint8_t> getBytes(int first, int last) const;

  // Logs the telegram with logText:
  //   POKE, POLL  "CMessage::printDebug Data: <text form>"
  //   SIMPLE      "CMessage::printDebug SIMPLE Data: <text form>"
  //   SPONTAN     "CMessage::printDebug SPONTAN Data: <text form>"
  //   PHCONFIG    "CMessage::printDebug PHCONFIG Data: <text form>"
  //   BLOCKPOLL   "CMessage::printDebug BLOCKPOLL Data: <text form> Adr:<n> L:<n>"
  //               (address from telegram bytes 3 and 4, high first, length
  //               from byte 5; a byte the telegram does not have counts as 0)
  //   other       "CMessage::printDebug unknown Message-type <kind>"
  void printDebug() const;

 private:
  int kind = SIMPLE;
  ItemId itemId = 0;
  CommMngrClient* client = nullptr;  // receives the reply; not owned
  std::vector<std::uint8_t> telegram;
  std::vector<std::uint8_t> reply;
  int age = 0;
  int seq = -1;
};

// The text form of telegram bytes in log lines: one entry per byte, each
// followed by one blank. When the first byte is an ASCII letter, each of the
// first five bytes that is a letter shows as that character; every other
// byte shows as two lower-case hexadecimal digits. "mrd" 00 0A gives
// "m r d 00 0a ".
std::string telegramText(const std::uint8_t* bytes, std::size_t length);
std::string telegramText(const std::vector<std::uint8_t>& bytes);

#endif  // LUMBRA_SHELL_COMM_MESSAGE_H
