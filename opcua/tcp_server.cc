/*
 * Each pass of run() waits on epoll, reads or writes the sockets that are ready, serves one round
 * of queued input, then checks deadlines and ticks the handler. Epoll keys are connection ids,
 * with 0 reserved for the listener and UINT64_MAX for the eventfd that stop() writes. Input flows
 * readFrom() → toProcess_ → processQueued() → processInput(), which answers the Hello itself and
 * hands later chunks to the handler; output flows send() → the connection's queue → writeTo(),
 * with updateEvents() keeping epoll interest in step. Ending a connection has two steps: close()
 * and dropSoon() only mark it closing with a deadline, and run() later calls drop(), which frees
 * it and tells the handler. keepWithinBudget() and makeRoom() pick connections to end across the
 * whole map.
 */
#include "opcua/tcp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "opcua/codec.h"
#include "opcua/status_codes.h"

namespace opcua {

namespace {

using Clock = std::chrono::steady_clock;

// How long a closing connection may take to send what is queued.
constexpr std::chrono::milliseconds kCloseGrace{1000};

// Reads a little-endian 32-bit field at any alignment: memcpy avoids an unaligned load and le32toh
// turns wire order into host order, so bytes 1C 00 00 00 give 28. p must have 4 readable bytes.
std::uint32_t readUint32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}

}  // namespace

namespace tcp {

// The size field is written as 0 and then patched at byte offset 4, just after "ERRF", once the
// status and the reason (cut to kMaxUrlLength bytes, which keeps the message bounded) have been
// encoded.
std::string errorMessage(std::uint32_t status, std::string_view reason) {
  std::string out;
  Encoder e(&out);
  e.raw("ERRF");
  e.uint32(0);  // size, patched below
  e.uint32(status);
  e.string(reason.substr(0, kMaxUrlLength));
  e.patchUint32(4, static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace tcp

// Owned by connections_. `input` holds received bytes not yet consumed; `output` is a send queue
// whose first outputSent bytes have already gone; `closing` means close() or dropSoon() ran and
// run() drops it once closeDeadline passes.
struct TcpServer::Connection {
  ConnectionId id = 0;
  int fd = -1;
  bool helloDone = false;
  bool closing = false;
  // The interest last given to epoll, so updateEvents() calls epoll_ctl only when it changes; it
  // starts as read only, matching what accept() registers.
  bool wantsRead = true;
  bool wantsWrite = false;
  // Keeps an id in toProcess_ at most once.
  bool queued = false;  // in toProcess_
  Clock::time_point acceptedAt;
  // close() sets it to now + kCloseGrace, dropSoon() to the earliest time point, which run()'s
  // next deadline check treats as passed.
  Clock::time_point closeDeadline;
  // When the first chunk in `input` began to arrive.
  Clock::time_point chunkStarted;
  Negotiated negotiated;
  std::string input;
  std::string output;
  std::size_t outputSent = 0;
  // Replaced, not added to, by each holding() call.
  std::size_t handlerHeld = 0;  // what the handler holds for it
  // When the peer last sent a chunk or took some output.
  Clock::time_point lastProgress;
  // Counts all of `output`, including the part already sent, until writeTo() clears the queue once
  // it has gone entirely.
  std::size_t held() const { return output.size() + handlerHeld; }
};

// handler_ is a reference: the handler must outlive the server, since stop() in the destructor
// still lets run() call closed() for each connection.
TcpServer::TcpServer(ChunkHandler& handler, TransportLimits limits) : handler_(handler), limits_(limits) {}

TcpServer::~TcpServer() { stop(); }

// Binds an IPv4 listener, reads back the port, registers the listener and the eventfd with epoll
// under their reserved keys, and only then starts run() on the network thread.
bool TcpServer::start(const std::string& address, std::uint16_t port, std::string* error) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  // inet_pton returns 1 only for dotted IPv4 text, so a host name such as "localhost" is refused
  // here.
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
    *error = "not an IPv4 address: " + address;
    return false;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  // SO_REUSEADDR lets a restarted server bind the port while earlier connections still linger in
  // TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The || chain stops at the first failure, so bind and listen run only on a valid socket; 64 is
  // the backlog of connections not yet accepted.
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(listenFd_, 64) != 0) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // With port 0 the kernel chose the port; getsockname reads it back so port() reports the real
  // one.
  socklen_t length = sizeof where;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&where), &length);
  port_ = ntohs(where.sin_port);

  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event listenEvent{};
  listenEvent.events = EPOLLIN;
  listenEvent.data.u64 = 0;  // connection ids start at 1
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &listenEvent);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  // The eventfd's key; run() skips its events, whose only role is to end epoll_wait at once.
  wakeEvent.data.u64 = UINT64_MAX;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wakeEvent);

  // Set before the thread starts, so run()'s loop does not end on its first check.
  running_ = true;
  thread_ = std::thread(&TcpServer::run, this);
  return true;
}

void TcpServer::stop() {
  // A thread that is not joinable was never started or has already been stopped, which makes a
  // second call do nothing.
  if (!thread_.joinable()) return;
  running_ = false;
  const std::uint64_t one = 1;
  // Wakes an epoll_wait that may block for up to kTickInterval; should the write fail, the loop
  // still sees running_ false after at most one tick.
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
  // The descriptors are closed only after join, because run() drops every connection, which uses
  // epollFd_, before it returns.
  thread_.join();
  ::close(listenFd_);
  ::close(epollFd_);
  ::close(wakeFd_);
  listenFd_ = epollFd_ = wakeFd_ = -1;
}

void TcpServer::run() {
  std::vector<epoll_event> events(64);
  while (running_) {
    // Input that waits to be processed: look at the sockets without waiting.
    const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()),
                             toProcess_.empty() ? static_cast<int>(kTickInterval.count()) : 0);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t key = events[i].data.u64;
      // The listener's key: accept() drains every pending connection.
      if (key == 0) {
        accept();
        continue;
      }
      if (key == UINT64_MAX) continue;  // stop() woke us
      auto found = connections_.find(key);
      // A connection dropped earlier in this batch may still have events in the array; looking it
      // up by id keeps its freed state from being touched.
      if (found == connections_.end()) continue;
      Connection& c = *found->second;
      // Error or hangup: dropped at once, without an Error message.
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        drop(key);
        continue;
      }
      if (events[i].events & EPOLLIN) readFrom(c);
      // readFrom() may have dropped the connection at end of stream, so the map is checked again
      // before writeTo() touches c.
      if (connections_.count(key) != 0 && (events[i].events & EPOLLOUT)) writeTo(c);
    }
    processQueued();
    const auto now = Clock::now();
    std::vector<ConnectionId> expired;
    for (auto& [id, c] : connections_) {
      // A closing connection goes once its deadline passes (at once after dropSoon()); one without
      // a Hello goes once helloTimeout has run since accept, e.g. 5000 ms, with no Error message
      // sent.
      if (c->closing ? now >= c->closeDeadline : !c->helloDone && now - c->acceptedAt >= limits_.helloTimeout) {
        expired.push_back(id);
      } else if (!c->closing && c->helloDone && !c->input.empty() && now - c->chunkStarted >= limits_.chunkTimeout) {
        close(id, kBadTimeout, "chunk not completed within " + std::to_string(limits_.chunkTimeout.count()) + " ms");
      }
    }
    // Dropped after the loop, because drop() erases from the map being iterated.
    for (ConnectionId id : expired) drop(id);
    handler_.tick(now);
  }
  // On stop, every remaining connection is dropped here on the network thread, so the handler
  // hears closed() for each one that finished its Hello.
  std::vector<ConnectionId> all;
  for (auto& entry : connections_) all.push_back(entry.first);
  for (ConnectionId id : all) drop(id);
}

// Accepts until accept4 fails, which happens once the backlog is empty (EAGAIN) or on any other
// error; both end the loop.
void TcpServer::accept() {
  for (;;) {
    sockaddr_in peer{};  // the listener is IPv4
    socklen_t peerSize = sizeof peer;
    const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // When full, makeRoom() may free a slot; otherwise the newcomer gets a best-effort Error and
    // is closed before it enters the map, so the handler never hears of it.
    if (static_cast<int>(connections_.size()) >= limits_.maxConnections && !makeRoom()) {
      const std::string refusal = tcp::errorMessage(kBadTcpServerTooBusy, "too many connections");
      ssize_t ignored = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
      (void)ignored;
      ::close(fd);
      continue;
    }
    const int on = 1;
    // TCP_NODELAY sends small chunks without Nagle's delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    // Ids grow from 1 and are never reused, which gives makeRoom() its oldest-first order and
    // keeps them clear of the listener's key 0.
    c->id = nextId_++;
    c->fd = fd;
    c->acceptedAt = Clock::now();
    c->lastProgress = c->acceptedAt;
    char address[INET_ADDRSTRLEN] = {};
    // clientAddress stays empty when the conversion fails.
    if (inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address) != nullptr) c->negotiated.clientAddress = address;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = c->id;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    connections_.emplace(c->id, std::move(c));
  }
}

// Before the Hello this is the server's own receiveBufferSize, afterwards the negotiated one: with
// 65535 offered and a client send buffer of 8192, it is 8192.
std::size_t TcpServer::inputLimit(const Connection& c) const {
  return c.helloDone ? c.negotiated.receiveBufferSize : limits_.receiveBufferSize;
}

void TcpServer::readFrom(Connection& c) {
  // One read a round, up to the input limit: a peer that keeps its socket
  // full waits in the kernel, not in our memory.
  if (c.closing) c.input.clear();  // only its end of stream matters now
  // The string is grown to the limit, recv writes into its tail, and it is cut back to what
  // arrived: held 100, limit 8192, recv 50 gives 150 bytes.
  const std::size_t held = c.input.size();
  const std::size_t limit = inputLimit(c);
  // Nothing is read while a full buffer of input waits to be processed.
  if (held >= limit) return;
  c.input.resize(limit);
  const ssize_t n = recv(c.fd, c.input.data() + held, limit - held, 0);
  // max keeps the length at `held` when recv returns -1.
  c.input.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // 0 is end of stream; a closing connection is also dropped here, before its deadline.
  if (n <= 0) {
    drop(c.id);  // end of stream or error
    return;
  }
  if (c.closing) return;
  // Only the first bytes after an empty buffer start the chunk timer; more bytes of a partial
  // chunk do not restart it.
  if (held == 0) c.chunkStarted = Clock::now();
  if (!c.queued) {
    c.queued = true;
    toProcess_.push_back(c.id);
  }
  updateEvents(c);
}

// Swapping out the queue means connections that processInput() queues again during this round wait
// for the next one, after all the others.
void TcpServer::processQueued() {
  std::vector<ConnectionId> round;
  round.swap(toProcess_);
  for (ConnectionId id : round) {
    auto found = connections_.find(id);
    if (found == connections_.end()) continue;
    found->second->queued = false;
    processInput(*found->second);
  }
}

void TcpServer::processInput(Connection& c) {
  const ConnectionId id = c.id;
  std::size_t used = 0;
  bool served = false;  // one request (or the Hello) was handed on
  // `served` turns true on a chunk whose type is not 'C' (final 'F', abort 'A', or the Hello), so
  // all intermediate chunks of one request that have arrived are handed on in the same round.
  while (!served && !c.closing && c.input.size() - used >= tcp::kHeaderSize) {
    const char* header = c.input.data() + used;
    // Header layout: 3-byte message type, 1-byte chunk type, and a UInt32 size that includes the 8
    // header bytes.
    const std::string_view type(header, 3);
    const char chunkType = header[3];
    const std::uint32_t size = readUint32(header + 4);
    const std::size_t limit = inputLimit(c);
    // e.g. a size of 4, or 70000 against a limit of 65535, closes the connection; close() clears
    // input, so the return after the loop follows.
    if (size < tcp::kHeaderSize || size > limit) {
      close(id, kBadTcpMessageTooLarge, "message size " + std::to_string(size) + " outside 8.." + std::to_string(limit));
      break;
    }
    // A partial chunk waits for more bytes; readFrom() queues the connection again when they come.
    if (c.input.size() - used < size) break;
    const std::string_view message(header, size);
    used += size;
    served = chunkType != 'C';
    if (!c.helloDone) {
      if (type != "HEL" || chunkType != 'F') {
        close(id, kBadTcpMessageTypeInvalid, "expected Hello");
        break;
      }
      handleHello(c, message);
      // c must not be touched if handleHello removed the connection from the map.
      if (connections_.count(id) == 0) return;
      continue;
    }
    if ((type != "OPN" && type != "MSG" && type != "CLO") ||
        (chunkType != 'F' && chunkType != 'C' && chunkType != 'A')) {
      close(id, kBadTcpMessageTypeInvalid, "unexpected message type");
      break;
    }
    // The view points into c.input, which is erased after the loop, so the handler must copy
    // whatever it keeps past this call.
    handler_.chunk(id, message);
    // The handler may have closed or dropped the connection.
    auto found = connections_.find(id);
    if (found == connections_.end()) return;
  }
  // After close() the input is already cleared; with used 0 no whole chunk was consumed.
  if (c.closing || used == 0) return;
  c.input.erase(0, used);
  // Restarting the timer even when input is now empty is harmless: run() checks chunkTimeout only
  // while input is not empty.
  c.chunkStarted = Clock::now();  // the next chunk's time begins
  c.lastProgress = c.chunkStarted;
  // Unconsumed bytes that hold at least a header may already be the next request, so the
  // connection is queued again rather than waiting for a read.
  if (served && c.input.size() >= tcp::kHeaderSize && !c.queued) {
    c.queued = true;  // more may wait: served in the next round
    toProcess_.push_back(id);
  }
  // The input has shrunk, so EPOLLIN may need to be turned back on.
  updateEvents(c);
}

void TcpServer::handleHello(Connection& c, std::string_view message) {
  Decoder d(message.substr(tcp::kHeaderSize), DecodeLimits{tcp::kMaxUrlLength, 0, 1});
  const std::uint32_t version = d.uint32();
  const std::uint32_t clientReceive = d.uint32();
  const std::uint32_t clientSend = d.uint32();
  const std::uint32_t clientMaxMessage = d.uint32();
  const std::uint32_t clientMaxChunks = d.uint32();
  std::string url = d.string();
  if (!d.ok()) {
    close(c.id, d.status() == kBadEncodingLimitsExceeded ? kBadTcpEndpointUrlInvalid : kBadDecodingError,
          "malformed Hello");
    return;
  }
  (void)version;  // every client version is served with protocol version 0
  // e.g. a client receive buffer of 4096 is refused with an Error.
  if (clientReceive < tcp::kMinBufferSize || clientSend < tcp::kMinBufferSize) {
    close(c.id, kBadTcpNotEnoughResources, "buffers below 8192 bytes");
    return;
  }
  Negotiated& n = c.negotiated;
  // The limits cross: what the server receives is bounded by the client's send buffer, and what it
  // sends by the client's receive buffer.
  n.receiveBufferSize = std::min(limits_.receiveBufferSize, clientSend);
  n.sendBufferSize = std::min(limits_.sendBufferSize, clientReceive);
  // Request limits are the server's own; the client's maxMessage and maxChunks bound the
  // responses.
  n.maxRequestSize = limits_.maxMessageSize;
  n.maxRequestChunks = limits_.maxChunkCount;
  n.maxResponseSize = clientMaxMessage;
  n.maxResponseChunks = clientMaxChunks;
  n.endpointUrl = std::move(url);

  std::string ack;
  Encoder e(&ack);
  e.raw("ACKF");
  // 28 bytes: the 8-byte header plus five UInt32 fields (version 0, the two buffer sizes, max
  // message size, max chunk count).
  e.uint32(28);
  e.uint32(0);
  e.uint32(n.receiveBufferSize);
  e.uint32(n.sendBufferSize);
  e.uint32(n.maxRequestSize);
  e.uint32(n.maxRequestChunks);
  const ConnectionId id = c.id;
  const Negotiated agreed = n;
  if (!send(id, std::move(ack))) return;  // dropped: the handler never heard of it
  // helloDone also switches inputLimit() to the negotiated size and makes drop() call closed();
  // setting it only once the Acknowledge is queued keeps opened() and closed() paired.
  c.helloDone = true;
  handler_.opened(id, agreed);
}

bool TcpServer::send(ConnectionId id, std::string bytes) {
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second->closing) return false;
  Connection& c = *found->second;
  // Only unsent bytes count: with 64 MiB allowed, 60 MiB unsent and 8 MiB more, the connection is
  // ended.
  if (c.output.size() - c.outputSent + bytes.size() > limits_.maxQueuedOutput) {
    dropSoon(c);  // the peer reads nothing
    return false;
  }
  // An empty queue takes the new string by move instead of copying it.
  if (c.outputSent == c.output.size()) {
    c.output = std::move(bytes);
    c.outputSent = 0;
  } else {
    c.output.append(bytes);
  }
  // Writing at once means most replies leave without waiting for an EPOLLOUT event.
  writeTo(c);
  if (c.closing) return false;  // the peer is gone
  // The budget check may end this connection or another, so the result is checked again.
  keepWithinBudget();
  return connections_.count(id) != 0 && !connections_.at(id)->closing;
}

// Replaces the connection's figure; an unknown id is ignored.
void TcpServer::holding(ConnectionId id, std::size_t bytes) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  found->second->handlerHeld = bytes;
  keepWithinBudget();
}

// Each pass ends one connection; dropSoon() marks it closing, so the next pass leaves it out of
// the total. e.g. budget 100, A holds 80 and B 40: A is ended, leaving 40, and the loop returns.
void TcpServer::keepWithinBudget() {
  for (;;) {
    // Connections that close are dropped before the next round: what they
    // hold is as good as gone.
    std::size_t total = 0;
    Connection* most = nullptr;
    for (auto& [id, c] : connections_) {
      if (c->closing) continue;
      total += c->held();
      if (most == nullptr || c->held() > most->held() ||
          (c->held() == most->held() && c->lastProgress < most->lastProgress)) {
        most = c.get();
      }
    }
    if (total <= limits_.maxHeldBytes || most == nullptr) return;
    // Sent before dropSoon(), which clears the queue; sendErrorNow() sends only when nothing is
    // already queued.
    sendErrorNow(*most, kBadTcpNotEnoughResources, "the server holds too much for its connections");
    dropSoon(*most);
  }
}

void TcpServer::writeTo(Connection& c) {
  while (c.outputSent < c.output.size()) {
    const ssize_t n = ::send(c.fd, c.output.data() + c.outputSent, c.output.size() - c.outputSent, MSG_NOSIGNAL);
    if (n > 0) {
      c.outputSent += static_cast<std::size_t>(n);
      c.lastProgress = Clock::now();
      continue;
    }
    // An interrupted send is retried; a full socket leaves the rest for an EPOLLOUT event.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A send that returns 0 or fails for any other reason ends the connection.
    dropSoon(c);
    return;
  }
  if (c.outputSent == c.output.size()) {
    c.output.clear();
    c.outputSent = 0;
    // A connection in close()'s grace period has now sent its last bytes, so it need not wait for
    // its deadline.
    if (c.closing) {
      dropSoon(c);
      return;
    }
  }
  updateEvents(c);
}

void TcpServer::dropSoon(Connection& c) {
  // The network thread drops it once the current event is handled: send()
  // and close() are called from inside the handler, which must not hear of
  // the connection's end while it still works on it.
  c.closing = true;
  // The earliest time point makes run()'s next deadline check drop the connection.
  c.closeDeadline = Clock::time_point::min();
  // Queued output is discarded: nothing more is sent to the peer.
  c.output.clear();
  c.outputSent = 0;
}

void TcpServer::updateEvents(Connection& c) {
  // A closing connection is still read: its end of stream drops it early.
  const bool read = c.closing || c.input.size() < inputLimit(c);
  // EPOLLOUT is asked for only while unsent bytes remain, since a writable socket would otherwise
  // wake the level-triggered loop on every pass.
  const bool write = c.outputSent < c.output.size();
  if (read == c.wantsRead && write == c.wantsWrite) return;
  c.wantsRead = read;
  c.wantsWrite = write;
  epoll_event event{};
  event.events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  event.data.u64 = c.id;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &event);
}

void TcpServer::close(ConnectionId id, std::uint32_t status, std::string_view reason) {
  auto found = connections_.find(id);
  // A second close() on a closing connection does nothing, so at most one Error is queued.
  if (found == connections_.end() || found->second->closing) return;
  Connection& c = *found->second;
  if (status != 0) {
    std::string error = tcp::errorMessage(status, reason);
    // Appended after the queued output, so the Error reaches the peer after what was sent before
    // it.
    c.output.append(error);
  }
  c.closing = true;
  c.closeDeadline = Clock::now() + kCloseGrace;
  c.input.clear();
  // Input is already discarded and readFrom() processes nothing more from a closing connection;
  // the read side is shut as well.
  shutdown(c.fd, SHUT_RD);
  writeTo(c);
}

void TcpServer::sendErrorNow(const Connection& c, std::uint32_t status, std::string_view reason) {
  // An Error sent now would land in the middle of queued bytes, so nothing is sent then.
  if (c.outputSent != c.output.size()) return;
  const std::string error = tcp::errorMessage(status, reason);
  ssize_t ignored = ::send(c.fd, error.data(), error.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
}

// Walks the map in id order, so the first connection that is closing, has no Hello yet, or carries
// no session is the oldest such one; e.g. with 3 in use, 5 without a Hello and 7, it ends 5.
bool TcpServer::makeRoom() {
  // Connection ids grow with time: the map holds the oldest first.
  for (auto& [id, c] : connections_) {
    if (!c->closing && c->helloDone && handler_.inUse(id)) continue;
    if (!c->closing) sendErrorNow(*c, kBadTcpServerTooBusy, "closed to make room for a new connection");
    // Dropped at once, not after a grace, so the slot is free for the connection being accepted.
    drop(id);
    return true;
  }
  return false;
}

void TcpServer::drop(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  // Ownership leaves the map before the erase, so the Connection stays alive until this function
  // returns.
  std::unique_ptr<Connection> c = std::move(found->second);
  connections_.erase(found);
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
  // Only connections whose Hello the handler heard about through opened() are reported.
  if (c->helloDone) handler_.closed(id);
}

}  // namespace opcua
