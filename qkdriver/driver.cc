#include "driver.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "console.h"
#include "network_port.h"
#include "qk_shared.h"
#include "qk_slots.h"
#include "qkapi/qkapi.h"
#include "serial_port.h"

using qk::load;
using qk::store;

namespace qkdriver {

// The inputs of an OPEN, read once from the mailbox.
struct Driver::Request {
  char name[QK_MAX_NAME + 1];
  int baud;
  int slave;
  int app_id;
  uint32_t pid;
  uint32_t window;
  uint32_t param;
  uint32_t flags;
  char mailbox_name[sizeof(qk_link_area::dev_name)];  // the name field as the driver left it
  // Outputs.
  int dev = 0;
  int slot = 0;
  int chosen_id = 0;  // the letter chosen for "?"
};

namespace {

constexpr int kFirstUdpPort = 11000;
constexpr int kLastUdpPortForAny = 11038;
constexpr uint32_t kNewRecordTimeout = 5;
constexpr int kSettleMs = 100;
// A host name lookup may take this long; a name service that does not answer
// by then makes the address one that cannot be evaluated.
constexpr int kLookupLimitMs = 2000;
// Longest wait for the port thread to leave a free record that it is still
// finishing an exchange with.
constexpr int kServingWaitMs = 2000;
// A requester gives up on its OPEN after at least 10 s. An answer that is
// not ready within this time (counted from when the driver took the command,
// which is later than when it was posted) is not written, so it can never
// land in the next requester's fields.
constexpr int kAnswerDeadlineMs = 5000;

bool isNetworkName(const char* name) { return name[0] == '\\' && name[1] == '\\'; }

void appendTime(std::string* out, const char* label, int y, int mo, int d, long h, int mi, int s, int ms) {
  char line[96];
  snprintf(line, sizeof line, "%s%04d/%02d/%02d %ld:%02d:%02d.%03d\n", label, y, mo, d, h, mi, s, ms);
  out->append(line);
}

// A point in time: universal time with 2 added to the hour, no carry.
void appendClock(std::string* out, const char* label, const struct timespec& t) {
  struct tm parts;
  time_t seconds = t.tv_sec;
  gmtime_r(&seconds, &parts);
  appendTime(out, label, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour + 2, parts.tm_min,
             parts.tm_sec, static_cast<int>(t.tv_nsec / 1000000));
}

// A duration in milliseconds, shown as the calendar date it reaches from the
// start of the file-time epoch: years, months and days elapsed, then the time.
void appendDuration(std::string* out, const char* label, long long ms) {
  if (ms < 0) ms = 0;
  long long days = ms / 86400000LL;
  long long rest = ms % 86400000LL;
  // Civil date of 1601-01-01 + days (days-from-civil inverse, proleptic
  // Gregorian; 1601-01-01 is 134774 days before 1970-01-01).
  long long z = days - 134774 + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  appendTime(out, label, static_cast<int>(year - 1601), static_cast<int>(month - 1), static_cast<int>(day - 1),
             static_cast<long>(rest / 3600000), static_cast<int>(rest / 60000 % 60), static_cast<int>(rest / 1000 % 60),
             static_cast<int>(rest % 1000));
}

long long toMs(const struct timespec& t) { return t.tv_sec * 1000LL + t.tv_nsec / 1000000; }
long long toMs(const struct timeval& t) { return t.tv_sec * 1000LL + t.tv_usec / 1000; }

}  // namespace

std::string threadTimesText(const ThreadTimes& times) {
  std::string text;
  appendClock(&text, "Thread started at ", times.created);
  appendClock(&text, "Thread died    at ", times.exited);
  long long life = toMs(times.exited) - toMs(times.created);
  long long user = toMs(times.user);
  long long kernel = toMs(times.kernel);
  appendDuration(&text, "       Life  time  ", life);
  appendDuration(&text, "       User  time  ", user);
  appendDuration(&text, "      Kernel time  ", kernel);
  appendDuration(&text, "       IDLE  time  ", life - user - kernel);
  return text;
}

Driver::Driver(qk_link_area* area, DriverPlatform* platform, const DriverOptions& options,
               std::function<void()> notify)
    : area_(area), platform_(platform), options_(options), notify_(std::move(notify)) {}

Driver::~Driver() {
  for (PortRuntime& rt : ports_) {
    rt.stop_requested.store(true);
    if (rt.thread.joinable()) rt.thread.join();
  }
}

bool Driver::portOpen(int port) const {
  return (load(area_->ports[port].flags) & (QK_PORT_STARTED | QK_PORT_RUNNING)) != 0;
}

bool Driver::handleCommand() {
  const uint32_t command = load(area_->command);
  if (command == QK_CMD_STOP) return true;
  if (command == QK_CMD_OPEN) {
    const int64_t taken_at = platform_->nowMs();
    // Upper case, letters a to z only, in place in the mailbox too.
    for (size_t i = 0; i < sizeof area_->dev_name && area_->dev_name[i] != '\0'; ++i) {
      char c = area_->dev_name[i];
      if (c >= 'a' && c <= 'z') area_->dev_name[i] = static_cast<char>(c - 'a' + 'A');
    }
    Request request;
    memcpy(request.mailbox_name, area_->dev_name, sizeof request.mailbox_name);
    memcpy(request.name, area_->dev_name, QK_MAX_NAME);
    request.name[QK_MAX_NAME] = '\0';
    request.baud = load(area_->baud_or_app_ix);
    request.slave = load(area_->slave_or_dev_ix);
    request.app_id = load(area_->app_id);
    request.pid = load(area_->requester_pid);
    request.window = load(area_->notify_window);
    request.param = load(area_->notify_param);
    request.flags = load(area_->app_flags);
    int result = open(&request);
    if (platform_->nowMs() - taken_at > kAnswerDeadlineMs || !mailboxHolds(request)) {
      // The requester gave up (and another may already be writing its own
      // command): answer nothing, and take back what the OPEN gave.
      if (result >= 0) withdraw(result, request);
      printf("Command %d of PID=%d given up by its requester, not answered\n", static_cast<int>(command),
             static_cast<int>(request.pid));
      return false;
    }
    store(area_->result, result);
    if (result >= 0) {
      if (request.app_id == '?') store(area_->app_id, request.chosen_id);
      store(area_->baud_or_app_ix, request.slot);
      store(area_->slave_or_dev_ix, request.dev);
    }
    store(area_->status, result >= 0 ? 1 : -1);
  }
  printf("Command %d processed for PID=%d result=%ld  stat=%d\n", static_cast<int>(command),
         static_cast<int>(load(area_->requester_pid)), static_cast<long>(load(area_->result)), load(area_->status));
  return false;
}

bool Driver::mailboxHolds(const Request& request) const {
  return load(area_->command) == QK_CMD_OPEN && load(area_->status) == 0 &&
         memcmp(area_->dev_name, request.mailbox_name, sizeof request.mailbox_name) == 0 &&
         load(area_->baud_or_app_ix) == request.baud && load(area_->slave_or_dev_ix) == request.slave &&
         load(area_->app_id) == request.app_id && load(area_->requester_pid) == request.pid &&
         load(area_->notify_window) == request.window && load(area_->notify_param) == request.param &&
         load(area_->app_flags) == request.flags;
}

void Driver::withdraw(int port, const Request& request) {
  if (!ports_[port].block) return;
  qk_device* dev = &ports_[port].block->devices()[request.dev];
  qk::leaveDevice(dev, request.slot, kSettleMs, sleeper(), nullptr, nullptr, nullptr);
}

std::function<void(int)> Driver::sleeper() const {
  DriverPlatform* platform = platform_;
  return [platform](int ms) { platform->sleepMs(ms); };
}

int Driver::open(Request* request) {
  if (request->slave < 'A' || request->slave > 'Z') return QK_E_SLAVE;
  const int id = request->app_id;
  if (!((id >= 'A' && id <= 'Z') || id == 0 || id == '?')) return QK_E_APP_ID;

  if (!isNetworkName(request->name)) {
    for (int port = 0; port < QK_MAX_PORTS; ++port) {
      if (!portOpen(port) || strncmp(area_->ports[port].name, request->name, sizeof area_->ports[port].name) != 0) {
        continue;
      }
      {
        // Held from the check through the join, so the port thread cannot
        // decide to end in between (see PortRuntime::end_mutex).
        std::lock_guard<std::mutex> guard(ports_[port].end_mutex);
        if (!ports_[port].ending) return joinPort(port, request);
      }
      // The port's thread is ending: release the port now and open afresh.
      endPort(port);
      break;
    }
  }
  return newPort(request);
}

int Driver::joinPort(int port, Request* request) {
  if (area_->ports[port].baud != request->baud) return QK_E_BAUD_MISMATCH;
  for (int attempt = 0;; ++attempt) {
    int rc = addDevice(port, request);
    const bool refusal_for_slots =
        rc == QK_E_QK1 || rc == QK_E_NO_SLOT || rc == QK_E_ID_IN_USE || rc == QK_E_FULL;
    if (!refusal_for_slots || attempt > 0 || !reclaimPort(port)) return rc;
  }
}

int Driver::chooseLetter(qk_device* dev) {
  auto used = [dev](int letter) {
    for (int s = 0; s < QK_APPS_PER_DEV; ++s) {
      if (load(dev->app_id[s]) == letter) return true;
    }
    return false;
  };
  int next = load(dev->next_app_id);
  if (next < 'a' || next > 'z') next = 'a';
  int chosen = 0;
  for (int letter = next; letter <= 'z' && chosen == 0; ++letter) {
    if (!used(letter)) chosen = letter;
  }
  for (int letter = 'a'; letter < next && chosen == 0; ++letter) {
    if (!used(letter)) chosen = letter;
  }
  if (chosen == 0) return 0;
  store(dev->next_app_id, next == 'z' ? 'a' : next + 1);
  return chosen;
}

void Driver::fillSlot(qk_device* dev, int slot, const Request& request, int letter) {
  store(dev->app_pid[slot], request.pid);
  store(dev->app_window[slot], request.window);
  store(dev->app_param[slot], request.param);
  store(dev->app_flags[slot], request.flags);
  // The id last: from now on the port thread delivers to this slot.
  store(dev->app_id[slot], letter);
}

void Driver::setUpRecord(qk_device* dev, Request* request, bool network) {
  // The port thread reads the slave address of every record at any time; the
  // rest of a record without one is the main thread's until it gets one.
  store(dev->slave, 0);
  memset(reinterpret_cast<char*>(dev) + sizeof dev->slave, 0, sizeof *dev - sizeof dev->slave);
  qk::initQueues(dev);
  store(dev->next_app_id, 'a');
  uint32_t flags = QK_DEV_LOCKED | (request->app_id == 0 ? QK_DEV_QK1 : 0) | (network ? QK_DEV_NET : 0);
  store(dev->flags, flags);
  store(dev->timeout, kNewRecordTimeout);
  int letter = request->app_id;
  if (letter == '?') {
    letter = chooseLetter(dev);
    request->chosen_id = letter;
  }
  fillSlot(dev, 0, *request, letter);
  if (request->flags & QK_APP_SEQ) flags |= QK_DEV_SEQ;
  flags = (flags & ~static_cast<uint32_t>(QK_DEV_LOCKED)) | QK_DEV_INIT | QK_DEV_RUN;
  store(dev->flags, flags);
  // The slave address last: the port thread serves records that have one.
  store(dev->slave, request->slave);
}

int Driver::addDevice(int port, Request* request) {
  qk_device* devs = ports_[port].block->devices();
  int found = -1;
  for (int d = 0; d < QK_DEVS_PER_PORT && found < 0; ++d) {
    if (static_cast<int>(load(devs[d].slave)) == request->slave) found = d;
  }
  if (found >= 0) {
    qk_device* dev = &devs[found];
    const uint32_t flags = load(dev->flags);
    if (flags & QK_DEV_QK1) return QK_E_QK1;
    if (((flags & QK_DEV_SEQ) != 0) != ((request->flags & QK_APP_SEQ) != 0)) return QK_E_SEQ;
    int letter = request->app_id;
    if (letter == '?') {
      letter = chooseLetter(dev);
      if (letter == 0) return QK_E_NO_SLOT;
    } else {
      for (int s = 0; s < QK_APPS_PER_DEV; ++s) {
        if (load(dev->app_id[s]) == letter) return QK_E_ID_IN_USE;
      }
    }
    // A slot whose owner is still leaving is not free yet.
    int slot = -1;
    for (int s = 0; s < QK_APPS_PER_DEV && slot < 0; ++s) {
      if (qk::slotFree(dev, s)) slot = s;
    }
    if (slot < 0) return QK_E_NO_SLOT;
    fillSlot(dev, slot, *request, letter);
    request->chosen_id = letter;
    request->dev = found;
    request->slot = slot;
    return port;
  }

  // The device that left a free record may still be in an exchange with the
  // port thread: a record the thread is not serving is preferred, and the
  // thread leaves the other one within one exchange.
  int free_record = -1;
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) {
    if (load(devs[d].flags) & QK_DEV_RUN) continue;
    if (free_record < 0 || free_record == ports_[port].serving.load()) free_record = d;
  }
  if (free_record < 0) return QK_E_FULL;
  for (int waited = 0; ports_[port].serving.load() == free_record && waited < kServingWaitMs; ++waited) {
    platform_->sleepMs(1);
  }
  setUpRecord(&devs[free_record], request, ports_[port].network);
  request->dev = free_record;
  request->slot = 0;
  return port;
}

bool Driver::reclaimPort(int port) {
  if (!ports_[port].block) return false;
  qk_device* devs = ports_[port].block->devices();
  bool reclaimed = false;
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) {
    qk_device* dev = &devs[d];
    if (load(dev->slave) == 0 && !(load(dev->flags) & QK_DEV_RUN)) continue;
    // Slots of processes that ended without leaving, or while leaving.
    for (int s = 0; s < QK_APPS_PER_DEV; ++s) {
      const pid_t pid = static_cast<pid_t>(load(dev->app_pid[s]));
      if (pid != 0 && platform_->processGone(pid)) {
        qk::leaveDevice(dev, s, kSettleMs, sleeper(), nullptr, nullptr, nullptr);
        reclaimed = true;
      }
    }
    // A record in use that no slot owns any more: its last owner died
    // between leaving its slot and freeing the record.
    if ((load(dev->flags) & QK_DEV_RUN) && !qk::recordHasOwners(dev)) {
      qk::freeRecord(dev);
      reclaimed = true;
    }
  }
  return reclaimed;
}

void Driver::reclaimAll() {
  for (int port = 0; port < QK_MAX_PORTS; ++port) {
    if (!portOpen(port) || !ports_[port].block) continue;
    std::lock_guard<std::mutex> guard(ports_[port].end_mutex);
    if (!ports_[port].ending) reclaimPort(port);
  }
}

void Driver::freeEntry(int port, const qk_port_entry& before) {
  qk_port_entry* entry = &area_->ports[port];
  PortRuntime& rt = ports_[port];
  if (rt.block) {
    rt.block.reset();
    platform_->removePortBlock(entry->block_name);
  }
  rt.line.reset();
  rt.network = false;
  // The entry reads as before the command, its flags (0) last.
  qk_port_entry restored = before;
  restored.flags = load(entry->flags);
  memcpy(static_cast<void*>(entry), &restored, sizeof restored);
  store(entry->flags, 0);
}

bool Driver::resolveHostBounded(const std::string& host, uint32_t* address) {
  // The lookup runs on a thread of its own that may outlive the wait (a name
  // service cannot be interrupted); it shares nothing with the caller but
  // this record.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;  // guarded by mutex
    bool found = false;
    uint32_t address = 0;
  };
  auto lookup = std::make_shared<Lookup>();
  DriverPlatform* platform = platform_;
  try {
    std::thread([lookup, platform, host] {
      uint32_t found_address = 0;
      const bool found = platform->resolveHost(host.c_str(), &found_address);
      std::lock_guard<std::mutex> guard(lookup->mutex);
      lookup->found = found;
      lookup->address = found_address;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> guard(lookup->mutex);
  if (!lookup->done_cv.wait_for(guard, std::chrono::milliseconds(kLookupLimitMs), [&] { return lookup->done; })) {
    return false;
  }
  *address = lookup->address;
  return lookup->found;
}

int Driver::networkPort(int port, Request* request) {
  qk_port_entry* entry = &area_->ports[port];
  if (!platform_->networkAvailable()) return QK_E_NO_NETWORK;
  std::string host = request->name + 2;
  int udp_port = 0;
  const size_t colon = host.find(':');
  if (colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    udp_port = atoi(digits.c_str());
    host.resize(colon);
  }
  bool has_letter = false;
  for (char c : host) has_letter = has_letter || isalpha(static_cast<unsigned char>(c));
  uint32_t address = 0;
  bool resolved;
  if (has_letter) {
    resolved = resolveHostBounded(host, &address);
  } else {
    unsigned a = 0, b = 0, c = 0, d = 0;
    resolved = sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4 && a <= 255 && b <= 255 && c <= 255 &&
               d <= 255 && !(a == 255 && b == 255 && c == 255 && d == 255);
    address = htonl((a << 24) | (b << 16) | (c << 8) | d);
  }
  // A port number that no datagram can carry is as unusable as a bad address.
  if (!resolved || (colon != std::string::npos && (udp_port < 1 || udp_port > 65535))) {
    printf("Can't evaluate Net-Address for <%s>\n", ("\\\\" + host).c_str());
    return QK_E_NAME;
  }

  auto used_by_other = [&](int candidate) {
    for (int p = 0; p < QK_MAX_PORTS; ++p) {
      if (p != port && portOpen(p) && ports_[p].network && area_->ports[p].ip == address &&
          area_->ports[p].baud == candidate) {
        return p;
      }
    }
    return -1;
  };
  if (colon == std::string::npos) {
    const int id = request->app_id;
    if (id == '?') {
      udp_port = 0;
      for (int candidate = kFirstUdpPort; candidate <= kLastUdpPortForAny && udp_port == 0; candidate += 2) {
        if (used_by_other(candidate) < 0) udp_port = candidate;
      }
      if (udp_port == 0) return QK_E_NO_PORT;
    } else {
      udp_port = id == 0 ? kFirstUdpPort : 10870 + 2 * id;
      int holder = used_by_other(udp_port);
      if (holder >= 0) {
        // The holder may serve only applications that died: free them, and
        // when no device is left on it, end that port now and take its UDP
        // data port over.
        {
          std::lock_guard<std::mutex> guard(ports_[holder].end_mutex);
          reclaimPort(holder);
          if (anyActiveRecord(ports_[holder].block->devices())) return QK_E_UDP_PORT;
        }
        ports_[holder].stop_requested.store(true);
        endPort(holder);
      }
    }
  }
  entry->ip = address;
  entry->baud = udp_port;
  entry->line_handle = 0;
  ports_[port].network = true;
  store(entry->flags, load(entry->flags) | QK_PORT_NET);
  return 0;
}

int Driver::newPort(Request* request) {
  int port = -1;
  for (int p = 0; p < QK_MAX_PORTS && port < 0; ++p) {
    if (load(area_->ports[p].flags) == 0) port = p;
  }
  if (port < 0) return QK_E_NO_PORT;
  qk_port_entry* entry = &area_->ports[port];
  PortRuntime& rt = ports_[port];
  const qk_port_entry before = *entry;
  store(entry->flags, QK_PORT_SETUP);
  memset(entry->name, 0, sizeof entry->name);
  memcpy(entry->name, request->name, strnlen(request->name, QK_MAX_NAME));
  entry->baud = request->baud;

  if (isNetworkName(request->name)) {
    int rc = networkPort(port, request);
    if (rc != 0) {
      freeEntry(port, before);
      return rc;
    }
  } else {
    rt.line = platform_->openSerialLine(request->name, request->baud);
    if (!rt.line) {
      freeEntry(port, before);
      return QK_E_NAME;
    }
    entry->line_handle = static_cast<uint32_t>(rt.line->fd());
    printf("Open Port <%s> Handle=%lX\n", request->name, static_cast<unsigned long>(entry->line_handle));
  }

  snprintf(entry->block_name, sizeof entry->block_name, QK_PORT_BLOCK_FORMAT, port);
  rt.block = platform_->createPortBlock(entry->block_name);
  if (!rt.block) {
    freeEntry(port, before);
    return QK_E_BLOCK;
  }
  entry->block_handle = rt.block->handle();
  entry->block_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(rt.block->devices()));
  printf("Open Pmem <%s> Handle=%lX\n", entry->block_name, static_cast<unsigned long>(entry->block_handle));
  qk_device* devs = rt.block->devices();
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) {
    qk::initQueues(&devs[d]);
    store(devs[d].next_app_id, 'a');
    if (rt.network) store(devs[d].flags, QK_DEV_NET);
  }

  setUpRecord(&devs[0], request, rt.network);

  entry->pause = 0;
  rt.ending = false;
  rt.ended.store(false);
  rt.stop_requested.store(false);
  clock_gettime(CLOCK_REALTIME, &rt.times.created);
  if (!platform_->startThread(&rt.thread, [this, port] { startedThread(port); })) {
    freeEntry(port, before);
    return QK_E_THREAD;
  }
  rt.thread_handle = static_cast<uint32_t>(rt.thread.native_handle());
  entry->thread_handle = rt.thread_handle;
  printf("Start Thread <%s> Handle=%lX\n", entry->block_name, static_cast<unsigned long>(rt.thread_handle));
  // "Started", unless the thread already marked the port running.
  uint32_t setup = QK_PORT_SETUP | (rt.network ? QK_PORT_NET : 0);
  std::atomic_ref<uint32_t>(entry->flags).compare_exchange_strong(setup, QK_PORT_STARTED);
  ++running_threads_;
  request->dev = 0;
  request->slot = 0;
  return port;
}

void Driver::startedThread(int port) {
  PortRuntime& rt = ports_[port];
  qk_port_entry* entry = &area_->ports[port];
  store(entry->thread_id, static_cast<uint32_t>(gettid()));
  store(entry->flags, rt.network ? (QK_PORT_RUNNING | QK_PORT_NET) : QK_PORT_RUNNING);
  PortContext context{port, entry, rt.block->devices(), &rt, &options_};
  long code = rt.network ? networkPortThread(context) : serialPortThread(context);
  clock_gettime(CLOCK_REALTIME, &rt.times.exited);
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) == 0) {
    rt.times.user = usage.ru_utime;
    rt.times.kernel = usage.ru_stime;
  }
  rt.exit_code = code;
  rt.ended.store(true, std::memory_order_release);
  if (notify_) notify_();
}

void Driver::releaseEndedPorts() {
  for (int port = 0; port < QK_MAX_PORTS; ++port) {
    PortRuntime& rt = ports_[port];
    if (rt.thread.joinable() && rt.ended.load(std::memory_order_acquire)) endPort(port);
  }
}

void Driver::endPort(int port) {
  if (ports_[port].thread.joinable()) ports_[port].thread.join();
  store(area_->ports[port].flags, load(area_->ports[port].flags) | QK_PORT_ENDED);
  printf("IO on %s terminated with %ld\n", area_->ports[port].name, ports_[port].exit_code);
  releasePort(port);
}

void Driver::releasePort(int port) {
  qk_port_entry* entry = &area_->ports[port];
  PortRuntime& rt = ports_[port];
  store(entry->flags, load(entry->flags) | QK_PORT_SETUP);
  if (rt.thread.joinable()) rt.thread.join();
  --running_threads_;
  printf("%s", threadTimesText(rt.times).c_str());
  printf("Close Thread Handle =$%lX\n", static_cast<unsigned long>(rt.thread_handle));
  qk_device* devs = rt.block->devices();
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) store(devs[d].flags, load(devs[d].flags) | QK_DEV_DEAD);
  printf("Close Pmem Handle =$%lX\n", static_cast<unsigned long>(entry->block_handle));
  rt.block.reset();
  platform_->removePortBlock(entry->block_name);
  if (rt.line) {
    printf("Close Port Handle =$%lX\n", static_cast<unsigned long>(entry->line_handle));
    int err = rt.line->close();
    if (err != 0) reportSystemError("Close port_hnd", err);
    rt.line.reset();
  }
  rt.network = false;
  rt.ending = false;
  rt.ended.store(false);
  store(entry->flags, 0);
}

}  // namespace qkdriver
