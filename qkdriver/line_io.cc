/*
 * FdLineIo gives the serial protocol deadline-bound byte reads and writes on a descriptor, timing
 * every wait on a steady clock. When the device keeps kernel error counters, it snapshots them at
 * construction and again on each check, so each check sees only the errors that arose since the
 * one before. Bytes that arrive alongside new errors are dropped, and the errors are printed by
 * name in table order.
 */
#include "line_io.h"

#include <errno.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "console.h"

namespace qkdriver {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll with a negative time-out would wait without end.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Line error bits and their names, in the order the console appends them.
constexpr struct {
  unsigned bit;
  const char* name;
} kLineErrors[] = {{0x10, "BREAK"},
                   {0x08, "Framing"},
                   {0x400, "I/O error with device"},
                   {0x8000, "Requested mode unsupported"},
                   {0x02, "Buffer overflow, data lost"},
                   {0x01, "RX overrun"},
                   {0x04, "Parity error"},
                   {0x100, "TX buffer full"}};

}  // namespace

// When the ioctl fails, counters_ stays false, and newLineErrors then returns 0 on every call.
FdLineIo::FdLineIo(int fd) : fd_(fd) {
  struct serial_icounter_struct counts;
  if (ioctl(fd_, TIOCGICOUNT, &counts) == 0) {
    counters_ = true;
    frame_ = counts.frame;
    overrun_ = counts.overrun;
    parity_ = counts.parity;
    brk_ = counts.brk;
    buf_overrun_ = counts.buf_overrun;
  }
}

unsigned FdLineIo::newLineErrors() {
  struct serial_icounter_struct counts;
  if (!counters_ || ioctl(fd_, TIOCGICOUNT, &counts) != 0) return 0;
  // For example, rises in the break and parity counters give 0x10 | 0x04 = 0x14.
  unsigned bits = (counts.brk != brk_ ? 0x10u : 0) | (counts.frame != frame_ ? 0x08u : 0) |
                  (counts.buf_overrun != buf_overrun_ ? 0x02u : 0) | (counts.overrun != overrun_ ? 0x01u : 0) |
                  (counts.parity != parity_ ? 0x04u : 0);
  // The snapshot is renewed after the comparison, so the same errors are not reported again.
  frame_ = counts.frame;
  overrun_ = counts.overrun;
  parity_ = counts.parity;
  brk_ = counts.brk;
  buf_overrun_ = counts.buf_overrun;
  return bits;
}

void FdLineIo::reportReadFailure(int error) {
  unsigned bits = newLineErrors();
  if (bits != 0) {
    std::string names;
    for (const auto& e : kLineErrors) {
      // Names are joined in table order, so 0x14 prints as "BREAK, Parity error".
      if (bits & e.bit) names += (names.empty() ? "" : ", ") + std::string(e.name);
    }
    printf("%s : <CE-%u> = %s\n", "rd_qki", bits, names.c_str());
  } else {
    printf("%s : <CE-%u>\n", "rd_qki", bits);
    reportSystemError("rd_qki()/1:", error);
  }
}

int FdLineIo::readByte(int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct pollfd p = {fd_, POLLIN, 0};
    // The wait is recomputed from the deadline each time, so retries after EINTR stay within
    // timeout_ms overall.
    int ready = poll(&p, 1, msLeft(deadline));
    if (ready == 0) return -1;
    if (ready < 0 && errno == EINTR) continue;
    uint8_t byte;
    ssize_t n = ready > 0 ? read(fd_, &byte, 1) : -1;
    if (n == 1) {
      // Bytes that arrived with line errors are not data.
      if (counters_ && newLineErrors() != 0) {
        reportReadFailure(0);
        return -1;
      }
      return byte;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A read that returns 0 bytes is reported as EIO.
    reportReadFailure(n == 0 ? EIO : errno);
    std::this_thread::sleep_until(deadline);
    return -1;
  }
}

bool FdLineIo::writeAll(const uint8_t* data, size_t size, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A zero-byte write, EAGAIN or EINTR waits for writability. Once the deadline passes, it
    // returns false even when part of the data has gone out.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd p = {fd_, POLLOUT, 0};
    int left = msLeft(deadline);
    if (left == 0 || (poll(&p, 1, left) < 0 && errno != EINTR)) return false;
  }
  return true;
}

int FdLineIo::waiting() {
  int n = 0;
  // A failed query counts as nothing waiting.
  return ioctl(fd_, FIONREAD, &n) == 0 ? n : 0;
}

int FdLineIo::readWaiting(uint8_t* buffer, int max) {
  ssize_t n = read(fd_, buffer, static_cast<size_t>(max));
  // Errors and end of file both give 0, the same as no bytes read.
  return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace qkdriver
