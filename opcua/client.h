// A small blocking OPC UA client for programs (opcwatch, benchmarks): one
// TCP connection, one secure channel with the policy None, one anonymous
// session, and the services a monitoring program needs (Read, Write,
// Browse, subscriptions, monitored items, Publish). Requests and responses
// are the stack's own structures (services.h); every call returns a
// ClientStatus instead of throwing.
//
// Each call sends its request and waits for its response, at most
// ClientOptions::timeout (Publish: as long as the caller says). Publish
// requests may also be sent ahead (sendPublish) and collected later
// (receivePublish), so that the server always holds one while the client
// handles the previous response; responses that arrive for another request
// than the one awaited are kept until it is awaited.
//
// The channel's security token is renewed before a request once three
// quarters of its lifetime have passed.
//
// An interrupt descriptor (setInterruptFd) ends any wait early with
// Bad_RequestInterrupted as soon as it is readable (a program's signal
// handler writes to a pipe); the request stays pending on the server.
//
// Thread safety: none; one thread uses a Client at a time.
#ifndef LUMBRA_OPCUA_CLIENT_H
#define LUMBRA_OPCUA_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/codec.h"
#include "opcua/secure_channel.h"
#include "opcua/services.h"
#include "opcua/status_codes.h"
#include "opcua/types.h"

namespace opcua {

// ---------------------------------------------------------------------------
// Framing: the messages a client writes, byte for byte. The client below
// uses them, and so do the stack's tests that write chunks by hand.

struct HelloParameters {
  std::uint32_t receiveBufferSize = 65535;
  std::uint32_t sendBufferSize = 65535;
  std::uint32_t maxMessageSize = 0;  // of a response, 0: no limit
  std::uint32_t maxChunkCount = 0;   // of a response, 0: no limit
  std::string endpointUrl;
};

// The size of a MSG chunk's headers: message header, channel id, token id,
// sequence number and request id.
inline constexpr std::size_t kChunkHeadersSize = 24;

// A whole "HELF" message.
inline std::string encodeHello(const HelloParameters& hello) {
  std::string out;
  Encoder e(&out);
  e.raw("HELF");
  e.uint32(0);  // size, patched below
  e.uint32(0);  // protocol version
  e.uint32(hello.receiveBufferSize);
  e.uint32(hello.sendBufferSize);
  e.uint32(hello.maxMessageSize);
  e.uint32(hello.maxChunkCount);
  e.string(hello.endpointUrl);
  e.patchUint32(4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// A whole "OPNF" message with the policy None: asymmetric header (no
// certificates), sequence header and `request` with its encoding id.
inline std::string encodeOpenSecureChannel(std::uint32_t channelId, std::uint32_t sequenceNumber,
                                           std::uint32_t requestId, const OpenSecureChannelRequest& request) {
  std::string out;
  Encoder e(&out);
  e.raw("OPNF");
  e.uint32(0);
  e.uint32(channelId);
  e.string(kSecurityPolicyNone);
  e.nullString();  // sender certificate
  e.nullString();  // receiver certificate thumbprint
  e.uint32(sequenceNumber);
  e.uint32(requestId);
  encodeMessage(e, request);
  e.patchUint32(4, static_cast<std::uint32_t>(out.size()));
  return out;
}

// One "MSG"/"CLO" chunk (`type` "MSG" or "CLO", `chunkType` 'F', 'C' or
// 'A') carrying `part` of a message body.
inline std::string encodeChunk(std::string_view type, char chunkType, std::uint32_t channelId, std::uint32_t tokenId,
                               std::uint32_t sequenceNumber, std::uint32_t requestId, std::string_view part) {
  std::string out;
  out.reserve(part.size() + kChunkHeadersSize);
  Encoder e(&out);
  e.raw(type.substr(0, 3));
  e.raw(std::string_view(&chunkType, 1));
  e.uint32(static_cast<std::uint32_t>(part.size() + kChunkHeadersSize));
  e.uint32(channelId);
  e.uint32(tokenId);
  e.uint32(sequenceNumber);
  e.uint32(requestId);
  e.raw(part);
  return out;
}

// Reads the asymmetric and sequence headers of an "OPN" message's bytes
// after its 8-byte message header, leaving `decoder` at the body's type id.
// Returns the request id (0 when the headers are malformed: the decoder has
// failed then).
inline std::uint32_t skipOpenHeaders(Decoder& decoder) {
  decoder.uint32();  // channel id
  decoder.string();  // security policy
  decoder.string();  // sender certificate
  decoder.string();  // receiver certificate thumbprint
  decoder.uint32();  // sequence number
  const std::uint32_t requestId = decoder.uint32();
  return decoder.ok() ? requestId : 0;
}

// ---------------------------------------------------------------------------
// Node ids as text.

// "i=2258", "ns=2;i=7", "s=Name", "ns=2;s=GROUP1.md13" (the text after "s="
// is taken as it is, ';' included). False for anything else (GUID and
// opaque ids are not read).
bool parseNodeId(std::string_view text, NodeId* id);

// ---------------------------------------------------------------------------
// The client.

// A call's outcome: Good, or a status code and a text for people.
struct ClientStatus {
  std::uint32_t code = kGood;
  std::string text;
  bool ok() const { return code == kGood; }
  // "no response in time (BadTimeout)"; the name alone without a text.
  std::string toString() const;
};

struct ClientOptions {
  // How long connect() and each request wait for their answer.
  std::chrono::milliseconds timeout{10000};
  std::uint32_t requestedTokenLifetimeMs = 600000;
  double requestedSessionTimeoutMs = 60000;
  std::string sessionName = "lumbra client";
  std::string applicationUri = "urn:lumbra:client";
  // The largest response chunk this client takes (at least 8192).
  std::uint32_t receiveBufferSize = 65535;
};

// Parameters of createSubscription().
struct SubscriptionParameters {
  double publishingIntervalMs = 500;
  std::uint32_t lifetimeCount = 1200;
  std::uint32_t maxKeepAliveCount = 10;
  std::uint32_t maxNotificationsPerPublish = 0;  // 0: no limit
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Closes the connection without any message (call disconnect() first for
  // a clean end).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to `endpointUrl` ("opc.tcp://host:port[/path]"): Hello,
  // OpenSecureChannel (policy None), CreateSession and ActivateSession
  // (anonymous). Fails with Bad_TcpEndpointUrlInvalid for a malformed URL,
  // Bad_ConnectionClosed / Bad_CommunicationError when the server cannot be
  // reached or drops the connection, Bad_Timeout, or the server's status.
  // REQUIRES: not connected.
  ClientStatus connect(const std::string& endpointUrl);

  // CloseSession (deleting the session's subscriptions), then
  // CloseSecureChannel and the connection. Returns CloseSession's status;
  // the connection is closed in any case.
  ClientStatus disconnect();
  bool connected() const { return fd_ >= 0; }

  // A readable `fd` ends every wait with Bad_RequestInterrupted; -1: none.
  // The descriptor is never read.
  void setInterruptFd(int fd) { interruptFd_ = fd; }

  // The services. Each fails with the request's ServiceFault or service
  // result, with a status of the connection (as connect()), or with
  // Bad_UnknownResponse for a response that does not decode; the per-node
  // results come back in `results`, one per node asked.
  ClientStatus read(const std::vector<ReadValueId>& nodes, std::vector<DataValue>* results,
                    TimestampsToReturn timestamps = TimestampsToReturn::kBoth);
  // The Value attribute of each node.
  ClientStatus readValues(const std::vector<NodeId>& nodes, std::vector<DataValue>* results);
  ClientStatus write(const std::vector<WriteValue>& nodes, std::vector<StatusCode>* results);
  // The Value attribute of one node; `status` is the node's result.
  ClientStatus writeValue(const NodeId& node, const Variant& value, std::uint32_t* status);
  ClientStatus browse(const std::vector<BrowseDescription>& nodes, std::vector<BrowseResult>* results);
  // The index of `uri` in the server's NamespaceArray; Bad_NotFound when the
  // server has no such namespace.
  ClientStatus namespaceIndex(const std::string& uri, std::uint16_t* index);

  ClientStatus createSubscription(const SubscriptionParameters& parameters, CreateSubscriptionResponse* response);
  ClientStatus deleteSubscriptions(const std::vector<std::uint32_t>& subscriptionIds, std::vector<StatusCode>* results);
  ClientStatus createMonitoredItems(std::uint32_t subscriptionId, const std::vector<MonitoredItemCreateRequest>& items,
                                    std::vector<MonitoredItemCreateResult>* results,
                                    TimestampsToReturn timestamps = TimestampsToReturn::kBoth);
  ClientStatus deleteMonitoredItems(std::uint32_t subscriptionId, const std::vector<std::uint32_t>& monitoredItemIds,
                                    std::vector<StatusCode>* results);

  // Sends a Publish request with `acknowledgements` and returns at once;
  // `requestId` names it for receivePublish().
  ClientStatus sendPublish(const std::vector<SubscriptionAcknowledgement>& acknowledgements, std::uint32_t* requestId);
  // Waits up to `wait` for the response to the Publish request `requestId`.
  // On Bad_Timeout or Bad_RequestInterrupted the request stays pending and
  // may be waited for again.
  ClientStatus receivePublish(std::uint32_t requestId, PublishResponse* response, std::chrono::milliseconds wait);
  // Both at once.
  ClientStatus publish(const std::vector<SubscriptionAcknowledgement>& acknowledgements, PublishResponse* response,
                       std::chrono::milliseconds wait);

  // The data changes a notification message carries (all its
  // DataChangeNotifications, in order).
  static std::vector<MonitoredItemNotification> dataChanges(const NotificationMessage& message);

  // Any other service: sends `request` (its header's token and handle are
  // filled in) and decodes the response into `response`.
  template <EncodableStructure Request, EncodableStructure Response>
  ClientStatus call(Request request, Response* response) {
    std::uint32_t requestId = 0;
    ClientStatus status = send(request, &requestId);
    if (!status.ok()) return status;
    return receive(requestId, response, options_.timeout);
  }

  // Sends `request` without waiting for the response.
  template <EncodableStructure Request>
  ClientStatus send(Request request, std::uint32_t* requestId) {
    std::string body;
    if (!encodeRequest(request, &body)) return {kBadEncodingError, "the request cannot be encoded"};
    return sendMessage(body, requestId);
  }

  // Waits up to `wait` for the response to `requestId` and decodes it.
  template <EncodableStructure Response>
  ClientStatus receive(std::uint32_t requestId, Response* response, std::chrono::milliseconds wait) {
    std::string body;
    ClientStatus status = receiveMessage(requestId, wait, &body);
    if (!status.ok()) return status;
    return decodeResponse(body, Response::kBinaryEncodingId, [response](Decoder& decoder) {
      decode(decoder, *response);
      return response->responseHeader.serviceResult.code;
    });
  }

  // The server's answers to connect().
  std::uint32_t channelId() const { return channelId_; }
  std::uint32_t revisedTokenLifetimeMs() const { return tokenLifetimeMs_; }
  const NodeId& sessionId() const { return sessionId_; }

 private:
  // A message as it came off the connection, chunks joined.
  struct Message {
    std::string type;  // "MSG", "OPN", "ERR", ...
    std::uint32_t requestId = 0;
    std::string body;  // after the sequence header; for "ERR" after the message header
  };

  // Fills in the request header (session token, handle, time) and writes
  // the message body; false when the request cannot be encoded.
  template <EncodableStructure Request>
  bool encodeRequest(Request& request, std::string* body) {
    request.requestHeader.authenticationToken = authenticationToken_;
    request.requestHeader.requestHandle = nextHandle_++;
    request.requestHeader.timestamp = DateTime::now();
    Encoder encoder(body);
    encodeMessage(encoder, request);
    return encoder.ok();
  }
  ClientStatus openConnection(const std::string& host, const std::string& port);
  ClientStatus openChannel(SecurityTokenRequestType type);
  ClientStatus renewTokenIfDue();
  ClientStatus sendMessage(std::string_view body, std::uint32_t* requestId);
  ClientStatus receiveMessage(std::uint32_t requestId, std::chrono::milliseconds wait, std::string* body);
  // The next whole message (chunks of one request joined), waiting until
  // `deadline`.
  ClientStatus nextMessage(std::chrono::steady_clock::time_point deadline, Message* message);
  // Reads at least one more byte into inbox_.
  ClientStatus fill(std::chrono::steady_clock::time_point deadline);
  ClientStatus sendAll(std::string_view bytes);
  // Closes the socket and forgets the channel and the session.
  void drop();
  // A failure that ends the connection.
  ClientStatus fail(std::uint32_t code, std::string text);
  // Checks the response's type id (a ServiceFault gives its status), then
  // decodes the body with `decodeBody`, which returns the service result.
  ClientStatus decodeResponse(std::string_view body, std::uint32_t expectedId,
                              const std::function<std::uint32_t(Decoder&)>& decodeBody);

  const ClientOptions options_;
  int fd_ = -1;
  int interruptFd_ = -1;
  std::string endpointUrl_;
  std::string inbox_;  // bytes read and not yet taken as a message
  // The server's Acknowledge.
  std::uint32_t serverReceiveBuffer_ = 8192;
  std::uint32_t serverMaxMessageSize_ = 0;
  std::uint32_t serverMaxChunkCount_ = 0;
  // The channel.
  std::uint32_t channelId_ = 0;
  std::uint32_t tokenId_ = 0;
  std::uint32_t tokenLifetimeMs_ = 0;
  std::chrono::steady_clock::time_point tokenCreated_;
  std::uint32_t nextSequence_ = 1;
  std::uint32_t nextRequestId_ = 1;
  std::uint32_t nextHandle_ = 1;
  // Parts of responses being joined, and whole responses kept until their
  // request is awaited, by request id.
  std::map<std::uint32_t, std::string> partial_;
  std::map<std::uint32_t, Message> kept_;
  // The session.
  NodeId sessionId_;
  NodeId authenticationToken_;
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_CLIENT_H
