/*
 * Implements the named objects on POSIX shared memory, flock, futexes and abstract Unix sockets.
 * Every name goes through objectName, so QK_NAMESPACE separates installations. SharedBlock owns
 * one descriptor and one mapping. NamedMutex and NamedEvent each wrap one and start it with a
 * header whose ready word is stored last with release order, so open() rejects an object its
 * creator has not finished. The wake-up functions share wakeupAddress, so the binding and the
 * sending side derive the same socket name.
 */
#include "qk_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace qk {
namespace {

constexpr uint32_t kMutexMagic = 0x514b4d58;  // "QKMX"
constexpr uint32_t kEventMagic = 0x514b4556;  // "QKEV"
constexpr uint32_t kObjectVersion = 1;

// Starts both the mutex and the event block; open() checks magic, version and ready before the
// object is used.
struct ObjectHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t ready;  // set last (release) when the object is usable
  uint32_t word;   // the event's futex word; unused by the mutex
};

struct MutexObject {
  ObjectHeader header;
  pthread_mutex_t mutex;
};

// An empty namespace passes. A slash or any other character outside the list fails, so the result
// stays one object name.
bool validNamespace(const char* ns) {
  size_t n = strlen(ns);
  if (n > 64) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = ns[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ready is loaded with acquire before magic and version are compared. This pairs with the release
// store in markReady, so fields written before it are seen.
bool isReady(const ObjectHeader* h, uint32_t magic) {
  return std::atomic_ref<uint32_t>(const_cast<ObjectHeader*>(h)->ready).load(std::memory_order_acquire) == 1 &&
         h->magic == magic && h->version == kObjectVersion;
}

void markReady(ObjectHeader* h, uint32_t magic) {
  h->magic = magic;
  h->version = kObjectVersion;
  std::atomic_ref<uint32_t>(h->ready).store(1, std::memory_order_release);
}

// Adds whole seconds and the millisecond remainder, with one carry. At 10 s + 800 ms, a timeout of
// 1500 gives 11 s + 1300 ms, normalised to 12 s + 300 ms.
struct timespec deadlineAfter(clockid_t clock, int timeout_ms) {
  struct timespec t;
  clock_gettime(clock, &t);
  t.tv_sec += timeout_ms / 1000;
  t.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

}  // namespace

bool objectName(const char* bare, std::string* out) {
  // Read at each call, so a change to the variable affects the next object opened. An unset
  // variable counts as empty, and the name becomes "/" + bare.
  const char* ns = getenv("QK_NAMESPACE");
  if (ns == nullptr) ns = "";
  if (!validNamespace(ns)) {
    errno = EINVAL;
    return false;
  }
  *out = std::string("/") + ns + bare;
  return true;
}

void unlinkObject(const char* bare) {
  std::string name;
  if (objectName(bare, &name)) shm_unlink(name.c_str());
}

bool lockHeldByOther(int fd) {
  if (fd < 0) return false;
  // A non-blocking shared lock succeeds only when nobody holds an exclusive one, and it is dropped
  // at once. EWOULDBLOCK means an exclusive holder exists; any other error, and fd < 0, count as
  // not held.
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

SharedBlock::~SharedBlock() { reset(); }

SharedBlock::SharedBlock(SharedBlock&& other) noexcept
    : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  // The source forgets its descriptor and mapping, so its destructor does not unmap or close them
  // a second time.
  other.release();
}

SharedBlock& SharedBlock::operator=(SharedBlock&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    data_ = other.data_;
    size_ = other.size_;
    other.release();
  }
  return *this;
}

void SharedBlock::reset() {
  if (data_ != nullptr) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
  release();
}

int SharedBlock::create(const char* bare, size_t size, bool lock) {
  reset();
  std::string name;
  if (!objectName(bare, &name)) return EINVAL;
  // O_EXCL lets only one creator succeed; the others get EEXIST.
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
  if (fd < 0) return errno;
  int err = 0;
  // The umask may have trimmed the mode; the group keeps its access.
  if (fchmod(fd, 0660) != 0 || (lock && flock(fd, LOCK_EX | LOCK_NB) != 0) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0) {
    err = errno;
  }
  void* p = MAP_FAILED;
  if (err == 0) {
    p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) err = errno;
  }
  // On any failure the name is unlinked, so a half-built object is neither opened nor in the way
  // of the next create.
  if (err != 0) {
    shm_unlink(name.c_str());
    close(fd);
    return err;
  }
  memset(p, 0, size);
  fd_ = fd;
  data_ = p;
  size_ = size;
  return 0;
}

int SharedBlock::open(const char* bare, size_t min_size, size_t map_size) {
  reset();
  std::string name;
  if (!objectName(bare, &name)) return EINVAL;
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  if (static_cast<size_t>(st.st_size) < min_size || static_cast<size_t>(st.st_size) < map_size) {
    close(fd);
    return EINVAL;
  }
  void* p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    int err = errno;
    close(fd);
    return err;
  }
  fd_ = fd;
  data_ = p;
  size_ = map_size;
  return 0;
}

bool SharedBlock::ownerAlive() const { return lockHeldByOther(fd_); }

// Releases a held lock before block_'s destructor unmaps the memory that holds the mutex.
NamedMutex::~NamedMutex() {
  if (held_) unlock();
}

int NamedMutex::create(const char* bare) {
  int err = block_.create(bare, sizeof(MutexObject), false);
  if (err != 0) return err;
  auto* obj = static_cast<MutexObject*>(block_.data());
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  // The mutex is initialised in the fresh block before markReady publishes it. If initialisation
  // fails, the name is unlinked so no opener finds an object that never becomes ready.
  err = pthread_mutex_init(&obj->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (err != 0) {
    unlinkObject(bare);
    block_.reset();
    return err;
  }
  markReady(&obj->header, kMutexMagic);
  return 0;
}

int NamedMutex::open(const char* bare) {
  int err = block_.open(bare, sizeof(MutexObject), sizeof(MutexObject));
  if (err != 0) return err;
  // A header that is not ready yet, or that has another magic or version, gives EINVAL.
  if (!isReady(static_cast<ObjectHeader*>(block_.data()), kMutexMagic)) {
    block_.reset();
    return EINVAL;
  }
  return 0;
}

bool NamedMutex::lock(int timeout_ms) {
  // When already held, returns true without locking again; when not open, returns false.
  if (!isOpen() || held_) return held_;
  auto* obj = static_cast<MutexObject*>(block_.data());
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer (GCC 12) does not intercept pthread_mutex_clocklock and
  // would then report every unlock; its builds wait on the calendar clock.
  struct timespec deadline = deadlineAfter(CLOCK_REALTIME, timeout_ms);
  int rc = pthread_mutex_timedlock(&obj->mutex, &deadline);
#else
  struct timespec deadline = deadlineAfter(CLOCK_MONOTONIC, timeout_ms);
  int rc = pthread_mutex_clocklock(&obj->mutex, CLOCK_MONOTONIC, &deadline);
#endif
  // After EOWNERDEAD the mutex must be marked consistent. Under POSIX robust-mutex rules it
  // otherwise becomes unrecoverable once unlocked.
  if (rc == EOWNERDEAD) {
    // The previous holder died: the mutex is ours, as a Windows waiter obtains
    // an abandoned mutex.
    pthread_mutex_consistent(&obj->mutex);
#if defined(__SANITIZE_THREAD__)
    // The sanitizer took the EOWNERDEAD result for a failed lock.
    __tsan_mutex_pre_lock(&obj->mutex, 0);
    __tsan_mutex_post_lock(&obj->mutex, 0, 0);
#endif
    rc = 0;
  }
  held_ = (rc == 0);
  return held_;
}

void NamedMutex::unlock() {
  if (!held_) return;
  pthread_mutex_unlock(&static_cast<MutexObject*>(block_.data())->mutex);
  held_ = false;
}

uint32_t* NamedEvent::word() const { return &static_cast<ObjectHeader*>(block_.data())->word; }

int NamedEvent::create(const char* bare) {
  int err = block_.create(bare, sizeof(ObjectHeader), false);
  if (err != 0) return err;
  markReady(static_cast<ObjectHeader*>(block_.data()), kEventMagic);
  return 0;
}

int NamedEvent::open(const char* bare) {
  int err = block_.open(bare, sizeof(ObjectHeader), sizeof(ObjectHeader));
  if (err != 0) return err;
  if (!isReady(static_cast<ObjectHeader*>(block_.data()), kEventMagic)) {
    block_.reset();
    return EINVAL;
  }
  return 0;
}

void NamedEvent::set(uint32_t bits) {
  if (!isOpen()) return;
  // fetch_or lets bits from several setters accumulate until the waiter takes them; FUTEX_WAKE
  // wakes at most one waiter.
  std::atomic_ref<uint32_t>(*word()).fetch_or(bits, std::memory_order_release);
  syscall(SYS_futex, word(), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

uint32_t NamedEvent::waitAndTake(int timeout_ms) {
  if (!isOpen()) return 0;
  std::atomic_ref<uint32_t> w(*word());
  // The deadline is fixed once, so a wake-up that finds no bits does not extend the wait. A
  // negative timeout passes a null time to FUTEX_WAIT and waits without limit.
  struct timespec deadline = deadlineAfter(CLOCK_MONOTONIC, timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    // exchange(0) takes and clears every bit in one step, so a bit set concurrently is either
    // returned now or left for the next call.
    uint32_t bits = w.exchange(0, std::memory_order_acq_rel);
    if (bits != 0) return bits;
    struct timespec rel{};
    struct timespec* prel = nullptr;
    if (timeout_ms >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
      if (ns <= 0) return 0;
      rel.tv_sec = ns / 1000000000LL;
      rel.tv_nsec = ns % 1000000000LL;
      prel = &rel;
    }
    // Sleeps only while the word is still 0; a set() in between makes the
    // call return at once (EAGAIN), so no wake-up is lost.
    syscall(SYS_futex, word(), FUTEX_WAIT, 0, prel, nullptr, 0);
  }
}

namespace {

// "\0" + "qk-wake" + object name of the port, in the abstract namespace.
bool wakeupAddress(int port, struct sockaddr_un* address, socklen_t* length) {
  char bare[32];
  // Port 7 gives the bare name "qk_wake007". With an empty namespace the socket path is a NUL
  // followed by "qk-wake/qk_wake007".
  snprintf(bare, sizeof bare, "qk_wake%03d", port);
  std::string name;
  if (!objectName(bare, &name)) return false;
  const std::string path = std::string(1, '\0') + "qk-wake" + name;
  if (path.size() > sizeof address->sun_path) return false;
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  memcpy(address->sun_path, path.data(), path.size());
  *length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());
  return true;
}

}  // namespace

int openPortWakeup(int port) {
  struct sockaddr_un address;
  socklen_t length;
  if (!wakeupAddress(port, &address, &length)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
    // errno is saved across close() so the caller sees bind's error, such as EADDRINUSE.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void drainPortWakeup(int fd) {
  char scratch[64];
  // Loops until recv fails, which on an emptied non-blocking socket happens with EAGAIN.
  while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
  }
}

void wakePort(int port) {
  // One unbound sending socket per process, made on first use.
  static const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (sender < 0) return;
  struct sockaddr_un address;
  socklen_t length;
  if (!wakeupAddress(port, &address, &length)) return;
  const char byte = 1;
  // When no socket is bound at that address, sendto fails and the wake-up is simply dropped.
  sendto(sender, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&address), length);
}

}  // namespace qk
