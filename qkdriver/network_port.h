// The network port thread: exchanges the applications' telegrams with one
// instrument as UDP datagrams. Telegrams go out as DATA datagrams that the
// instrument acknowledges (repeated with the same transaction id every 250 ms
// until it does), replies come back on the same data socket, an ALIVE
// exchange every 5 s watches the connection, and spontaneous telegrams of the
// instrument arrive on a second socket and are acknowledged there.
//
// Every datagram starts with a 14-byte big-endian header (NetHeader). Inside
// a buffer of the link area the header sits at offset 20, the data at 34.
//
// Thread safety: one NetworkPort runs on its port's thread. It is the only
// writer of its records' counters, alive times and Rbuf contents; it changes
// device flags with compare-and-swap and only while the record has RUN.
#ifndef QKDRIVER_NETWORK_PORT_H
#define QKDRIVER_NETWORK_PORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>

#include "port_thread.h"
#include "qkapi/qk_link_area.h"

namespace qkdriver {

constexpr size_t kNetHeaderSize = 14;
// The most a receive buffer takes: header and 256 data bytes.
constexpr size_t kMaxDatagram = 270;
constexpr int kSpontaneousPortBase = 11100;

// The header fields after the header length (which is always 12).
struct NetHeader {
  uint32_t tid = 0;
  uint16_t kind = QK_NET_DATA;
  uint16_t flags = 0;
  uint16_t seq = 0;
  uint16_t length = 0;  // data bytes after the header
};

NetHeader readNetHeader(const uint8_t* bytes);
// Writes all 14 bytes, the header length 12 included.
void writeNetHeader(uint8_t* bytes, const NetHeader& header);
// Writes the header but leaves the sequence field as it is.
void writeNetHeaderKeepingSeq(uint8_t* bytes, const NetHeader& header);

// The hex dump of `size` bytes: lines of up to 20 bytes, each the offset of
// its first byte ("%3d "), then " %02X" per byte with two more blanks after
// the tenth, then a line end.
std::string hexDump(const uint8_t* bytes, size_t size);

class NetworkPort {
 public:
  // `name` is the port's device name for console lines, `ip` the
  // instrument's IPv4 address (network byte order), `data_port` its UDP data
  // port. `wake_fd`, when not -1, is a socket whose readability ends the
  // wait for datagrams early (an application queued a telegram).
  NetworkPort(qk_device* devices, const char* name, uint32_t ip, int data_port, const DriverOptions& options,
              int wake_fd = -1);
  // Closes sockets still open, without a CLOSE datagram.
  ~NetworkPort();
  NetworkPort(const NetworkPort&) = delete;
  NetworkPort& operator=(const NetworkPort&) = delete;

  // The start of the thread: TID 1, an ALIVE due in the first pass, the data
  // socket bound and connected, the spontaneous socket when application slot
  // 0 of record 0 has the id "B". False when the data socket cannot be set up.
  bool start();

  // One pass over the 16 records; true when some record was active.
  bool pass();

  // Sends CLOSE to the instrument and closes both sockets.
  void close();

  // The whole thread: start, passes (with the port's pause) until no record
  // is active or the owner asks to stop, close. Returns the exit code: 0, or
  // 1 when the data socket could not be set up.
  int run(PortContext& context);

  // For tests and fuzzing.
  int dataSocket() const { return data_fd_; }
  int spontaneousSocket() const { return spont_fd_; }
  uint32_t currentTid() const { return tid_; }
  // The transaction id of the next DATA datagram (between transactions).
  void setTidForTesting(uint32_t tid) { tid_ = tid; }
  // Fixes the receive wait at `us` microseconds; it no longer adapts. A test
  // that makes it long tells a telegram that leaves because its application
  // woke the thread from one that leaves when the wait ran out.
  void fixReceiveWaitForTesting(long us) { receive_wait_us_ = shortest_wait_us_ = longest_wait_us_ = us; }

 private:
  void openSpontaneous();
  void serveRecord(qk_device* dev, uint32_t now);
  void sendQueued(qk_device* dev);
  void sendAlive(qk_device* dev, uint32_t now);
  bool sendDatagram(int fd, const uint8_t* bytes, size_t size, const struct sockaddr* to = nullptr);
  bool receive(int fd, char which, qk_device* dev, qk_buffer* buf, size_t* size);
  void receiveSpontaneous(qk_device* dev, int rbuf);
  void receiveData(qk_device* dev, int rbuf);
  void acknowledged();
  // Advances the transaction id; it wraps to 1, never 0.
  void nextTid();
  void deliver(qk_device* dev, int rbuf);
  void dump(const uint8_t* datagram, size_t size);
  void closeSocket(int* fd, char which);

  qk_device* devices_;
  const std::string name_;
  const uint32_t ip_;
  const int data_port_;
  const int spont_port_;  // 11100 + the last byte of the instrument's address
  const DriverOptions& options_;
  const int wake_fd_;
  const int send_flags_;

  int data_fd_ = -1;
  int spont_fd_ = -1;
  bool spont_wanted_ = false;    // the port serves application id "B"
  bool spont_given_up_ = false;  // its port is held by another program
  bool unreachable_told_ = false;

  uint32_t tid_ = 1;
  bool pending_ = false;  // a DATA datagram awaits its acknowledgement
  uint32_t pending_since_ = 0;
  qk_device* pending_dev_ = nullptr;
  int pending_app_ = 0;
  int pending_wbuf_ = 0;
  bool alive_asked_ = false;
  long receive_wait_us_ = 10000;  // adapts between the two bounds
  long shortest_wait_us_ = 10000;
  long longest_wait_us_ = 250000;
  int rotating_app_ = 0;
};

// The port thread of a network port.
int networkPortThread(PortContext& context);

}  // namespace qkdriver

#endif  // QKDRIVER_NETWORK_PORT_H
