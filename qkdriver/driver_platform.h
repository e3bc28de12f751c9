// What the driver's command loop needs of the operating system, behind one
// interface so that tests can make each step fail: per-port blocks, serial
// lines, host name lookup, the network service, thread start, process checks.
#ifndef QKDRIVER_DRIVER_PLATFORM_H
#define QKDRIVER_DRIVER_PLATFORM_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <thread>

#include "line_io.h"
#include "qkapi/qk_link_area.h"

namespace qkdriver {

// A per-port block, mapped whole, owned (and liveness-locked) by the driver.
class PortBlock {
 public:
  virtual ~PortBlock() = default;
  virtual qk_device* devices() = 0;
  // The value printed as the block's handle.
  virtual uint32_t handle() const = 0;
};

// An opened serial line; closes on destruction.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual int fd() const = 0;
  // Byte access for the port thread.
  virtual LineIo* io() = 0;
  // Closes the line; returns 0 or an errno value.
  virtual int close() = 0;
};

class DriverPlatform {
 public:
  virtual ~DriverPlatform() = default;

  // False when sockets cannot be used: network ports are then refused.
  virtual bool networkAvailable() = 0;

  // Creates the block `name` (bare name) of QK_PORT_BLOCK_SIZE bytes, zero-
  // filled. Returns nullptr on failure (after reporting nothing).
  virtual std::unique_ptr<PortBlock> createPortBlock(const char* name) = 0;

  // Removes the name of a per-port block.
  virtual void removePortBlock(const char* name) = 0;

  // Opens the serial line `name` ("COMn") with `baud`; nullptr on failure.
  virtual std::unique_ptr<SerialLine> openSerialLine(const char* name, int baud) = 0;

  // First IPv4 address of host name `host`, in network byte order.
  virtual bool resolveHost(const char* host, uint32_t* address) = 0;

  // Starts `body` on a new thread. False when the thread cannot be started.
  virtual bool startThread(std::thread* thread, std::function<void()> body) = 0;

  // True when process `pid` no longer exists.
  virtual bool processGone(pid_t pid) = 0;

  // Milliseconds on a clock that never goes back (any origin).
  virtual int64_t nowMs() = 0;

  // Blocks the calling thread for `ms` milliseconds.
  virtual void sleepMs(int ms) = 0;
};

// The operating system's implementation.
std::unique_ptr<DriverPlatform> makeSystemPlatform();

}  // namespace qkdriver

#endif  // QKDRIVER_DRIVER_PLATFORM_H
