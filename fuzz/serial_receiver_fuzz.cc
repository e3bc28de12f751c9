// The serial port thread's receiver fed arbitrary bytes from the line: a poll
// exchange reads whatever the "instrument" sends (the initial exchange reads
// frames with the same code, and sleeps on silence). No
// input may crash the thread, hang it, or write outside a buffer; a delivered
// telegram always fits its Rbuf.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qk_slots.h"
#include "qkapi/qkapi.h"
#include "serial_port.h"

namespace {

// The line: every input byte is readable; nothing is reported as waiting, so
// purges keep the bytes for the exchange.
class FuzzLine : public qkdriver::LineIo {
 public:
  FuzzLine(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int readByte(int) override { return pos_ < size_ ? data_[pos_++] : -1; }
  bool writeAll(const uint8_t*, size_t, int) override { return true; }
  int waiting() override { return 0; }
  int readWaiting(uint8_t*, int) override { return 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  // One record alone in its own allocation, so that AddressSanitizer sees a
  // write beyond the last Rbuf.
  auto* dev = static_cast<qk_device*>(calloc(1, sizeof(qk_device)));
  qk::initQueues(dev);
  dev->slave = 'A';
  dev->flags = QK_DEV_RUN | ((data[0] & 1) ? QK_DEV_QK1 : 0);
  dev->app_id[0] = (data[0] & 1) ? 0 : 'a';
  dev->app_id[3] = (data[0] & 1) ? 0 : 'b';
  const int rbuf = data[0] % QK_NR_RBUFS;
  qkdriver::DriverOptions options;
  FuzzLine line(data + 1, size - 1);
  qkdriver::SerialPort port(dev, &line, 115200, options);
  bool telegram = false;
  const int rc = port.pollExchange(dev, rbuf, &telegram);
  if (telegram) {
    const qk_buffer& b = dev->rbuf[rbuf];
    if (rc != 0 || b.len < 0 || b.len > QK_BUF_DATA - 1 || b.data[b.len] != 0) abort();
  }
  free(dev);
  return 0;
}
