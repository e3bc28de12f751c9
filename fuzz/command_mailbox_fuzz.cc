// The driver's command loop fed arbitrary mailbox contents: a series of
// commands whose every field (name bytes without a terminator included) comes
// from the input. Nothing may crash, hang or touch memory outside the area;
// every answer must be a port index or a known refusal.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>

#include "driver.h"
#include "qkapi/qkapi.h"
#include "support/fake_driver_platform.h"

namespace {

// The mailbox fields from the command code to the application flags.
constexpr size_t kMailboxStart = offsetof(qk_link_area, command);
constexpr size_t kMailboxSize = offsetof(qk_link_area, ports) - kMailboxStart;

const std::set<int> kRefusals = {-2, -3, -5, -6, -8, -9, -10, -11, -12, -13, -14, -19, -20, -21};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static qk_link_area area;
  memset(&area, 0, sizeof area);
  lumbra::test::FakePlatform platform;
  // The first byte decides which steps of the platform fail.
  platform.network = (data[0] & 1) == 0;
  platform.fail_block = (data[0] & 0x0e) == 0x02;
  platform.fail_thread = (data[0] & 0x0e) == 0x04;
  platform.fail_line = (data[0] & 0x0e) == 0x06;
  platform.gone.insert(static_cast<pid_t>(data[0] >> 4));
  ++data;
  --size;
  {
    qkdriver::Driver driver(&area, &platform, qkdriver::DriverOptions{}, [] {});
    while (size > 0) {
      size_t n = size < kMailboxSize ? size : kMailboxSize;
      memcpy(reinterpret_cast<uint8_t*>(&area) + kMailboxStart, data, n);
      data += n;
      size -= n;
      area.requester_pid &= 0x0f;  // small pids, some of them gone
      area.status = 0;
      if (area.command == QK_CMD_STOP) continue;
      driver.handleCommand();
      if (area.command == QK_CMD_OPEN) {
        const int result = area.result;
        if (!(result >= 0 && result < QK_MAX_PORTS) && kRefusals.count(result) == 0) abort();
        if (result >= 0 && (area.baud_or_app_ix < 0 || area.baud_or_app_ix >= QK_APPS_PER_DEV ||
                            area.slave_or_dev_ix < 0 || area.slave_or_dev_ix >= QK_DEVS_PER_PORT)) {
          abort();
        }
      }
      driver.releaseEndedPorts();
    }
  }
  return 0;
}
