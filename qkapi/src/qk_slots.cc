#include "qk_slots.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "qk_shared.h"

namespace qk {

void initQueues(qk_device* dev) {
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    for (qk_fifo* f : {&dev->wfifo[i], &dev->rfifo[i]}) {
      store(f->rd, 0);
      store(f->wr, 0);
      store(f->size, QK_FIFO_SLOTS);
    }
  }
}

bool slotLeaving(const qk_device* dev, int app) {
  if (load(dev->flags) & QK_DEV_QK1) return load(dev->slave) == 0;
  return load(dev->app_id[app]) == 0;
}

bool slotFree(const qk_device* dev, int app) { return load(dev->app_id[app]) == 0 && load(dev->app_pid[app]) == 0; }

bool recordHasOwners(const qk_device* dev) {
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    if (!slotFree(dev, i)) return true;
  }
  return false;
}

void freeRecord(qk_device* dev) {
  store(dev->flags, 0);
  store(dev->slave, 0);
}

namespace {

bool sending(const qk_buffer* bufs, int count, int app) {
  for (int i = 0; i < count; ++i) {
    if ((load(bufs[i].flags) & QK_BUF_SENDING) && bufs[i].app_ix == app) return true;
  }
  return false;
}

// Takes USED away from every buffer of slot `app`. A buffer that is only
// LOCKED is being filled by another application (its index field may still
// name this slot) and is left alone.
void returnBuffers(qk_buffer* bufs, int count, int app) {
  for (int i = 0; i < count; ++i) {
    std::atomic_ref<uint32_t> flags(bufs[i].flags);
    uint32_t seen = flags.load(std::memory_order_acquire);
    while ((seen == QK_BUF_USED || seen == (QK_BUF_USED | QK_BUF_SENDING)) && bufs[i].app_ix == app) {
      if (flags.compare_exchange_weak(seen, seen & ~static_cast<uint32_t>(QK_BUF_USED), std::memory_order_acq_rel)) {
        break;
      }
    }
  }
}

void emptyQueue(qk_fifo* f) {
  store(f->rd, 0);
  store(f->wr, 0);
}

}  // namespace

bool leaveDevice(qk_device* dev, int app, int settle_ms, const std::function<void(int)>& sleep_ms,
                 bool (*lock)(void*), void (*unlock)(void*), void* lock_arg) {
  const bool single = (load(dev->flags) & QK_DEV_QK1) != 0;
  if (single) store(dev->slave, 0);
  store(dev->app_id[app], 0);
  if (settle_ms > 0) sleep_ms(settle_ms);
  constexpr int kStepMs = 2;
  for (int waited = 0; waited < kSendSettleMs && sending(dev->wbuf, QK_NR_WBUFS, app); waited += kStepMs) {
    sleep_ms(kStepMs);
  }

  returnBuffers(dev->wbuf, QK_NR_WBUFS, app);
  emptyQueue(&dev->wfifo[app]);
  returnBuffers(dev->rbuf, QK_NR_RBUFS, app);
  emptyQueue(&dev->rfifo[app]);

  const bool locked = lock != nullptr && lock(lock_arg);
  store(dev->app_pid[app], 0);
  const bool freed = single || !recordHasOwners(dev);
  if (freed) freeRecord(dev);
  if (locked) unlock(lock_arg);
  return freed;
}

bool processGone(pid_t pid) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0) return errno == ESRCH;
  // A process that ended but was not yet reaped by its parent is gone too.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* stat = fopen(path, "r");
  if (stat == nullptr) return false;
  char state = 0;
  // The state follows the command name, which is in parentheses and may
  // itself hold blanks and parentheses.
  char line[512];
  if (fgets(line, sizeof line, stat) != nullptr) {
    const char* close = strrchr(line, ')');
    if (close != nullptr && close[1] == ' ') state = close[2];
  }
  fclose(stat);
  return state == 'Z';
}

}  // namespace qk
