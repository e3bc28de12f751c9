/*
 * Builds the frames an instrument sends and reads the bytes the driver sends. telegramFrame
 * escapes the body with escapeBody, closes it with ETX and appends the XOR from blockCheck.
 * DriverByteReader::push advances a state machine byte by byte: idle, address, command, then
 * either the poll's ENQ or the body (with an escaped sub-state), BCC and ENQ. It accumulates raw_,
 * body_ and check_ until it returns a Unit. strayAndRestart and reset discard a partial unit and
 * report how many bytes went.
 */
#include "frame.h"

#include <cstdio>

namespace lumbra::qksim {

bool needsEscape(uint8_t byte) {
  return byte == kSoh || byte == kEtx || byte == kEot || byte == kDle;
}

Bytes escapeBody(std::span<const uint8_t> body) {
  Bytes escaped;
  // Room for the body plus one escape per eight bytes, a size estimate only; push_back grows the
  // vector past it.
  escaped.reserve(body.size() + body.size() / 8 + 1);
  for (uint8_t byte : body) {
    if (needsEscape(byte)) escaped.push_back(kDle);
    escaped.push_back(byte);
  }
  return escaped;
}

uint8_t blockCheck(std::span<const uint8_t> bytes) {
  uint8_t check = 0;
  for (uint8_t byte : bytes) check ^= byte;
  return check;
}

Bytes telegramFrame(uint8_t address, std::span<const uint8_t> body, bool corrupt_bcc) {
  // The block check starts after these three bytes.
  Bytes frame{kSoh, address, kStx};
  const size_t checked_from = frame.size();
  Bytes escaped = escapeBody(body);
  frame.insert(frame.end(), escaped.begin(), escaped.end());
  frame.push_back(kEtx);
  // Covers the escaped body and ETX, escape DLEs included, as the reader computes it. Body {0x03}
  // escapes to DLE 0x03, so the check is 0x10 ^ 0x03 ^ 0x03 = 0x10.
  uint8_t bcc = blockCheck(std::span(frame).subspan(checked_from));
  // The inverted value always differs from the right one, so the receiver's check fails every
  // time.
  frame.push_back(corrupt_bcc ? static_cast<uint8_t>(~bcc) : bcc);
  return frame;
}

std::string byteName(uint8_t byte) {
  switch (byte) {
    case kSoh: return "SOH";
    case kStx: return "STX";
    case kEtx: return "ETX";
    case kEot: return "EOT";
    case kEnq: return "ENQ";
    case kAck: return "ACK";
    case kDle: return "DLE";
    case kNak: return "NAK";
    default: {
      char text[8];
      // Bytes without a name print as "$HH"; 0x41 gives "$41". Eight characters hold the text and
      // its NUL.
      std::snprintf(text, sizeof text, "$%02X", byte);
      return text;
    }
  }
}

std::optional<DriverByteReader::Unit> DriverByteReader::push(uint8_t byte) {
  switch (state_) {
    case State::kIdle:
      if (byte == kSoh) {
        // raw_ restarts with this SOH, discarding nothing because raw_ is empty in the idle state.
        raw_.assign(1, kSoh);
        state_ = State::kAddress;
        return std::nullopt;
      } else {
        Unit unit;
        // Outside a frame only EOT, ACK and NAK count as control; any other byte is a stray unit
        // of count 1.
        bool control = byte == kEot || byte == kAck || byte == kNak;
        unit.kind = control ? Unit::Kind::kControl : Unit::Kind::kStray;
        unit.byte = byte;
        unit.stray_count = control ? 0 : 1;
        return unit;
      }

    case State::kAddress:
      // A second SOH where the address belongs drops the first and starts over.
      if (byte == kSoh) return strayAndRestart(byte);
      address_ = byte;
      raw_.push_back(byte);
      state_ = State::kCommand;
      return std::nullopt;

    case State::kCommand:
      // After the address, 'p' leads to the poll's ENQ and STX to a written frame; any other byte
      // drops the partial unit.
      if (byte == kPollCommand) {
        raw_.push_back(byte);
        state_ = State::kPollEnd;
        return std::nullopt;
      }
      if (byte == kStx) {
        raw_.push_back(byte);
        body_.clear();
        // Reset at STX because the block check covers only the bytes after it.
        check_ = 0;
        state_ = State::kBody;
        return std::nullopt;
      }
      return strayAndRestart(byte);

    case State::kPollEnd:
      if (byte != kEnq) return strayAndRestart(byte);
      {
        Unit unit;
        unit.kind = Unit::Kind::kPoll;
        unit.address = address_;
        // A poll's raw bytes are not reported; only its address is.
        raw_.clear();
        state_ = State::kIdle;
        return unit;
      }

    case State::kBody:
    case State::kBodyEscaped:
      // Once raw_ holds kMaxFrame bytes the frame is dropped. The byte still goes through
      // strayAndRestart, so an SOH here starts a new frame.
      if (raw_.size() >= kMaxFrame) return strayAndRestart(byte);
      raw_.push_back(byte);
      // Every byte after STX enters the check, escape DLEs and the closing ETX included, matching
      // blockCheck on the sender's side.
      check_ ^= byte;
      // The byte after a DLE is data whatever its value, so an escaped ETX or DLE neither ends the
      // body nor escapes again.
      if (state_ == State::kBodyEscaped) {
        body_.push_back(byte);
        state_ = State::kBody;
      } else if (byte == kDle) {
        state_ = State::kBodyEscaped;
      } else if (byte == kEtx) {
        state_ = State::kBcc;
      } else {
        body_.push_back(byte);
      }
      return std::nullopt;

    // Any value is taken as the BCC; it is compared only once the ENQ arrives.
    case State::kBcc:
      raw_.push_back(byte);
      received_bcc_ = byte;
      state_ = State::kEnq;
      return std::nullopt;

    case State::kEnq:
      // Anything but ENQ after the BCC drops the whole frame, BCC included.
      if (byte != kEnq) return strayAndRestart(byte);
      {
        raw_.push_back(byte);
        Unit unit;
        unit.kind = Unit::Kind::kFrame;
        unit.address = address_;
        unit.raw = std::move(raw_);
        unit.body = std::move(body_);
        // A wrong BCC still yields a kFrame unit, with bcc_ok false, so the caller can answer NAK.
        unit.bcc_ok = received_bcc_ == check_;
        // Cleared after the moves so the members are in a known empty state for the next frame.
        raw_.clear();
        body_.clear();
        state_ = State::kIdle;
        return unit;
      }
  }
  // Each state above returns inside the switch, so this line is reached only for a State value
  // outside the enumeration.
  return std::nullopt;
}

// The partial poll or frame is dropped together with `byte`, unless `byte` is
// an SOH: then it starts the next one.
std::optional<DriverByteReader::Unit> DriverByteReader::strayAndRestart(uint8_t byte) {
  // stray_count is the partial unit's bytes plus this byte unless it is an SOH. For SOH 'A' 'x',
  // raw_ holds 2 bytes and 'x' adds one, giving 3.
  Unit unit;
  unit.kind = Unit::Kind::kStray;
  unit.byte = byte;
  unit.stray_count = raw_.size();
  raw_.clear();
  body_.clear();
  // The SOH is kept as the first byte of the next unit and is not counted as dropped.
  if (byte == kSoh) {
    raw_.assign(1, kSoh);
    state_ = State::kAddress;
  } else {
    ++unit.stray_count;
    state_ = State::kIdle;
  }
  return unit;
}

size_t DriverByteReader::reset() {
  // Counted before clearing; body_ is cleared too because it belongs to the dropped frame.
  size_t dropped = raw_.size();
  raw_.clear();
  body_.clear();
  state_ = State::kIdle;
  return dropped;
}

}  // namespace lumbra::qksim
