#include "port_thread.h"

#include <stdio.h>

#include <chrono>

#include "qk_shared.h"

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
  while (old & QK_DEV_RUN) {
    if (flags.compare_exchange_weak(old, (old | set) & ~clear, std::memory_order_acq_rel)) return;
  }
}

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

bool PortContext::finishIfIdle() {
  std::lock_guard<std::mutex> guard(runtime->end_mutex);
  if (anyActiveRecord(devices) && !runtime->stop_requested.load()) return false;
  runtime->ending = true;
  return true;
}

}  // namespace qkdriver
