// The serial port thread: polls the instruments of one line in turn, delivers
// the applications' telegrams with block check and retries, and hands the
// instruments' telegrams to the applications' read queues.
//
// Thread safety: one SerialPort runs on its port's thread. It is the only
// writer of its records' counters, retry delays and Rbuf contents; it changes
// device flags with compare-and-swap and only while the record has RUN, so
// that a record its last application frees meanwhile stays free.
#ifndef QKDRIVER_SERIAL_PORT_H
#define QKDRIVER_SERIAL_PORT_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "line_io.h"
#include "port_thread.h"
#include "qkapi/qk_link_area.h"

namespace qkdriver {

// Control characters of the line.
enum : uint8_t {
  kSOH = 0x01,
  kSTX = 0x02,
  kETX = 0x03,
  kEOT = 0x04,
  kENQ = 0x05,
  kACK = 0x06,
  kDLE = 0x10,
  kNAK = 0x15,
};

// The longest written frame: SOH addr STX id, every body byte escaped, ETX BCC ENQ.
constexpr size_t kMaxFrame = 4 + 2 * (QK_MAX_TELEGRAM + 1) + 3;

// Builds the frame SOH addr STX [app_id] escaped-body ETX BCC ENQ into
// `frame` (kMaxFrame bytes) and returns its length. The application id byte
// is sent only when not 0 and is never escaped; the BCC is the exclusive or of
// every byte after STX up to and including ETX, escape DLEs included.
size_t buildWriteFrame(uint8_t slave, uint8_t app_id, const uint8_t* body, size_t length, uint8_t* frame);

// The name the console prints for a byte ("SOH", ..., "???").
const char* byteName(int byte);

class SerialPort {
 public:
  // Result codes of one exchange.
  static constexpr int kOk = 0;
  static constexpr int kNoSlave = -1;
  static constexpr int kReadFailed = -3;
  static constexpr int kWriteFailed = -4;
  static constexpr int kWriteRetries = -7;
  static constexpr int kPollRetries = -8;
  static constexpr int kWrongAnswer = -9;
  static constexpr int kOwnerLeft = -10;  // a repeated telegram's owner left: not sent again

  // `baud` is the port's baud rate as opened (7-data-bit form allowed); it
  // sets the pacing after writes. `devices` are the port's 16 records.
  // `serving`, when given, is set to the record under service (see
  // PortRuntime::serving).
  SerialPort(qk_device* devices, LineIo* line, int baud, const DriverOptions& options,
             std::atomic<int>* serving = nullptr);

  // The thread's passes over the records until none is active (or `context`
  // asks to stop). Returns the thread's exit code, 0.
  int run(PortContext& context);

  // Exchanges, counted in the record as a pass counts them.
  int pollExchange(qk_device* dev, int rbuf, bool* telegram);
  int writeExchange(qk_device* dev, int app, int wbuf);
  bool initialExchange(qk_device* dev);

  // The clock and the sleep of the pacing after a written frame. Tests
  // replace them to see every pause without waiting for it.
  struct PacingClock {
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<void(int ms)> sleep = sleepMs;
  };
  void setPacingClock(PacingClock clock) { pacing_ = std::move(clock); }

 private:
  // Outcome of reading a frame body.
  enum class Body { kGood, kBad, kFailed };

  // One pass over the records; returns whether any record is active and sets
  // `exchanged` when something went over the line.
  bool pass(bool* exchanged);
  void serveRecord(qk_device* dev, bool* exchanged);
  void countFailure(qk_device* dev);
  void countResult(qk_device* dev, int rc);
  void stateUpdate(qk_device* dev);
  void suspectOrNoComm(qk_device* dev);
  Body readBody(qk_buffer* rbuf);
  void deliver(qk_device* dev, int rbuf);
  bool send(const uint8_t* bytes, size_t size);
  bool sendByte(uint8_t byte) { return send(&byte, 1); }
  bool sendFrame(const uint8_t* frame, size_t size);
  void purge();
  void printUnexpected(const char* context, int expected, int got);

  qk_device* devices_;
  LineIo* line_;
  int rate_;
  const DriverOptions& options_;
  std::atomic<int>* serving_;
  int rotating_app_ = 0;
  PacingClock pacing_;
};

// The port thread of a serial port.
int serialPortThread(PortContext& context);

}  // namespace qkdriver

#endif  // QKDRIVER_SERIAL_PORT_H
