// What a port thread works on, and the helpers that the serial and the
// network port threads share.
#ifndef QKDRIVER_PORT_THREAD_H
#define QKDRIVER_PORT_THREAD_H

#include <sys/time.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "driver_platform.h"
#include "qkapi/qk_link_area.h"

namespace qkdriver {

struct DriverOptions {
  int dump_mode = 0;        // 1: datagrams with header, 2: without
  bool net_trace = false;   // verbose network trace
  bool timestamps = false;  // time stamps in front of protocol error lines
  bool dont_route = true;   // datagrams are sent with MSG_DONTROUTE
};

// Start, end and processor times of a port thread.
struct ThreadTimes {
  struct timespec created{};
  struct timespec exited{};
  struct timeval user{};
  struct timeval kernel{};
};

// The driver's own state of one port: descriptors, pointers and the thread,
// which do not fit the 4-byte slots of the port entry.
//
// Thread safety: the main thread owns everything but the members marked
// otherwise. The port thread writes exit_code and times before it sets
// `ended` (release); the main thread reads them after it saw `ended`.
struct PortRuntime {
  std::unique_ptr<PortBlock> block;
  std::unique_ptr<SerialLine> line;
  std::thread thread;
  bool network = false;
  uint32_t thread_handle = 0;

  // Guards the port thread's decision to end against the main thread adding
  // a device record: a thread that found no device and set `ending` under
  // the lock will end, and no record is added to it any more.
  std::mutex end_mutex;
  bool ending = false;  // guarded by end_mutex

  // The record the port thread serves at the moment, -1 between records. The
  // main thread does not set up a new device in a record while the thread is
  // still finishing an exchange with the device that left it.
  std::atomic<int> serving{-1};

  std::atomic<bool> stop_requested{false};  // set by the owner to end the thread
  std::atomic<bool> ended{false};
  long exit_code = 0;
  ThreadTimes times;
};

// What a port thread is given.
struct PortContext {
  int port;  // index of the port entry
  qk_port_entry* entry;
  qk_device* devices;
  PortRuntime* runtime;
  const DriverOptions* options;

  // True when no device record of the port has a slave address; the thread
  // must then end (the main thread adds no record to it any more).
  bool finishIfIdle();
  // Marks the port as ending whatever its records hold (its line failed).
  void finish();
};

// True when some device record of the port has a slave address.
bool anyActiveRecord(const qk_device* devices);

// Changes the flags of a record that is in use. The last application frees
// its record by storing 0 at any moment, possibly while an exchange with that
// record is under way; a record whose RUN flag is clear is therefore left
// alone, so that its flags read 0 once it is free.
void changeDeviceFlags(qk_device* dev, uint32_t set, uint32_t clear);
inline void setDeviceFlags(qk_device* dev, uint32_t bits) { changeDeviceFlags(dev, bits, 0); }
inline void clearDeviceFlags(qk_device* dev, uint32_t bits) { changeDeviceFlags(dev, 0, bits); }

// Adds one to a counter of a record (the port thread is its only writer).
void countUp(uint32_t& counter);

// Marks Wbuf `wbuf` of `dev` as on the line (USED becomes USED|SENDING).
// False when the buffer is not a complete telegram (free, being filled, or
// taken back by its leaving owner): it is then not sent.
bool startTransmission(qk_device* dev, int wbuf);

// Ends the transmission of Wbuf `wbuf` of application slot `app`. Delivered:
// its entry leaves the slot's W-FIFO when it is still at the head (a leaving
// owner empties the queue itself) and the buffer is free again. Not
// delivered: the telegram stays at the head for a later pass; when its owner
// took it back meanwhile, the buffer is free again. Returns true when the
// telegram is still queued (not delivered, and its owner still has it).
bool finishTransmission(qk_device* dev, int app, int wbuf, bool delivered);

// Index of a free Rbuf of the record, -1 when every one is in use.
int freeRbuf(const qk_device* dev);

// Local time of day "HH:MM:SS:mmm" for protocol trace lines.
std::string timeOfDayText();

void sleepMs(int ms);

}  // namespace qkdriver

#endif  // QKDRIVER_PORT_THREAD_H
