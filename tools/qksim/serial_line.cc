#include "serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumbra::qksim {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long a read waits at most while nobody holds the slave side of a
// pseudo-terminal (the master reports a hang-up at once then).
constexpr milliseconds kNoPeerPause{20};
constexpr milliseconds kWriteTimeout{1000};

std::string systemError(const std::string& context) {
  return context + ": " + std::strerror(errno);
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

speed_t speedConstant(unsigned baud) {
  switch (baud) {
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

int millisecondsLeft(steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` (>= 0) is readable or `timeout` has passed.
void waitReadable(int fd, milliseconds timeout) {
  struct pollfd entry{fd, POLLIN, 0};
  if (fd >= 0) {
    poll(&entry, 1, static_cast<int>(timeout.count()));
  } else {
    poll(nullptr, 0, static_cast<int>(timeout.count()));
  }
}

}  // namespace

SerialLine::SerialLine(int fd, std::string path, bool pseudo_terminal, bool owned)
    : fd_(fd), path_(std::move(path)), pseudo_terminal_(pseudo_terminal), owned_(owned) {}

SerialLine::~SerialLine() {
  if (owned_ && fd_ >= 0) close(fd_);
}

std::unique_ptr<SerialLine> SerialLine::openPseudoTerminal(std::string* error) {
  int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError("posix_openpt");
    return nullptr;
  }
  char name[128];
  struct termios settings;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0 ||
      tcgetattr(fd, &settings) != 0) {
    *error = systemError("pseudo-terminal set-up");
    close(fd);
    return nullptr;
  }
  // On the master these settings are the slave side's: whoever opens the slave
  // finds a raw line (no echo, no line editing, no character translation).
  cfmakeraw(&settings);
  if (tcsetattr(fd, TCSANOW, &settings) != 0 || !setNonBlocking(fd)) {
    *error = systemError("pseudo-terminal raw mode");
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<SerialLine>(new SerialLine(fd, name, true, true));
}

std::unique_ptr<SerialLine> SerialLine::openDevice(const std::string& path, unsigned baud,
                                                   bool seven_data_bits, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError(path);
    return nullptr;
  }
  auto fail = [&](const std::string& what) {
    *error = systemError(path + ": " + what);
    close(fd);
    return nullptr;
  };
  // TIOCEXCL keeps others out, except root, which only the lock stops.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("in use");
  if (ioctl(fd, TIOCEXCL) != 0) return fail("exclusive mode");

  struct termios settings;
  if (tcgetattr(fd, &settings) != 0) return fail("not a serial line");
  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARODD | CSTOPB | CRTSCTS);
  settings.c_cflag |= (seven_data_bits ? CS7 : CS8) | PARENB | CREAD | CLOCAL;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY | IGNPAR | PARMRK);
  settings.c_iflag |= INPCK;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  speed_t speed = speedConstant(baud);
  if (speed != B0) {
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
  }
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return fail("line settings refused");
  // tcsetattr succeeds when any one setting took; look at the ones that count.
  struct termios applied;
  if (tcgetattr(fd, &applied) != 0 ||
      (applied.c_cflag & (CSIZE | PARENB | PARODD)) != (settings.c_cflag & (CSIZE | PARENB | PARODD))) {
    errno = EINVAL;
    return fail("parity or data bits refused");
  }
  if (speed == B0 && !setArbitraryBaud(fd, baud)) {
    errno = EINVAL;
    return fail("baud rate " + std::to_string(baud) + " refused");
  }
  int modem_lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIS, &modem_lines);  // a line without modem control has none to set
  tcflush(fd, TCIOFLUSH);
  return std::unique_ptr<SerialLine>(new SerialLine(fd, path, false, true));
}

std::unique_ptr<SerialLine> SerialLine::attach(int descriptor, std::string path) {
  setNonBlocking(descriptor);
  bool pseudo_terminal = false;
  int unused = 0;
  // Only a pseudo-terminal master answers TIOCGPTN.
  if (ioctl(descriptor, TIOCGPTN, &unused) == 0) pseudo_terminal = true;
  return std::unique_ptr<SerialLine>(
      new SerialLine(descriptor, std::move(path), pseudo_terminal, false));
}

SerialLine::ReadResult SerialLine::read(std::span<uint8_t> buffer, milliseconds timeout,
                                        int wake_descriptor) {
  struct pollfd entries[2] = {{fd_, POLLIN, 0}, {wake_descriptor, POLLIN, 0}};
  int count = wake_descriptor >= 0 ? 2 : 1;
  int ready = poll(entries, count, static_cast<int>(timeout.count()));
  if (ready < 0) {
    return {errno == EINTR ? ReadStatus::kNothing : ReadStatus::kError, 0};
  }
  if (count == 2 && (entries[1].revents & POLLIN) != 0) return {ReadStatus::kNothing, 0};
  short events = entries[0].revents;
  if ((events & POLLIN) != 0) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) return {ReadStatus::kData, static_cast<size_t>(n)};
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {ReadStatus::kNothing, 0};
    if (!pseudo_terminal_) return {ReadStatus::kError, 0};
    events |= POLLHUP;  // EIO or end of file: the slave side was closed
  }
  if ((events & (POLLHUP | POLLERR)) != 0) {
    if (!pseudo_terminal_) return {ReadStatus::kError, 0};
    // Until somebody opens the slave side the master stays "hung up"; wait
    // on the wake descriptor instead of polling the line again at once.
    waitReadable(wake_descriptor, std::min(timeout, kNoPeerPause));
    return {ReadStatus::kNoPeer, 0};
  }
  return {ReadStatus::kNothing, 0};
}

bool SerialLine::write(std::span<const uint8_t> bytes) {
  const auto deadline = steady_clock::now() + kWriteTimeout;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    int left = millisecondsLeft(deadline);
    if (left == 0) return false;
    struct pollfd entry{fd_, POLLOUT, 0};
    poll(&entry, 1, left);
  }
  return true;
}

}  // namespace lumbra::qksim
