// Telegram round trips over UDP on loopback: a 6-byte request written by an
// application and the instrument's 68-byte reply read back, through the
// library, the real driver and a simulated instrument (DATA, acknowledgement,
// reply); and beside it, in the same run, a plain UDP request and reply of the
// same sizes (header included) between two processes.
// Reports round trips per second and the median round-trip time.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_driver.h"
#include "round_trip.h"
#include "qkapi/qkapi.h"
#include "qksim/udp_simulator.h"

namespace {

using lumbra::qksim::Bytes;
using lumbra::qksim::InstrumentLayer;
using lumbra::qksim::UdpSimulator;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 14;
constexpr size_t kRequest = 6;
constexpr size_t kReply = 68;

void BM_RoundTripThroughDriver(benchmark::State& state) {
  std::string error;
  auto simulator = UdpSimulator::create(
      {.address = "127.0.0.44",
       .layer = InstrumentLayer::kCallback,
       .callback = [](const Bytes&) { return std::vector<Bytes>{Bytes(kReply, 'r')}; }},
      &error);
  static lumbra::bench::BenchDriver driver;
  qk_dev_handle h;
  if (!simulator || !simulator->start(&error) || !driver.ok() ||
      qk_dev_open('B', 0, "\\\\127.0.0.44", 'A', 0, 0, &h) != 0) {
    state.SkipWithError(("no simulator, driver or device: " + error).c_str());
    return;
  }
  const unsigned char request[kRequest] = {'R', 0, 0, 0, 13, 4};
  lumbra::bench::measureLinkRoundTrips(state, &h, request, kRequest);
  qk_dev_close(&h);
}
BENCHMARK(BM_RoundTripThroughDriver)->UseRealTime()->MinTime(2.0);

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// The same sizes without library and driver: a child process answers each
// request datagram with a reply datagram.
void BM_RawUdpRequestReply(benchmark::State& state) {
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = loopback("127.0.0.45", 0);
  socklen_t length = sizeof at;
  if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      getsockname(server, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    state.SkipWithError("cannot bind");
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    unsigned char in[512], out[kHeader + kReply] = {};
    for (;;) {
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      if (recvfrom(server, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &from_length) < 0) _exit(0);
      sendto(server, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
  }
  close(server);
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at);
  unsigned char request[kHeader + kRequest] = {}, reply[512];
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    send(client, request, sizeof request, 0);
    recv(client, reply, sizeof reply, 0);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  lumbra::bench::reportRoundTrips(state, micros);
  close(client);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_RawUdpRequestReply)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
