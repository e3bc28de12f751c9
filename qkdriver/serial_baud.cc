// Kept apart: <asm/termbits.h> cannot be included together with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "serial_line.h"

namespace qkdriver {

bool setArbitraryBaudRate(int fd, int rate) {
  struct termios2 t;
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = static_cast<speed_t>(rate);
  t.c_ospeed = static_cast<speed_t>(rate);
  return ioctl(fd, TCSETS2, &t) == 0;
}

}  // namespace qkdriver
