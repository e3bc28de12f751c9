#include "network_port.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "qk_platform.h"
#include "qk_shared.h"
#include "qkapi/qkapi.h"

using qk::load;
using qk::store;

namespace qkdriver {
namespace {

constexpr uint32_t kAckTimeoutMs = 250;
constexpr int32_t kAliveIntervalMs = 5000;
constexpr int kNoRbufSleepMs = 50;
constexpr int kFailedSetUpSleepMs = 2000;

// The millisecond tick; differences are taken as signed 32-bit values, so
// the tick may wrap.
uint32_t tick() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

int32_t elapsed(uint32_t now, uint32_t since) { return static_cast<int32_t>(now - since); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The header and data area of a buffer as one run of bytes (offset 20 on).
uint8_t* datagramArea(qk_buffer* buf) { return reinterpret_cast<uint8_t*>(buf) + offsetof(qk_buffer, net_header); }

}  // namespace

NetHeader readNetHeader(const uint8_t* bytes) {
  NetHeader h;
  h.tid = get32(bytes + QK_NETHDR_TID);
  h.kind = get16(bytes + QK_NETHDR_KIND);
  h.flags = get16(bytes + QK_NETHDR_FLAGS);
  h.seq = get16(bytes + QK_NETHDR_SEQ);
  h.length = get16(bytes + QK_NETHDR_DLEN);
  return h;
}

void writeNetHeaderKeepingSeq(uint8_t* bytes, const NetHeader& header) {
  put16(bytes + QK_NETHDR_HLEN, kNetHeaderSize - 2);
  put32(bytes + QK_NETHDR_TID, header.tid);
  put16(bytes + QK_NETHDR_KIND, header.kind);
  put16(bytes + QK_NETHDR_FLAGS, header.flags);
  put16(bytes + QK_NETHDR_DLEN, header.length);
}

void writeNetHeader(uint8_t* bytes, const NetHeader& header) {
  writeNetHeaderKeepingSeq(bytes, header);
  put16(bytes + QK_NETHDR_SEQ, header.seq);
}

std::string hexDump(const uint8_t* bytes, size_t size) {
  std::string text;
  char item[8];
  for (size_t line = 0; line < size; line += 20) {
    snprintf(item, sizeof item, "%3d ", static_cast<int>(line));
    text += item;
    for (size_t i = line; i < size && i < line + 20; ++i) {
      snprintf(item, sizeof item, " %02X", bytes[i]);
      text += item;
      if (i - line == 9) text += "  ";
    }
    text += '\n';
  }
  return text;
}

NetworkPort::NetworkPort(qk_device* devices, const char* name, uint32_t ip, int data_port,
                         const DriverOptions& options, int wake_fd)
    : devices_(devices),
      name_(name),
      ip_(ip),
      data_port_(data_port),
      spont_port_(kSpontaneousPortBase + static_cast<int>(ntohl(ip) & 0xFF)),
      options_(options),
      wake_fd_(wake_fd),
      send_flags_(MSG_DONTWAIT | MSG_NOSIGNAL | (options.dont_route ? MSG_DONTROUTE : 0)) {}

NetworkPort::~NetworkPort() {
  if (data_fd_ >= 0) ::close(data_fd_);
  if (spont_fd_ >= 0) ::close(spont_fd_);
}

bool NetworkPort::start() {
  tid_ = 1;
  store(devices_[0].alive_time, tick() - kAliveIntervalMs);

  data_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (data_fd_ < 0) {
    if (options_.net_trace) printf("%s: socket-error : %d\n", name_.c_str(), errno);
    return false;
  }
  if (options_.net_trace) printf("d-socket = %d\n", data_fd_);
  struct sockaddr_in any {};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(data_fd_, reinterpret_cast<struct sockaddr*>(&any), sizeof any) != 0) {
    if (options_.net_trace) printf("bind-error : %d\n", errno);
    closeSocket(&data_fd_, 'd');
    return false;
  }
  struct sockaddr_in instrument {};
  instrument.sin_family = AF_INET;
  instrument.sin_addr.s_addr = ip_;
  instrument.sin_port = htons(static_cast<uint16_t>(data_port_));
  if (connect(data_fd_, reinterpret_cast<struct sockaddr*>(&instrument), sizeof instrument) != 0) {
    if (options_.net_trace) printf("connect error d : %d\n", errno);
    closeSocket(&data_fd_, 'd');
    return false;
  }
  printf("Data-Port = %d\n", data_port_);

  spont_wanted_ = load(devices_[0].app_id[0]) == 'B';
  if (spont_wanted_) openSpontaneous();
  return true;
}

// Binds the spontaneous socket to the local address the data socket uses and
// port 11100 + the last byte of the instrument's address. A port that another
// program holds is given up for good; other failures are tried again in the
// next pass.
void NetworkPort::openSpontaneous() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (options_.net_trace) printf("%s: socket-error s: %d\n", name_.c_str(), errno);
    return;
  }
  if (options_.net_trace) printf("s-socket : %d\n", fd);
  struct sockaddr_in local {};
  socklen_t length = sizeof local;
  getsockname(data_fd_, reinterpret_cast<struct sockaddr*>(&local), &length);
  local.sin_port = htons(static_cast<uint16_t>(spont_port_));
  printf("Spont-Port = %d\n", spont_port_);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) {
      printf("No spont\n");
      spont_given_up_ = true;
    } else if (options_.net_trace) {
      printf("bind-error s: %d\n", error);
    }
    return;
  }
  spont_fd_ = fd;
}

void NetworkPort::closeSocket(int* fd, char which) {
  if (*fd < 0) return;
  if (::close(*fd) != 0 && options_.net_trace) printf("%s: %c close error : %d\n", name_.c_str(), which, errno);
  *fd = -1;
}

void NetworkPort::close() {
  if (data_fd_ >= 0) {
    uint8_t datagram[kNetHeaderSize];
    NetHeader header;
    header.kind = QK_NET_CLOSE;
    writeNetHeader(datagram, header);
    sendDatagram(data_fd_, datagram, sizeof datagram);
  }
  for (int* fd : {&data_fd_, &spont_fd_}) {
    if (*fd < 0) continue;
    const char which = fd == &data_fd_ ? 'd' : 's';
    // The spontaneous socket is not connected: it has no sending side to end.
    if (shutdown(*fd, SHUT_WR) != 0 && errno != ENOTCONN) {
      if (options_.net_trace) printf("%s: %c shutdown error : %d\n", name_.c_str(), which, errno);
    } else if (options_.net_trace) {
      printf("%s: %c shutdown socket\n", name_.c_str(), which);
    }
    closeSocket(fd, which);
  }
}

bool NetworkPort::sendDatagram(int fd, const uint8_t* bytes, size_t size, const struct sockaddr* to) {
  const ssize_t sent =
      to == nullptr ? send(fd, bytes, size, send_flags_) : sendto(fd, bytes, size, send_flags_, to, sizeof(sockaddr_in));
  if (sent == static_cast<ssize_t>(size)) return true;
  if (sent < 0 && errno == ENETUNREACH && options_.dont_route && !unreachable_told_) {
    unreachable_told_ = true;
    printf("%s: network unreachable without routing; QK_DONTROUTE=0 lets datagrams pass a router\n",
           name_.c_str());
  }
  return false;
}

void NetworkPort::dump(const uint8_t* datagram, size_t size) {
  const size_t skip = options_.dump_mode == 2 ? std::min(size, kNetHeaderSize) : 0;
  fputs(hexDump(datagram + skip, size - skip).c_str(), stdout);
}

bool NetworkPort::pass() {
  if (spont_wanted_ && spont_fd_ < 0 && !spont_given_up_) openSpontaneous();
  const uint32_t now = tick();
  bool active = false;
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) {
    qk_device* dev = &devices_[d];
    if (load(dev->slave) == 0) continue;
    active = true;
    serveRecord(dev, now);
  }
  return active;
}

void NetworkPort::serveRecord(qk_device* dev, uint32_t now) {
  bool retry_pass = false;
  if (load(dev->flags) & (QK_DEV_SUSP | QK_DEV_NOCOMM)) {
    const int32_t delay = load(dev->retry_delay);
    if (delay > INT32_MIN) store(dev->retry_delay, delay - 1);
    if (delay > 0) return;
    retry_pass = true;
  }
  if (load(dev->flags) & QK_DEV_INIT) {
    clearDeviceFlags(dev, QK_DEV_INIT | QK_DEV_SUSP | QK_DEV_NOCOMM);
    store(dev->alive_time, now - kAliveIntervalMs);
    return;
  }

  if (pending_) {
    if (elapsed(now, pending_since_) > static_cast<int32_t>(kAckTimeoutMs)) {
      // The Wbuf stays at the head of its queue and goes out again, with the
      // same TID, in a later pass.
      if (options_.net_trace) {
        const qk_buffer& buf = pending_dev_->wbuf[pending_wbuf_];
        printf("d: %s ACK TID=%ld  SEQ=%d timeout -> retry\n", timeOfDayText().c_str(), static_cast<long>(tid_),
               get16(buf.net_header + QK_NETHDR_SEQ));
      }
      pending_ = false;
      // A telegram its owner took back is not repeated: what goes out next
      // is another telegram and gets a TID of its own.
      if (!finishTransmission(pending_dev_, pending_app_, pending_wbuf_, false)) nextTid();
    }
  } else if (!retry_pass) {
    sendQueued(dev);
  }

  if (elapsed(now, load(dev->alive_time)) > kAliveIntervalMs) sendAlive(dev, now);

  int rbuf = freeRbuf(dev);
  if (rbuf < 0) {
    if (options_.net_trace) printf("~");
    sleepMs(kNoRbufSleepMs);
    rbuf = freeRbuf(dev);
    if (rbuf < 0) {
      if (options_.net_trace) printf("No Rbuf\n");
      return;
    }
  }

  struct pollfd fds[3];
  int count = 0;
  fds[count++] = {data_fd_, POLLIN, 0};
  const int spont_at = spont_fd_ >= 0 ? count : -1;
  if (spont_fd_ >= 0) fds[count++] = {spont_fd_, POLLIN, 0};
  const int wake_at = wake_fd_ >= 0 ? count : -1;
  if (wake_fd_ >= 0) fds[count++] = {wake_fd_, POLLIN, 0};
  const struct timespec wait = {receive_wait_us_ / 1000000, (receive_wait_us_ % 1000000) * 1000};
  const int ready = ppoll(fds, static_cast<nfds_t>(count), &wait, nullptr);
  if (ready < 0) {
    if (errno != EINTR && options_.net_trace) printf("select-error\n");
    return;
  }
  if (ready == 0) {
    if (options_.net_trace) printf("+");
    if (receive_wait_us_ < longest_wait_us_) ++receive_wait_us_;
    return;
  }
  if (wake_at >= 0 && fds[wake_at].revents != 0) qk::drainPortWakeup(wake_fd_);
  const bool data_ready = fds[0].revents != 0;
  const bool spont_ready = spont_at >= 0 && fds[spont_at].revents != 0;
  // A wake-up alone is no datagram: the wait keeps its length.
  if (!data_ready && !spont_ready) return;
  if (receive_wait_us_ > shortest_wait_us_) --receive_wait_us_;
  if (spont_ready) {
    receiveSpontaneous(dev, rbuf);
    rbuf = freeRbuf(dev);
  }
  if (data_ready && rbuf >= 0) receiveData(dev, rbuf);
}

// Sends the first Wbuf that is ready at the head of a W-FIFO, looking at the
// queues from the rotating index on. One DATA datagram at a time awaits its
// acknowledgement.
void NetworkPort::sendQueued(qk_device* dev) {
  for (int looked = 0; looked < QK_APPS_PER_DEV; ++looked) {
    const int app = rotating_app_;
    rotating_app_ = (rotating_app_ + 1) % QK_APPS_PER_DEV;
    const int head = fifo_get(&dev->wfifo[app]);
    if (head < 0 || head >= QK_NR_WBUFS) continue;
    qk_buffer* buf = &dev->wbuf[head];
    if (!startTransmission(dev, head)) continue;
    const int length = std::clamp(buf->len, 0, QK_MAX_TELEGRAM);
    NetHeader header;
    header.tid = tid_;
    header.length = static_cast<uint16_t>(length);
    uint8_t* datagram = datagramArea(buf);
    writeNetHeaderKeepingSeq(datagram, header);
    const size_t size = kNetHeaderSize + static_cast<size_t>(length);
    if (!sendDatagram(data_fd_, datagram, size)) {
      finishTransmission(dev, app, head, false);
      countUp(dev->write_err);
      return;
    }
    if (options_.net_trace) printf("t-d: L:%d  TID:%ld <DATA>\n", static_cast<int>(size), static_cast<long>(tid_));
    if (options_.dump_mode != 0) dump(datagram, size);
    pending_ = true;
    pending_since_ = tick();
    pending_dev_ = dev;
    pending_app_ = app;
    pending_wbuf_ = head;
    return;
  }
}

// An ALIVE request that falls due while the previous one is unanswered
// means about 10 s without a datagram: the record loses its connection.
void NetworkPort::sendAlive(qk_device* dev, uint32_t now) {
  if (alive_asked_) setDeviceFlags(dev, QK_DEV_NOCOMM);
  uint8_t datagram[kNetHeaderSize];
  NetHeader header;
  header.kind = QK_NET_ALIVE;
  writeNetHeader(datagram, header);
  if (sendDatagram(data_fd_, datagram, sizeof datagram)) {
    alive_asked_ = true;
    if (options_.net_trace) {
      printf("t-d: <ALIVE-req> t:%ld  D:%ld\n", static_cast<long>(now),
             static_cast<long>(elapsed(now, load(dev->alive_time))));
    }
  } else {
    countUp(dev->write_err);
  }
  store(dev->alive_time, now);
}

// Receives the next datagram of `fd` into the Rbuf's header and data area.
// Any datagram that arrived shows the instrument is there: HEAVYPOLL, SUSP
// and NOCOMM are cleared. True only for a datagram that fits the area whole
// and holds a header; its data length is what both the header and the
// datagram allow.
bool NetworkPort::receive(int fd, char which, qk_device* dev, qk_buffer* buf, size_t* size) {
  // With MSG_TRUNC the result is the datagram's real length, so one that is
  // longer than the area is recognised although only its start was stored;
  // no separate query of the waiting bytes is needed. An empty datagram is
  // taken from the queue like any other.
  const ssize_t n = recv(fd, datagramArea(buf), kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    if (options_.net_trace) printf("recv-error %c : %d\n", which, errno);
    countUp(dev->read_err);
    return false;
  }
  clearDeviceFlags(dev, QK_DEV_HEAVYPOLL | QK_DEV_SUSP | QK_DEV_NOCOMM);
  if (static_cast<size_t>(n) > kMaxDatagram) {
    if (options_.net_trace) printf("%c dgram len=%ld too large, ignored dgram\n", which, static_cast<long>(n));
    return false;
  }
  if (static_cast<size_t>(n) < kNetHeaderSize) {
    if (options_.net_trace) printf("%c dgram len=%ld too short, ignored dgram\n", which, static_cast<long>(n));
    countUp(dev->read_err);
    return false;
  }
  const NetHeader header = readNetHeader(datagramArea(buf));
  const int length = std::min<int>(header.length, static_cast<int>(n - kNetHeaderSize));
  buf->len = length;
  buf->data[length] = 0;
  *size = static_cast<size_t>(n);
  return true;
}

void NetworkPort::receiveSpontaneous(qk_device* dev, int rbuf) {
  qk_buffer* buf = &dev->rbuf[rbuf];
  size_t size = 0;
  if (!receive(spont_fd_, 's', dev, buf, &size)) return;
  const uint8_t* datagram = datagramArea(buf);
  const NetHeader header = readNetHeader(datagram);
  if (options_.net_trace) {
    printf("r-s: L:%d  / TID:%ld  %s\n", static_cast<int>(size), static_cast<long>(header.tid),
           header.kind == QK_NET_CLOSE ? "<CLOSE>" : "");
  }
  if (options_.net_trace || options_.dump_mode != 0) dump(datagram, size);
  // An acknowledgement is never acknowledged: with the instrument on the
  // driver's own address, the driver's acknowledgement comes back here.
  const bool is_ack = (header.flags & QK_NET_ACK) != 0;
  if (buf->len != 0) deliver(dev, rbuf);
  if (is_ack) return;

  uint8_t ack[kNetHeaderSize];
  NetHeader answer;
  answer.tid = header.tid;
  answer.flags = QK_NET_ACK;
  answer.seq = header.seq;
  writeNetHeader(ack, answer);
  struct sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip_;
  to.sin_port = htons(static_cast<uint16_t>(spont_port_));
  if (sendDatagram(spont_fd_, ack, sizeof ack, reinterpret_cast<struct sockaddr*>(&to))) {
    if (options_.net_trace) printf("t-s: TID:%ld\n", static_cast<long>(header.tid));
  } else {
    if (options_.net_trace) printf("send error s : %d\n", errno);
    countUp(dev->write_err);
  }
}

void NetworkPort::receiveData(qk_device* dev, int rbuf) {
  qk_buffer* buf = &dev->rbuf[rbuf];
  size_t size = 0;
  if (!receive(data_fd_, 'd', dev, buf, &size)) return;
  store(dev->alive_time, tick());
  const uint8_t* datagram = datagramArea(buf);
  const NetHeader header = readNetHeader(datagram);
  const long tid = static_cast<long>(header.tid);

  if (header.kind == QK_NET_ALIVE) {
    if (options_.net_trace) printf("r-d: L:%d / TID:%ld  <ALIVE-ans>\n", static_cast<int>(size), tid);
    alive_asked_ = false;
    return;
  }
  if (buf->len == 0) {
    const bool matches = pending_ && header.tid == tid_;
    if (options_.net_trace) {
      printf("r-d: L:%d / TID:%ld   <ACK>", static_cast<int>(size), tid);
      if (matches) {
        printf("\n");
      } else if (pending_) {
        printf("-> wrong, expected tID=%ld  got TID=%ld -> ignored\n", static_cast<long>(tid_), tid);
      } else {
        printf("-> unexpected\n");
      }
    }
    if (matches) acknowledged();
    return;
  }
  if (pending_ && header.tid == tid_) {
    // The reply answers the awaited DATA datagram: it is its acknowledgement.
    if (options_.net_trace) {
      std::string line = "d: " + timeOfDayText() + " TID=" + std::to_string(tid) +
                         " SEQ=" + std::to_string(header.seq) + " l=" + std::to_string(buf->len) +
                         " Answer while wait ACK <";
      char item[8];
      for (int i = 0; i < buf->len && i < 10; ++i) {
        const uint8_t b = buf->data[i];
        snprintf(item, sizeof item, i < 5 && isalpha(b) ? "%c " : "%02X ", b);
        line += item;
      }
      line += buf->len < 11 ? "\n" : "..\n";
      fputs(line.c_str(), stdout);
    }
    acknowledged();
  }
  if (options_.net_trace) printf("r-d: L:%d / TID:%ld  <DATA>\n", static_cast<int>(size), tid);
  if (options_.dump_mode != 0) dump(datagram, size);
  deliver(dev, rbuf);
}

// The awaited DATA datagram was acknowledged: the next one gets a new TID and
// its Wbuf goes back to the applications.
void NetworkPort::acknowledged() {
  nextTid();
  pending_ = false;
  qk_device* dev = pending_dev_;
  clearDeviceFlags(dev, QK_DEV_SUSP | QK_DEV_NOCOMM);
  finishTransmission(dev, pending_app_, pending_wbuf_, true);
  countUp(dev->pkt_written);
}

void NetworkPort::nextTid() { tid_ = tid_ == UINT32_MAX ? 1 : tid_ + 1; }

// A network port serves one application: slot 0 receives every telegram.
void NetworkPort::deliver(qk_device* dev, int rbuf) {
  qk_buffer* buf = &dev->rbuf[rbuf];
  buf->slave = static_cast<uint8_t>(load(dev->slave));
  buf->app_ix = 0;
  buf->app_id = load(dev->app_id[0]);
  // The buffer belongs to the application from here on.
  store(buf->flags, QK_BUF_USED);
  if (fifo_wr(&dev->rfifo[0], rbuf) != 0) {
    store(buf->flags, 0);
    countUp(dev->pkt_thrown);
    return;
  }
  countUp(dev->pkt_read);
}

int NetworkPort::run(PortContext& context) {
  if (!start()) {
    // A port whose socket cannot be set up closes after 2 s.
    if (load(devices_[0].slave) != 0) {
      for (int waited = 0; waited < kFailedSetUpSleepMs && !context.runtime->stop_requested.load(); waited += 10) {
        sleepMs(10);
      }
    }
    context.finish();
    return 1;
  }
  for (;;) {
    const bool active = pass();
    const uint32_t pause = load(context.entry->pause);
    if (pause != 0) {
      printf(" -Sleep- ");
      fflush(stdout);
      sleepMs(static_cast<int>(pause));
    }
    if ((!active || context.runtime->stop_requested.load()) && context.finishIfIdle()) break;
  }
  close();
  return 0;
}

int networkPortThread(PortContext& context) {
  const int wake_fd = qk::openPortWakeup(context.port);
  int code;
  {
    NetworkPort port(context.devices, context.entry->name, context.entry->ip, context.entry->baud,
                     *context.options, wake_fd);
    // For tests of the wake-up: the receive wait of every network port
    // thread, fixed at this many milliseconds.
    const char* fixed_wait = getenv("QK_TEST_RECEIVE_WAIT_MS");
    if (fixed_wait != nullptr && atol(fixed_wait) > 0) port.fixReceiveWaitForTesting(atol(fixed_wait) * 1000);
    code = port.run(context);
  }
  if (wake_fd >= 0) ::close(wake_fd);
  return code;
}

}  // namespace qkdriver
