// A qkdriver of its own for a benchmark run: started from the folder of the
// benchmark program in a fresh QK_NAMESPACE, stopped at the end.
#ifndef BENCH_BENCH_DRIVER_H
#define BENCH_BENCH_DRIVER_H

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qkapi/qkapi.h"

extern char** environ;

namespace lumbra::bench {

inline std::string binDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  path[n > 0 ? n : 0] = '\0';
  std::string dir = path;
  return dir.substr(0, dir.rfind('/'));
}

class BenchDriver {
 public:
  // `env`: extra "NAME=value" entries for the driver (e.g. QK_COM1=...).
  explicit BenchDriver(const std::vector<std::string>& env = {}) {
    static int counter = 0;
    std::string ns = "bench" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".";
    setenv("QK_NAMESPACE", ns.c_str(), 1);
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::string program = binDir() + "/qkdriver";
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ok_ = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int running = 0;
    for (int i = 0; ok_ && i < 500 && !(qk_dev_gstat(nullptr, 3, &running) == 0 && running == 1); ++i) {
      usleep(10000);
    }
    ok_ = ok_ && running == 1;
  }
  ~BenchDriver() {
    qk_dev_sstat(nullptr, -1347, nullptr);
    int status;
    if (pid_ > 0) waitpid(pid_, &status, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace lumbra::bench

#endif  // BENCH_BENCH_DRIVER_H
