// The cost of the library's side of a telegram exchange: qk_dev_write into
// the shared area, the port thread's hand-over (played here: take the W-FIFO
// head, free the Wbuf, fill an Rbuf, append it to the R-FIFO) and qk_dev_read.
// Runs against a real qkdriver started in a namespace of its own, on a serial
// line (a pseudo-terminal) where no instrument answers: the port thread keeps
// trying the device's initial exchange and never touches its queues and
// buffers, so the benchmark can play its part.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bench_driver.h"
#include "qkapi/qkapi.h"

namespace {

void BM_WriteHandOverRead(benchmark::State& state) {
  static const int line = posix_openpt(O_RDWR | O_NOCTTY);
  static const bool line_ready = line >= 0 && grantpt(line) == 0 && unlockpt(line) == 0;
  static lumbra::bench::BenchDriver driver({std::string("QK_COM1=") + (line_ready ? ptsname(line) : "")});
  qk_dev_handle h;
  if (!line_ready || qk_dev_open('?', QK_APP_SEQ, "COM1", 'A', 9600, 0, &h) != 0) {
    state.SkipWithError("no device");
    return;
  }
  const int size = static_cast<int>(state.range(0));
  unsigned char request[256] = {1, 2, 3, 4, 5, 6};
  unsigned char reply[257];
  qk_device* dev = h.view;
  for (auto _ : state) {
    qk_dev_write(&h, size, request, 0, 7);
    // The port thread's part.
    int w = fifo_rd(&dev->wfifo[h.app]);
    qk_buffer* rb = &dev->rbuf[0];
    memcpy(rb->data, dev->wbuf[w].data, static_cast<size_t>(dev->wbuf[w].len));
    rb->len = dev->wbuf[w].len;
    rb->app_id = dev->app_id[h.app];
    std::atomic_ref<uint32_t>(dev->wbuf[w].flags).store(0, std::memory_order_release);
    std::atomic_ref<uint32_t>(rb->flags).store(QK_BUF_USED, std::memory_order_release);
    fifo_wr(&dev->rfifo[h.app], 0);
    int len = 0, seq = 0;
    qk_dev_read(&h, &len, reply, &seq);
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  qk_dev_close(&h);
}
BENCHMARK(BM_WriteHandOverRead)->Arg(6)->Arg(68)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
