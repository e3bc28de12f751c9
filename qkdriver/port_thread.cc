#include "port_thread.h"

#include <chrono>

#include "qk_shared.h"

namespace qkdriver {

bool anyActiveRecord(const qk_device* devices) {
  for (int i = 0; i < QK_DEVS_PER_PORT; ++i) {
    if (qk::load(devices[i].slave) != 0) return true;
  }
  return false;
}

bool PortContext::finishIfIdle() {
  std::lock_guard<std::mutex> guard(runtime->end_mutex);
  if (anyActiveRecord(devices) && !runtime->stop_requested.load()) return false;
  runtime->ending = true;
  return true;
}

int idlePortThread(PortContext& context) {
  for (;;) {
    if (!anyActiveRecord(context.devices) || context.runtime->stop_requested.load()) {
      if (context.finishIfIdle()) return 0;
    }
    // Nothing is exchanged on the line: a pass must not spin a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qkdriver
