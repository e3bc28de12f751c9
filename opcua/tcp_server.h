// The opc.tcp transport: a listening socket and its connections, served by
// one network thread with epoll and non-blocking sockets. It speaks the
// connection protocol itself (Hello / Acknowledge / Error, the message
// header, size limits, the time a client has to say Hello) and hands every
// further whole chunk ("OPN", "MSG", "CLO") to a ChunkHandler, the secure
// channel layer, which knows nothing of sockets.
//
// Input is read and served in rounds: in each round a connection is read
// once (never beyond one receive buffer of unprocessed input; a connection
// that holds that much is not read until it is processed) and at most one
// of its requests is handed on, so one busy connection never holds up the
// others for more than one request.
//
// Every ChunkHandler call and the timer callback run on the network thread;
// send() and close() may be called only from there (from inside those
// calls). stop() may be called from any other thread.
#ifndef LUMBRA_OPCUA_TCP_SERVER_H
#define LUMBRA_OPCUA_TCP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace opcua {

using ConnectionId = std::uint64_t;

struct TransportLimits {
  // What the server offers; the Hello negotiates each one down to what the
  // client can take. The buffers must be at least 8192 bytes.
  std::uint32_t receiveBufferSize = 65535;
  std::uint32_t sendBufferSize = 65535;
  std::uint32_t maxMessageSize = 16 * 1024 * 1024;  // of a request, 0 = no limit
  std::uint32_t maxChunkCount = 4096;                // of a request, 0 = no limit
  // Connections at a time. When one more comes, the oldest connection that
  // carries no session (no Hello yet, no channel, or a channel without a
  // session) is closed to make room; only when every one carries a session
  // is the newcomer refused (Bad_TcpServerTooBusy).
  int maxConnections = 64;
  // A new connection has this long to send its Hello.
  std::chrono::milliseconds helloTimeout{5000};
  // A chunk that has begun to arrive must be whole within this, else the
  // connection is closed (Bad_Timeout).
  std::chrono::milliseconds chunkTimeout{10000};
  // The bytes all connections together may hold: responses queued for
  // peers that do not read them yet and requests still being joined from
  // their chunks. When one more byte would exceed it, the connection that
  // holds most (among equal holders the one idle longest) is dropped, with
  // Bad_TcpNotEnoughResources where its socket takes it.
  std::size_t maxHeldBytes = 256 * 1024 * 1024;
  // What one connection may queue for its peer; beyond it the peer, which
  // reads nothing, is dropped.
  std::size_t maxQueuedOutput = 64 * 1024 * 1024;
};

// What one connection agreed in its Hello / Acknowledge.
struct Negotiated {
  std::uint32_t receiveBufferSize = 0;  // largest chunk the server accepts
  std::uint32_t sendBufferSize = 0;     // largest chunk the server sends
  std::uint32_t maxRequestSize = 0;     // the server's limit, 0 = none
  std::uint32_t maxRequestChunks = 0;   // the server's limit, 0 = none
  std::uint32_t maxResponseSize = 0;    // the client's limit, 0 = none
  std::uint32_t maxResponseChunks = 0;  // the client's limit, 0 = none
  std::string endpointUrl;              // as the client sent it
  std::string clientAddress;            // the peer's IP address as text ("127.0.0.2")
};

class ChunkHandler {
 public:
  virtual ~ChunkHandler() = default;
  // The connection finished its Hello; chunks follow.
  virtual void opened(ConnectionId id, const Negotiated& negotiated) = 0;
  // One whole chunk, header included: type "OPN", "MSG" or "CLO", chunk
  // type "F", "C" or "A", size already checked against the receive buffer.
  virtual void chunk(ConnectionId id, std::string_view chunk) = 0;
  // The connection is gone (either side closed it); no call follows.
  virtual void closed(ConnectionId id) = 0;
  // Whether the connection carries a session. A full server closes the
  // oldest connection without one to make room for a new connection.
  virtual bool inUse(ConnectionId id) const = 0;
  // Called on the network thread about every `tickInterval` and after each
  // batch of events, with the monotonic time.
  virtual void tick(std::chrono::steady_clock::time_point now) = 0;
};

class TcpServer {
 public:
  TcpServer(ChunkHandler& handler, TransportLimits limits);
  ~TcpServer();  // stop()
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Listens on `address`:`port` (port 0: any free port, see port()) and
  // starts the network thread. False with a reason in `error` when the
  // socket cannot be bound. REQUIRES: not started.
  bool start(const std::string& address, std::uint16_t port, std::string* error);
  // Closes every connection (the handler hears closed() for each) and ends
  // the thread. Idempotent. REQUIRES: not called from the network thread.
  void stop();
  std::uint16_t port() const { return port_; }

  // Network thread only. Queues `bytes` (one or more whole chunks) for the
  // connection; false when it is not open. Never ends the connection while
  // the caller runs: a connection that fails is dropped (and the handler
  // hears closed()) only after the current event.
  bool send(ConnectionId id, std::string bytes);
  // Network thread only. Sends an Error message ("ERR": `status`, `reason`)
  // when `status` is not 0, then closes the connection after its queued
  // bytes have gone (at most a short while).
  void close(ConnectionId id, std::uint32_t status = 0, std::string_view reason = {});
  // Network thread only. The handler holds `bytes` for the connection (a
  // request it joins); counted against maxHeldBytes, which may drop this
  // or another connection at once (as send() may).
  void holding(ConnectionId id, std::size_t bytes);

  // How often tick() runs when nothing happens.
  static constexpr std::chrono::milliseconds kTickInterval{10};

 private:
  struct Connection;

  void run();
  void accept();
  void readFrom(Connection& c);
  void writeTo(Connection& c);
  // Hands on whole chunks up to and including one request's last chunk
  // (or a Hello); queues the connection for the next round when more may
  // wait.
  void processInput(Connection& c);
  void processQueued();
  // The most unprocessed input the connection may hold.
  std::size_t inputLimit(const Connection& c) const;
  void handleHello(Connection& c, std::string_view message);
  void drop(ConnectionId id);
  void dropSoon(Connection& c);
  // Closes the oldest connection without a session, at once; false when
  // every connection carries one.
  bool makeRoom();
  // Sends an Error message at once, as far as the socket takes it without
  // waiting, before the connection is dropped; nothing when output is queued
  // (the message would come in its middle).
  void sendErrorNow(const Connection& c, std::uint32_t status, std::string_view reason);
  void updateEvents(Connection& c);
  // Drops the connections that hold most until the rest fit maxHeldBytes.
  void keepWithinBudget();

  ChunkHandler& handler_;
  const TransportLimits limits_;
  int listenFd_ = -1;
  int epollFd_ = -1;
  int wakeFd_ = -1;  // eventfd: stop() wakes the thread
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> running_{false};

  // Network thread only.
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  ConnectionId nextId_ = 1;
  // Connections whose input may hold a whole chunk, served in this order.
  std::vector<ConnectionId> toProcess_;
};

// Helpers of the connection protocol, also for tests and fuzz targets.
namespace tcp {
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::uint32_t kMinBufferSize = 8192;
inline constexpr std::size_t kMaxUrlLength = 4096;
// "ERR" + "F" + size, error, reason.
std::string errorMessage(std::uint32_t status, std::string_view reason);
}  // namespace tcp

}  // namespace opcua

#endif  // LUMBRA_OPCUA_TCP_SERVER_H
