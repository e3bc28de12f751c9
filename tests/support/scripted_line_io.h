// A serial line played by a script: each time the driver writes, the next
// answer of the script becomes readable, as an instrument answers what it was
// sent. Everything written is recorded. Reading with nothing left is a
// time-out (at once: no real time passes). `on_write`, when set, runs for
// every write (a test advances a fake clock there).
#ifndef TESTS_SUPPORT_SCRIPTED_LINE_IO_H
#define TESTS_SUPPORT_SCRIPTED_LINE_IO_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "line_io.h"

namespace lumbra::test {

class ScriptedLineIo : public qkdriver::LineIo {
 public:
  using Bytes = std::string;

  // Answers released one per write, in order; writes beyond the script
  // release nothing.
  explicit ScriptedLineIo(std::vector<Bytes> answers = {}) : answers_(answers.begin(), answers.end()) {}

  int readByte(int) override {
    if (input_.empty()) return -1;
    uint8_t b = static_cast<uint8_t>(input_.front());
    input_.pop_front();
    return b;
  }
  bool writeAll(const uint8_t* data, size_t size, int) override {
    written_.append(reinterpret_cast<const char*>(data), size);
    writes_.emplace_back(reinterpret_cast<const char*>(data), size);
    if (on_write) on_write(writes_.back());
    if (!answers_.empty()) {
      for (char c : answers_.front()) input_.push_back(c);
      answers_.pop_front();
    }
    return true;
  }
  int waiting() override { return static_cast<int>(input_.size()); }
  int readWaiting(uint8_t* buffer, int max) override {
    int n = 0;
    while (n < max && !input_.empty()) {
      buffer[n++] = static_cast<uint8_t>(input_.front());
      input_.pop_front();
    }
    return n;
  }

  // Every byte written, and each write on its own.
  const Bytes& written() const { return written_; }
  const std::vector<Bytes>& writes() const { return writes_; }

  std::function<void(const Bytes&)> on_write;

 private:
  std::deque<Bytes> answers_;
  std::deque<char> input_;
  Bytes written_;
  std::vector<Bytes> writes_;
};

// The exclusive or of `bytes`.
inline uint8_t xorOf(const std::string& bytes) {
  uint8_t x = 0;
  for (char c : bytes) x ^= static_cast<uint8_t>(c);
  return x;
}

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_SCRIPTED_LINE_IO_H
