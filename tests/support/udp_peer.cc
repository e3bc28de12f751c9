#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumbra::test {
namespace {

sockaddr_in socketAddress(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

void put(std::string& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t get(const std::string& in, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(in[at + i]);
  return value;
}

}  // namespace

std::string netDatagram(uint32_t tid, uint16_t kind, uint16_t flags, uint16_t seq, const std::string& data,
                        int length) {
  std::string out;
  put(out, 12, 2);
  put(out, tid, 4);
  put(out, kind, 2);
  put(out, flags, 2);
  put(out, seq, 2);
  put(out, length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length), 2);
  return out + data;
}

NetFields netFields(const std::string& datagram) {
  if (datagram.size() < 14) return {0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  return {get(datagram, 2, 4), static_cast<uint16_t>(get(datagram, 6, 2)), static_cast<uint16_t>(get(datagram, 8, 2)),
          static_cast<uint16_t>(get(datagram, 10, 2)), static_cast<uint16_t>(get(datagram, 12, 2))};
}

UdpPeer::UdpPeer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool UdpPeer::bind(const std::string& address, int port) {
  sockaddr_in a = socketAddress(address, port);
  return fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int UdpPeer::port() const {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool UdpPeer::sendTo(const std::string& address, int port, const std::string& bytes) {
  sockaddr_in a = socketAddress(address, port);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpPeer::receive(std::chrono::milliseconds deadline) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  char buffer[65536];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return Datagram{std::string(buffer, static_cast<size_t>(n)), text, ntohs(from.sin_port)};
}

bool UdpPeer::silentFor(std::chrono::milliseconds quiet) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

}  // namespace lumbra::test
