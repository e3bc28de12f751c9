// A bare opc.tcp client for the OPC UA stack's tests: it writes and reads
// whole messages and single chunks over a blocking TCP socket, so a test can
// speak correctly (Hello, OpenSecureChannel, requests in one or in many
// chunks) and then break one rule at a time (a cut message, a wrong field,
// silence). It uses the stack's own codec for the bodies and the client's
// framing (opcua/client.h) for the headers; the independent
// check of the encoding is the interoperability test with another client.
//
// Thread safety: one client per thread.
#ifndef TESTS_SUPPORT_OPCUA_RAW_CLIENT_H
#define TESTS_SUPPORT_OPCUA_RAW_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/client.h"
#include "opcua/codec.h"
#include "opcua/services.h"

namespace lumbra::test {

class RawOpcClient {
 public:
  // A message as it came: type ("ACK", "ERR", "MSG", "OPN"), chunk type and
  // the bytes after the 8-byte header.
  struct Message {
    std::string type;
    char chunkType = 0;
    std::string body;
  };

  RawOpcClient() = default;
  ~RawOpcClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawOpcClient(const RawOpcClient&) = delete;
  RawOpcClient& operator=(const RawOpcClient&) = delete;

  // Connects to 127.0.0.1:`port`, from the loopback address `from` when
  // given (a second client host: "127.0.0.2").
  bool connect(std::uint16_t port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
          bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        return false;
      }
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  }

  bool sendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next whole message; nothing when the server closed the connection
  // or nothing came within `wait`.
  std::optional<Message> receive(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string header;
    if (!readExactly(header, 8, wait)) return std::nullopt;
    std::uint32_t size;
    std::memcpy(&size, header.data() + 4, 4);
    if (size < 8) return std::nullopt;
    std::string body;
    if (!readExactly(body, size - 8, wait)) return std::nullopt;
    return Message{header.substr(0, 3), header[3], std::move(body)};
  }

  // True when the server closed the connection (reads end) within `wait`.
  bool closedByServer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<char> discarded(65536);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = recv(fd_, discarded.data(), discarded.size(), 0);
      if (n <= 0) return true;
    }
  }

  static std::string hello(std::uint32_t receiveBuffer = 65535, std::uint32_t sendBuffer = 65535,
                           std::uint32_t maxMessage = 0, std::uint32_t maxChunks = 0,
                           const std::string& url = "opc.tcp://127.0.0.1:4840") {
    return opcua::encodeHello({receiveBuffer, sendBuffer, maxMessage, maxChunks, url});
  }

  // Hello and Acknowledge; the server's acknowledged sizes are kept.
  bool handshake(std::uint32_t receiveBuffer = 65535, std::uint32_t sendBuffer = 65535, std::uint32_t maxMessage = 0,
                 std::uint32_t maxChunks = 0) {
    if (!sendRaw(hello(receiveBuffer, sendBuffer, maxMessage, maxChunks))) return false;
    auto ack = receive();
    if (!ack || ack->type != "ACK") return false;
    opcua::Decoder d(ack->body);
    d.uint32();  // protocol version
    serverReceiveBuffer_ = d.uint32();
    return d.ok();
  }

  std::string openRequest(opcua::SecurityTokenRequestType type, std::uint32_t lifetimeMs, std::uint32_t sequence) {
    opcua::OpenSecureChannelRequest request;
    request.requestType = type;
    request.securityMode = opcua::MessageSecurityMode::kNone;
    request.requestedLifetime = lifetimeMs;
    request.requestHeader.requestHandle = 1;
    return opcua::encodeOpenSecureChannel(channelId_, sequence, nextRequestId_++, request);
  }

  // OpenSecureChannel (Issue or Renew); keeps the channel and token ids.
  bool openChannel(std::uint32_t lifetimeMs = 600000,
                   opcua::SecurityTokenRequestType type = opcua::SecurityTokenRequestType::kIssue) {
    if (!sendRaw(openRequest(type, lifetimeMs, nextSequence_++))) return false;
    auto reply = receive();
    if (!reply || reply->type != "OPN") return false;
    opcua::Decoder d(reply->body);
    opcua::skipOpenHeaders(d);
    opcua::NodeId type2;
    d.read(type2);
    opcua::OpenSecureChannelResponse response;
    opcua::decode(d, response);
    if (!d.ok()) return false;
    channelId_ = response.securityToken.channelId;
    tokenId_ = response.securityToken.tokenId;
    revisedLifetime_ = response.securityToken.revisedLifetime;
    return true;
  }

  // One MSG chunk with this client's channel, token and next sequence
  // number (unless given).
  std::string chunk(char chunkType, std::string_view part, std::uint32_t requestId,
                    std::optional<std::uint32_t> sequence = std::nullopt) {
    return opcua::encodeChunk("MSG", chunkType, channelId_, tokenId_, sequence ? *sequence : nextSequence_++,
                              requestId, part);
  }

  // A request as its body: encoding id and structure, with the session's
  // authentication token and a new request handle.
  template <typename T>
  std::string body(T request) {
    request.requestHeader.authenticationToken = authenticationToken_;
    request.requestHeader.requestHandle = nextHandle_++;
    std::string out;
    opcua::Encoder e(&out);
    opcua::encodeMessage(e, request);
    return out;
  }

  // Sends `request` in chunks of at most `maxPart` body bytes and reads the
  // whole response (joining its chunks). The response's type id is checked:
  // a ServiceFault's status comes back in `fault` and the result is false.
  template <typename Request, typename Response>
  bool call(const Request& request, Response& response, std::uint32_t* fault = nullptr, std::size_t maxPart = 0) {
    const std::string whole = body(request);
    const std::uint32_t requestId = nextRequestId_++;
    const std::size_t part = maxPart == 0 ? serverReceiveBuffer_ - 24 : maxPart;
    for (std::size_t at = 0; at < whole.size(); at += part) {
      const bool last = at + part >= whole.size();
      if (!sendRaw(chunk(last ? 'F' : 'C', std::string_view(whole).substr(at, part), requestId))) return false;
    }
    return readResponse(response, fault);
  }

  template <typename Response>
  bool readResponse(Response& response, std::uint32_t* fault = nullptr) {
    std::string joined;
    for (;;) {
      auto message = receive();
      if (!message || message->type != "MSG" || message->body.size() < 16) return false;
      joined.append(message->body, 16, std::string::npos);
      ++responseChunks_;
      if (message->chunkType == 'F') break;
      if (message->chunkType != 'C') return false;
    }
    opcua::Decoder d(joined);
    opcua::NodeId type;
    d.read(type);
    if (type == opcua::NodeId::numeric(opcua::ServiceFault::kBinaryEncodingId)) {
      opcua::ServiceFault serviceFault;
      opcua::decode(d, serviceFault);
      if (fault != nullptr) *fault = serviceFault.responseHeader.serviceResult.code;
      return false;
    }
    if (type != opcua::NodeId::numeric(Response::kBinaryEncodingId)) return false;
    opcua::decode(d, response);
    return d.ok() && d.remaining() == 0;
  }

  // CreateSession and ActivateSession with `identity` (empty: anonymous).
  std::uint32_t openSession(const opcua::ExtensionObject& identity = {}) {
    const std::uint32_t created = createSession();
    return created == opcua::kGood ? activateSession(identity) : created;
  }

  // CreateSession (named `name`); its authentication token goes with the
  // following requests.
  std::uint32_t createSession(const std::string& name = "raw") {
    opcua::CreateSessionRequest create;
    create.sessionName = name;
    create.requestedSessionTimeout = 60000;
    opcua::CreateSessionResponse created;
    std::uint32_t fault = opcua::kGood;
    if (!call(create, created, &fault)) return fault == opcua::kGood ? opcua::kBadCommunicationError : fault;
    authenticationToken_ = created.authenticationToken;
    return opcua::kGood;
  }

  // ActivateSession of the session whose token this client holds, with
  // `identity` (empty: anonymous).
  std::uint32_t activateSession(const opcua::ExtensionObject& identity = {}) {
    opcua::ActivateSessionRequest activate;
    activate.userIdentityToken = identity;
    opcua::ActivateSessionResponse activated;
    std::uint32_t fault = opcua::kGood;
    if (!call(activate, activated, &fault)) return fault == opcua::kGood ? opcua::kBadCommunicationError : fault;
    return opcua::kGood;
  }

  // Sends the following requests with `token` (another client's session).
  void useSession(const opcua::NodeId& token) { authenticationToken_ = token; }

  const opcua::NodeId& authenticationToken() const { return authenticationToken_; }
  std::uint32_t channelId() const { return channelId_; }
  std::uint32_t tokenId() const { return tokenId_; }
  std::uint32_t revisedLifetime() const { return revisedLifetime_; }
  std::uint32_t serverReceiveBuffer() const { return serverReceiveBuffer_; }
  int responseChunks() const { return responseChunks_; }
  std::uint32_t nextSequence() const { return nextSequence_; }
  std::uint32_t takeRequestId() { return nextRequestId_++; }

 private:
  bool readExactly(std::string& out, std::size_t n, std::chrono::milliseconds wait) {
    out.clear();
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[65536];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  int fd_ = -1;
  std::uint32_t serverReceiveBuffer_ = 8192;
  std::uint32_t channelId_ = 0;
  std::uint32_t tokenId_ = 0;
  std::uint32_t revisedLifetime_ = 0;
  std::uint32_t nextSequence_ = 1;
  std::uint32_t nextRequestId_ = 1;
  std::uint32_t nextHandle_ = 1;
  int responseChunks_ = 0;
  opcua::NodeId authenticationToken_;
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_OPCUA_RAW_CLIENT_H
