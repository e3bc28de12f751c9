#include "opcua/secure_channel.h"

#include <algorithm>

#include "opcua/codec.h"
#include "opcua/services.h"
#include "opcua/status_codes.h"

namespace opcua {

namespace {

using Clock = std::chrono::steady_clock;

// Message header (8), channel id (4), token id (4), sequence header (8).
constexpr std::size_t kSymmetricOverhead = 24;
// A sequence number above this may be followed by one below 1024.
constexpr std::uint32_t kSequenceWrapFrom = 4294966271u;

}  // namespace

bool SecureChannelLayer::Token::expired(Clock::time_point now) const {
  // A token stays usable for a quarter of its lifetime beyond it, so that a
  // client that renews late is not cut off.
  return now > created + std::chrono::milliseconds(static_cast<std::uint64_t>(lifetimeMs) * 5 / 4);
}

SecureChannelLayer::SecureChannelLayer(ServiceHandler& services, ChannelLimits limits)
    : services_(services), limits_(limits) {}

void SecureChannelLayer::opened(ConnectionId id, const Negotiated& negotiated) {
  Channel& channel = channels_[id];
  channel.connection = id;
  channel.negotiated = negotiated;
  channel.idleSince = Clock::now();
}

bool SecureChannelLayer::inUse(ConnectionId id) const {
  auto found = channels_.find(id);
  return found != channels_.end() && found->second.sessions > 0;
}

SecureChannelLayer::Channel* SecureChannelLayer::channelById(std::uint32_t channelId) {
  for (auto& [connection, channel] : channels_) {
    if (channel.id == channelId && channelId != 0) return &channel;
  }
  return nullptr;
}

void SecureChannelLayer::sessionAssigned(std::uint32_t channelId) {
  if (Channel* channel = channelById(channelId)) ++channel->sessions;
}

void SecureChannelLayer::sessionLeft(std::uint32_t channelId) {
  Channel* channel = channelById(channelId);
  if (channel == nullptr || channel->sessions == 0) return;
  if (--channel->sessions == 0) channel->idleSince = Clock::now();
}

void SecureChannelLayer::closed(ConnectionId id) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  const std::uint32_t channelId = found->second.id;
  channels_.erase(found);
  if (channelId != 0) services_.channelClosed(channelId);
}

void SecureChannelLayer::tick(Clock::time_point now) {
  for (auto& [connection, channel] : channels_) {
    // fail() only asks the transport to close: the channel stays until closed().
    if (channel.id != 0 && channel.current.expired(now)) {
      fail(channel, kBadSecureChannelTokenUnknown, "security token expired");
    } else if (channel.id == 0 && now - channel.idleSince >= limits_.openTimeout) {
      fail(channel, kBadTimeout,
           "no secure channel opened within " + std::to_string(limits_.openTimeout.count()) + " ms");
    } else if (channel.id != 0 && channel.sessions == 0 && now - channel.idleSince >= limits_.sessionlessTimeout) {
      fail(channel, kBadTimeout, "no session within " + std::to_string(limits_.sessionlessTimeout.count()) + " ms");
    }
  }
  services_.tick(now);
}

void SecureChannelLayer::fail(Channel& channel, std::uint32_t status, std::string_view reason) {
  // The transport reports closed() once the connection is gone, which ends
  // the channel here and at the services.
  transport_->close(channel.connection, status, reason);
}

void SecureChannelLayer::chunk(ConnectionId id, std::string_view chunk) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  Channel& channel = found->second;
  if (!checkChunk(chunk)) {
    fail(channel, kBadSecurityChecksFailed, "chunk check failed");
    return;
  }
  const std::string_view type = chunk.substr(0, 3);
  if (type == "OPN") {
    openSecureChannel(channel, chunk);
  } else if (channel.id == 0) {
    fail(channel, kBadSecureChannelIdInvalid, "no secure channel open");
  } else if (type == "CLO") {
    transport_->close(channel.connection);
  } else {
    message(channel, chunk);
  }
}

bool SecureChannelLayer::acceptSequence(Channel& channel, std::uint32_t sequence) {
  if (channel.receivedAny) {
    const std::uint32_t last = channel.lastReceivedSequence;
    const bool next = sequence == last + 1 || (last > kSequenceWrapFrom && sequence < 1024);
    if (!next) return false;
  }
  channel.receivedAny = true;
  channel.lastReceivedSequence = sequence;
  return true;
}

std::uint32_t SecureChannelLayer::nextSequence(Channel& channel) {
  // Starts at 1; after kSequenceWrapFrom it wraps to a number below 1024.
  if (channel.sendSequence >= kSequenceWrapFrom) channel.sendSequence = 0;
  return ++channel.sendSequence;
}

void SecureChannelLayer::openSecureChannel(Channel& channel, std::string_view chunk) {
  if (chunk[3] != 'F') {
    fail(channel, kBadTcpMessageTypeInvalid, "OpenSecureChannel in pieces");
    return;
  }
  Decoder d(chunk.substr(8), DecodeLimits{65536, 1024, 8});
  const std::uint32_t channelId = d.uint32();
  const std::string policy = d.string();
  const std::string senderCertificate = d.string();
  const std::string receiverThumbprint = d.string();
  const std::uint32_t sequence = d.uint32();
  const std::uint32_t requestId = d.uint32();
  NodeId type;
  d.read(type);
  OpenSecureChannelRequest request;
  decode(d, request);
  if (!d.ok() || type != NodeId::numeric(OpenSecureChannelRequest::kBinaryEncodingId)) {
    fail(channel, kBadDecodingError, "malformed OpenSecureChannel");
    return;
  }
  if (policy != kSecurityPolicyNone) {
    fail(channel, kBadSecurityPolicyRejected, "only the security policy None is offered");
    return;
  }
  if (request.securityMode != MessageSecurityMode::kNone) {
    fail(channel, kBadSecurityModeRejected, "only the security mode None is offered");
    return;
  }
  const bool renew = request.requestType == SecurityTokenRequestType::kRenew;
  if (renew != (channel.id != 0) || (renew && channelId != channel.id)) {
    fail(channel, kBadSecureChannelIdInvalid, renew ? "renewal of an unknown channel" : "channel already open");
    return;
  }
  // The first OpenSecureChannel starts the client's sequence numbers.
  if (!renew) channel.receivedAny = false;
  if (!acceptSequence(channel, sequence)) {
    fail(channel, kBadSequenceNumberInvalid, "sequence number out of order");
    return;
  }

  const auto now = Clock::now();
  if (!renew) {
    channel.id = nextChannelId_++;
    channel.idleSince = now;  // the session's time begins
  }
  if (nextChannelId_ == 0) nextChannelId_ = 1;
  if (renew) {
    channel.previous = channel.current;
    channel.previousValid = true;
  }
  channel.current.id = renew ? channel.current.id + 1 : 1;
  channel.current.created = now;
  channel.current.lifetimeMs =
      std::clamp(request.requestedLifetime, limits_.minTokenLifetimeMs, limits_.maxTokenLifetimeMs);

  OpenSecureChannelResponse response;
  response.responseHeader.timestamp = DateTime::now();
  response.responseHeader.requestHandle = request.requestHeader.requestHandle;
  response.serverProtocolVersion = 0;
  response.securityToken.channelId = channel.id;
  response.securityToken.tokenId = channel.current.id;
  response.securityToken.createdAt = DateTime::now();
  response.securityToken.revisedLifetime = channel.current.lifetimeMs;

  std::string out;
  Encoder e(&out);
  e.raw("OPNF");
  e.uint32(0);  // size
  e.uint32(channel.id);
  e.string(kSecurityPolicyNone);
  e.nullString();  // no certificate
  e.nullString();  // no thumbprint
  e.uint32(nextSequence(channel));
  e.uint32(requestId);
  e.write(NodeId::numeric(OpenSecureChannelResponse::kBinaryEncodingId));
  encode(e, response);
  e.patchUint32(4, static_cast<std::uint32_t>(out.size()));
  protectChunk(out);
  transport_->send(channel.connection, std::move(out));
}

void SecureChannelLayer::message(Channel& channel, std::string_view chunk) {
  if (chunk.size() < kSymmetricOverhead) {
    fail(channel, kBadDecodingError, "chunk too short");
    return;
  }
  Decoder d(chunk.substr(8, kSymmetricOverhead - 8));
  const std::uint32_t channelId = d.uint32();
  const std::uint32_t tokenId = d.uint32();
  const std::uint32_t sequence = d.uint32();
  const std::uint32_t requestId = d.uint32();
  if (channelId != channel.id) {
    fail(channel, kBadSecureChannelIdInvalid, "wrong secure channel id");
    return;
  }
  const auto now = Clock::now();
  if (tokenId == channel.current.id) {
    channel.previousValid = false;  // the client has moved on to the new token
  } else if (!(channel.previousValid && tokenId == channel.previous.id && !channel.previous.expired(now))) {
    fail(channel, kBadSecureChannelTokenUnknown, "unknown security token");
    return;
  }
  if (!acceptSequence(channel, sequence)) {
    fail(channel, kBadSequenceNumberInvalid, "sequence number out of order");
    return;
  }
  const char chunkType = chunk[3];
  const std::string_view part = chunk.substr(kSymmetricOverhead);
  if (channel.joining && requestId != channel.joiningRequestId) {
    fail(channel, kBadTcpMessageTypeInvalid, "chunks of two requests interleaved");
    return;
  }
  if (chunkType == 'A') {  // the client gave the request up
    channel.joining = false;
    channel.joined.clear();
    transport_->holding(channel.connection, 0);
    return;
  }
  if (!channel.joining) {
    channel.joining = true;
    channel.joiningRequestId = requestId;
    channel.joiningChunks = 0;
    channel.joiningTooLarge = false;
    channel.joined.clear();
  }
  ++channel.joiningChunks;
  const Negotiated& n = channel.negotiated;
  if (!channel.joiningTooLarge) {
    const bool tooMany = n.maxRequestChunks != 0 && channel.joiningChunks > n.maxRequestChunks;
    const bool tooLong = n.maxRequestSize != 0 && channel.joined.size() + part.size() > n.maxRequestSize;
    if (tooMany || tooLong) {
      channel.joiningTooLarge = true;  // keep only the first part, for its request header
      if (channel.joiningChunks == 1) channel.joined.assign(part);
    } else {
      channel.joined.append(part);
    }
  }
  if (chunkType != 'F') {
    transport_->holding(channel.connection, channel.joined.size());
    return;
  }

  channel.joining = false;
  std::string body = std::move(channel.joined);
  channel.joined.clear();
  transport_->holding(channel.connection, 0);
  RequestContext context;
  context.connection = channel.connection;
  context.channelId = channel.id;
  context.requestId = requestId;
  context.endpointUrl = n.endpointUrl;
  context.clientAddress = n.clientAddress;
  services_.request(context, body, channel.joiningTooLarge ? kBadRequestTooLarge : kGood);
}

std::string SecureChannelLayer::chunkHeader(const char type[4], std::uint32_t size, const Channel& channel) const {
  std::string header;
  Encoder e(&header);
  e.raw(std::string_view(type, 4));
  e.uint32(size);
  e.uint32(channel.id);
  // After a renewal the responses keep the old token until the client has
  // used the new one.
  e.uint32(channel.previousValid ? channel.previous.id : channel.current.id);
  return header;
}

bool SecureChannelLayer::respond(const RequestContext& context, std::string_view body) {
  auto found = channels_.find(context.connection);
  if (found == channels_.end() || found->second.id != context.channelId) return false;
  Channel& channel = found->second;
  const Negotiated& n = channel.negotiated;
  const std::size_t perChunk = n.sendBufferSize - kSymmetricOverhead;
  const std::size_t chunks = std::max<std::size_t>(1, (body.size() + perChunk - 1) / perChunk);
  if ((n.maxResponseSize != 0 && body.size() > n.maxResponseSize) ||
      (n.maxResponseChunks != 0 && chunks > n.maxResponseChunks)) {
    return false;
  }
  std::string out;
  out.reserve(body.size() + chunks * kSymmetricOverhead);
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::string_view part = body.substr(i * perChunk, perChunk);
    std::string piece = chunkHeader(i + 1 == chunks ? "MSGF" : "MSGC",
                                    static_cast<std::uint32_t>(part.size() + kSymmetricOverhead), channel);
    Encoder e(&piece);
    e.uint32(nextSequence(channel));
    e.uint32(context.requestId);
    e.raw(part);
    protectChunk(piece);
    out.append(piece);
  }
  return transport_->send(channel.connection, std::move(out));
}

}  // namespace opcua
