// The driver's command loop fed arbitrary mailbox contents: a series of
// commands whose every field (name bytes without a terminator included) comes
// from the input, between which port threads end, ended ports are released
// and dead applications are reclaimed as the input says. Nothing may crash,
// hang or touch memory outside the area; every answer is a port index or a
// known refusal, and a port index names the record and slot that the
// requester now holds; an OPEN goes unanswered only when its answer came too
// late; every open port has its block and counts as a running thread.
//
// Nothing waits for real time: the platform's clock moves only when the
// driver sleeps or reads it, and port threads are held back; the target plays
// the thread of a serial port that has no device left, which ends at once.
//
// Input: [platform byte] then mailboxes of the fields from the command code
// to the application flags. Platform byte: bits 0-3 choose a failing
// platform step, bits 4-7 a process that is gone. The result field of a
// mailbox, which the driver does not read, steers the loop around that
// command: bit 0 keeps port threads from ending, bit 1 keeps ended ports from
// being released, bit 2 skips the reclaim of dead applications; bits 8-11
// times 500 ms is how far each reading of the clock moves it on.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "driver.h"
#include "qkapi/qkapi.h"
#include "support/fake_driver_platform.h"

namespace {

// The mailbox fields from the command code to the application flags.
constexpr size_t kMailboxStart = offsetof(qk_link_area, command);
constexpr size_t kMailboxSize = offsetof(qk_link_area, ports) - kMailboxStart;

// An answer not ready within this time after the driver took the command is
// not given.
constexpr int64_t kAnswerDeadlineMs = 5000;

const std::set<int> kRefusals = {-2, -3, -5, -6, -8, -9, -10, -11, -12, -13, -14, -19, -20, -21};

bool portOpen(const qk_port_entry& entry) { return (entry.flags & (QK_PORT_STARTED | QK_PORT_RUNNING)) != 0; }

bool anyDevice(const qk_device* devices) {
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) {
    if (devices[d].slave != 0) return true;
  }
  return false;
}

// The serial port threads that would end now: those of ports with no device
// left. A network port's thread would open real sockets and send its CLOSE to
// whatever address the input named, so network ports end only when the
// driver ends them (a UDP data port taken over, the driver's end).
void endIdlePorts(const qk_link_area& area, lumbra::test::FakePlatform& platform) {
  for (const qk_port_entry& entry : area.ports) {
    if (!portOpen(entry) || (entry.name[0] == '\\' && entry.name[1] == '\\')) continue;
    auto block = platform.blocks.find(entry.block_name);
    if (block != platform.blocks.end() && !anyDevice(block->second)) platform.runHeld(entry.block_name);
  }
}

// A successful OPEN: the requester holds the slot and record it was given.
void checkGranted(const qk_link_area& area, lumbra::test::FakePlatform& platform, int port, int slave,
                  int requested_id) {
  const int slot = area.baud_or_app_ix;
  const int dev = area.slave_or_dev_ix;
  if (slot < 0 || slot >= QK_APPS_PER_DEV || dev < 0 || dev >= QK_DEVS_PER_PORT) abort();
  if (!portOpen(area.ports[port])) abort();
  auto block = platform.blocks.find(area.ports[port].block_name);
  if (block == platform.blocks.end()) abort();
  const qk_device& record = block->second[dev];
  const int letter = requested_id == '?' ? area.app_id : requested_id;
  if (static_cast<int>(record.slave) != slave || record.app_pid[slot] != area.requester_pid ||
      record.app_id[slot] != letter || (requested_id == '?' && (letter < 'a' || letter > 'z'))) {
    abort();
  }
}

// Every open port has its block and a thread the driver counts; nothing else
// has a block.
void checkPorts(const qk_link_area& area, lumbra::test::FakePlatform& platform, const qkdriver::Driver& driver) {
  size_t open = 0;
  for (const qk_port_entry& entry : area.ports) {
    if (entry.flags == 0) continue;
    ++open;
    if (platform.blocks.count(entry.block_name) == 0) abort();
  }
  if (open != platform.blocks.size() || static_cast<int>(open) != driver.runningThreads()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  static qk_link_area area;
  memset(&area, 0, sizeof area);
  lumbra::test::FakePlatform platform;
  platform.hold_threads = true;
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
      const uint32_t control = static_cast<uint32_t>(area.result);
      area.requester_pid &= 0x0f;  // small pids, some of them gone
      area.status = 0;
      if (area.command == QK_CMD_STOP) continue;
      const int slave = area.slave_or_dev_ix;
      const int requested_id = area.app_id;
      platform.clock_step_ms = (control >> 8 & 0x0f) * 500;
      const int64_t taken_at = platform.now_ms;
      driver.handleCommand();
      const int64_t elapsed = platform.now_ms - taken_at;
      platform.clock_step_ms = 0;
      if (area.command == QK_CMD_OPEN) {
        if (area.status == 0) {
          // Not answered: only an answer that came too late is withheld.
          if (elapsed <= kAnswerDeadlineMs) abort();
        } else {
          const int result = area.result;
          if (area.status != (result >= 0 ? 1 : -1)) abort();
          if (result >= QK_MAX_PORTS || (result < 0 && kRefusals.count(result) == 0)) abort();
          if (result >= 0) checkGranted(area, platform, result, slave, requested_id);
        }
      } else if (area.status != 0) {
        abort();
      }
      if (!(control & 4)) driver.reclaimAll();
      if (!(control & 1)) endIdlePorts(area, platform);
      if (!(control & 2)) driver.releaseEndedPorts();
      checkPorts(area, platform, driver);
    }
  }
  return 0;
}
