// The link client library: device functions over the shared link area.
#include "qkapi/qkapi.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "qk_dump.h"
#include "qk_platform.h"
#include "qk_shared.h"
#include "qk_slots.h"

using qk::load;
using qk::store;

int dll_lasterror = 0;

namespace {

constexpr int kOpenMutexWaitMs = 10000;
constexpr int kShortMutexWaitMs = 200;
constexpr int kCloseSettleMs = 100;
constexpr int kRecordFreedSleepMs = 200;

// This process's view of the central block. The view lives at one address
// for the life of the process: a view of a driver that died, or a released
// view, stays mapped there (so a thread still reading through an old pointer
// never faults) until the next mapping of the area replaces it in place. So
// one mapping and at most one descriptor exist however often the view is
// released and made again.
struct CentralView {
  std::mutex mutex;
  void* base = nullptr;          // guarded by mutex; mapped once, never unmapped
  int fd = -1;                   // guarded by mutex; the current area's descriptor, -1 when released
  qk_link_area* area = nullptr;  // published view, nullptr when released
};

CentralView& central() {
  static CentralView* view = new CentralView;  // lives as long as the process
  return *view;
}

qk_link_area* currentArea() {
  return std::atomic_ref<qk_link_area*>(central().area).load(std::memory_order_acquire);
}

void setArea(qk_link_area* area) {
  std::atomic_ref<qk_link_area*>(central().area).store(area, std::memory_order_release);
}

// Drops the current area's descriptor; the mapping stays. REQUIRES: cv.mutex.
void dropCentral(CentralView& cv) {
  setArea(nullptr);
  if (cv.fd >= 0) close(cv.fd);
  cv.fd = -1;
}

// Maps the central block when this process has no view of a live driver's
// area. Returns the area, or nullptr when no live driver owns one (-18).
qk_link_area* mapCentral() {
  CentralView& cv = central();
  std::lock_guard<std::mutex> guard(cv.mutex);
  if (cv.fd >= 0) {
    if (qk::lockHeldByOther(cv.fd)) return static_cast<qk_link_area*>(cv.base);
    dropCentral(cv);
  }
  qk::SharedBlock block;
  if (block.open(QK_AREA_NAME, QK_AREA_SIZE, QK_AREA_SIZE) != 0) return nullptr;
  if (!block.ownerAlive()) return nullptr;
  if (cv.base == nullptr) {
    cv.base = block.data();
  } else if (mmap(cv.base, QK_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, block.fd(), 0) ==
             MAP_FAILED) {
    return nullptr;
  } else {
    munmap(block.data(), QK_AREA_SIZE);
  }
  cv.fd = block.fd();
  block.release();
  setArea(static_cast<qk_link_area*>(cv.base));
  return static_cast<qk_link_area*>(cv.base);
}

void releaseCentral() {
  CentralView& cv = central();
  std::lock_guard<std::mutex> guard(cv.mutex);
  dropCentral(cv);
}

// A copy of a NUL-terminated name field of the area, terminated within it.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

bool lockMutex(void* m) { return static_cast<qk::NamedMutex*>(m)->lock(kShortMutexWaitMs); }
void unlockMutex(void* m) { static_cast<qk::NamedMutex*>(m)->unlock(); }

void clearHandle(qk_dev_handle* h) {
  h->port = -1;
  h->dev = -1;
  h->app = -1;
  h->view = reinterpret_cast<qk_device*>(static_cast<intptr_t>(-1));
  h->block = -1;
}

bool handleInRange(const qk_dev_handle* h) {
  return h != nullptr && h->port >= 0 && h->port < QK_MAX_PORTS && h->dev >= 0 && h->dev < QK_DEVS_PER_PORT &&
         h->app >= 0 && h->app < QK_APPS_PER_DEV;
}

// The check every handle call starts with: -20 for a missing handle or an
// index out of range; -16 when this process has no view of the area or the
// driver marked itself dead.
int checkHandle(const qk_dev_handle* h) {
  if (!handleInRange(h)) return QK_E_BAD_HANDLE;
  qk_link_area* area = currentArea();
  if (area == nullptr || load(area->driver_state) == QK_DRV_DEAD) return QK_E_UNREACHABLE;
  return 0;
}

// The driver holds a lock on each per-port block while it owns the port; a
// handle whose block lost its owner belongs to a driver that is gone.
bool portAlive(const qk_dev_handle* h) { return qk::lockHeldByOther(static_cast<int>(h->block)); }

// Maps a per-port block up to the end of device record `dev`.
int mapPortBlock(const qk_link_area* area, int port, int dev, qk::SharedBlock* block) {
  std::string name = fieldText(area->ports[port].block_name);
  size_t length = static_cast<size_t>(dev + 1) * QK_DEVICE_SIZE;
  return block->open(name.c_str(), QK_PORT_BLOCK_SIZE, length);
}

bool portOpen(const qk_link_area* area, int port) {
  return (load(area->ports[port].flags) & (QK_PORT_STARTED | QK_PORT_RUNNING)) != 0;
}

// Polls the command status until the driver answers or `looks` x `period_ms`
// ran out. Returns the status, 0 when unanswered.
int awaitStatus(qk_link_area* area, int looks, int period_ms) {
  // The status is looked at every few milliseconds within the same overall
  // wait, so that a command answered at once is not held back a whole period.
  constexpr int kStepMs = 2;
  const int steps = looks * (period_ms / kStepMs);
  for (int i = 0; i < steps; ++i) {
    usleep(kStepMs * 1000);
    int status = load(area->status);
    if (status != 0) return status;
  }
  return 0;
}

int stopDriver() {
  qk_link_area* area = mapCentral();
  if (area == nullptr) return QK_E_NO_DRIVER;
  qk::NamedMutex mutex;
  qk::NamedEvent event;
  if (mutex.open(fieldText(area->mutex_name).c_str()) != 0 || event.open(fieldText(area->event_name).c_str()) != 0) {
    return QK_E_UNREACHABLE;
  }
  if (!mutex.lock(kShortMutexWaitMs)) return QK_E_UNREACHABLE;
  store(area->requester_pid, static_cast<uint32_t>(getpid()));
  store(area->status, 0);
  store(area->command, QK_CMD_STOP);
  event.set(qk::NamedEvent::kCommand);
  int status = awaitStatus(area, 20, 100);
  int rc = status == 1 ? 0 : status == -1 ? load(area->result) : QK_E_NO_ANSWER;
  store(area->command, QK_CMD_NONE);
  mutex.unlock();
  return rc;
}

// Leaves device record `dev` from application slot `app` and reports whether
// the record became free.
bool leave(const qk_link_area* area, qk_device* dev, int app) {
  qk::NamedMutex mutex;
  bool have_mutex = mutex.open(fieldText(area->mutex_name).c_str()) == 0;
  return qk::leaveDevice(
      dev, app, kCloseSettleMs, [](int ms) { usleep(static_cast<useconds_t>(ms) * 1000); },
      have_mutex ? lockMutex : nullptr, unlockMutex, &mutex);
}

void unmapHandleView(qk_dev_handle* h) {
  qk_device* base = h->view - h->dev;
  munmap(base, static_cast<size_t>(h->dev + 1) * QK_DEVICE_SIZE);
  close(static_cast<int>(h->block));
}

// The report line of a per-port block that could not be opened (2) or
// mapped (1).
const char* blockErrorLine(int err) { return err == ENOENT || err == EACCES ? "Mem-acc-error 2" : "Mem-acc-error 1"; }

// Dumps every record of every open port. Returns 0 or -18.
int dumpAll(qk_link_area* area, std::string* out) {
  for (int port = 0; port < QK_MAX_PORTS; ++port) {
    if (!portOpen(area, port)) continue;
    for (int dev = 0; dev < QK_DEVS_PER_PORT && portOpen(area, port); ++dev) {
      qk::SharedBlock block;
      int err = mapPortBlock(area, port, dev, &block);
      if (err != 0) {
        out->clear();
        qk::appendLine(out, blockErrorLine(err));
        return QK_E_NO_DRIVER;
      }
      qk::appendDeviceDump(area, port, dev, 0, static_cast<qk_device*>(block.data()) + dev, out);
      qk::appendLine(out, " ");
    }
    qk::appendLine(out, " ");
    qk::appendLine(out, " ");
  }
  return 0;
}

// Process-end cleanup: runs only in the process that loaded the library (a
// forked child that exits must not release its parent's devices).
pid_t g_load_pid = 0;

__attribute__((constructor)) void onLoad() { g_load_pid = getpid(); }

__attribute__((destructor)) void onUnload() {
  if (getpid() != g_load_pid) return;
  qk_link_area* area = mapCentral();
  if (area == nullptr) return;
  const uint32_t self = static_cast<uint32_t>(getpid());
  if (load(area->driver_pid) == self) {
    store(area->driver_state, QK_DRV_DEAD);
    return;
  }
  for (int port = 0; port < QK_MAX_PORTS; ++port) {
    if (!portOpen(area, port)) continue;
    qk::SharedBlock block;
    if (mapPortBlock(area, port, QK_DEVS_PER_PORT - 1, &block) != 0) continue;
    auto* devs = static_cast<qk_device*>(block.data());
    for (int dev = 0; dev < QK_DEVS_PER_PORT && portOpen(area, port); ++dev) {
      for (int app = 0; app < QK_APPS_PER_DEV; ++app) {
        if (load(devs[dev].slave) != 0 && load(devs[dev].app_pid[app]) == self) {
          bool freed = leave(area, &devs[dev], app);
          if (freed) usleep(kRecordFreedSleepMs * 1000);
        }
      }
    }
  }
}

// The driver program: QK_DRIVER, else beside this library, else on PATH.
std::string driverPath() {
  const char* configured = getenv("QK_DRIVER");
  if (configured != nullptr && *configured != '\0') return configured;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&qk_start_drvr), &info) != 0 && info.dli_fname != nullptr) {
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string beside = path.substr(0, slash + 1) + "qkdriver";
      if (access(beside.c_str(), X_OK) == 0) return beside;
    }
  }
  return "qkdriver";
}

// Where a driver that the library starts writes its console:
// $XDG_RUNTIME_DIR/qkdriver<QK_NAMESPACE>.log when the runtime directory is
// set (a directory of the user's own), else nowhere (/dev/null).
std::string driverConsolePath() {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  const char* ns = getenv("QK_NAMESPACE");
  std::string probe;
  if (runtime == nullptr || runtime[0] != '/' || !qk::objectName("", &probe)) return "/dev/null";
  return std::string(runtime) + "/qkdriver" + (ns != nullptr ? ns : "") + ".log";
}

// Opens the started driver's console file (only async-signal-safe calls:
// this runs in the child). A link in its place is not followed.
int openDriverConsole(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Starts the driver detached: its own session, default signal handling,
// standard input from /dev/null, standard output and error to its console
// file, no descriptors beyond 0-2; the intermediate
// child is reaped at once, so no zombie remains.
bool spawnDriver() {
  const std::string path = driverPath();
  const std::string console_path = driverConsolePath();
  const bool search = path.find('/') == std::string::npos;
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != 0) {
      dup2(null_fd, 0);
      close(null_fd);
    }
    // The driver's console is its own, never the caller's output (a caller
    // piped into a program that ends early must not take the driver along).
    int console = openDriverConsole(console_path.c_str());
    if (console >= 0) {
      dup2(console, 1);
      dup2(console, 2);
      if (console > 2) close(console);
    }
    syscall(SYS_close_range, 3U, ~0U, 0U);
    if (search) {
      execvp(argv[0], argv);
    } else {
      execv(argv[0], argv);
    }
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

extern "C" {

const char* qk_lib_version(void) { return QKAPI_VERSION_TEXT; }

void dll_dummy(void) {}

int fifo_free(qk_fifo* fifo) {
  int free = load(fifo->rd) - load(fifo->wr) - 1;
  if (free < 0) free += load(fifo->size);
  return free;
}

int fifo_wr(qk_fifo* fifo, int index) {
  if (fifo_free(fifo) <= 0) return -1;
  int wr = load(fifo->wr);
  int size = load(fifo->size);
  if (wr < 0 || wr >= size || size > QK_FIFO_SLOTS) return -1;
  store(fifo->slot[wr], index);
  // Publishes the slot to the consumer.
  store(fifo->wr, wr + 1 >= size ? 0 : wr + 1);
  return 0;
}

int fifo_get(qk_fifo* fifo) {
  int rd = load(fifo->rd);
  int size = load(fifo->size);
  if (rd == load(fifo->wr) || rd < 0 || rd >= size || size > QK_FIFO_SLOTS) return -1;
  return load(fifo->slot[rd]);
}

int fifo_rd(qk_fifo* fifo) {
  int value = fifo_get(fifo);
  if (value == -1) return -1;
  int rd = load(fifo->rd);
  // Hands the slot back to the producer.
  store(fifo->rd, rd + 1 >= load(fifo->size) ? 0 : rd + 1);
  return value;
}

int qk_dev_open(int app_id, int flags, const char* name, int slave, int baud, uint32_t window,
                qk_dev_handle* handle) {
  if (name == nullptr || strlen(name) > QK_MAX_NAME) {
    if (handle != nullptr) clearHandle(handle);
    return QK_E_NAME;
  }
  if (handle == nullptr) return QK_E_TYPE;
  qk_link_area* area = mapCentral();
  if (area == nullptr) {
    clearHandle(handle);
    return QK_E_NO_DRIVER;
  }
  qk::NamedMutex mutex;
  qk::NamedEvent event;
  if (mutex.open(fieldText(area->mutex_name).c_str()) != 0 || event.open(fieldText(area->event_name).c_str()) != 0) {
    clearHandle(handle);
    return QK_E_UNREACHABLE;
  }
  if (!mutex.lock(kOpenMutexWaitMs)) {
    clearHandle(handle);
    return QK_E_UNREACHABLE;
  }

  store(area->requester_pid, static_cast<uint32_t>(getpid()));
  char name_field[sizeof area->dev_name] = {};
  memcpy(name_field, name, strlen(name));
  memcpy(area->dev_name, name_field, sizeof name_field);
  store(area->baud_or_app_ix, baud);
  store(area->slave_or_dev_ix, slave);
  store(area->app_id, app_id);
  store(area->notify_window, window);
  store(area->notify_param, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
  store(area->app_flags, static_cast<uint32_t>(flags));
  store(area->status, 0);
  store(area->command, QK_CMD_OPEN);
  event.set(qk::NamedEvent::kCommand);

  int rc;
  int status = awaitStatus(area, 100, 100);
  if (status == 0) {
    rc = QK_E_NO_ANSWER;
  } else if (status != 1) {
    rc = load(area->result);
    if (rc >= 0) rc = QK_E_NO_ANSWER;  // a failure status never carries a port
  } else {
    int port = load(area->result);
    int dev = load(area->slave_or_dev_ix);
    int app = load(area->baud_or_app_ix);
    qk::SharedBlock block;
    int err = (port >= 0 && port < QK_MAX_PORTS && dev >= 0 && dev < QK_DEVS_PER_PORT && app >= 0 &&
               app < QK_APPS_PER_DEV)
                  ? mapPortBlock(area, port, dev, &block)
                  : EINVAL;
    if (err != 0) {
      dll_lasterror = err;
      rc = QK_E_NO_DRIVER;
    } else {
      handle->port = port;
      handle->dev = dev;
      handle->app = app;
      handle->view = static_cast<qk_device*>(block.data()) + dev;
      handle->block = block.fd();
      block.release();
      rc = 0;
    }
  }
  store(area->command, QK_CMD_NONE);
  mutex.unlock();
  if (rc < 0) clearHandle(handle);
  return rc;
}

int qk_dev_close(qk_dev_handle* handle) {
  int rc = checkHandle(handle);
  if (rc != 0) return rc;
  bool freed = leave(currentArea(), handle->view, handle->app);
  unmapHandleView(handle);
  clearHandle(handle);
  if (freed) usleep(kRecordFreedSleepMs * 1000);
  return 0;
}

int qk_dev_write(qk_dev_handle* handle, int len, const void* data, uint32_t wparam, int seq) {
  if (len < 1 || len > QK_MAX_TELEGRAM) return QK_E_LENGTH;
  int rc = checkHandle(handle);
  if (rc != 0) return rc;
  if (data == nullptr) return QK_E_LENGTH;
  if (!portAlive(handle)) return QK_E_UNREACHABLE;
  qk_device* dev = handle->view;
  const int app = handle->app;
  const uint32_t dev_flags = load(dev->flags);
  const uint8_t letter = (dev_flags & QK_DEV_QK1) ? 0 : load(dev->app_id[app]);
  qk_fifo* queue = &dev->wfifo[app];
  if (fifo_free(queue) <= 0) return QK_E_FULL;

  // Claims a free Wbuf with one compare-and-swap, so that two applications of
  // the device never fill the same buffer.
  int index = -1;
  for (int i = 0; i < QK_NR_WBUFS && index < 0; ++i) {
    uint32_t expected = 0;
    if (std::atomic_ref<uint32_t>(dev->wbuf[i].flags)
            .compare_exchange_strong(expected, QK_BUF_LOCKED, std::memory_order_acquire)) {
      index = i;
    }
  }
  if (index < 0) return QK_E_FULL;

  qk_buffer* buf = &dev->wbuf[index];
  buf->slave = static_cast<uint8_t>(load(dev->slave));
  buf->app_id = letter;
  buf->app_ix = app;
  buf->wparam = wparam;
  const uint32_t app_flags = load(dev->app_flags[app]);
  if (dev_flags & QK_DEV_NET) {
    buf->net_header[QK_NETHDR_SEQ] = 0;
    buf->net_header[QK_NETHDR_SEQ + 1] = static_cast<uint8_t>(seq);
    buf->len = len;
    memcpy(buf->data, data, static_cast<size_t>(len));
  } else if (app_flags & QK_APP_SEQ) {
    buf->len = len + 1;
    buf->data[0] = (app_flags & QK_APP_SEQ_ONE) ? 1 : static_cast<uint8_t>(seq);
    memcpy(buf->data + 1, data, static_cast<size_t>(len));
  } else {
    buf->len = len;
    memcpy(buf->data, data, static_cast<size_t>(len));
  }
  // USED set and LOCKED cleared in one store: the buffer now belongs to the
  // port thread.
  store(buf->flags, QK_BUF_USED);
  if (fifo_wr(queue, index) != 0) {
    store(buf->flags, 0);
    return QK_E_FULL;
  }
  // A network port thread may be waiting for datagrams: the telegram leaves
  // now instead of after that wait.
  if (dev_flags & QK_DEV_NET) qk::wakePort(handle->port);
  return 0;
}

int qk_dev_read(qk_dev_handle* handle, int* len, void* buffer, int* seq) {
  int rc = checkHandle(handle);
  if (rc != 0) return rc;
  if (len == nullptr || buffer == nullptr) return QK_E_LENGTH;
  qk_device* dev = handle->view;
  const int app = handle->app;
  const uint32_t dev_flags = load(dev->flags);
  const uint8_t letter = (dev_flags & QK_DEV_QK1) ? 0 : load(dev->app_id[app]);
  int index = fifo_rd(&dev->rfifo[app]);
  if (index < 0) return QK_E_LENGTH;
  if (index >= QK_NR_RBUFS) return QK_E_LENGTH;  // a damaged queue entry
  qk_buffer* buf = &dev->rbuf[index];
  if (letter != 0 && buf->app_id != letter) {
    store(buf->flags, 0);
    return QK_E_LENGTH;
  }

  const bool with_seq = (load(dev->app_flags[app]) & QK_APP_SEQ) != 0;
  int skip = 0;        // prefix bytes in front of the telegram
  int seq_at = -1;     // offset of the sequence byte, -1 for none
  if (dev_flags & QK_DEV_NET) {
    skip = 0;
  } else if (!(dev_flags & QK_DEV_QK1)) {
    skip = with_seq ? 2 : 1;
    seq_at = with_seq ? 1 : -1;
  } else {
    skip = with_seq ? 1 : 0;
    seq_at = with_seq ? 0 : -1;
  }
  const int total = buf->len;
  // A length that does not fit the buffer cannot be copied safely: drop it.
  if (total < skip || total > QK_BUF_DATA - 1) {
    store(buf->flags, 0);
    return QK_E_LENGTH;
  }
  const int n = total - skip;
  if (seq != nullptr) {
    if (dev_flags & QK_DEV_NET) {
      *seq = buf->net_header[QK_NETHDR_SEQ + 1];
    } else if (seq_at >= 0) {
      *seq = buf->data[seq_at];
    }
  }
  *len = n;
  memcpy(buffer, buf->data + skip, static_cast<size_t>(n));
  static_cast<uint8_t*>(buffer)[n] = 0;
  // Hands the buffer back to the port thread.
  store(buf->flags, 0);
  return 0;
}

int qk_dev_alive(qk_dev_handle* handle) {
  if (checkHandle(handle) != 0 || !portAlive(handle)) return 0;
  const qk_device* dev = handle->view;
  const uint32_t flags = load(dev->flags);
  if ((flags & QK_DEV_INIT) && (load(dev->app_flags[handle->app]) & QK_APP_INIT_DOWN)) return 0;
  return (flags & QK_DEV_NOCOMM) ? 0 : 1;
}

int qk_dev_gstat(qk_dev_handle* handle, int type, void* out) {
  if (type != 0 && type != 1 && type != 2 && type != 3 && type != -133 && type != -134 && type != -135) {
    return QK_E_TYPE;
  }
  if (out == nullptr) return QK_E_TYPE;
  if (type == 0) {
    int rc = checkHandle(handle);
    if (rc != 0) return rc;
    std::string report;
    qk::appendDeviceDump(currentArea(), handle->port, handle->dev, handle->app, handle->view, &report);
    qk::writeReport(report, static_cast<char*>(out), QK_DUMP_DEVICE_SIZE);
    return 0;
  }
  qk_link_area* area = mapCentral();
  if (area == nullptr) return QK_E_NO_DRIVER;
  switch (type) {
    case 1:
    case 2: {
      const char* text = type == 1 ? area->driver_version : area->library_version;
      size_t n = strnlen(text, sizeof area->driver_version - 1);
      memcpy(out, text, n);
      static_cast<char*>(out)[n] = '\0';
      return 0;
    }
    case 3:
      *static_cast<int*>(out) = (load(area->driver_state) & QK_DRV_RUNNING) ? 1 : 0;
      return 0;
    case -133: {
      if (handle == nullptr || handle->port < 0 || handle->port >= QK_MAX_PORTS || handle->dev < 0 ||
          handle->dev >= QK_DEVS_PER_PORT) {
        return QK_E_BAD_HANDLE;
      }
      std::string report;
      int rc = 0;
      if (!portOpen(area, handle->port)) {
        qk::appendLine(&report, "Can't dump: Port not open, no memory allocated");
      } else {
        qk::SharedBlock block;
        int err = mapPortBlock(area, handle->port, handle->dev, &block);
        if (err != 0) {
          qk::appendLine(&report, blockErrorLine(err));
          rc = QK_E_NO_DRIVER;
        } else {
          qk::appendDeviceDump(area, handle->port, handle->dev, 0, static_cast<qk_device*>(block.data()) + handle->dev,
                     &report);
        }
      }
      qk::writeReport(report, static_cast<char*>(out), QK_DUMP_DEVICE_SIZE);
      return rc;
    }
    default: {
      std::string report;
      int rc = dumpAll(area, &report);
      qk::writeReport(report, static_cast<char*>(out), QK_DUMP_ALL_SIZE);
      return rc;
    }
  }
}

int qk_dev_sstat(qk_dev_handle* handle, int type, int* io) {
  switch (type) {
    case 0: {
      int rc = checkHandle(handle);
      if (rc != 0) return rc;
      if (io == nullptr) return QK_E_TYPE;
      int old = static_cast<int>(load(handle->view->timeout));
      store(handle->view->timeout, static_cast<uint32_t>(io[0]));
      io[1] = old;
      return 0;
    }
    case -1347: {
      int rc = stopDriver();
      if (rc != 0) return rc;
      releaseCentral();
      return 0;
    }
    case -1743: {
      int rc = stopDriver();
      return rc != 0 ? rc : QK_E_TYPE;
    }
    case -1437:
      if (currentArea() == nullptr) mapCentral();
      releaseCentral();
      return 0;
    default:
      return QK_E_TYPE;
  }
}

int qk_start_drvr(void) {
  if (mapCentral() != nullptr) return -1;
  if (!spawnDriver()) return -2;
  for (int i = 0; i < 10; ++i) {
    if (mapCentral() != nullptr) return 0;
    usleep(100 * 1000);
  }
  return -2;
}

}  // extern "C"
