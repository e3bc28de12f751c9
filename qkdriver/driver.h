// The driver's command loop: OPEN creates ports, per-port blocks, device
// records and port threads; ended port threads are released.
//
// Thread safety: a Driver belongs to the main thread. Port threads touch only
// their own PortRuntime members documented there and call `notify` (which
// must be safe from any thread) when they end.
#ifndef QKDRIVER_DRIVER_H
#define QKDRIVER_DRIVER_H

#include <functional>
#include <string>

#include "driver_platform.h"
#include "port_thread.h"
#include "qkapi/qk_link_area.h"

namespace qkdriver {

class Driver {
 public:
  // `area` is the central block (mutex and event names, versions and state
  // are the caller's). `notify` is called by a port thread that has ended.
  Driver(qk_link_area* area, DriverPlatform* platform, const DriverOptions& options, std::function<void()> notify);
  // Ends every port thread (as if its devices were closed) and waits for it.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Carries out the command in the mailbox: OPEN, or nothing for an unknown
  // code (status stays 0); writes the outputs and the status and prints the
  // command line. Returns true, doing nothing, for STOP.
  bool handleCommand();

  // Releases every port whose thread has ended.
  void releaseEndedPorts();

  // Frees what applications that no longer exist left in the device records
  // of every open port: their slots (also those they were leaving), and
  // records that no slot owns any more, so that a port with no device left
  // ends. Called periodically by the command loop.
  void reclaimAll();

  int runningThreads() const { return running_threads_; }

 private:
  struct Request;

  int open(Request* request);
  int joinPort(int port, Request* request);
  int addDevice(int port, Request* request);
  int newPort(Request* request);
  int networkPort(int port, Request* request);
  // The host's first IPv4 address, or false when the lookup fails or takes
  // longer than its limit. REQUIRES: the platform outlives every lookup.
  bool resolveHostBounded(const std::string& host, uint32_t* address);
  // True while the mailbox still holds the inputs of `request` (its
  // requester is still waiting for the answer).
  bool mailboxHolds(const Request& request) const;
  // Takes back the slot an OPEN gave to a requester that gave up.
  void withdraw(int port, const Request& request);
  std::function<void(int)> sleeper() const;
  void fillSlot(qk_device* dev, int slot, const Request& request, int letter);
  // Makes `dev` a new record with the requester in slot 0.
  void setUpRecord(qk_device* dev, Request* request, bool network);
  int chooseLetter(qk_device* dev);
  // Frees the slots of processes that no longer exist and the records that
  // no slot owns. True when something was freed.
  bool reclaimPort(int port);
  void startedThread(int port);
  void releasePort(int port);
  void freeEntry(int port, const qk_port_entry& before);
  void endPort(int port);
  bool portOpen(int port) const;

  qk_link_area* area_;
  DriverPlatform* platform_;
  DriverOptions options_;
  std::function<void()> notify_;
  PortRuntime ports_[QK_MAX_PORTS];
  int running_threads_ = 0;
};

// The console text of a thread's times (the lines printed when a port is
// released): creation and exit as universal time with 2 added to the hour,
// then life, user, kernel and idle time.
std::string threadTimesText(const ThreadTimes& times);

}  // namespace qkdriver

#endif  // QKDRIVER_DRIVER_H
