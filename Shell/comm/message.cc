/*
 * Builds the request telegrams sent to the instrument and reads the instrument's reply back out of
 * them. A message is made from raw bytes, from an item, or from a bit block. The item constructor
 * copies the item's state under the item lock, then picks a memory, logical or status telegram
 * from the item's flags and I/O kind. Replies are stored with setReply or appendReply. The get*
 * readers then walk a caller-held position forward and throw ReplyReadError on any read past the
 * end; only getCountedText catches that error itself. telegramText renders bytes for the logs.
 */
#include "comm/message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "comm/comm_mngr_client.h"
#include "items/bit_block.h"
#include "items/qk_point.h"
#include "logging/log.h"

namespace {

bool isLetter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

}  // namespace

// Letters are shown as characters only within the first five bytes, and only when the first byte
// is itself a letter. Every other byte becomes two hex digits, and each byte is followed by a
// space. For example, 'm' 'r' 'd' 0x00 0x05 gives "m r d 00 05 ".
std::string telegramText(const std::uint8_t* bytes, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 3);
  const bool letters = length > 0 && isLetter(bytes[0]);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = bytes[i];
    if (letters && i < 5 && isLetter(byte)) {
      text += static_cast<char>(byte);
    } else {
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0F];
    }
    text += ' ';
  }
  return text;
}

std::string telegramText(const std::vector<std::uint8_t>& bytes) { return telegramText(bytes.data(), bytes.size()); }

CMessage::CMessage() { telegram.reserve(kTelegramReserve); }

CMessage::CMessage(const std::uint8_t* bytes, std::size_t length, int kind, CommMngrClient* client)
    : kind(kind), client(client) {
  telegram.reserve(kTelegramReserve);
  // With a length of 0 the telegram stays empty and `bytes` is not read.
  if (length > 0) telegram.assign(bytes, bytes + length);
}

CMessage::CMessage(const std::vector<std::uint8_t>& bytes, int kind, CommMngrClient* client)
    : CMessage(bytes.data(), bytes.size(), kind, client) {}

namespace {

// What a telegram needs of an item, copied under the item lock so that the
// telegram is built from one consistent state and the client can be asked
// without holding the item lock.
struct ItemData {
  std::uint16_t flags = 0;
  VARTYPE type = VT_EMPTY;
  std::uint16_t elementIndex = 0;
  std::uint16_t maxStringLength = 0;
  char logicalType = '-';
  CQKPoint::LogicalAddress logicalAddress{};
  std::int32_t ioKind = CQKPoint::ioDevice;
  std::string name;
  GPvariant writeValue;  // only for POKE
};

// Writes the most significant byte first and keeps only the low `bytes` bytes. For example, 0x1234
// with 2 bytes gives 0x12 0x34, and with 1 byte gives 0x34.
void appendBigEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies the bit pattern rather than converting the number, so with IEEE 754 floats 1.0f gives
// 0x3F800000.
std::uint32_t floatBits(float value) {
  std::uint32_t bits;
  static_assert(sizeof bits == sizeof value);
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The write value as `type`; false (logged) when it does not convert.
bool writeValueAs(ItemData& item, VARTYPE type) {
  // The conversion changes item.writeValue in place, so callers read the converted value out of it
  // afterwards.
  if (item.writeValue.changeType(type, false)) return true;
  logText("CMessage::CMessage(aPoint) write value of '%Fs' does not fit its type", item.name.c_str());
  return false;
}

// A count that travels in one byte.
std::uint8_t countByte(std::size_t count) { return static_cast<std::uint8_t>(count > 0xFF ? 0xFF : count); }

// The layout is 'm', then 'r' or 'w', then an area letter, then a two-byte big-endian element
// index, then either a count (read) or the value (write).
void appendMemoryTelegram(std::vector<std::uint8_t>& out, ItemData& item, bool poke) {
  out.push_back('m');
  out.push_back(poke ? 'w' : 'r');
  char area = 0;
  switch (item.type) {
    case VT_BOOL:
      area = 'x';
      break;
    case VT_UI1:
    case VT_BSTR:
    case VT_ARRAY | VT_UI1:
      area = 'b';
      break;
    case VT_UI2:
      area = 'w';
      break;
    case VT_I4:
    case VT_R4:  // reals travel in the dword area
      area = 'd';
      break;
    default:
      break;
  }
  if (area != 0) out.push_back(static_cast<std::uint8_t>(area));
  appendBigEndian(out, item.elementIndex, 2);
  // A type without an area letter still gets its index, but nothing after it.
  if (area == 0) return;

  if (!poke) {
    // The text's length byte is read with it. Counts are single bytes.
    if (item.type == VT_BSTR) out.push_back(countByte(std::size_t{item.maxStringLength} + 1));
    if (item.type == (VT_ARRAY | VT_UI1)) out.push_back(countByte(item.maxStringLength));
    return;
  }
  // When the value does not convert, the telegram ends after the index.
  if (!writeValueAs(item, item.type)) return;
  const VARIANT& v = item.writeValue.value;
  switch (item.type) {
    case VT_BOOL:
      out.push_back(v.boolVal != 0 ? 1 : 0);
      break;
    case VT_UI1:
      out.push_back(v.bVal);
      break;
    case VT_UI2:
      appendBigEndian(out, v.uiVal, 2);
      break;
    case VT_I4:
      appendBigEndian(out, static_cast<std::uint32_t>(v.lVal), 4);
      break;
    case VT_R4:
      appendBigEndian(out, floatBits(v.fltVal), 4);
      break;
    case VT_BSTR: {
      // n + 1 and n must each fit their byte.
      const std::size_t n = std::min<std::size_t>({SysStringLen(v.bstrVal), item.maxStringLength, 0xFE});
      out.push_back(static_cast<std::uint8_t>(n + 1));
      out.push_back(static_cast<std::uint8_t>(n));
      for (std::size_t i = 0; i < n; ++i) {
        const char16_t c = v.bstrVal[i];
        out.push_back(c <= 0xFF ? static_cast<std::uint8_t>(c) : static_cast<std::uint8_t>('?'));
      }
      break;
    }
    case VT_ARRAY | VT_UI1: {
      std::vector<std::uint8_t> bytes;
      item.writeValue.getBytes(bytes);
      const std::size_t n = std::min<std::size_t>({bytes.size(), item.maxStringLength, 0xFF});
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      break;
    }
    default:
      break;
  }
}

// A 'U' item gets a "uc" telegram holding only its address, even for a write. Every other item
// gets "pp" with r or w. Address byte 1 is placed before byte 0.
void appendLogicalTelegram(std::vector<std::uint8_t>& out, ItemData& item, bool poke) {
  const auto& b = item.logicalAddress;
  if (item.logicalType == 'U') {
    out.insert(out.end(), {'u', 'c', 'U', b[1], b[0], 'T', b[2], 'S', b[3]});
    return;
  }
  out.insert(out.end(), {'p', 'p', static_cast<std::uint8_t>(poke ? 'w' : 'r'), 'R', b[1], b[0], 'T', b[2], 'S', b[3]});
  if (!poke) return;
  switch (item.type) {
    case VT_I4: {
      if (!writeValueAs(item, VT_I4)) return;
      const auto value = static_cast<std::uint32_t>(item.writeValue.value.lVal);
      // The value's width follows address byte 2: 2 gives one byte, 3 gives two bytes, and
      // anything else gives four. For example, 300 with byte 2 equal to 3 is sent as 0x01 0x2C.
      appendBigEndian(out, value, b[2] == 2 ? 1 : b[2] == 3 ? 2 : 4);
      break;
    }
    case VT_R4:
      if (!writeValueAs(item, VT_R4)) return;
      appendBigEndian(out, floatBits(item.writeValue.value.fltVal), 4);
      break;
    case VT_BOOL:
      if (!writeValueAs(item, VT_BOOL)) return;
      out.push_back(item.writeValue.value.boolVal != 0 ? 1 : 0);
      break;
    case VT_BSTR:
      logText("CMessage::_createLogicalMessage: BSTR not possible");
      break;
    default:
      break;
  }
}

// The weighing-point letter of a weight item's name, or 0 for a name that
// is none.
char weighingPointLetter(const std::string& name) {
  // "ST_WP3" gives '3' and "ST_WGT_A" gives 'A'. A bare "ST_WP" gives 0, because a character must
  // follow the prefix.
  if (name.rfind("ST_WP", 0) == 0 && name.size() > 5) return name[5];
  if (name.rfind("ST_WGT_", 0) == 0 && name.size() > 7) return name[7];
  return 0;
}

}  // namespace

CMessage::CMessage(CQKPoint* item, int kind, CommMngrClient* client) : kind(kind), client(client) {
  telegram.reserve(kTelegramReserve);
  // A null item leaves the telegram empty and itemId unset.
  if (item == nullptr) return;
  itemId = item->getId();
  const bool poke = kind == POKE;

  ItemData data;
  {
    // All fields are copied in one locked section so the telegram sees one state; the write value
    // is copied only for POKE.
    std::lock_guard<std::recursive_mutex> hold(pointLock());
    data.flags = item->getFlags();
    data.type = item->getCanonicalType();
    data.elementIndex = item->getElementIndex();
    data.maxStringLength = item->getMaxStringLength();
    data.logicalType = item->getLogicalType();
    data.logicalAddress = item->getLogicalAddress();
    data.ioKind = item->getIoKind();
    data.name = item->getName();
    if (poke) data.writeValue = item->getWriteValue();
  }

  // The memory flag wins over the logical flag when both are set.
  if ((data.flags & CQKPoint::itemSpm) != 0) {
    appendMemoryTelegram(telegram, data, poke);
  } else if ((data.flags & CQKPoint::itemLogical) != 0) {
    appendLogicalTelegram(telegram, data, poke);
  } else if (data.ioKind == CQKPoint::ioStatus) {
    const char letter = weighingPointLetter(data.name);
    // A status item whose name is no weighing-point name yields an empty telegram and is not
    // logged.
    if (letter != 0) {
      // Asked without the item lock: the client may take the tree lock.
      const bool family3 = client != nullptr && client->getDeviceType().getFamily() == 3;
      // Family 3 devices are asked with '*' in place of the letter.
      telegram.insert(telegram.end(), {'l', 's', 'i', static_cast<std::uint8_t>(family3 ? '*' : letter)});
    }
  } else {
    logText("CMessage::CMessage(aPoint) unhandled 'ioXxx' for '%Fs'\n", data.name.c_str());
  }
}

CMessage::CMessage(CBitBlock* block, CommMngrClient* client) : kind(BLOCKPOLL), client(client) {
  telegram.reserve(kTelegramReserve);
  if (block == nullptr) return;
  itemId = block->getId();
  // The block writes its own poll telegram into this message's buffer.
  block->buildPollTelegram(telegram);
}

void CMessage::setReply(const std::uint8_t* bytes, std::size_t length) {
  reply.clear();
  appendReply(bytes, length);
}

void CMessage::setReply(const std::vector<std::uint8_t>& bytes) { reply = bytes; }

void CMessage::appendReply(const std::uint8_t* bytes, std::size_t length) {
  if (length > 0) reply.insert(reply.end(), bytes, bytes + length);
}

void CMessage::appendReply(const std::vector<std::uint8_t>& bytes) {
  reply.insert(reply.end(), bytes.begin(), bytes.end());
}

namespace {

// Throws unless the `count` bytes from `pos` are all inside a reply of `size`
// bytes.
void requireInside(const std::vector<std::uint8_t>& reply, long long pos, long long count) {
  // The check is done in long long, so pos + count cannot overflow int for any int position.
  if (pos < 0 || count < 0 || pos + count > static_cast<long long>(reply.size())) {
    throw ReplyReadError("CMessage: read of " + std::to_string(count) + " bytes at position " + std::to_string(pos) +
                         " beyond the reply of " + std::to_string(reply.size()) + " bytes");
  }
}

}  // namespace

std::uint8_t CMessage::getByte(int& pos) const {
  requireInside(reply, pos, 1);
  return reply[pos++];
}

std::int16_t CMessage::getShortLE(int& pos) const {
  requireInside(reply, pos, 2);
  // For example, bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF give -1 after the cast.
  const unsigned value = reply[pos] | (reply[pos + 1] << 8);
  pos += 2;
  return static_cast<std::int16_t>(value);
}

std::int16_t CMessage::getShortBE(int& pos) const {
  requireInside(reply, pos, 2);
  const unsigned value = (reply[pos] << 8) | reply[pos + 1];
  pos += 2;
  return static_cast<std::int16_t>(value);
}

std::int32_t CMessage::getLongLE(int& pos) const {
  requireInside(reply, pos, 4);
  std::uint32_t value = 0;
  // The loop starts from the highest address, so bytes 01 02 03 04 give 0x04030201.
  for (int i = 3; i >= 0; --i) value = (value << 8) | reply[pos + i];
  pos += 4;
  return static_cast<std::int32_t>(value);
}

std::int32_t CMessage::getLongBE(int& pos) const {
  requireInside(reply, pos, 4);
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | reply[pos + i];
  pos += 4;
  return static_cast<std::int32_t>(value);
}

std::string CMessage::getText(int& pos, int n) const {
  // A negative n also throws, through requireInside.
  requireInside(reply, pos, n);
  std::string text(reply.begin() + pos, reply.begin() + pos + n);
  pos += n;
  return text;
}

// Works on a copy of the position, so pos moves only when both the count and the text are inside
// the reply. For example, a reply of 03 'a' 'b' read at 0 returns an empty string and leaves pos
// at 0.
std::string CMessage::getCountedText(int& pos) const {
  try {
    int at = pos;
    const int n = getByte(at);
    std::string text = getText(at, n);
    pos = at;
    return text;
  } catch (const ReplyReadError&) {
    return {};
  }
}

// `last` is inclusive: first 2 and last 4 give three bytes. `last` below `first` returns empty
// without any check.
std::vector<std::uint8_t> CMessage::getBytes(int first, int last) const {
  if (last < first) return {};
  requireInside(reply, first, static_cast<long long>(last) - first + 1);
  return std::vector<std::uint8_t>(reply.begin() + first, reply.begin() + last + 1);
}

void CMessage::printDebug() const {
  const std::string data = telegramText(telegram);
  switch (kind) {
    case POKE:
    case POLL:
      logText("CMessage::printDebug Data: %Fs", data.c_str());
      break;
    case SIMPLE:
      logText("CMessage::printDebug SIMPLE Data: %Fs", data.c_str());
      break;
    case SPONTAN:
      logText("CMessage::printDebug SPONTAN Data: %Fs", data.c_str());
      break;
    case PHCONFIG:
      logText("CMessage::printDebug PHCONFIG Data: %Fs", data.c_str());
      break;
    case BLOCKPOLL: {
      // A short telegram (made from raw bytes) must not be read beyond its
      // end: missing bytes count as 0.
      auto byteAt = [this](std::size_t i) -> int { return i < telegram.size() ? telegram[i] : 0; };
      // The address is taken big-endian from bytes 3 and 4, and the length from byte 5.
      logText("CMessage::printDebug BLOCKPOLL Data: %Fs Adr:%d L:%d", data.c_str(), (byteAt(3) << 8) | byteAt(4),
              byteAt(5));
      break;
    }
    default:
      logText("CMessage::printDebug unknown Message-type %d", kind);
      break;
  }
}
