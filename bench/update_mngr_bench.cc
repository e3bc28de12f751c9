// One device group with 10,000 active memory items, polled by its update
// manager over the real link (library, driver) from a simulated KM4405 on
// UDP loopback, ticked every 50 ms as the server's ticker does: 8,000 bit,
// word and double word items in the 128 blocks of 64 bytes that cover the
// instrument's 8192 bytes, and 2,000 text items polled one by one.
//
// Prints, after a warm-up in which every item was updated once:
//   - the refresh period of the slowest item (the longest time between two
//     updates of one item) next to the limit that the scheduling allows:
//     poll list entries / telegrams accepted per tick x 50 ms;
//   - the CPU time of the ticking thread per tick (updatePoints);
//   - the memory per item: heap in use and resident set size before and
//     after creating and activating the items, divided by their number.
// Targets: within 10 % of the limit, at most 10 % of one core, at most
// 1 KB per item.
//
//   update_mngr_bench [SECONDS]      default 30 s of measurement
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "comm/comm_mngr.h"
#include "items/update_mngr.h"
#include "qksim/telegram_instrument.h"
#include "qksim/udp_simulator.h"
#include "support/comm_test_support.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::qksim::InstrumentLayer;
using lumbra::qksim::TelegramInstrument;
using lumbra::qksim::UdpSimulator;

constexpr int kTickMs = 50;
constexpr int kBlockItems = 8000;
constexpr int kTextItems = 2000;
constexpr int kTextLength = 8;

long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

long heapBytes() { return static_cast<long>(mallinfo2().uordblks); }

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Sleeps until the next multiple of 50 ms on the monotonic clock.
void sleepUntilNextTick() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  const long long period = kTickMs * 1000000LL;
  const long long next = (ns / period + 1) * period;
  const timespec until{static_cast<time_t>(next / 1000000000LL), static_cast<long>(next % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
  }
}

// A memory item of `type` at element `index`.
std::unique_ptr<CQKPoint> memoryItem(UpdateGroup& group, const std::string& name, VARTYPE type, std::uint16_t index,
                                     bool blockable, std::uint16_t maxLength = 0) {
  auto item = std::make_unique<CQKPoint>();
  item->setName(name);
  item->setOwner(&group);
  item->setCanonicalType(type);
  item->setElementIndex(index);
  item->setMaxStringLength(maxLength);
  item->setSizeBits(type == VT_BOOL ? 1 : type == VT_UI2 ? 16 : type == VT_BSTR ? 8u * maxLength : 32);
  item->setFlag(CQKPoint::itemSpm);
  if (blockable) item->setFlag(CQKPoint::itemBlockable);
  return item;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
  lumbra::test::CapturedLog log;  // the managers' lines, shown only when it fails
  auto fail = [&](const std::string& why) {
    for (const std::string& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "update_mngr_bench: %s\n", why.c_str());
    return 1;
  };

  TelegramInstrument instrument("4405");
  for (std::uint32_t i = 0; i < 2048; ++i) instrument.setDword(i, i * 7919u);
  for (int i = 0; i < kTextItems; ++i) instrument.setText(static_cast<std::uint32_t>(i * 4 % 8000), "text");
  std::string error;
  auto simulator = UdpSimulator::create({.address = "127.0.0.48",
                                         .app_id = 'B',
                                         .layer = InstrumentLayer::kCallback,
                                         .callback = instrument.callback(1, true),
                                         .sequence_prefix = true},
                                        &error);
  if (!simulator || !simulator->start(&error)) return fail("no simulator: " + error);
  lumbra::bench::BenchDriver driver;
  if (!driver.ok()) return fail("no driver");

  lumbra::test::TestGroup commGroup("BENCH", 0);
  commGroup.comPort = "\\\\127.0.0.48";
  lumbra::test::TestUpdateGroup group;
  group.type.setModel(0);
  CommMngr comm;
  group.comm = &comm;
  UpdateMngr updates;
  comm.init(&commGroup, commGroup.lock);
  updates.setOwner(&group, commGroup.lock);
  updates.setCommMngr(&comm);
  updates.init();
  for (int i = 0; i < 400 && !comm.isConnected(); ++i) {
    sleepUntilNextTick();
    updates.updatePoints(kTickMs);
  }
  if (!comm.isConnected()) return fail("the group did not communicate within 20 s");

  // Items: block b gets items i = b, b + 128, ...: double words, bits and
  // words in turn at slot i / 128 of the block.
  const long heapBefore = heapBytes();
  const long rssBefore = residentBytes();
  std::vector<std::unique_ptr<CQKPoint>> items;
  items.reserve(kBlockItems + kTextItems);
  for (int i = 0; i < kBlockItems; ++i) {
    const int block = i % 128;
    const int slot = i / 128;  // 0..62
    switch (i % 3) {
      case 0:
        items.push_back(memoryItem(group, "md" + std::to_string(i), VT_I4, static_cast<std::uint16_t>(block * 16 + slot % 16), true));
        break;
      case 1:
        items.push_back(memoryItem(group, "mx" + std::to_string(i), VT_BOOL, static_cast<std::uint16_t>(block * 512 + slot * 8), true));
        break;
      default:
        items.push_back(memoryItem(group, "mw" + std::to_string(i), VT_UI2, static_cast<std::uint16_t>(block * 32 + slot % 32), true));
        break;
    }
  }
  for (int i = 0; i < kTextItems; ++i) {
    items.push_back(memoryItem(group, "mt" + std::to_string(i), VT_BSTR, static_cast<std::uint16_t>(i * 4 % 8000), false,
                               kTextLength));
  }
  for (auto& item : items) updates.activatePoint(item.get());
  const long heapPerItem = (heapBytes() - heapBefore) / static_cast<long>(items.size());
  const long rssPerItem = (residentBytes() - rssBefore) / static_cast<long>(items.size());
  const std::size_t entries = updates.getPollList().size();

  // Ticks. An item's updates are told by its update time; intervals count
  // once every item was updated after its activation (the warm-up).
  const std::size_t n = items.size();
  std::vector<std::uint64_t> last(n, 0);
  std::vector<std::uint64_t> longest(n, 0);
  std::vector<bool> seen(n, false);
  for (std::size_t k = 0; k < n; ++k) last[k] = fileTimeTicks(items[k]->getUpdateTime());
  std::size_t updatedOnce = 0;
  bool warm = false;
  long ticks = 0, polls = 0;
  double cpuSum = 0, cpuMax = 0;
  long lastPolls = 0;
  auto measuredUntil = std::chrono::steady_clock::time_point::max();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 120);
  while (std::chrono::steady_clock::now() < measuredUntil) {
    if (std::chrono::steady_clock::now() > giveUp) return fail("no warm-up: not every item was updated");
    sleepUntilNextTick();
    const double cpu0 = threadCpuMs();
    updates.updatePoints(kTickMs);
    const double cpu = threadCpuMs() - cpu0;
    const UpdateStatistics s = updates.getStatistics();
    const long now = s.stdPolls + s.blockPolls;
    // The counters start again at the beginning of a tick every 3 s.
    const long sent = now >= lastPolls ? now - lastPolls : now;
    lastPolls = now;
    if (warm) {
      ++ticks;
      polls += sent;
      cpuSum += cpu;
      cpuMax = std::max(cpuMax, cpu);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t t = fileTimeTicks(items[k]->getUpdateTime());
      if (t == last[k]) continue;
      if (!seen[k]) {
        seen[k] = true;
        ++updatedOnce;
      } else if (warm) {
        longest[k] = std::max(longest[k], t - last[k]);
      }
      last[k] = t;
    }
    if (!warm && updatedOnce == n) {
      warm = true;
      measuredUntil = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
  }
  if (comm.getState() != CommMngr::kCommunicating) return fail("the group stopped communicating");

  std::size_t slowest = 0, unmeasured = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (longest[k] == 0) ++unmeasured;
    if (longest[k] > longest[slowest]) slowest = k;
  }
  const double perTick = ticks > 0 ? static_cast<double>(polls) / static_cast<double>(ticks) : 0;
  const double limitS = perTick > 0 ? static_cast<double>(entries) / perTick * kTickMs / 1000.0 : 0;
  const double slowestS = static_cast<double>(longest[slowest]) / 1e7;
  const double cpuMean = ticks > 0 ? cpuSum / static_cast<double>(ticks) : 0;

  std::printf("items: %zu active (%d bits, words and double words in %d blocks, %d texts polled alone)\n", n,
              kBlockItems, updates.getActiveBlocks(), kTextItems);
  std::printf("poll list entries: %zu; measured %ld ticks of %d ms after the warm-up\n", entries, ticks, kTickMs);
  std::printf("telegrams accepted per tick: %.2f (%ld polls)\n", perTick, polls);
  std::printf("refresh period of the slowest item: %.2f s (%s); limit %zu / %.2f x %d ms = %.2f s; ratio %.3f"
              " (target <= 1.10)\n",
              slowestS, items[slowest]->getName().c_str(), entries, perTick, kTickMs, limitS,
              limitS > 0 ? slowestS / limitS : 0.0);
  if (unmeasured != 0) std::printf("  %zu items were not updated twice after the warm-up: run longer\n", unmeasured);
  std::printf("CPU per tick (updatePoints, ticking thread): mean %.3f ms = %.2f %% of one core, max %.3f ms"
              " (target <= 10 %%)\n",
              cpuMean, cpuMean / kTickMs * 100.0, cpuMax);
  std::printf("memory per item: heap %ld bytes, resident set %ld bytes (target <= 1024)\n", heapPerItem, rssPerItem);

  updates.closeDeviceAndCleanup();
  simulator->stop();
  return 0;
}
