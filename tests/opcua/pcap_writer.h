// PcapWriter: a capture file (classic pcap, Ethernet) of one TCP connection
// between a client and an OPC UA server on port 4840, made from payloads,
// so that an independent dissector (tshark) can read what the stack wrote.
// Checksums are left 0 (tshark does not check them by default); the
// sequence numbers of each direction follow the bytes sent, so the
// dissector's reassembly sees one unbroken stream.
//
// Thread safety: one thread at a time.
#ifndef LUMBRA_TESTS_OPCUA_PCAP_WRITER_H
#define LUMBRA_TESTS_OPCUA_PCAP_WRITER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace opcua_test {

class PcapWriter {
 public:
  static constexpr std::uint16_t kServerPort = 4840;
  static constexpr std::uint16_t kClientPort = 50123;

  PcapWriter() {
    le32(0xA1B2C3D4);  // magic: microsecond time stamps, little-endian fields
    le16(2);
    le16(4);
    le32(0);       // time zone
    le32(0);       // accuracy
    le32(65535);   // snapshot length
    le32(1);       // link type Ethernet
  }

  // One TCP segment carrying `payload` (at most 65,495 bytes), client to
  // server when `toServer`, else back.
  void add(bool toServer, std::string_view payload) {
    const std::uint32_t ipLength = 20 + 20 + static_cast<std::uint32_t>(payload.size());
    const std::uint32_t frameLength = 14 + ipLength;
    le32(++packets_);  // seconds
    le32(0);
    le32(frameLength);
    le32(frameLength);
    // Ethernet: destination, source, IPv4.
    raw(toServer ? "\x02\x00\x00\x00\x00\x02" : "\x02\x00\x00\x00\x00\x01", 6);
    raw(toServer ? "\x02\x00\x00\x00\x00\x01" : "\x02\x00\x00\x00\x00\x02", 6);
    be16(0x0800);
    // IPv4: version 4, 20-byte header, TCP, 127.0.0.1 -> 127.0.0.2 or back.
    byte(0x45);
    byte(0);
    be16(static_cast<std::uint16_t>(ipLength));
    be16(static_cast<std::uint16_t>(packets_));
    be16(0x4000);  // don't fragment
    byte(64);
    byte(6);
    be16(0);
    be32(toServer ? 0x7F000001 : 0x7F000002);
    be32(toServer ? 0x7F000002 : 0x7F000001);
    // TCP: ports, sequence, acknowledgement, 20-byte header, PSH+ACK.
    std::uint32_t& sequence = toServer ? clientSequence_ : serverSequence_;
    be16(toServer ? kClientPort : kServerPort);
    be16(toServer ? kServerPort : kClientPort);
    be32(sequence);
    be32(toServer ? serverSequence_ : clientSequence_);
    byte(5 << 4);
    byte(0x18);
    be16(65535);
    be16(0);
    be16(0);
    out_.append(payload);
    sequence += static_cast<std::uint32_t>(payload.size());
  }

  const std::string& bytes() const { return out_; }

 private:
  void byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void raw(const char* p, std::size_t n) { out_.append(p, n); }
  void le16(std::uint16_t v) {
    byte(static_cast<std::uint8_t>(v));
    byte(static_cast<std::uint8_t>(v >> 8));
  }
  void le32(std::uint32_t v) {
    le16(static_cast<std::uint16_t>(v));
    le16(static_cast<std::uint16_t>(v >> 16));
  }
  void be16(std::uint16_t v) {
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }
  void be32(std::uint32_t v) {
    be16(static_cast<std::uint16_t>(v >> 16));
    be16(static_cast<std::uint16_t>(v));
  }

  std::string out_;
  std::uint32_t packets_ = 0;
  std::uint32_t clientSequence_ = 1000;
  std::uint32_t serverSequence_ = 5000;
};

}  // namespace opcua_test

#endif  // LUMBRA_TESTS_OPCUA_PCAP_WRITER_H
