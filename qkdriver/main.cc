// qkdriver: the link driver process. Creates the shared link area and its
// kernel objects, then serves the commands that applications post.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "console.h"
#include "driver.h"
#include "driver_platform.h"
#include "qk_platform.h"
#include "qk_shared.h"
#include "qkapi/qkapi.h"

using qk::load;
using qk::store;

namespace {

constexpr int kExitFailure = -1;
constexpr int kReclaimPeriodMs = 1000;
constexpr const char* kStartLockName = "qk_start";

const char kUsage[] =
    "Usage: qkdriver [-nd | -nd1 | -nd2 | -ndbg | ARG]...\n"
    "The link driver: owns the shared link area and every serial and network\n"
    "port, and exchanges the applications' telegrams with the instruments.\n"
    "Applications start it through libqkapi, or it is started by hand; it\n"
    "runs until an application stops it (e.g. qkdiag stop).\n"
    "\n"
    "  -nd, -nd1  hex dump of network datagrams, header included\n"
    "  -nd2       hex dump of network datagrams without the 14-byte header\n"
    "  -ndbg      verbose network trace\n"
    "  ARG        any other argument: time stamps in front of the serial\n"
    "             protocol error lines\n"
    "  --help     this text\n"
    "\n"
    "Environment:\n"
    "  QK_NAMESPACE  prefix of the shared objects' names ([A-Za-z0-9._-], at\n"
    "                most 64 characters), to run installations side by side\n"
    "  QK_COMn       device path of port COMn (default /dev/ttyS<n-1>)\n"
    "  QK_DONTROUTE  0: send datagrams through routers too (by default they\n"
    "                go only to instruments on a directly attached network)\n";

void removeAllObjects() {
  qk::unlinkObject(QK_AREA_NAME);
  qk::unlinkObject(QK_MUTEX_NAME);
  qk::unlinkObject(QK_EVENT_NAME);
  for (int port = 0; port < QK_MAX_PORTS; ++port) {
    char name[sizeof(qk_port_entry::block_name)];
    snprintf(name, sizeof name, QK_PORT_BLOCK_FORMAT, port);
    qk::unlinkObject(name);
  }
}

// True when a live driver owns "QKDLLMEM". A block without a size is still
// being created by a starting driver, which takes its lock first: give it a
// moment before calling the block stale.
bool liveDriverOwnsArea() {
  for (int look = 0; look < 20; ++look) {
    qk::SharedBlock block;
    int err = block.open(QK_AREA_NAME, 0, 1);
    if (err == ENOENT) return false;
    if (err == 0) return block.ownerAlive();
    // EINVAL: size 0, no mapping possible yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Serialises the start-up of drivers of one namespace, from the look for a
// live driver to the end of the creation of the area, so that two drivers
// starting at the same moment never remove each other's fresh objects. The
// lock object stays; it holds no data.
class StartLock {
 public:
  StartLock() {
    std::string name;
    if (!qk::objectName(kStartLockName, &name)) return;
    fd_ = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd_ < 0) return;
    fchmod(fd_, 0660);
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StartLock() { release(); }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  void release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool mutexExists() {
  qk::NamedMutex mutex;
  return mutex.open(QK_MUTEX_NAME) == 0;
}

void copyVersion(char (&field)[20], const char* text) {
  memset(field, 0, sizeof field);
  strncpy(field, text, sizeof field - 1);
}

// STOP: answer the command, mark the area dead, remove every name, and end.
// Port threads and lines end with the process.
[[noreturn]] void stop(qk_link_area* area) {
  store(area->result, 0);
  store(area->driver_state, QK_DRV_DEAD);
  removeAllObjects();
  store(area->status, 1);
  fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  qkdriver::DriverOptions options;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-nd") == 0 || strcmp(argv[i], "-nd1") == 0) {
      options.dump_mode = 1;
    } else if (strcmp(argv[i], "-nd2") == 0) {
      options.dump_mode = 2;
    } else if (strcmp(argv[i], "-ndbg") == 0) {
      options.net_trace = true;
    } else {
      options.timestamps = true;
    }
  }
  const char* dont_route = getenv("QK_DONTROUTE");
  options.dont_route = dont_route == nullptr || strcmp(dont_route, "0") != 0;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The console may be a pipe whose reader has gone: a console line must
  // never end the driver.
  signal(SIGPIPE, SIG_IGN);
  dll_dummy();

  std::string probe;
  if (!qk::objectName(QK_AREA_NAME, &probe)) {
    fprintf(stderr, "qkdriver: QK_NAMESPACE may hold at most 64 characters of A-Z a-z 0-9 . _ -\n");
    return kExitFailure;
  }

  StartLock start_lock;
  const bool live = liveDriverOwnsArea();
  // Objects that a driver killed without its clean end left behind.
  if (!live) removeAllObjects();

  if (live) start_lock.release();
  if (live && mutexExists()) {
    printf("Driver already running ! Terminate after keypress ..\n");
    qkdriver::waitForKeyPress();
    return 0;
  }
  printf("SZ_QKDEV= %d\n", static_cast<int>(sizeof(qk_device)));
  // Test seam: holds the start-up here, between the look for a live driver
  // and the creation of the area, so that a test can start a second driver
  // in that very moment.
  if (const char* pause = getenv("QK_TEST_START_PAUSE_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(atoi(pause)));
  }
  if (live) {
    printf("Shared memory already exists !\nStop all applications using QKDLL and try again\n Terminate after keypress ..\n");
    qkdriver::waitForKeyPress();
    return kExitFailure;
  }

  qk::SharedBlock area_block;
  int err = area_block.create(QK_AREA_NAME, QK_AREA_SIZE, true);
  if (err != 0) {
    qkdriver::reportSystemError(QK_AREA_NAME, err);
    return kExitFailure;
  }
  printf("Create Fmap <%s> handle=$%lX\n", QK_AREA_NAME, static_cast<unsigned long>(area_block.fd()));
  auto* area = static_cast<qk_link_area*>(area_block.data());
  strcpy(area->mutex_name, QK_MUTEX_NAME);
  strcpy(area->event_name, QK_EVENT_NAME);
  store(area->driver_pid, static_cast<uint32_t>(getpid()));

  copyVersion(area->driver_version, QKDRIVER_VERSION_TEXT);
  copyVersion(area->library_version, qk_lib_version());
  printf("Driver version <%s>\nDLL version <%s>\n", area->driver_version, area->library_version);
  if (strcmp(area->driver_version, area->library_version) != 0) {
    printf("Can't run this configuration\n");
    fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    removeAllObjects();
    return kExitFailure;
  }

  qk::NamedMutex mutex;
  qk::NamedEvent event;
  err = mutex.create(area->mutex_name);
  if (err != 0) {
    qkdriver::reportSystemError(area->mutex_name, err);
    removeAllObjects();
    return kExitFailure;
  }
  printf("Create Mux <%s> handle=$%lX\n", area->mutex_name, static_cast<unsigned long>(mutex.handle()));
  err = event.create(area->event_name);
  if (err != 0) {
    qkdriver::reportSystemError(area->event_name, err);
    removeAllObjects();
    return kExitFailure;
  }
  printf("Create Evt <%s> handle=$%lX\n", area->event_name, static_cast<unsigned long>(event.handle()));
  store(area->driver_state, QK_DRV_RUNNING);
  start_lock.release();

  std::unique_ptr<qkdriver::DriverPlatform> platform = qkdriver::makeSystemPlatform();
  qkdriver::Driver driver(area, platform.get(), options,
                          [&event] { event.set(qk::NamedEvent::kPortEnded); });
  int64_t next_reclaim = platform->nowMs() + kReclaimPeriodMs;
  for (;;) {
    const uint32_t bits = event.waitAndTake(kReclaimPeriodMs);
    if (bits & qk::NamedEvent::kCommand) {
      if (driver.handleCommand()) stop(area);
    }
    if (bits & qk::NamedEvent::kPortEnded) driver.releaseEndedPorts();
    if (platform->nowMs() >= next_reclaim) {
      driver.reclaimAll();
      next_reclaim = platform->nowMs() + kReclaimPeriodMs;
    }
  }
}
