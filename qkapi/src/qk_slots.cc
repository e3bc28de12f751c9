#include "qk_slots.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

bool recordHasApplications(const qk_device* dev) {
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    if (load(dev->app_id[i]) != 0) return true;
  }
  return false;
}

namespace {

void returnBuffers(qk_buffer* bufs, int count, uint8_t letter) {
  for (int i = 0; i < count; ++i) {
    if (load(bufs[i].app_id) == letter) {
      store(bufs[i].flags, load(bufs[i].flags) & ~static_cast<uint32_t>(QK_BUF_USED));
    }
  }
}

void emptyQueue(qk_fifo* f) {
  store(f->rd, 0);
  store(f->wr, 0);
}

}  // namespace

bool leaveDevice(qk_device* dev, int app, int settle_ms, bool (*lock)(void*), void (*unlock)(void*),
                 void* lock_arg) {
  const bool single = (load(dev->flags) & QK_DEV_QK1) != 0;
  const uint8_t letter = load(dev->app_id[app]);
  if (single) store(dev->slave, 0);
  store(dev->app_id[app], 0);
  if (settle_ms > 0) usleep(static_cast<useconds_t>(settle_ms) * 1000);

  returnBuffers(dev->wbuf, QK_NR_WBUFS, letter);
  emptyQueue(&dev->wfifo[app]);
  returnBuffers(dev->rbuf, QK_NR_RBUFS, letter);
  emptyQueue(&dev->rfifo[app]);

  const bool locked = lock != nullptr && lock(lock_arg);
  const bool freed = !recordHasApplications(dev);
  if (freed) {
    store(dev->flags, 0);
    store(dev->slave, 0);
  }
  if (locked) unlock(lock_arg);
  store(dev->app_pid[app], 0);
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
