/*
 * Gives DriverPlatform its system implementation. Port blocks are named shared blocks, and serial
 * lines are file descriptors. Host names resolve through getaddrinfo, threads are std::thread, and
 * time comes from the monotonic clock. makeSystemPlatform hands this implementation to the driver,
 * which calls it for every port, lookup and deadline.
 */
#include "driver_platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "qk_platform.h"
#include "qk_slots.h"
#include "serial_line.h"

namespace qkdriver {
namespace {

// Owns the shared block: its data is read as the port's device record array, and its descriptor
// serves as the handle written into the port entry.
class SystemPortBlock : public PortBlock {
 public:
  explicit SystemPortBlock(qk::SharedBlock block) : block_(std::move(block)) {}
  qk_device* devices() override { return static_cast<qk_device*>(block_.data()); }
  uint32_t handle() const override { return static_cast<uint32_t>(block_.fd()); }

 private:
  qk::SharedBlock block_;
};

class SystemSerialLine : public SerialLine {
 public:
  explicit SystemSerialLine(int fd) : fd_(fd), io_(fd) {}
  ~SystemSerialLine() override { close(); }
  int fd() const override { return fd_; }
  LineIo* io() override { return &io_; }
  // Returns 0 or the errno of a failed close; fd_ becomes -1 either way, so a second call, such as
  // the one in the destructor, does nothing and returns 0.
  int close() override {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
  FdLineIo io_;
};

class SystemPlatform : public DriverPlatform {
 public:
  bool networkAvailable() override { return true; }

  std::unique_ptr<PortBlock> createPortBlock(const char* name) override {
    qk::SharedBlock block;
    // A block left by a driver that died has no owner any more.
    qk::unlinkObject(name);
    if (block.create(name, QK_PORT_BLOCK_SIZE, true) != 0) return nullptr;
    return std::make_unique<SystemPortBlock>(std::move(block));
  }

  void removePortBlock(const char* name) override { qk::unlinkObject(name); }

  std::unique_ptr<SerialLine> openSerialLine(const char* name, int baud) override {
    int fd = qkdriver::openSerialLine(name, baud);
    if (fd < 0) return nullptr;
    return std::make_unique<SystemSerialLine>(fd);
  }

  bool resolveHost(const char* host, uint32_t* address) override {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo* found = nullptr;
    // Only IPv4 is asked for, and only the first result is used; the address stays in network byte
    // order, as sin_addr stores it.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
  }

  // A thread that cannot be created comes back as false rather than as an exception, and the
  // caller frees the port entry.
  bool startThread(std::thread* thread, std::function<void()> body) override {
    try {
      *thread = std::thread(std::move(body));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  bool processGone(pid_t pid) override { return qk::processGone(pid); }

  // The monotonic clock keeps the answer deadline in handleCommand unaffected by changes to the
  // wall clock.
  int64_t nowMs() override {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

std::unique_ptr<DriverPlatform> makeSystemPlatform() { return std::make_unique<SystemPlatform>(); }

}  // namespace qkdriver
