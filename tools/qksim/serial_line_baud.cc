// Kept apart from serial_line.cc: the kernel's termios2 header clashes with
// the C library's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "serial_line.h"

namespace lumbra::qksim {

bool setArbitraryBaud(int fd, unsigned baud) {
  struct termios2 settings;
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~CBAUD;
  settings.c_cflag |= BOTHER;
  settings.c_cflag &= ~(CBAUD << IBSHIFT);
  settings.c_cflag |= BOTHER << IBSHIFT;
  settings.c_ispeed = baud;
  settings.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &settings) != 0) return false;
  // A driver may round to a rate it can make; more than 2 % off is refused.
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  unsigned got = settings.c_ospeed;
  unsigned diff = got > baud ? got - baud : baud - got;
  return diff * 50 <= baud;
}

}  // namespace lumbra::qksim
