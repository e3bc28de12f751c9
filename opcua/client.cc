/*
 * Connects to an opc.tcp endpoint and speaks the binary protocol without security: a
 * Hello/Acknowledge exchange, an OpenSecureChannel, then CreateSession and an anonymous
 * ActivateSession. Outgoing requests are split into MSG chunks sized to the server's receive
 * buffer, and the channel token is renewed at three quarters of its lifetime before a send.
 * Incoming bytes collect in inbox_ and are cut into messages. Chunks are joined per request id in
 * partial_, and whole responses for another request id wait in kept_ until asked for, so several
 * requests (such as publishes) can be outstanding. Failures that leave the link in an unknown
 * state go through fail(), which closes the socket and forgets the channel and session.
 */
#include "opcua/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "opcua/address_space.h"

namespace opcua {

namespace {

using Clock = std::chrono::steady_clock;

// Message type (three bytes), chunk type (one byte) and total size (uint32 at offset 4), as
// nextMessage reads them.
constexpr std::size_t kMessageHeaderSize = 8;
// nextMessage relies on this layout and takes the request id from offset 12.
constexpr std::size_t kSymmetricHeadersSize = 16;  // channel, token, sequence number, request id
constexpr std::uint32_t kNamespaceArray = 2255;    // the Server object's NamespaceArray variable

// memcpy avoids an unaligned read from inside a std::string buffer.
std::uint32_t readUint32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);  // little-endian host, as the codec assumes
  return v;
}

// Accepts only plain decimal digits, with no sign or spaces. At most ten digits keeps the value
// far below 2^64, so the loop cannot overflow before the `max` check; for example "65536" with max
// 65535 fails.
bool parseNumber(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return false;
  *out = value;
  return true;
}

// "opc.tcp://host:port[/path]" into host and port ("[::1]" for IPv6).
bool parseEndpointUrl(std::string_view url, std::string* host, std::string* port) {
  constexpr std::string_view kScheme = "opc.tcp://";
  if (url.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  std::string_view hostPart;
  std::string_view portPart;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    hostPart = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return false;
    portPart = rest.substr(1);
  } else {
    // The last colon separates the port, so an unbracketed host keeps any earlier colons.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    hostPart = rest.substr(0, colon);
    portPart = rest.substr(colon + 1);
  }
  std::uint64_t number = 0;
  // An empty host or a port outside 1..65535 is rejected; the port is handed on as text for
  // getaddrinfo.
  if (hostPart.empty() || !parseNumber(portPart, 65535, &number) || number == 0) return false;
  *host = std::string(hostPart);
  *port = std::string(portPart);
  return true;
}

std::string errnoText() { return std::strerror(errno); }

}  // namespace

// Accepts "i=<number>" or "s=<text>", optionally preceded by "ns=<index>;"; the namespace defaults
// to 0. Example: "ns=3;s=Tag" gives NodeId(3, "Tag"). An empty string identifier and other
// identifier kinds return false and leave `id` unchanged.
bool parseNodeId(std::string_view text, NodeId* id) {
  std::uint64_t ns = 0;
  if (text.substr(0, 3) == "ns=") {
    const std::size_t semicolon = text.find(';');
    if (semicolon == std::string_view::npos || !parseNumber(text.substr(3, semicolon - 3), 65535, &ns)) return false;
    text.remove_prefix(semicolon + 1);
  }
  const auto namespaceIndex = static_cast<std::uint16_t>(ns);
  if (text.substr(0, 2) == "i=") {
    std::uint64_t number = 0;
    if (!parseNumber(text.substr(2), 0xFFFFFFFFu, &number)) return false;
    *id = NodeId(namespaceIndex, static_cast<std::uint32_t>(number));
    return true;
  }
  if (text.substr(0, 2) == "s=" && text.size() > 2) {
    *id = NodeId(namespaceIndex, std::string(text.substr(2)));
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The client.

std::string ClientStatus::toString() const {
  if (text.empty()) return statusName(code);
  return text + " (" + statusName(code) + ")";
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() { drop(); }

// The joined chunks and kept responses belong to the old channel, so they are discarded with it;
// nextSequence_, nextRequestId_ and nextHandle_ keep counting.
void Client::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  inbox_.clear();
  partial_.clear();
  kept_.clear();
  channelId_ = 0;
  tokenId_ = 0;
  sessionId_ = NodeId();
  authenticationToken_ = NodeId();
}

// Only for errors after which the connection cannot be trusted; timeouts, interrupts, service
// faults and aborts return without it, so the connection stays open.
ClientStatus Client::fail(std::uint32_t code, std::string text) {
  drop();
  return {code, std::move(text)};
}

// Tries each resolved address in turn with a non-blocking connect. All attempts share one deadline
// of options_.timeout, and the error reported is the last one seen.
ClientStatus Client::openConnection(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return {kBadTcpEndpointUrlInvalid, "cannot resolve " + host + ": " + gai_strerror(rc)};
  std::string lastError = "no address";
  std::uint32_t lastCode = kBadCommunicationError;
  const auto deadline = Clock::now() + options_.timeout;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      lastError = errnoText();
      continue;
    }
    bool connectedNow = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connectedNow && errno == EINPROGRESS) {
      // Once the shared deadline has passed, the poll timeout is 0 and later addresses get only an
      // immediate check.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      int ready;
      do {
        ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      } while (ready < 0 && errno == EINTR);
      int error = 0;
      socklen_t length = sizeof error;
      if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        connectedNow = true;
      } else if (ready == 0) {
        lastError = "no answer";
        lastCode = kBadTimeout;
      } else {
        // Carries the socket's SO_ERROR into errno so errnoText describes the connect failure.
        errno = error;
        lastError = errnoText();
        lastCode = kBadCommunicationError;
      }
    } else if (!connectedNow) {
      lastError = errnoText();
    }
    if (!connectedNow) {
      ::close(fd);
      continue;
    }
    // Back to blocking for sendAll; receiving waits in poll in fill, so the deadline still holds.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int on = 1;
    // Disables Nagle so each small request goes out without delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd_ = fd;
    break;
  }
  freeaddrinfo(found);
  if (fd_ < 0) return {lastCode, "cannot connect to " + host + ":" + port + ": " + lastError};
  return {};
}

// Every step after the socket opens reports failure through fail(), so a half-built connection is
// never left open.
ClientStatus Client::connect(const std::string& endpointUrl) {
  std::string host;
  std::string port;
  if (!parseEndpointUrl(endpointUrl, &host, &port)) {
    return {kBadTcpEndpointUrlInvalid, "not an endpoint URL opc.tcp://host:port: " + endpointUrl};
  }
  endpointUrl_ = endpointUrl;
  ClientStatus status = openConnection(host, port);
  if (!status.ok()) return status;

  HelloParameters hello;
  // Asks the server for a buffer of at least 8192 bytes, whatever the options say.
  hello.receiveBufferSize = std::max<std::uint32_t>(options_.receiveBufferSize, 8192);
  hello.sendBufferSize = 65535;
  hello.endpointUrl = endpointUrl;
  status = sendAll(encodeHello(hello));
  if (!status.ok()) return status;
  Message ack;
  status = nextMessage(Clock::now() + options_.timeout, &ack);
  if (!status.ok()) return fail(status.code, status.text);
  if (ack.type != "ACK") return fail(kBadUnknownResponse, "the server did not acknowledge the Hello");
  Decoder d(ack.body);
  d.uint32();  // protocol version
  serverReceiveBuffer_ = d.uint32();
  d.uint32();  // the server's send buffer
  serverMaxMessageSize_ = d.uint32();
  serverMaxChunkCount_ = d.uint32();
  // The server's buffer must hold both headers plus at least one body byte; otherwise `part` in
  // sendMessage would be zero or wrap around.
  if (!d.ok() || serverReceiveBuffer_ < kMessageHeaderSize + kSymmetricHeadersSize + 1) {
    return fail(kBadUnknownResponse, "malformed Acknowledge");
  }

  status = openChannel(SecurityTokenRequestType::kIssue);
  if (!status.ok()) return fail(status.code, "OpenSecureChannel: " + status.text);

  CreateSessionRequest create;
  create.clientDescription.applicationUri = options_.applicationUri;
  create.clientDescription.applicationName = LocalizedText{"", options_.sessionName};
  create.clientDescription.applicationType = ApplicationType::kClient;
  create.endpointUrl = endpointUrl;
  create.sessionName = options_.sessionName;
  std::random_device random;
  // A 32-byte random client nonce.
  for (int i = 0; i < 32; ++i) create.clientNonce.bytes.push_back(static_cast<char>(random() & 0xFF));
  create.requestedSessionTimeout = options_.requestedSessionTimeoutMs;
  CreateSessionResponse created;
  status = call(create, &created);
  if (!status.ok()) return fail(status.code, "CreateSession: " + status.text);
  sessionId_ = created.sessionId;
  authenticationToken_ = created.authenticationToken;

  // The anonymous token names the policy the server offers for it.
  AnonymousIdentityToken anonymous;
  anonymous.policyId = "anonymous";
  // Only endpoints without security are looked at; the last anonymous policy found wins, and
  // "anonymous" stays when none is offered.
  for (const EndpointDescription& endpoint : created.serverEndpoints) {
    if (endpoint.securityPolicyUri != kSecurityPolicyNone) continue;
    for (const UserTokenPolicy& policy : endpoint.userIdentityTokens) {
      if (policy.tokenType == UserTokenType::kAnonymous) anonymous.policyId = policy.policyId;
    }
  }
  ActivateSessionRequest activate;
  activate.userIdentityToken = toExtensionObject(anonymous);
  ActivateSessionResponse activated;
  status = call(activate, &activated);
  if (!status.ok()) return fail(status.code, "ActivateSession: " + status.text);
  return {};
}

// Closes the session (deleting its subscriptions), then sends CloseSecureChannel without waiting
// for a reply. The result is CloseSession's status; a failed CLO send is ignored.
ClientStatus Client::disconnect() {
  if (!connected()) return {kBadServerNotConnected, "not connected"};
  ClientStatus result;
  if (!authenticationToken_.isNull()) {
    CloseSessionRequest close;
    close.deleteSubscriptions = true;
    CloseSessionResponse closed;
    result = call(close, &closed);
  }
  // Checked again because the CloseSession call can itself have dropped the connection.
  if (connected()) {
    CloseSecureChannelRequest close;
    std::string body;
    encodeRequest(close, &body);
    sendAll(encodeChunk("CLO", 'F', channelId_, tokenId_, nextSequence_++, nextRequestId_++, body));
  }
  drop();
  return result;
}

// Serves both issuing (channelId_ is still 0) and renewing. tokenCreated_ is the time of sending,
// so the renewal time counts from before the round trip.
ClientStatus Client::openChannel(SecurityTokenRequestType type) {
  OpenSecureChannelRequest request;
  request.requestHeader.requestHandle = nextHandle_++;
  request.requestHeader.timestamp = DateTime::now();
  request.requestType = type;
  request.securityMode = MessageSecurityMode::kNone;
  request.requestedLifetime = options_.requestedTokenLifetimeMs;
  const std::uint32_t requestId = nextRequestId_++;
  const auto sent = Clock::now();
  ClientStatus status = sendAll(encodeOpenSecureChannel(channelId_, nextSequence_++, requestId, request));
  if (!status.ok()) return status;
  std::string body;
  status = receiveMessage(requestId, options_.timeout, &body);
  if (!status.ok()) return status;
  OpenSecureChannelResponse response;
  status = decodeResponse(body, OpenSecureChannelResponse::kBinaryEncodingId, [&response](Decoder& decoder) {
    decode(decoder, response);
    return response.responseHeader.serviceResult.code;
  });
  if (!status.ok()) return status;
  channelId_ = response.securityToken.channelId;
  tokenId_ = response.securityToken.tokenId;
  tokenLifetimeMs_ = response.securityToken.revisedLifetime;
  tokenCreated_ = sent;
  return {};
}

ClientStatus Client::renewTokenIfDue() {
  // A lifetime of 0 means no token has been received, so there is nothing to renew.
  if (tokenLifetimeMs_ == 0) return {};
  // Example: a revised lifetime of 600000 ms makes renewal due 450000 ms after the open was sent;
  // the unsigned long long product cannot overflow.
  const auto due = tokenCreated_ + std::chrono::milliseconds(tokenLifetimeMs_ * 3ull / 4);
  if (Clock::now() < due) return {};
  ClientStatus status = openChannel(SecurityTokenRequestType::kRenew);
  if (!status.ok()) return fail(status.code, "renewing the channel's token: " + status.text);
  return {};
}

// Repeats until every byte is sent. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE, and a return of 0 counts as closed.
ClientStatus Client::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kBadConnectionClosed, "sending: " + errnoText());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ClientStatus Client::sendMessage(std::string_view body, std::uint32_t* requestId) {
  if (!connected()) return {kBadServerNotConnected, "not connected"};
  ClientStatus status = renewTokenIfDue();
  if (!status.ok()) return status;
  // Example: a server buffer of 8192 gives parts of 8168 bytes, so a 20000-byte body goes out as
  // chunks of 8168, 8168 and 3664 bytes.
  const std::size_t part = serverReceiveBuffer_ - kMessageHeaderSize - kSymmetricHeadersSize;
  // An empty body still takes one chunk for the limit check.
  const std::size_t chunks = body.empty() ? 1 : (body.size() + part - 1) / part;
  if ((serverMaxChunkCount_ != 0 && chunks > serverMaxChunkCount_) ||
      (serverMaxMessageSize_ != 0 && body.size() > serverMaxMessageSize_)) {
    return {kBadRequestTooLarge,
            "the request of " + std::to_string(body.size()) + " bytes exceeds the server's limits"};
  }
  const std::uint32_t id = nextRequestId_++;
  std::string out;
  // The `at == 0` condition makes an empty body still produce one final chunk. Each chunk takes
  // its own sequence number, and all carry the same request id.
  for (std::size_t at = 0; at < body.size() || at == 0; at += part) {
    const bool last = at + part >= body.size();
    out += encodeChunk("MSG", last ? 'F' : 'C', channelId_, tokenId_, nextSequence_++, id, body.substr(at, part));
    if (last) break;
  }
  // All chunks go out in one sendAll, so no other request's chunks can come in between.
  status = sendAll(out);
  if (!status.ok()) return status;
  *requestId = id;
  return {};
}

// Waits for data or the interrupt descriptor and returns after one recv, which may bring part of a
// message or several. A timeout or an interrupt leaves the connection and inbox_ intact.
ClientStatus Client::fill(Clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {kBadTimeout, "no response in time"};
    // The interrupt descriptor joins the poll only when it is set; a hang-up on it also
    // interrupts.
    pollfd p[2] = {{fd_, POLLIN, 0}, {interruptFd_, POLLIN, 0}};
    const int ready = poll(p, interruptFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(kBadCommunicationError, "poll: " + errnoText());
    // The loop repeats so the deadline is checked again before waiting more.
    if (ready == 0) continue;
    if (interruptFd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP)) != 0) {
      return {kBadRequestInterrupted, "interrupted"};
    }
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kBadConnectionClosed, "receiving: " + errnoText());
    if (n == 0) return fail(kBadConnectionClosed, "the server closed the connection");
    inbox_.append(buffer, static_cast<std::size_t>(n));
    return {};
  }
}

// Cuts whole messages off the front of inbox_, reading more with fill until one is complete. The
// size field includes the 8-byte header.
ClientStatus Client::nextMessage(Clock::time_point deadline, Message* message) {
  for (;;) {
    if (inbox_.size() >= kMessageHeaderSize) {
      const std::uint32_t size = readUint32(inbox_.data() + 4);
      // Without this check a size under 8 would never be consumed, and the loop would spin on it.
      if (size < kMessageHeaderSize) return fail(kBadTcpMessageTypeInvalid, "malformed message from the server");
      if (inbox_.size() >= size) {
        const std::string type = inbox_.substr(0, 3);
        const char chunkType = inbox_[3];
        std::string payload = inbox_.substr(kMessageHeaderSize, size - kMessageHeaderSize);
        inbox_.erase(0, size);
        // ERR means the server is closing the connection, so this always drops; its code is used
        // only when the body decodes.
        if (type == "ERR") {
          Decoder d(payload);
          const std::uint32_t error = d.uint32();
          const std::string reason = d.string();
          return fail(d.ok() ? error : kBadTcpMessageTypeInvalid,
                      "the server ended the connection" + (reason.empty() ? "" : ": " + reason));
        }
        if (type == "ACK") {
          *message = Message{type, 0, std::move(payload)};
          return {};
        }
        if (type == "OPN") {
          Decoder d(payload);
          // The returned value is used as the request id; the body starts after the skipped open
          // headers.
          const std::uint32_t requestId = skipOpenHeaders(d);
          if (!d.ok()) return fail(kBadDecodingError, "malformed OpenSecureChannel response");
          *message = Message{type, requestId, payload.substr(d.position())};
          return {};
        }
        if (type != "MSG" || payload.size() < kSymmetricHeadersSize) {
          return fail(kBadTcpMessageTypeInvalid, "unexpected message from the server: " + type);
        }
        // Chunks are joined per request id, so responses to different requests may arrive
        // interleaved.
        const std::uint32_t requestId = readUint32(payload.data() + 12);
        std::string& joined = partial_[requestId];
        joined.append(payload, kSymmetricHeadersSize, std::string::npos);
        // An intermediate chunk only extends the buffer. 'A' turns the joined body into an ABORT
        // message, and any other chunk type counts as final.
        if (chunkType == 'C') continue;
        Message whole{chunkType == 'A' ? "ABORT" : type, requestId, std::move(joined)};
        partial_.erase(requestId);
        *message = std::move(whole);
        return {};
      }
    }
    ClientStatus status = fill(deadline);
    if (!status.ok()) return status;
  }
}

// A response that arrived while waiting for another request is taken from kept_ first. Otherwise
// messages are read until this id appears, and the others are parked.
ClientStatus Client::receiveMessage(std::uint32_t requestId, std::chrono::milliseconds wait, std::string* body) {
  if (!connected()) return {kBadServerNotConnected, "not connected"};
  const auto deadline = Clock::now() + wait;
  Message message;
  const auto kept = kept_.find(requestId);
  if (kept != kept_.end()) {
    message = std::move(kept->second);
    kept_.erase(kept);
  } else {
    for (;;) {
      ClientStatus status = nextMessage(deadline, &message);
      if (!status.ok()) return status;
      if (message.requestId == requestId) break;
      // A second response under the same id replaces the parked one.
      kept_[message.requestId] = std::move(message);
    }
  }
  // The abort body holds an error code and a reason; the connection stays open.
  if (message.type == "ABORT") {
    Decoder d(message.body);
    const std::uint32_t error = d.uint32();
    const std::string reason = d.string();
    return {d.ok() ? error : kBadUnknownResponse, "the server aborted the response: " + reason};
  }
  *body = std::move(message.body);
  return {};
}

// The body starts with the encoding id of its type. A ServiceFault is reported with its service
// result, and a fault claiming Good becomes BadUnknownResponse so it never reads as success.
// decodeBody returns the service result; a bad one fails the call even though the decoded data is
// already filled in.
ClientStatus Client::decodeResponse(std::string_view body, std::uint32_t expectedId,
                                    const std::function<std::uint32_t(Decoder&)>& decodeBody) {
  Decoder d(body);
  NodeId type;
  d.read(type);
  if (d.ok() && type == NodeId::numeric(ServiceFault::kBinaryEncodingId)) {
    ServiceFault fault;
    decode(d, fault);
    const std::uint32_t code = fault.responseHeader.serviceResult.code;
    return {code == kGood ? kBadUnknownResponse : code, "the server refused the request"};
  }
  if (!d.ok() || type != NodeId::numeric(expectedId)) {
    return {kBadUnknownResponse, "unexpected response type " + type.toString()};
  }
  const std::uint32_t result = decodeBody(d);
  if (!d.ok()) return {kBadUnknownResponse, "the response does not decode"};
  if (StatusCode{result}.isBad()) return {result, "the service failed"};
  return {};
}

namespace {

// One result per operation is required; a mismatch is an error.
template <typename T>
ClientStatus checkCount(const std::vector<T>& results, std::size_t expected) {
  if (results.size() != expected) {
    return {kBadUnknownResponse,
            std::to_string(results.size()) + " results for " + std::to_string(expected) + " operations"};
  }
  return {};
}

}  // namespace

ClientStatus Client::read(const std::vector<ReadValueId>& nodes, std::vector<DataValue>* results,
                          TimestampsToReturn timestamps) {
  ReadRequest request;
  request.timestampsToReturn = timestamps;
  request.nodesToRead = nodes;
  ReadResponse response;
  ClientStatus status = call(std::move(request), &response);
  if (!status.ok()) return status;
  *results = std::move(response.results);
  // The results are moved out before the count check, so the caller has them even when the counts
  // differ.
  return checkCount(*results, nodes.size());
}

ClientStatus Client::readValues(const std::vector<NodeId>& nodes, std::vector<DataValue>* results) {
  std::vector<ReadValueId> ids(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ids[i].nodeId = nodes[i];
    ids[i].attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
  }
  return read(ids, results);
}

ClientStatus Client::write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>* results) {
  WriteRequest request;
  request.nodesToWrite = nodes;
  WriteResponse response;
  ClientStatus status = call(std::move(request), &response);
  if (!status.ok()) return status;
  *results = std::move(response.results);
  return checkCount(*results, nodes.size());
}

ClientStatus Client::writeValue(const NodeId& node, const Variant& value, std::uint32_t* nodeStatus) {
  WriteValue write;
  write.nodeId = node;
  write.attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
  write.value.value = value;
  std::vector<StatusCode> results;
  ClientStatus status = this->write({write}, &results);
  if (!status.ok()) return status;
  *nodeStatus = results[0].code;
  return {};
}

ClientStatus Client::browse(const std::vector<BrowseDescription>& nodes, std::vector<BrowseResult>* results) {
  BrowseRequest request;
  request.nodesToBrowse = nodes;
  BrowseResponse response;
  ClientStatus status = call(std::move(request), &response);
  if (!status.ok()) return status;
  *results = std::move(response.results);
  return checkCount(*results, nodes.size());
}

// Returns the position of the first exact match in namespace 0's NamespaceArray; for example, a
// URI at position 2 gives index 2.
ClientStatus Client::namespaceIndex(const std::string& uri, std::uint16_t* index) {
  std::vector<DataValue> values;
  ClientStatus status = readValues({NodeId::numeric(kNamespaceArray)}, &values);
  if (!status.ok()) return status;
  const DataValue& array = values[0];
  if (array.status && array.status->isBad()) return {array.status->code, "reading the NamespaceArray"};
  if (!array.value || !array.value->isArray || array.value->arrayType != BuiltinType::kString) {
    return {kBadTypeMismatch, "the NamespaceArray is not an array of strings"};
  }
  for (std::size_t i = 0; i < array.value->array.size(); ++i) {
    if (std::get<std::string>(array.value->array[i]) == uri) {
      *index = static_cast<std::uint16_t>(i);
      return {};
    }
  }
  return {kBadNotFound, "the server has no namespace " + uri};
}

ClientStatus Client::createSubscription(const SubscriptionParameters& parameters,
                                        CreateSubscriptionResponse* response) {
  CreateSubscriptionRequest request;
  request.requestedPublishingInterval = parameters.publishingIntervalMs;
  request.requestedLifetimeCount = parameters.lifetimeCount;
  request.requestedMaxKeepAliveCount = parameters.maxKeepAliveCount;
  request.maxNotificationsPerPublish = parameters.maxNotificationsPerPublish;
  // Publishing always starts enabled; the response is passed back as the call leaves it.
  request.publishingEnabled = true;
  return call(std::move(request), response);
}

ClientStatus Client::deleteSubscriptions(const std::vector<std::uint32_t>& subscriptionIds,
                                         std::vector<StatusCode>* results) {
  DeleteSubscriptionsRequest request;
  request.subscriptionIds = subscriptionIds;
  DeleteSubscriptionsResponse response;
  ClientStatus status = call(std::move(request), &response);
  if (!status.ok()) return status;
  *results = std::move(response.results);
  return checkCount(*results, subscriptionIds.size());
}

ClientStatus Client::createMonitoredItems(std::uint32_t subscriptionId,
                                          const std::vector<MonitoredItemCreateRequest>& items,
                                          std::vector<MonitoredItemCreateResult>* results,
                                          TimestampsToReturn timestamps) {
  CreateMonitoredItemsRequest request;
  request.subscriptionId = subscriptionId;
  request.timestampsToReturn = timestamps;
  request.itemsToCreate = items;
  CreateMonitoredItemsResponse response;
  ClientStatus status = call(std::move(request), &response);
  if (!status.ok()) return status;
  *results = std::move(response.results);
  return checkCount(*results, items.size());
}

ClientStatus Client::deleteMonitoredItems(std::uint32_t subscriptionId,
                                          const std::vector<std::uint32_t>& monitoredItemIds,
                                          std::vector<StatusCode>* results) {
  DeleteMonitoredItemsRequest request;
  request.subscriptionId = subscriptionId;
  request.monitoredItemIds = monitoredItemIds;
  DeleteMonitoredItemsResponse response;
  ClientStatus status = call(std::move(request), &response);
  if (!status.ok()) return status;
  *results = std::move(response.results);
  return checkCount(*results, monitoredItemIds.size());
}

// Split from receivePublish so several Publish requests can be outstanding; their responses wait
// in kept_ until received.
ClientStatus Client::sendPublish(const std::vector<SubscriptionAcknowledgement>& acknowledgements,
                                 std::uint32_t* requestId) {
  PublishRequest request;
  request.subscriptionAcknowledgements = acknowledgements;
  return send(std::move(request), requestId);
}

ClientStatus Client::receivePublish(std::uint32_t requestId, PublishResponse* response,
                                    std::chrono::milliseconds wait) {
  return receive(requestId, response, wait);
}

ClientStatus Client::publish(const std::vector<SubscriptionAcknowledgement>& acknowledgements,
                             PublishResponse* response, std::chrono::milliseconds wait) {
  std::uint32_t requestId = 0;
  ClientStatus status = sendPublish(acknowledgements, &requestId);
  if (!status.ok()) return status;
  return receivePublish(requestId, response, wait);
}

// Collects the item notifications of every DataChange notification in message order; notification
// data of other kinds is skipped.
std::vector<MonitoredItemNotification> Client::dataChanges(const NotificationMessage& message) {
  std::vector<MonitoredItemNotification> out;
  for (const ExtensionObject& data : message.notificationData) {
    DataChangeNotification change;
    if (!fromExtensionObject(data, change)) continue;
    for (MonitoredItemNotification& item : change.monitoredItems) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace opcua
