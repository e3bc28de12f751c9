// Memory polls through one communication manager: CMessage "mrd" 00 0D
// posted to a CommMngr on its real link (library, driver) and answered over
// UDP on loopback by a simulated KM4404 (the manager's group is of model 2,
// family 1, the quickest preparation). The manager is ticked in a tight loop
// (tick(0): supervision's alive check, reading, time-outs) and the replies
// are taken with takeReply. With 1 message outstanding the figure is the
// manager's round trip; with 10 (the list's capacity) its throughput.
// Beside it, in the same run, the same poll written and read directly on the
// library by an application, one at a time, to a second simulated KM4404.
// Reports telegrams per second and the median round trip, from post to
// takeReply.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "comm/comm_mngr.h"
#include "comm/message.h"
#include "qkapi/qkapi.h"
#include "qksim/telegram_instrument.h"
#include "qksim/udp_simulator.h"
#include "round_trip.h"
#include "support/comm_test_support.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::qksim::InstrumentLayer;
using lumbra::qksim::TelegramInstrument;
using lumbra::qksim::UdpSimulator;
using Clock = std::chrono::steady_clock;

// The poll of double word 13.
const std::uint8_t kPoll[] = {'m', 'r', 'd', 0x00, 0x0D};

// A simulated KM4404 on the network at `address` (data port 11002, the one
// of application id 'B'); null with SkipWithError when it cannot start.
std::unique_ptr<UdpSimulator> startInstrument(benchmark::State& state, const char* address,
                                              TelegramInstrument& instrument) {
  std::string error;
  auto simulator = UdpSimulator::create(
      {.address = address, .layer = InstrumentLayer::kCallback, .callback = instrument.callback(0, false)}, &error);
  if (!simulator || !simulator->start(&error)) {
    state.SkipWithError(("no simulator: " + error).c_str());
    return nullptr;
  }
  return simulator;
}

lumbra::bench::BenchDriver& driver() {
  static lumbra::bench::BenchDriver running;
  return running;
}

// Ticks `manager` until it communicates (state 3); false after `limit`.
bool bringUp(CommMngr& manager, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (manager.getState() != CommMngr::kCommunicating && Clock::now() < deadline) {
    manager.tick(10);
    usleep(10000);
  }
  return manager.getState() == CommMngr::kCommunicating;
}

void BM_CommMngrPolls(benchmark::State& state) {
  const int outstanding = static_cast<int>(state.range(0));
  TelegramInstrument instrument("4404");
  auto simulator = startInstrument(state, "127.0.0.46", instrument);
  if (!simulator) return;
  if (!driver().ok()) {
    state.SkipWithError("no driver");
    return;
  }
  lumbra::test::CapturedLog log;  // the manager's lines, shown only when it fails
  lumbra::test::TestGroup group("BENCH", 2);
  group.comPort = "\\\\127.0.0.46";
  lumbra::test::NamedClient client("BENCH");
  CommMngr manager;
  manager.init(&group, group.lock);
  if (!bringUp(manager, std::chrono::seconds(20))) {
    for (const std::string& line : log.lines()) fprintf(stderr, "%s\n", line.c_str());
    state.SkipWithError("the manager did not reach state 3");
    return;
  }

  std::array<Clock::time_point, 256> posted{};  // by sequence number
  std::vector<double> micros;
  long wrongReplies = 0;
  for (auto _ : state) {
    // One iteration: the list topped up, then ticks until a reply came.
    while (manager.pendingCount() < outstanding) {
      auto* message = new CMessage(kPoll, sizeof kPoll, CMessage::SIMPLE, &client);
      const auto now = Clock::now();
      if (!manager.postAlways(message)) break;  // deleted by the manager
      posted[static_cast<std::size_t>(message->getSeq())] = now;
    }
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    bool answered = false;
    while (!answered) {
      manager.tick(0);
      while (CMessage* reply = manager.takeReply(&client)) {
        const auto now = Clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(
                             now - posted[static_cast<std::size_t>(reply->getSeq())])
                             .count());
        if (reply->getReply().empty() || reply->getReply()[0] != 'q') ++wrongReplies;
        delete reply;
        answered = true;
      }
      if (answered) break;
      if (Clock::now() > giveUp) break;
      sched_yield();
    }
    if (!answered) {
      state.SkipWithError("no reply within 5 s");
      break;
    }
  }
  lumbra::bench::reportRoundTrips(state, micros);
  state.counters["wrong_replies"] = static_cast<double>(wrongReplies);
  manager.cleanup();
}
BENCHMARK(BM_CommMngrPolls)->Arg(1)->Arg(10)->UseRealTime()->MinTime(2.0);

// The same poll written and read by an application on the library.
void BM_LinkPolls(benchmark::State& state) {
  TelegramInstrument instrument("4404");
  auto simulator = startInstrument(state, "127.0.0.47", instrument);
  if (!simulator) return;
  qk_dev_handle h;
  if (!driver().ok() || qk_dev_open('B', 0, "\\\\127.0.0.47", 'A', 0, 0, &h) != 0) {
    state.SkipWithError("no driver or device");
    return;
  }
  lumbra::bench::measureLinkRoundTrips(state, &h, kPoll, sizeof kPoll);
  qk_dev_close(&h);
}
BENCHMARK(BM_LinkPolls)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
