// A link for a communication manager that a test (or a fuzz target) plays:
// it records what the manager writes, delivers the telegrams the test queues,
// reports the alive state the test sets, and never sleeps (it adds the time
// up and calls a hook, through which a test can let "time pass" for an
// instrument of its own). No driver is involved.
//
// Thread safety: none; used by the thread that holds the manager's lock.
#ifndef TESTS_SUPPORT_SCRIPTED_COMM_LINK_H
#define TESTS_SUPPORT_SCRIPTED_COMM_LINK_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm_link.h"

namespace lumbra::test {

class ScriptedCommLink : public CommLink {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Telegram {
    int seq = 0;
    Bytes data;
  };

  // ---- What the test sets.
  int openResult = 0;
  int aliveValue = 1;
  // Results of the next writes, in order; 0 once it is empty.
  std::deque<int> writeResults;
  // Called after every successful write (an instrument answers here).
  std::function<void(const Telegram&)> onWrite;
  // Called for every sleep with its length.
  std::function<void(int)> onSleep;
  // Called at the start of every read (it may deliver what the read finds).
  std::function<void()> onRead;
  // The lines of the dump that gstat type 0 writes.
  std::vector<std::string> dump{"line one", "line two"};

  // ---- What the manager did.
  std::vector<Telegram> written;
  int opens = 0;
  int closes = 0;
  int lastOpenAppId = 0;
  int lastOpenFlags = 0;
  std::string lastOpenName;
  int lastOpenSlave = 0;
  int lastOpenBaud = 0;
  long sleptMs = 0;
  int reads = 0;  // reads that found a telegram

  // Queues a telegram for the manager to read.
  void deliver(int seq, Bytes data) { incoming.push_back(Telegram{seq, std::move(data)}); }
  void deliver(int seq, const std::string& text) { deliver(seq, Bytes(text.begin(), text.end())); }
  std::size_t waiting() const { return incoming.size(); }

  int open(int appId, int flags, const char* name, int slave, int baud, qk_dev_handle* handle) override {
    ++opens;
    lastOpenAppId = appId;
    lastOpenFlags = flags;
    lastOpenName = name;
    lastOpenSlave = slave;
    lastOpenBaud = baud;
    if (openResult < 0) {
      *handle = qk_dev_handle{-1, -1, -1, nullptr, -1};
      return openResult;
    }
    *handle = qk_dev_handle{0, 0, 0, nullptr, 0};
    return 0;
  }
  int close(qk_dev_handle* handle) override {
    ++closes;
    *handle = qk_dev_handle{-1, -1, -1, nullptr, -1};
    return 0;
  }
  int write(qk_dev_handle*, int length, const std::uint8_t* data, std::uint32_t, int seq) override {
    int result = 0;
    if (!writeResults.empty()) {
      result = writeResults.front();
      writeResults.pop_front();
    }
    if (result == 0 && (length < 1 || length > 256)) result = -4;
    if (result != 0) return result;
    written.push_back(Telegram{seq, Bytes(data, data + length)});
    if (onWrite) onWrite(written.back());
    return 0;
  }
  int read(qk_dev_handle*, int* length, std::uint8_t* buffer, int* seq) override {
    if (onRead) onRead();
    if (incoming.empty()) return -4;
    ++reads;
    Telegram telegram = std::move(incoming.front());
    incoming.pop_front();
    const std::size_t count = telegram.data.size() < 256 ? telegram.data.size() : 256;
    if (count > 0) std::memcpy(buffer, telegram.data.data(), count);
    buffer[count] = 0;
    *length = static_cast<int>(count);
    *seq = telegram.seq;
    return 0;
  }
  int alive(qk_dev_handle*) override { return aliveValue; }
  int gstat(qk_dev_handle*, int, void* out) override {
    char* text = static_cast<char*>(out);
    for (const std::string& line : dump) {
      std::memcpy(text, line.c_str(), line.size() + 1);
      text += line.size() + 1;
    }
    *text = '\0';
    return 0;
  }
  void sleepMs(int ms) override {
    sleptMs += ms;
    if (onSleep) onSleep(ms);
  }

 private:
  std::deque<Telegram> incoming;
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_SCRIPTED_COMM_LINK_H
