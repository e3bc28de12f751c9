// Byte access to a serial line for the serial protocol, behind an interface so
// that tests and fuzz targets can play the line.
#ifndef QKDRIVER_LINE_IO_H
#define QKDRIVER_LINE_IO_H

#include <stddef.h>
#include <stdint.h>

namespace qkdriver {

class LineIo {
 public:
  virtual ~LineIo() = default;

  // One byte, waiting at most `timeout_ms`: 0..255, or -1 for a time-out or a
  // failed read. A failed read has reported its line errors; it returns only
  // when the time-out has passed, so a broken line paces like a silent one.
  virtual int readByte(int timeout_ms) = 0;

  // Writes all `size` bytes within `timeout_ms`; false when not complete.
  virtual bool writeAll(const uint8_t* data, size_t size, int timeout_ms) = 0;

  // Number of bytes waiting to be read.
  virtual int waiting() = 0;

  // Reads up to `max` waiting bytes without waiting; returns how many.
  virtual int readWaiting(uint8_t* buffer, int max) = 0;
};

// The line of an open serial device (descriptor owned by the caller).
class FdLineIo : public LineIo {
 public:
  explicit FdLineIo(int fd);
  int readByte(int timeout_ms) override;
  bool writeAll(const uint8_t* data, size_t size, int timeout_ms) override;
  int waiting() override;
  int readWaiting(uint8_t* buffer, int max) override;

 private:
  // The line error bits (as the console names them) that arose since the
  // last call; 0 when the device keeps no error counters.
  unsigned newLineErrors();
  void reportReadFailure(int error);

  int fd_;
  bool counters_ = false;
  int frame_ = 0, overrun_ = 0, parity_ = 0, brk_ = 0, buf_overrun_ = 0;
};

}  // namespace qkdriver

#endif  // QKDRIVER_LINE_IO_H
