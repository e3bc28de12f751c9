/*
 * Helpers that the serial and network port threads share for working on the link area's device
 * records and buffers. Record flags, buffer flags and counters are read and written through
 * std::atomic_ref or the qk load and store helpers, because applications in other threads touch
 * the same words. A Wbuf goes through startTransmission before it is sent and finishTransmission
 * after, in that order. The decision to end a thread is taken under end_mutex, so the main thread
 * cannot add a record to a thread that is about to end.
 */
#include "port_thread.h"

#include <stdio.h>

#include <atomic>
#include <chrono>

#include "qk_shared.h"
#include "qkapi/qkapi.h"

namespace qkdriver {

bool anyActiveRecord(const qk_device* devices) {
  for (int i = 0; i < QK_DEVS_PER_PORT; ++i) {
    if (qk::load(devices[i].slave) != 0) return true;
  }
  return false;
}

void changeDeviceFlags(qk_device* dev, uint32_t set, uint32_t clear) {
  std::atomic_ref<uint32_t> flags(dev->flags);
  uint32_t old = flags.load(std::memory_order_acquire);
  // The loop stops as soon as RUN reads clear, so a record freed by its last application (flags
  // stored as 0) never gets bits back. compare_exchange_weak reloads `old` when it fails, so a
  // concurrent change by an application is merged rather than overwritten.
  while (old & QK_DEV_RUN) {
    if (flags.compare_exchange_weak(old, (old | set) & ~clear, std::memory_order_acq_rel)) return;
  }
}

// A plain load followed by a store, not an atomic increment: it relies on the port thread being
// the only writer, while readers in other threads still see whole values.
void countUp(uint32_t& counter) { qk::store(counter, qk::load(counter) + 1); }

int freeRbuf(const qk_device* dev) {
  for (int i = 0; i < QK_NR_RBUFS; ++i) {
    if (qk::load(dev->rbuf[i].flags) == 0) return i;
  }
  return -1;
}

std::string timeOfDayText() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  struct tm parts;
  localtime_r(&now.tv_sec, &parts);
  char text[32];
  snprintf(text, sizeof text, "%02d:%02d:%02d:%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<int>(now.tv_usec / 1000));
  return text;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void PortContext::finish() {
  std::lock_guard<std::mutex> guard(runtime->end_mutex);
  runtime->ending = true;
}

// The swap succeeds only when the flags are exactly USED; a buffer that already has SENDING or any
// other bit is refused.
bool startTransmission(qk_device* dev, int wbuf) {
  uint32_t expected = QK_BUF_USED;
  return std::atomic_ref<uint32_t>(dev->wbuf[wbuf].flags)
      .compare_exchange_strong(expected, QK_BUF_USED | QK_BUF_SENDING, std::memory_order_acq_rel);
}

bool finishTransmission(qk_device* dev, int app, int wbuf, bool delivered) {
  std::atomic_ref<uint32_t> flags(dev->wbuf[wbuf].flags);
  if (!delivered) {
    // USED, when the owner still has it, keeps the telegram queued; without
    // it the buffer is free.
    const uint32_t before = flags.fetch_and(~static_cast<uint32_t>(QK_BUF_SENDING), std::memory_order_acq_rel);
    return (before & QK_BUF_USED) != 0;
  }
  // While SENDING is set the buffer cannot have been reused, so an entry at
  // the head that names it is this telegram's.
  if ((flags.load(std::memory_order_acquire) & QK_BUF_USED) && fifo_get(&dev->wfifo[app]) == wbuf) {
    fifo_rd(&dev->wfifo[app]);
  }
  // The buffer is freed whether or not the FIFO entry was still at the head, because a leaving
  // owner has already emptied its queue.
  flags.store(0, std::memory_order_release);
  return false;
}

bool PortContext::finishIfIdle() {
  std::lock_guard<std::mutex> guard(runtime->end_mutex);
  // This runs under the same lock the main thread takes to add a record, so a record added just
  // before is seen here and keeps the thread alive, unless a stop was requested.
  if (anyActiveRecord(devices) && !runtime->stop_requested.load()) return false;
  runtime->ending = true;
  return true;
}

}  // namespace qkdriver
