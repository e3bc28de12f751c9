/*
 * Wraps POSIX datagram sockets for the simulator. bind creates a non-blocking, close-on-exec IPv4
 * socket and reads back the port the kernel chose, receive takes one waiting datagram at a time
 * into a byte vector, and send treats anything short of a whole datagram as failure. Endpoints
 * stay in host byte order throughout; the two sockaddr helpers convert at the system-call
 * boundary.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace lumbra::qksim {

namespace {

// Large enough for any UDP datagram, so that nothing is cut off unnoticed.
constexpr size_t kReceiveLimit = 65536;

// Converts to network byte order only here, so callers never see it.
sockaddr_in toSockaddr(UdpEndpoint endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(endpoint.address);
  address.sin_port = htons(endpoint.port);
  return address;
}

UdpEndpoint fromSockaddr(const sockaddr_in& address) {
  return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

}  // namespace

std::string UdpEndpoint::text() const { return ipv4Text(address) + ":" + std::to_string(port); }

std::optional<uint32_t> parseIPv4(const std::string& text) {
  in_addr address{};
  // inet_pton takes exactly the four dotted decimal numbers, each up to 255.
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

std::string ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

UdpSocket::~UdpSocket() { close(fd_); }

std::unique_ptr<UdpSocket> UdpSocket::bind(UdpEndpoint local, std::string* error) {
  // SOCK_NONBLOCK lets receive() return nullopt at once when nothing waits, instead of blocking
  // the serving thread.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create a UDP socket: ") + std::strerror(errno);
    return nullptr;
  }
  sockaddr_in address = toSockaddr(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved first because close() may overwrite it.
    int code = errno;
    close(fd);
    if (code == EADDRNOTAVAIL) {
      *error = ipv4Text(local.address) + " is not an address of this computer";
    } else if (code == EADDRINUSE) {
      *error = "UDP port " + local.text() + " is in use";
    } else {
      *error = "cannot bind a UDP socket to " + local.text() + ": " + std::strerror(code);
    }
    return nullptr;
  }
  socklen_t size = sizeof address;
  // Reads back the bound address so local() reports the port the kernel picked when port 0 was
  // asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd, fromSockaddr(address)));
}

std::optional<UdpSocket::Received> UdpSocket::receive(std::string* error) {
  std::array<uint8_t, kReceiveLimit> buffer;
  sockaddr_in from{};
  socklen_t from_size = sizeof from;
  ssize_t count = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_size);
  if (count < 0) {
    // These codes mean only that nothing waits or the call was interrupted, so `error` is left
    // untouched.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      *error = std::string("receive failed: ") + std::strerror(errno);
    }
    return std::nullopt;
  }
  // A zero-length datagram is valid and yields empty bytes.
  return Received{Bytes(buffer.begin(), buffer.begin() + count), fromSockaddr(from)};
}

bool UdpSocket::send(std::span<const uint8_t> bytes, UdpEndpoint to, std::string* error) {
  sockaddr_in address = toSockaddr(to);
  // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE.
  ssize_t count = sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (count == static_cast<ssize_t>(bytes.size())) return true;
  *error = "send to " + to.text() + " failed: " +
           (count < 0 ? std::strerror(errno) : std::string("datagram cut short"));
  return false;
}

}  // namespace lumbra::qksim
