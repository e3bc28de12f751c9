/*
 * Turns a port name "COMn" into a device path, opens that device exclusively and puts it into raw,
 * even-parity, non-blocking mode. The baud argument may carry a 7-data-bit marker in its top byte.
 * The remaining rate is looked up in a small table and set through its termios constant where one
 * exists, otherwise through the kernel's arbitrary-rate call. A pseudo-terminal is treated more
 * leniently at two steps, so it still opens.
 */
#include "serial_line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "console.h"

namespace qkdriver {
namespace {

// One supported rate. Rates whose constant is 0 (2000, 3600, 56000) are set after tcsetattr
// through setArbitraryBaudRate.
struct Rate {
  int rate;
  speed_t constant;  // 0: no termios constant
};

constexpr Rate kRates[] = {{110, B110},     {134, B134},     {150, B150},     {300, B300},   {600, B600},
                           {1200, B1200},   {1800, B1800},   {2000, 0},       {2400, B2400}, {3600, 0},
                           {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
                           {56000, 0},      {57600, B57600}, {115200, B115200}};

// A linear search of kRates that gives nullptr for any rate not listed, which openSerialLine
// treats as a failure.
const Rate* findRate(int rate) {
  for (const Rate& r : kRates) {
    if (r.rate == rate) return &r;
  }
  return nullptr;
}

// UNIX 98 pseudo-terminal slaves have the majors 136 to 143.
bool isPseudoTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned major_number = major(st.st_rdev);
  return major_number >= 136 && major_number <= 143;
}

}  // namespace

bool serialDevicePath(const char* port_name, std::string* path) {
  if (strncmp(port_name, "COM", 3) != 0) return false;
  const char* digits = port_name + 3;
  size_t n = strlen(digits);
  // The suffix must be one or two digits with no leading zero, so COM1 to COM99 pass, while
  // "COM0", "COM01" and "COM100" are refused.
  if (n < 1 || n > 2 || strspn(digits, "0123456789") != n || digits[0] == '0') return false;
  int number = atoi(digits);
  char variable[16];
  snprintf(variable, sizeof variable, "QK_COM%d", number);
  const char* mapped = getenv(variable);
  // An empty QK_COMn counts as unset. For example, COM3 without QK_COM3 maps to /dev/ttyS2.
  if (mapped != nullptr && *mapped != '\0') {
    *path = mapped;
  } else {
    *path = "/dev/ttyS" + std::to_string(number - 1);
  }
  return true;
}

bool supportedBaudRate(int rate) { return findRate(rate) != nullptr; }

int openSerialLine(const char* port_name, int baud) {
  std::string path;
  if (!serialDevicePath(port_name, &path)) {
    // A name that is not COMn is reported as a missing file.
    reportSystemError(port_name, ENOENT);
    return -1;
  }
  // O_NONBLOCK keeps open from waiting for a modem carrier.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reportSystemError(port_name, errno);
    return -1;
  }
  // Exclusive use: TIOCEXCL keeps other openers out, flock also root.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    reportSystemError(port_name, EBUSY);
    close(fd);
    return -1;
  }
  ioctl(fd, TIOCEXCL);

  // For example, 0x07002580 gives seven_bits true and rate 0x2580, which is 9600; a plain 9600 has
  // top byte 0 and is used as it is.
  const bool seven_bits = (static_cast<unsigned>(baud) >> 24) == 7;
  const int rate = seven_bits ? (baud & 0xFFFFFF) : baud;
  const Rate* known = findRate(rate);
  struct termios t;
  // An unlisted rate returns -1 without a report; only the failures to open and to lock are
  // reported.
  if (known == nullptr || tcgetattr(fd, &t) != 0) {
    close(fd);
    return -1;
  }
  // cfmakeraw turns off echo, canonical input and output processing. The lines after it replace
  // the 8-bit, no-parity setting with even parity (PARENB without PARODD), one stop bit and no
  // hardware flow control.
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= (seven_bits ? CS7 : CS8) | PARENB | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNPAR | PARMRK);
  // With INPCK set and IGNPAR and PARMRK cleared, a byte that arrives with a parity error is read
  // as NUL.
  t.c_iflag |= INPCK;
  // VMIN and VTIME of 0 make read return at once with whatever is waiting, so the callers time
  // their waits themselves.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // For a table rate without a constant, the speed fields keep the values read by tcgetattr, and
  // the rate is set after tcsetattr.
  if (known->constant != 0) {
    cfsetispeed(&t, known->constant);
    cfsetospeed(&t, known->constant);
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    // A pseudo-terminal carries bytes only and may refuse a change of parity
    // or data bits; everything else of the line still applies.
    if (errno != EINVAL || !isPseudoTerminal(fd)) {
      close(fd);
      return -1;
    }
    // The second attempt drops parity and input checking and goes back to 8 data bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
      close(fd);
      return -1;
    }
  }
  // A pseudo-terminal that refuses the arbitrary-rate call is still accepted; any other line is
  // closed.
  if (known->constant == 0 && !setArbitraryBaudRate(fd, rate) && !isPseudoTerminal(fd)) {
    close(fd);
    return -1;
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &lines);  // a pseudo-terminal has no modem lines
  return fd;
}

}  // namespace qkdriver
