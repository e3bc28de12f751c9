// The thread that serves a simulator's line or sockets, with a clean stop: a
// stop flag plus an eventfd that the thread includes in every poll(), so that
// stop() (or wake(), when there is new work) ends its wait at once.
//
// Thread safety: start(), stop(), running(), wake() and stopRequested() may be
// called from any thread, but not from the serving thread itself for start()
// and stop(). drainWakes() belongs to the serving thread.
#ifndef TOOLS_QKSIM_SERVING_THREAD_H
#define TOOLS_QKSIM_SERVING_THREAD_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace lumbra::qksim {

class ServingThread {
 public:
  ServingThread();
  // Stops the thread and waits for it.
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Runs `body` on a new thread; `body` should return soon after
  // stopRequested() turns true or wakeFd() becomes readable. Returns false
  // (reason in `error`) when a thread runs already or none can be started.
  bool start(std::function<void()> body, std::string* error = nullptr);
  // Asks the thread to end, wakes it and waits for it. Nothing happens when
  // it does not run.
  void stop();
  bool running() const;

  // The eventfd to poll() for POLLIN next to the served descriptors.
  int wakeFd() const { return wake_fd_; }
  // Makes wakeFd() readable, e.g. because work was queued for the thread.
  void wake();
  // Serving thread: reads wakeFd() empty.
  void drainWakes();
  bool stopRequested() const { return stop_requested_.load(); }

 private:
  const int wake_fd_;  // constant after construction; -1 when it could not be made

  std::atomic<bool> stop_requested_{false};
  mutable std::mutex mutex_;  // serialises start() and stop()
  std::thread thread_;        // guarded by mutex_
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_SERVING_THREAD_H
