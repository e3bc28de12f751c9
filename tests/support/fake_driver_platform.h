// A driver platform in memory that tests and fuzz targets make fail step by
// step: per-port blocks on the heap, serial lines that always open unless
// told otherwise, "LOCALHOST" as the only host name, processes that are gone
// when listed, a clock that the test sets, and port threads that the test
// may hold back and run when it chooses.
//
// Thread safety: the driver's main thread and the test use everything but
// the clock, which port threads may read too.
#ifndef TESTS_SUPPORT_FAKE_DRIVER_PLATFORM_H
#define TESTS_SUPPORT_FAKE_DRIVER_PLATFORM_H

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "driver_platform.h"

namespace lumbra::test {

class FakeBlock : public qkdriver::PortBlock {
 public:
  qk_device* devices() override { return records_; }
  uint32_t handle() const override { return 7; }

 private:
  qk_device records_[QK_DEVS_PER_PORT] = {};
};

// A line on which no instrument ever answers.
class SilentLineIo : public qkdriver::LineIo {
 public:
  int readByte(int) override { return -1; }
  bool writeAll(const uint8_t*, size_t, int) override { return true; }
  int waiting() override { return 0; }
  int readWaiting(uint8_t*, int) override { return 0; }
};

class FakeLine : public qkdriver::SerialLine {
 public:
  int fd() const override { return 9; }
  qkdriver::LineIo* io() override { return &io_; }
  int close() override { return 0; }

 private:
  SilentLineIo io_;
};

class FakePlatform : public qkdriver::DriverPlatform {
 public:
  bool network = true;
  bool fail_block = false;
  bool fail_thread = false;
  bool fail_line = false;
  std::set<pid_t> gone;
  std::map<std::string, qk_device*> blocks;  // the blocks that exist, by name

  void succeed() { network = true, fail_block = fail_thread = fail_line = false; }

  bool networkAvailable() override { return network; }
  std::unique_ptr<qkdriver::PortBlock> createPortBlock(const char* name) override {
    if (fail_block) return nullptr;
    auto block = std::make_unique<FakeBlock>();
    blocks[name] = block->devices();
    last_block_ = name;
    return block;
  }
  void removePortBlock(const char* name) override {
    blocks.erase(name);
    held.erase(name);
  }
  std::unique_ptr<qkdriver::SerialLine> openSerialLine(const char*, int) override {
    if (fail_line) return nullptr;
    return std::make_unique<FakeLine>();
  }
  bool resolveHost(const char* host, uint32_t* address) override {
    if (strcmp(host, "LOCALHOST") != 0) return false;
    *address = htonl(0x7f000001);
    return true;
  }
  // Port threads held back (hold_threads): a started thread does not run
  // its body; the body waits in `held` under the name of its port's block
  // (the driver creates a port's block just before its thread), and the
  // thread object runs nothing, so joining it never waits. runHeld() plays
  // the thread on the caller's thread: a port thread whose port has no
  // device left ends at once. Removing the block (the port is released)
  // drops the body. Without hold_threads, threads are real and run their
  // bodies.
  bool hold_threads = false;
  std::map<std::string, std::function<void()>> held;

  bool startThread(std::thread* thread, std::function<void()> body) override {
    if (fail_thread) return false;
    if (hold_threads) {
      held[last_block_] = std::move(body);
      *thread = std::thread([] {});
    } else {
      *thread = std::thread(std::move(body));
    }
    return true;
  }
  // Runs the held body of the port whose block is `block`; false when none
  // is held.
  bool runHeld(const std::string& block) {
    auto found = held.find(block);
    if (found == held.end()) return false;
    std::function<void()> body = std::move(found->second);
    held.erase(found);
    body();
    return true;
  }
  bool processGone(pid_t pid) override { return gone.count(pid) != 0; }

  // A clock that only moves when the driver sleeps or a test advances it:
  // sleeping moves it on at once, and each reading moves it on by
  // `clock_step_ms` after it was read (0: readings leave it alone).
  std::atomic<int64_t> now_ms{0};
  std::atomic<int64_t> clock_step_ms{0};
  int64_t nowMs() override { return now_ms.fetch_add(clock_step_ms.load()); }
  void sleepMs(int ms) override { now_ms.fetch_add(ms); }

 private:
  std::string last_block_;
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_FAKE_DRIVER_PLATFORM_H
