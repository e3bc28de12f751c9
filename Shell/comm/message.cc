#include "comm/message.h"

#include <cstdio>

#include "logging/log.h"

namespace {

bool isLetter(std::uint8_t byte) { return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z'); }

}  // namespace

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
  if (length > 0) telegram.assign(bytes, bytes + length);
}

CMessage::CMessage(const std::vector<std::uint8_t>& bytes, int kind, CommMngrClient* client)
    : CMessage(bytes.data(), bytes.size(), kind, client) {}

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
  requireInside(reply, pos, n);
  std::string text(reply.begin() + pos, reply.begin() + pos + n);
  pos += n;
  return text;
}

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
      logText("CMessage::printDebug BLOCKPOLL Data: %Fs Adr:%d L:%d", data.c_str(), (byteAt(3) << 8) | byteAt(4),
              byteAt(5));
      break;
    }
    default:
      logText("CMessage::printDebug unknown Message-type %d", kind);
      break;
  }
}
