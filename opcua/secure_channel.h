// The secure channel layer: one channel per connection, opened and renewed
// with OpenSecureChannel, closed with CloseSecureChannel. It checks each
// chunk's channel, token and sequence number, joins a request's chunks
// ("C" ... "F", dropped on "A"), enforces the request limits, hands whole
// requests to a ServiceHandler, and cuts responses into chunks of the
// client's buffer size with sequence numbers that keep increasing across
// token renewals.
//
// Security: the policy None only (no signature, no encryption). The chunk
// is protected and checked in exactly two places (protectChunk and
// checkChunk below), where the policies with signing and encryption will
// apply their algorithms; their asymmetric header fields are already read
// and written.
//
// Thread safety: runs on the transport's network thread only (every call,
// including respond(), is made there).
#ifndef LUMBRA_OPCUA_SECURE_CHANNEL_H
#define LUMBRA_OPCUA_SECURE_CHANNEL_H

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "opcua/tcp_server.h"
#include "opcua/types.h"

namespace opcua {

inline constexpr char kSecurityPolicyNone[] = "http://opcfoundation.org/UA/SecurityPolicy#None";

struct ChannelLimits {
  // The revised token lifetime lies in this range.
  std::uint32_t minTokenLifetimeMs = 1000;
  std::uint32_t maxTokenLifetimeMs = 3600000;
  // A connection has this long after its Hello to open its secure channel,
  // else it is closed (Bad_Timeout).
  std::chrono::milliseconds openTimeout{5000};
  // A channel without a session (none yet, or its last one closed or moved
  // to another channel) is closed after this long (Bad_Timeout).
  std::chrono::milliseconds sessionlessTimeout{30000};
};

// Where a request came from and where its response goes.
struct RequestContext {
  ConnectionId connection = 0;
  std::uint32_t channelId = 0;
  std::uint32_t requestId = 0;
  // The endpoint URL of the client's Hello.
  std::string endpointUrl;
  // The client's IP address as text.
  std::string clientAddress;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // A whole request message: the encoding id (NodeId) and the structure.
  // `status` is kGood, or kBadRequestTooLarge when the request exceeded the
  // limits: `body` then holds only its first chunk's part (enough for the
  // request header), and the handler answers with a ServiceFault.
  virtual void request(const RequestContext& context, std::string_view body, std::uint32_t status) = 0;
  // The channel is gone (closed, expired, or its connection ended).
  virtual void channelClosed(std::uint32_t channelId) = 0;
  virtual void tick(std::chrono::steady_clock::time_point now) = 0;
};

class SecureChannelLayer : public ChunkHandler {
 public:
  SecureChannelLayer(ServiceHandler& services, ChannelLimits limits);
  // The transport the responses go through. REQUIRES: set before start.
  void setTransport(TcpServer* transport) { transport_ = transport; }

  // ChunkHandler
  void opened(ConnectionId id, const Negotiated& negotiated) override;
  void chunk(ConnectionId id, std::string_view chunk) override;
  void closed(ConnectionId id) override;
  bool inUse(ConnectionId id) const override;
  void tick(std::chrono::steady_clock::time_point now) override;

  // A session was assigned to the channel `channelId` (created or activated
  // on it) or left it (closed, or activated on another channel). Unknown
  // channels are ignored. A channel with a session has no time limit and is
  // never closed to make room for a new connection.
  void sessionAssigned(std::uint32_t channelId);
  void sessionLeft(std::uint32_t channelId);

  // Sends a response body (encoding id + structure) for the request of
  // `context`. False, with nothing sent, when the channel is gone or when
  // the body exceeds the client's message size or chunk count (the caller
  // then answers with a small ServiceFault, Bad_ResponseTooLarge).
  bool respond(const RequestContext& context, std::string_view body);

 private:
  struct Token {
    std::uint32_t id = 0;
    std::chrono::steady_clock::time_point created;
    std::uint32_t lifetimeMs = 0;
    bool expired(std::chrono::steady_clock::time_point now) const;
  };
  struct Channel {
    ConnectionId connection = 0;
    Negotiated negotiated;
    std::uint32_t id = 0;  // 0 until OpenSecureChannel
    std::uint32_t sessions = 0;  // assigned to the channel
    // Since when the connection waits for its channel (id 0) or the channel
    // has been without a session.
    std::chrono::steady_clock::time_point idleSince;
    Token current;
    Token previous;        // valid until the client uses `current` or it expires
    bool previousValid = false;
    std::uint32_t sendSequence = 0;
    std::uint32_t lastReceivedSequence = 0;
    bool receivedAny = false;
    // The request being joined from its chunks.
    bool joining = false;
    std::uint32_t joiningRequestId = 0;
    std::uint32_t joiningChunks = 0;
    bool joiningTooLarge = false;
    std::string joined;
  };

  void openSecureChannel(Channel& channel, std::string_view chunk);
  void message(Channel& channel, std::string_view chunk);
  void fail(Channel& channel, std::uint32_t status, std::string_view reason);
  bool acceptSequence(Channel& channel, std::uint32_t sequence);
  Channel* channelById(std::uint32_t channelId);
  std::uint32_t nextSequence(Channel& channel);
  // The hooks of the signing and encrypting policies (None: nothing to do).
  static bool checkChunk(std::string_view chunk) { return !chunk.empty(); }
  static void protectChunk(std::string&) {}
  std::string chunkHeader(const char type[4], std::uint32_t size, const Channel& channel) const;

  ServiceHandler& services_;
  const ChannelLimits limits_;
  TcpServer* transport_ = nullptr;
  std::map<ConnectionId, Channel> channels_;
  std::uint32_t nextChannelId_ = 1;
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_SECURE_CHANNEL_H
