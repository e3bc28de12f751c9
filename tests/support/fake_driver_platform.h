// A driver platform in memory that tests and fuzz targets make fail step by
// step: per-port blocks on the heap, serial lines that always open unless
// told otherwise, "LOCALHOST" as the only host name, processes that are gone
// when listed.
#ifndef TESTS_SUPPORT_FAKE_DRIVER_PLATFORM_H
#define TESTS_SUPPORT_FAKE_DRIVER_PLATFORM_H

#include <arpa/inet.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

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
    return block;
  }
  void removePortBlock(const char* name) override { blocks.erase(name); }
  std::unique_ptr<qkdriver::SerialLine> openSerialLine(const char*, int) override {
    if (fail_line) return nullptr;
    return std::make_unique<FakeLine>();
  }
  bool resolveHost(const char* host, uint32_t* address) override {
    if (strcmp(host, "LOCALHOST") != 0) return false;
    *address = htonl(0x7f000001);
    return true;
  }
  bool startThread(std::thread* thread, std::function<void()> body) override {
    if (fail_thread) return false;
    *thread = std::thread(std::move(body));
    return true;
  }
  bool processGone(pid_t pid) override { return gone.count(pid) != 0; }
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_FAKE_DRIVER_PLATFORM_H
