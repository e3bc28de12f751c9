/*
 * Converts the network link's datagrams between header structs and bytes. encodeDatagram writes
 * the six header fields big-endian at offsets 0, 2, 6, 8, 10 and 12, followed by the data.
 * makeDatagram fills the data length from the span, and parseDatagram reads the same offsets back
 * and accepts only consistent length fields. The port helpers compute an application's data port
 * and the spontaneous port from their bases, and countingBytes makes filler data.
 */
#include "datagram.h"

#include <cassert>

namespace lumbra::qksim {

namespace {

// Most significant byte first, width bytes; value 0x1234 with width 2 gives 0x12 0x34. Bits above
// width bytes are dropped.
void putBigEndian(Bytes* out, uint32_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    out->push_back(static_cast<uint8_t>(value >> shift));
  }
}

// Inverse of putBigEndian. The bytes at offset..offset+width-1 must exist; parseDatagram checks
// the size before calling it.
uint32_t getBigEndian(std::span<const uint8_t> bytes, size_t offset, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | bytes[offset + static_cast<size_t>(i)];
  return value;
}

}  // namespace

Bytes encodeDatagram(const DatagramHeader& header, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(kDatagramHeaderSize + data.size());
  // The field order here must match the offsets parseDatagram reads.
  putBigEndian(&out, header.header_length, 2);
  putBigEndian(&out, header.tid, 4);
  putBigEndian(&out, header.kind, 2);
  putBigEndian(&out, header.flags, 2);
  putBigEndian(&out, header.sequence, 2);
  putBigEndian(&out, header.data_length, 2);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes makeDatagram(uint32_t tid, uint16_t kind, uint16_t flags, uint16_t sequence,
                   std::span<const uint8_t> data) {
  // data_length is a 16-bit field, so a span over 65535 bytes does not fit it.
  assert(data.size() <= UINT16_MAX);
  return encodeDatagram({.tid = tid,
                         .kind = kind,
                         .flags = flags,
                         .sequence = sequence,
                         .data_length = static_cast<uint16_t>(data.size())},
                        data);
}

std::optional<Datagram> parseDatagram(std::span<const uint8_t> bytes, std::string* error) {
  auto fail = [&](const std::string& reason) -> std::optional<Datagram> {
    if (error != nullptr) *error = reason;
    return std::nullopt;
  };
  if (bytes.size() < kDatagramHeaderSize) {
    return fail(std::to_string(bytes.size()) + " bytes, shorter than the header");
  }
  Datagram datagram;
  DatagramHeader& header = datagram.header;
  header.header_length = static_cast<uint16_t>(getBigEndian(bytes, 0, 2));
  header.tid = getBigEndian(bytes, 2, 4);
  header.kind = static_cast<uint16_t>(getBigEndian(bytes, 6, 2));
  header.flags = static_cast<uint16_t>(getBigEndian(bytes, 8, 2));
  header.sequence = static_cast<uint16_t>(getBigEndian(bytes, 10, 2));
  header.data_length = static_cast<uint16_t>(getBigEndian(bytes, 12, 2));
  // Checked only after every field is read, so the struct is complete when the reason is formed.
  if (header.header_length != kHeaderLengthField) {
    return fail("header length " + std::to_string(header.header_length) + " instead of 12");
  }
  // Cannot underflow because the size was checked against the header size above. A 20-byte
  // datagram passes with a data length of 6 and fails with 5.
  const size_t behind = bytes.size() - kDatagramHeaderSize;
  if (header.data_length != behind) {
    return fail("data length " + std::to_string(header.data_length) + " but " +
                std::to_string(behind) + " bytes follow the header");
  }
  datagram.data.assign(bytes.begin() + kDatagramHeaderSize, bytes.end());
  return datagram;
}

uint16_t dataPortForApplication(char app_id) {
  // 'A' gives 11000, 'B' 11002, 'Z' 11050; two ports apart per letter.
  return static_cast<uint16_t>(kDataPortBase + 2 * (app_id - 'A'));
}

uint16_t spontaneousPortFor(uint8_t last_address_byte) {
  return static_cast<uint16_t>(kSpontaneousPortBase + last_address_byte);
}

Bytes countingBytes(size_t length) {
  Bytes bytes(length);
  // The cast wraps, so index 256 gives 0x00 again.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

}  // namespace lumbra::qksim
