/*
 * Prints system error reports and waits briefly for a key; for the wait a terminal on standard
 * input is switched to non-canonical, non-echo mode with zero VMIN and VTIME, and its saved
 * settings are restored afterwards.
 */
#include "console.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace qkdriver {

void reportSystemError(const char* context, int code) {
  if (code == 0) code = errno;
  char text[256];
  const char* message = strerror_r(code, text, sizeof text);
  printf("%s :: GetLastError=%ld :: %s\n", context, static_cast<long>(code), message);
}

void waitForKeyPress() {
  fflush(stdout);
  struct termios saved;
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  // Fifty looks of up to 100 ms each bound the whole wait at about 5 s, so an absent key never
  // blocks for long.
  for (int look = 0; look < 50; ++look) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char key;
      if (read(STDIN_FILENO, &key, 1) >= 0) break;
    }
  }
  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace qkdriver
