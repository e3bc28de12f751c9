// Named shared objects for the link area on Linux: shared memory blocks, the
// robust command mutex and the futex event, and the driver's liveness lock.
//
// Every object name is "/" + QK_NAMESPACE + the bare name; QK_NAMESPACE is read
// each time an object is opened or created. Objects are created with O_EXCL and
// mode 0660 and are never world-accessible.
//
// Liveness: the driver holds an exclusive flock on its descriptor of the
// central block (and of each per-port block) for as long as it owns them. Any
// process can ask whether a live driver owns a block with a non-blocking shared
// flock; this survives PID reuse and zombies.
//
// Internal to libqkapi and qkdriver; not exported.
#ifndef QKAPI_QK_PLATFORM_H
#define QKAPI_QK_PLATFORM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qk {

// "/" + namespace + bare. Returns false (errno EINVAL) when QK_NAMESPACE is
// longer than 64 characters or has characters outside [A-Za-z0-9._-].
bool objectName(const char* bare, std::string* out);

// Removes the named object; missing objects are not an error.
void unlinkObject(const char* bare);

// A mapped shared memory block. Move-only; unmaps and closes on destruction.
class SharedBlock {
 public:
  SharedBlock() = default;
  ~SharedBlock();
  SharedBlock(SharedBlock&& other) noexcept;
  SharedBlock& operator=(SharedBlock&& other) noexcept;
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Creates the block exclusively (fails with EEXIST when it exists), mode
  // 0660, sized `size`, mapped whole and zero-filled. When `lock` is true the
  // exclusive liveness lock is taken before the block gets its size, so that
  // nobody sees a sized block without its owner. Returns 0 or an errno value.
  int create(const char* bare, size_t size, bool lock);

  // Opens an existing block and maps its first `map_size` bytes. Fails with
  // EINVAL when the block is smaller than `min_size` (a block still being
  // created has size 0; mapping it would raise SIGBUS). Returns 0 or errno.
  int open(const char* bare, size_t min_size, size_t map_size);

  // True when a live owner holds the liveness lock on this block.
  bool ownerAlive() const;

  void reset();
  void* data() const { return data_; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }
  // Gives up ownership of descriptor and mapping (the caller releases them).
  void release() { fd_ = -1; data_ = nullptr; size_ = 0; }

 private:
  int fd_ = -1;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// True when a live driver holds the liveness lock on descriptor `fd`.
bool lockHeldByOther(int fd);

// The process-shared robust mutex. A holder that died leaves the mutex
// abandoned; the next waiter obtains it as if it had been released.
class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  int create(const char* bare);  // 0 or errno
  int open(const char* bare);    // 0 or errno (ENOENT, EINVAL when not ready)
  // Waits up to `timeout_ms` on the monotonic clock. Returns true when held.
  bool lock(int timeout_ms);
  void unlock();
  bool isOpen() const { return block_.data() != nullptr; }
  int handle() const { return block_.fd(); }

 private:
  SharedBlock block_;
  bool held_ = false;
};

// The command event: one 32-bit futex word in shared memory. Bit 0 is the
// command posted by an application; bit 1 is set by a port thread that ends.
class NamedEvent {
 public:
  static constexpr uint32_t kCommand = 1;
  static constexpr uint32_t kPortEnded = 2;

  NamedEvent() = default;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  int create(const char* bare);  // 0 or errno
  int open(const char* bare);    // 0 or errno
  // Sets `bits` and wakes the waiter. Safe from any thread or process.
  void set(uint32_t bits);
  // Waits until some bit is set (timeout_ms < 0: forever), then takes and
  // clears all bits and returns them; 0 after a time-out.
  uint32_t waitAndTake(int timeout_ms);
  bool isOpen() const { return block_.data() != nullptr; }
  int handle() const { return block_.fd(); }

 private:
  uint32_t* word() const;
  SharedBlock block_;
};

// Wake-up of a network port thread. The thread waits for datagrams with a
// time-out of up to 250 ms; an application that has queued a telegram sends
// one byte to the port's wake-up socket so that the telegram leaves at once.
// The socket is a datagram socket in the abstract Unix namespace, named after
// QK_NAMESPACE and the port index; it vanishes with its owner. A wake-up only
// makes the thread look at its queues earlier, so a lost or foreign one is
// harmless.

// Binds the wake-up socket of `port` (non-blocking, close-on-exec). Returns
// its descriptor, or -1 with errno (EADDRINUSE: another driver of the same
// namespace holds it). The owner closes it.
int openPortWakeup(int port);

// Reads and drops every byte waiting on a wake-up socket.
void drainPortWakeup(int fd);

// Sends a wake-up to the thread of `port`; never blocks, errors are ignored.
// Safe from any thread.
void wakePort(int port);

}  // namespace qk

#endif  // QKAPI_QK_PLATFORM_H
