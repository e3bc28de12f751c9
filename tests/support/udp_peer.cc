#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <span>

#include "qksim/datagram.h"

namespace lumbra::test {
namespace {

sockaddr_in socketAddress(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

std::string netDatagram(uint32_t tid, uint16_t kind, uint16_t flags, uint16_t seq, const std::string& data,
                        int length) {
  const qksim::DatagramHeader header{.tid = tid,
                                     .kind = kind,
                                     .flags = flags,
                                     .sequence = seq,
                                     .data_length = static_cast<uint16_t>(length < 0 ? data.size() : length)};
  const qksim::Bytes bytes = qksim::encodeDatagram(
      header, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::string(bytes.begin(), bytes.end());
}

NetFields netFields(const std::string& datagram) {
  std::string error;
  const auto parsed =
      qksim::parseDatagram(std::span(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size()), &error);
  if (!parsed) return {0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  const qksim::DatagramHeader& h = parsed->header;
  return {h.tid, h.kind, h.flags, h.sequence, h.data_length};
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
