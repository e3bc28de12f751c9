// Telegram round trips over a serial line (a pseudo-terminal): a 6-byte
// request written by an application and the instrument's 68-byte reply read
// back, through the library, the real driver and a simulated instrument; and
// beside it, in the same run, the same exchange on the line done directly
// (frame, ACK, poll, reply frame, ACK) without library and driver.
// Reports round trips per second and the median round-trip time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "round_trip.h"
#include "qkapi/qkapi.h"
#include "qksim/serial_simulator.h"

namespace {

using lumbra::qksim::Bytes;
using lumbra::qksim::InstrumentConfig;
using lumbra::qksim::SerialLine;
using lumbra::qksim::SerialSimulator;
using Clock = std::chrono::steady_clock;

constexpr size_t kRequest = 6;
constexpr size_t kReply = 68;

// A simulator with instrument "A" (application ids) answering every request
// with a 68-byte reply for the same application.
std::unique_ptr<SerialSimulator> startSimulator() {
  std::string error;
  auto simulator = std::make_unique<SerialSimulator>(SerialLine::openPseudoTerminal(&error));
  InstrumentConfig config;
  config.letter = 'A';
  config.app_ids = true;
  config.layer = InstrumentConfig::Layer::kCallback;
  config.callback = [](const Bytes& body) {
    Bytes reply(1 + kReply, 'r');
    reply[0] = body.empty() ? 'a' : body[0];
    return std::vector<Bytes>{reply};
  };
  simulator->addInstrument(std::move(config));
  simulator->start(&error);
  return simulator;
}

void BM_RoundTripThroughDriver(benchmark::State& state) {
  auto simulator = startSimulator();
  static lumbra::bench::BenchDriver driver({"QK_COM1=" + simulator->path()});
  qk_dev_handle h;
  if (!driver.ok() || qk_dev_open('?', 0, "COM1", 'A', 115200, 0, &h) != 0) {
    state.SkipWithError("no driver or device");
    return;
  }
  const unsigned char request[kRequest] = {'R', 0, 0, 0, 13, 4};
  lumbra::bench::measureLinkRoundTrips(state, &h, request, kRequest);
  qk_dev_close(&h);
}
BENCHMARK(BM_RoundTripThroughDriver)->UseRealTime()->MinTime(2.0);

// The line without the driver: the benchmark plays the driver's bytes.
class DirectLine {
 public:
  explicit DirectLine(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY);
    struct termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~DirectLine() { close(fd_); }
  void send(const Bytes& bytes) { (void)!write(fd_, bytes.data(), bytes.size()); }
  int readByte() {
    struct pollfd p = {fd_, POLLIN, 0};
    uint8_t b;
    if (poll(&p, 1, 1000) <= 0 || read(fd_, &b, 1) != 1) return -1;
    return b;
  }
  // Reads SOH addr STX ... ETX BCC; returns the number of bytes.
  int readFrame() {
    int n = 0, b;
    while ((b = readByte()) >= 0) {
      ++n;
      if (b == 0x10) {
        readByte();
        ++n;
      } else if (b == 0x03) {
        readByte();
        return n + 1;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
};

void BM_RoundTripDirectOnTheLine(benchmark::State& state) {
  auto simulator = startSimulator();
  DirectLine line(simulator->path());
  const Bytes body = {'a', 'R', 0, 0, 0, 13, 4};
  Bytes frame = {0x01, 'A', 0x02};
  uint8_t bcc = 0;
  for (uint8_t b : body) {
    if (b == 0x01 || b == 0x03 || b == 0x04 || b == 0x10) {
      frame.push_back(0x10);
      bcc ^= 0x10;
    }
    frame.push_back(b);
    bcc ^= b;
  }
  frame.push_back(0x03);
  bcc ^= 0x03;
  frame.push_back(bcc);
  frame.push_back(0x05);
  const Bytes poll = {0x01, 'A', 'p', 0x05};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    line.send(frame);
    line.readByte();  // ACK
    line.send(poll);
    line.readFrame();
    line.send({0x06});
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  lumbra::bench::reportRoundTrips(state, micros);
}
BENCHMARK(BM_RoundTripDirectOnTheLine)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
