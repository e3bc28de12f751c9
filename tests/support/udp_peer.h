// A UDP socket for tests that play one side of a network link: the instrument
// facing the driver, or the driver facing a simulated instrument.
//
// Thread safety: none; one test thread uses a peer.
#ifndef TESTS_SUPPORT_UDP_PEER_H
#define TESTS_SUPPORT_UDP_PEER_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace lumbra::test {

// One received datagram and where it came from.
struct Datagram {
  std::string bytes;
  std::string address;  // dotted IPv4 address of the sender
  int port = 0;
};

// The 14-byte big-endian header of the link's datagrams followed by `data`.
std::string netDatagram(uint32_t tid, uint16_t kind, uint16_t flags, uint16_t seq, const std::string& data,
                        int length = -1);  // length field; -1: data.size()

// Header fields of a well-formed datagram; 0xFFFF in the 16-bit fields
// for any other.
struct NetFields {
  uint32_t tid;
  uint16_t kind, flags, seq, length;
};
NetFields netFields(const std::string& datagram);

class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // Binds to `address`:`port` (port 0: any). False when that fails.
  bool bind(const std::string& address, int port);
  int port() const;

  bool sendTo(const std::string& address, int port, const std::string& bytes);
  // The next datagram, or nothing within `deadline`.
  std::optional<Datagram> receive(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // Whether no datagram arrives within `quiet` (a bound for a negative check,
  // not a synchronisation).
  bool silentFor(std::chrono::milliseconds quiet);

 private:
  int fd_ = -1;
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_UDP_PEER_H
