// The cost of the library's side of a telegram exchange: qk_dev_write into
// the shared area, the port thread's hand-over (played here: take the W-FIFO
// head, free the Wbuf, fill an Rbuf, append it to the R-FIFO) and qk_dev_read.
// Runs against a real qkdriver started in a namespace of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "qkapi/qkapi.h"

extern char** environ;

namespace {

std::string binDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  std::string dir = path;
  return dir.substr(0, dir.rfind('/'));
}

// A driver of its own for the whole run.
class Driver {
 public:
  Driver() {
    std::string ns = "bench" + std::to_string(getpid()) + ".";
    setenv("QK_NAMESPACE", ns.c_str(), 1);
    std::string program = binDir() + "/qkdriver";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int running = 0;
    for (int i = 0; i < 500 && !(qk_dev_gstat(nullptr, 3, &running) == 0 && running == 1); ++i) usleep(10000);
  }
  ~Driver() {
    qk_dev_sstat(nullptr, -1743, nullptr);
    int status;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

void BM_WriteHandOverRead(benchmark::State& state) {
  static Driver driver;
  qk_dev_handle h;
  if (qk_dev_open('?', QK_APP_SEQ, "\\\\127.0.0.42", 'A', 0, 0, &h) != 0) {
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
