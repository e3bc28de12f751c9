// Round-trip measurement shared by the link benchmarks: the time from an
// application's qk_dev_write to the qk_dev_read of the reply, reported as
// round trips per second and the median round-trip time.
#ifndef BENCH_ROUND_TRIP_H
#define BENCH_ROUND_TRIP_H

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "qkapi/qkapi.h"

namespace lumbra::bench {

// Sets the median of `micros` (round-trip times in microseconds) and the
// rate of round trips.
inline void reportRoundTrips(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.SetItemsProcessed(static_cast<int64_t>(micros.size()));
}

// Waits until the device of `h` is in contact, then writes `request` and reads
// its reply once per iteration.
inline void measureLinkRoundTrips(benchmark::State& state, qk_dev_handle* h, const unsigned char* request,
                                  size_t size) {
  while (qk_dev_alive(h) != 1 || (h->view->flags & QK_DEV_INIT)) usleep(1000);
  unsigned char reply[QK_MAX_TELEGRAM + 1];
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    qk_dev_write(h, static_cast<int>(size), request, 0, 0);
    int len = 0, seq = 0;
    while (qk_dev_read(h, &len, reply, &seq) != 0) sched_yield();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  reportRoundTrips(state, micros);
}

}  // namespace lumbra::bench

#endif  // BENCH_ROUND_TRIP_H
