// SIGINT and SIGTERM for a helper program that ends on them: blocked in
// every thread and taken by sigwait() in main.
#ifndef TESTS_SUPPORT_STOP_SIGNALS_H
#define TESTS_SUPPORT_STOP_SIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace lumbra::test {

// Call before any thread starts (threads inherit the blocked mask); returns
// the set to pass to sigwait().
inline sigset_t blockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A shell starts background jobs with SIGINT ignored, and an ignored signal
  // never reaches sigwait(): take both back to their default first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_STOP_SIGNALS_H
