// A non-blocking IPv4 UDP socket bound to one local address and port, as a
// simulated instrument needs it: it receives datagrams whole from anyone and
// sends datagrams to any address.
//
// Thread safety: receive() belongs to one thread at a time; send() and the
// accessors may be called from any thread (the kernel keeps each datagram
// whole).
#ifndef TOOLS_QKSIM_UDP_SOCKET_H
#define TOOLS_QKSIM_UDP_SOCKET_H

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "frame.h"

namespace lumbra::qksim {

// An IPv4 address (host byte order) and a UDP port.
struct UdpEndpoint {
  uint32_t address = 0;
  uint16_t port = 0;

  // "a.b.c.d:port"
  std::string text() const;
  bool operator==(const UdpEndpoint&) const = default;
};

// Parses a dotted IPv4 address "a.b.c.d"; nullopt for anything else.
std::optional<uint32_t> parseIPv4(const std::string& text);
// "a.b.c.d" of a host-order address.
std::string ipv4Text(uint32_t address);

class UdpSocket {
 public:
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds a new socket to `local` (port 0: any free port). Returns nullptr
  // with a reason in `error` when it cannot: "... is not an address of this
  // computer" (EADDRNOTAVAIL), "... is in use" (EADDRINUSE), or the system's
  // message.
  static std::unique_ptr<UdpSocket> bind(UdpEndpoint local, std::string* error);

  int fd() const { return fd_; }
  // The bound address and port.
  UdpEndpoint local() const { return local_; }

  struct Received {
    Bytes bytes;  // the whole datagram
    UdpEndpoint from;
  };
  // The next waiting datagram; nullopt when none waits. A receive error other
  // than "nothing waiting" is reported in `error` (left alone otherwise).
  std::optional<Received> receive(std::string* error);

  // Sends `bytes` as one datagram to `to`; false with a reason in `error`.
  bool send(std::span<const uint8_t> bytes, UdpEndpoint to, std::string* error);

 private:
  UdpSocket(int fd, UdpEndpoint local) : fd_(fd), local_(local) {}

  const int fd_;
  const UdpEndpoint local_;
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_UDP_SOCKET_H
