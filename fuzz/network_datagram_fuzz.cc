// The network port thread fed arbitrary datagrams on both of its sockets,
// over real loopback sockets: an "instrument" on 127.0.0.250 sends each
// chunk of the input as one datagram to the data or the spontaneous socket,
// sometimes while a written telegram awaits its acknowledgement. No input may
// crash the thread or write outside a buffer; every delivered telegram fits
// its Rbuf and ends with a NUL.
//
// Input: chunks of [control byte][2-byte big-endian length][bytes]. Control
// bit 0: spontaneous socket instead of the data socket; bit 1: queue a
// telegram first. Only the first 16 chunks are sent: the port and its state
// live on from one input to the next, and a long input would cost a dozen
// system calls per chunk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "network_port.h"
#include "qk_slots.h"
#include "qkapi/qkapi.h"

namespace {

constexpr char kInstrument[] = "127.0.0.250";
constexpr int kDataPort = 11002;
constexpr int kSpontPort = qkdriver::kSpontaneousPortBase + 250;
constexpr int kMaxDatagrams = 16;

int boundSocket(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = inet_addr(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("bind");
    abort();
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

void sendTo(int fd, int port, const uint8_t* bytes, size_t size) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, bytes, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// True when a datagram waits on either socket (a negative one is skipped).
bool eitherReadable(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  return poll(p, 2, 0) > 0;
}

// Throws away what the port sent to the instrument, a batch per call.
void drain(int fd) {
  constexpr unsigned kBatch = 32;
  static uint8_t scratch[kBatch][512];
  iovec parts[kBatch];
  mmsghdr messages[kBatch];
  for (unsigned i = 0; i < kBatch; ++i) {
    parts[i] = {scratch[i], sizeof scratch[i]};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  while (recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr) == static_cast<int>(kBatch)) {
  }
}

// The port, its records and the instrument's sockets live for the whole run.
struct Rig {
  Rig() {
    // The records in an allocation of their own, so that AddressSanitizer
    // sees a write beyond the last one.
    devices = static_cast<qk_device*>(calloc(QK_DEVS_PER_PORT, sizeof(qk_device)));
    for (int d = 0; d < QK_DEVS_PER_PORT; ++d) qk::initQueues(&devices[d]);
    devices[0].slave = 'A';
    devices[0].flags = QK_DEV_RUN | QK_DEV_NET;
    devices[0].app_id[0] = 'B';
    data = boundSocket(kInstrument, kDataPort);
    spont = boundSocket(kInstrument, kSpontPort);
    port = new qkdriver::NetworkPort(devices, "\\\\127.0.0.250", inet_addr(kInstrument), kDataPort, options);
    if (!port->start() || port->spontaneousSocket() < 0) abort();
    driver_data_port = localPort(port->dataSocket());
  }
  qkdriver::DriverOptions options;
  qk_device* devices;
  int data, spont;
  qkdriver::NetworkPort* port;
  int driver_data_port;
};

void queueTelegram(qk_device* dev, uint8_t seq) {
  for (int i = 0; i < QK_NR_WBUFS; ++i) {
    if (dev->wbuf[i].flags != 0) continue;
    qk_buffer& b = dev->wbuf[i];
    b.net_header[QK_NETHDR_SEQ + 1] = seq;
    b.len = 2;
    memcpy(b.data, "RQ", 2);
    b.flags = QK_BUF_USED;
    if (fifo_wr(&dev->wfifo[0], i) != 0) b.flags = 0;
    return;
  }
}

// Plays the application: takes every delivered telegram, checking that it
// fits its buffer.
void readAll(qk_device* dev) {
  for (int index; (index = fifo_rd(&dev->rfifo[0])) >= 0;) {
    if (index >= QK_NR_RBUFS) abort();
    qk_buffer& b = dev->rbuf[index];
    if (b.flags != QK_BUF_USED || b.len < 0 || b.len > QK_MAX_TELEGRAM || b.data[b.len] != 0) abort();
    b.flags = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  static Rig rig;
  qk_device* dev = &rig.devices[0];
  for (size_t at = 0, sent = 0; at + 3 <= size && sent < kMaxDatagrams; ++sent) {
    const uint8_t control = input[at];
    const size_t length = std::min<size_t>(static_cast<size_t>(input[at + 1] << 8 | input[at + 2]), size - at - 3);
    const uint8_t* bytes = input + at + 3;
    at += 3 + length;
    if (control & 2) queueTelegram(dev, control);
    if (control & 1) {
      sendTo(rig.spont, kSpontPort, bytes, length);
    } else {
      sendTo(rig.data, rig.driver_data_port, bytes, length);
    }
    // Passes until both sockets of the port are read empty.
    for (int passes = 0; passes < 64; ++passes) {
      rig.port->pass();
      readAll(dev);
      if (!eitherReadable(rig.port->dataSocket(), rig.port->spontaneousSocket())) break;
    }
  }
  drain(rig.data);
  drain(rig.spont);
  return 0;
}
