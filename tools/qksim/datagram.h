// The datagrams of the network link as the instrument side sees them: a
// 14-byte header, all fields big-endian, then the data bytes.
//
//   offset 0  u16  header length after this field (always 12)
//          2  u32  transaction id (TID)
//          6  u16  kind: 0 DATA, 1 ALIVE, 2 CLOSE
//          8  u16  flags: 0x8000 on acknowledgements sent by the driver
//         10  u16  sequence number
//         12  u16  data length (bytes after the header)
//
// Ports: the instrument serves DATA, ALIVE and CLOSE on its UDP data port and
// sends spontaneous telegrams from port 11100 + the last byte of its IPv4
// address to the driver's address at that same port, where the driver
// acknowledges them.
//
// Thread safety: the functions are pure.
#ifndef TOOLS_QKSIM_DATAGRAM_H
#define TOOLS_QKSIM_DATAGRAM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "frame.h"

namespace lumbra::qksim {

inline constexpr size_t kDatagramHeaderSize = 14;
inline constexpr uint16_t kHeaderLengthField = 12;

inline constexpr uint16_t kKindData = 0;
inline constexpr uint16_t kKindAlive = 1;
inline constexpr uint16_t kKindClose = 2;

// Flags of an acknowledgement that the driver sends.
inline constexpr uint16_t kAckFlags = 0x8000;

// The largest datagram the driver receives; it drops longer ones whole.
inline constexpr size_t kDriverDatagramLimit = 270;

inline constexpr uint16_t kDataPortBase = 11000;
inline constexpr uint16_t kSpontaneousPortBase = 11100;

struct DatagramHeader {
  uint16_t header_length = kHeaderLengthField;
  uint32_t tid = 0;
  uint16_t kind = kKindData;
  uint16_t flags = 0;
  uint16_t sequence = 0;
  uint16_t data_length = 0;

  bool operator==(const DatagramHeader&) const = default;
};

struct Datagram {
  DatagramHeader header;
  Bytes data;  // header.data_length bytes
};

// `header` exactly as given (its length fields too, so that a test can write
// an inconsistent datagram), then `data`.
Bytes encodeDatagram(const DatagramHeader& header, std::span<const uint8_t> data = {});

// A datagram whose data length field is data.size(). REQUIRES: data.size() is
// at most 65535.
Bytes makeDatagram(uint32_t tid, uint16_t kind, uint16_t flags, uint16_t sequence,
                   std::span<const uint8_t> data = {});

// Decodes one received datagram. Returns nullopt with a reason in `error`
// when it is shorter than the header, its header length field is not 12, or
// its data length field differs from the number of bytes behind the header.
// Every well-formed datagram encodes back to the same bytes. The kind is not
// checked.
std::optional<Datagram> parseDatagram(std::span<const uint8_t> bytes, std::string* error);

// The instrument's data port for an application id letter 'A'..'Z': 11000,
// 11002, ... 11050.
uint16_t dataPortForApplication(char app_id);

// The port of the spontaneous sockets for an instrument whose IPv4 address
// ends in `last_address_byte`: 11100 + that byte.
uint16_t spontaneousPortFor(uint8_t last_address_byte);

// Bytes 0x00, 0x01, ... (wrapping after 0xFF), `length` of them: data for
// datagrams that must be too long for the driver.
Bytes countingBytes(size_t length);

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_DATAGRAM_H
