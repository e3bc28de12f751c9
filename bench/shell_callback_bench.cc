// Client reads through the server callback while its ticker runs: one group
// of 10,000 active memory items (every double word, word and bit of the
// first 7,856 bits' worth of a KM4405's 8192 bytes, asked for through
// requestTag as a client would) polled over the real link (library, driver)
// from a simulated KM4405 on UDP loopback, and client threads that call
// ReadTag on the items, each over all of them in turn.
//
// Prints, once every item has its first value:
//   - ReadTag calls per second with 1 and with 4 client threads (each call
//     takes the callback lock and the tree lock, as the toolkit's reads do);
//   - how long a tick holds the tree lock (the root's timerTick, which holds
//     it throughout): median, 99th percentile and maximum over the ticks of
//     the 4-thread phase, and the same without client reads.
// These figures decide how the OPC UA endpoint samples items.
//
//   shell_callback_bench [SECONDS]      default 10 s per phase
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_driver.h"
#include "core/shell_callback.h"
#include "core/start_up.h"
#include "support/shell_test_support.h"
#include "support/simulated_instrument.h"

namespace {

using Clock = std::chrono::steady_clock;

// The callback with each tick timed: the root's timerTick holds the tree
// lock from its start to its end.
class TimedCallback : public CShellCallback {
 public:
  using CShellCallback::CShellCallback;
  ~TimedCallback() override { stopTicker(); }

  // The tick durations recorded since the last call, in microseconds.
  std::vector<double> takeTicks() {
    std::vector<double> taken;
    std::lock_guard<std::mutex> hold(mutex_);
    taken.swap(ticks_);
    return taken;
  }

 protected:
  void tickOnce() override {
    const auto start = Clock::now();
    CShellCallback::tickOnce();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    std::lock_guard<std::mutex> hold(mutex_);
    ticks_.push_back(us);
  }

 private:
  std::mutex mutex_;
  std::vector<double> ticks_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void printTicks(const char* phase, const std::vector<double>& ticks) {
  std::printf("  tree lock held per tick (%s, %zu ticks): median %.3f ms, p99 %.3f ms, max %.3f ms\n", phase,
              ticks.size(), percentile(ticks, 0.5) / 1e3, percentile(ticks, 0.99) / 1e3,
              ticks.empty() ? 0.0 : *std::max_element(ticks.begin(), ticks.end()) / 1e3);
}

// ReadTag calls per second of `threads` client threads over `tags` for
// `seconds`; each thread starts at its own offset.
double readRate(CShellCallback& callback, const std::vector<CTag*>& tags, int threads, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<long> failures{0};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&, t] {
      long mine = 0, failed = 0;
      std::size_t i = tags.size() / static_cast<std::size_t>(threads) * static_cast<std::size_t>(t);
      while (!stop.load(std::memory_order_relaxed)) {
        for (int n = 0; n < 256; ++n) {
          if (callback.ReadTag(tags[i]) != S_OK) ++failed;
          if (++i == tags.size()) i = 0;
        }
        mine += 256;
      }
      calls += mine;
      failures += failed;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& client : clients) client.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures != 0) std::printf("  %ld reads failed\n", failures.load());
  return static_cast<double>(calls.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  lumbra::test::discardLogLines();
  lumbra::bench::BenchDriver driver;
  if (!driver.ok()) {
    std::fprintf(stderr, "shell_callback_bench: the driver did not start\n");
    return 1;
  }
  lumbra::test::SimulatedInstrument instrument("4405");
  std::string error;
  if (!instrument.startNetwork("127.0.0.49", &error)) {
    std::fprintf(stderr, "shell_callback_bench: simulator: %s\n", error.c_str());
    return 1;
  }
  for (std::uint32_t i = 0; i < 2048; ++i) instrument->setDword(i, i * 7);

  char pattern[] = "/tmp/shell_callback_bench_XXXXXX";
  const std::string home = mkdtemp(pattern);
  std::ofstream(home + "/Lumbra.cfg", std::ios::binary)
      << "[GROUP1]\r\nCOMPORT=" << instrument.comPort() << "\r\nDEVTYPE=0\r\nMESSAGETIMEOUT=5000\r\n";
  auto callback = std::make_unique<TimedCallback>(home);
  if (checkVersions() != 0) return 1;
  callback->loadConfiguration();
  callback->startTicker();

  // 2,048 double words, 4,096 words and 3,856 bits: 10,000 items.
  std::vector<CTag*> tags;
  for (int i = 0; i < 2048; ++i) tags.push_back(callback->requestTag("GROUP1.md" + std::to_string(i), "", VT_EMPTY));
  for (int i = 0; i < 4096; ++i) tags.push_back(callback->requestTag("GROUP1.mw" + std::to_string(i), "", VT_EMPTY));
  for (int i = 0; i < 3856; ++i) tags.push_back(callback->requestTag("GROUP1.mx" + std::to_string(i), "", VT_EMPTY));
  for (CTag* tag : tags) {
    if (tag == nullptr) {
      std::fprintf(stderr, "shell_callback_bench: an item was refused\n");
      return 1;
    }
    tag->addGroupUse();
  }

  // Warm-up: every item has its first value.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::size_t waiting = tags.size();
  while (waiting != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    waiting = 0;
    for (CTag* tag : tags) {
      callback->ReadTag(tag);
      std::lock_guard<std::recursive_mutex> itemLock(pointLock());
      waiting += tag->quality != OPC_QUALITY_GOOD;
    }
  }
  if (waiting != 0) {
    std::fprintf(stderr, "shell_callback_bench: %zu items got no value in 120 s\n", waiting);
    return 1;
  }

  std::printf("items: %zu active in one group, ticked every 50 ms against a simulated KM4405 over UDP\n",
              tags.size());
  callback->takeTicks();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  printTicks("no client reads", callback->takeTicks());
  const double one = readRate(*callback, tags, 1, seconds);
  callback->takeTicks();
  std::printf("ReadTag calls per second, 1 client thread: %.0f\n", one);
  const double four = readRate(*callback, tags, 4, seconds);
  std::printf("ReadTag calls per second, 4 client threads: %.0f (%.0f per thread)\n", four, four / 4);
  printTicks("4 client threads reading", callback->takeTicks());

  for (CTag* tag : tags) tag->removeGroupUse();
  callback->Remove(static_cast<std::uint32_t>(tags.size()), tags.data());
  callback.reset();
  std::filesystem::remove_all(home);
  return 0;
}
