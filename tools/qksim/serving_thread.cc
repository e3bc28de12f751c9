/*
 * Runs one body function on a thread that can be stopped at once. stop() sets the atomic flag,
 * writes the eventfd the body polls, and joins the thread; mutex_ serialises start() and stop().
 */
#include "serving_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <utility>

namespace lumbra::qksim {

// Non-blocking, so drainWakes() ends as soon as the counter reads empty; a value of -1 here makes
// start() refuse.
ServingThread::ServingThread() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServingThread::~ServingThread() {
  stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool ServingThread::start(std::function<void()> body, std::string* error) {
  std::lock_guard lock(mutex_);
  auto fail = [&](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  if (thread_.joinable()) return fail("the simulator runs already");
  if (wake_fd_ < 0) return fail("no event descriptor for stopping");
  // Empties wakes left from an earlier stop() so that the new body is not woken at once.
  drainWakes();
  stop_requested_ = false;
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the serving thread: ") + e.what());
  }
  return true;
}

void ServingThread::stop() {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;
  // Set before the wake so that the woken body already sees stopRequested().
  stop_requested_ = true;
  wake();
  thread_.join();
}

bool ServingThread::running() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void ServingThread::wake() {
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // Only a counter at its limit refuses the write, and then the descriptor
    // is readable already.
  }
}

void ServingThread::drainWakes() {
  uint64_t drained;
  while (read(wake_fd_, &drained, sizeof drained) > 0) {
  }
}

}  // namespace lumbra::qksim
