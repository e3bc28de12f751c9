// A simulated serial line with instruments on it: a thread that serves the
// line as the slave side of the link and answers the driver's polls and
// written frames for each slave letter that has an instrument. Letters
// without one stay silent, as on a real bus.
//
// Exchanges served:
//   poll          SOH addr 'p' ENQ  ->  EOT, or the oldest queued telegram as
//                 SOH addr STX body ETX BCC; then the driver's ACK removes it
//                 from the outbox, NAK has the answer sent again (from SOH),
//                 EOT ends the exchange (the telegram stays queued).
//   written frame SOH addr STX body ETX BCC ENQ  ->  ACK when the BCC is
//                 right (the body goes to the instrument's layer), else NAK.
// EOT, ACK and NAK where no answer of the driver is awaited are ignored.
//
// It also records what the driver did, for tests: every written frame, the
// polls per letter and the driver's control bytes.
//
// Typical use:
//   std::string error;
//   SerialSimulator sim(SerialLine::openPseudoTerminal(&error));
//   SerialInstrument* a = sim.addInstrument({.letter = 'A', .layer = Layer::kEcho});
//   sim.start();            // the driver may now open sim.path()
//   a->queueTelegram(...);  // spontaneous telegram
//   eventually([&] { return sim.polls('A') > 3; });
//
// Thread safety: every public member may be called from any thread, except
// setExchangeListener (before start() only). Observations are guarded by
// mutex_; each instrument guards its own state. Members marked "line thread"
// are touched by the serving thread only, or while it does not run.
#ifndef TOOLS_QKSIM_SERIAL_SIMULATOR_H
#define TOOLS_QKSIM_SERIAL_SIMULATOR_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "serial_instrument.h"
#include "serial_line.h"
#include "serving_thread.h"

namespace lumbra::qksim {

// A written frame as the simulator received it.
struct ReceivedFrame {
  char letter = 0;              // the frame's slave address
  Bytes raw;                    // SOH .. ENQ as on the line
  Bytes body;                   // unescaped
  bool bcc_ok = false;          // the received BCC was the right one
  std::optional<uint8_t> answer;  // what the simulator answered; none: nothing
};

// Control bytes the driver sent.
struct ControlCounts {
  int ack = 0;
  int nak = 0;
  int eot = 0;
};

class SerialSimulator {
 public:
  // One line per exchange, e.g. "A poll -> EOT", "A write 3 bytes ACK".
  using ExchangeListener = std::function<void(const std::string& line)>;

  // REQUIRES: `line` is not null.
  explicit SerialSimulator(std::unique_ptr<SerialLine> line);
  // Stops the line thread and waits for it.
  ~SerialSimulator();
  SerialSimulator(const SerialSimulator&) = delete;
  SerialSimulator& operator=(const SerialSimulator&) = delete;

  // Puts an instrument on the line (before or after start()). Returns it (it
  // lives as long as the simulator), or nullptr when the letter is outside
  // 'A'..'Z' or already taken.
  SerialInstrument* addInstrument(InstrumentConfig config);
  // The instrument of `letter`, or nullptr.
  SerialInstrument* instrument(char letter) const;

  // Called on the line thread for every exchange. REQUIRES: not running.
  void setExchangeListener(ExchangeListener listener);

  // Starts the line thread; false (reason in `error`) when it runs already or
  // cannot be started.
  bool start(std::string* error = nullptr);
  // Asks the line thread to end and waits for it (within about one poll
  // interval). Nothing happens when it does not run. Queued telegrams,
  // faults and observations stay; start() may follow.
  void stop();
  bool running() const;

  // What the driver opens: the pseudo-terminal's slave path or the device.
  const std::string& path() const { return line_->path(); }

  // ---- Observations
  std::vector<ReceivedFrame> receivedFrames() const;
  std::vector<ReceivedFrame> receivedFrames(char letter) const;
  // Polls seen for `letter`, with or without an instrument.
  int polls(char letter) const;
  // The driver's ACK / NAK / EOT after telegram frames of `letter`.
  ControlCounts telegramReplies(char letter) const;
  // The driver's ACK / NAK / EOT at any other time, counted for the letter of
  // the poll or frame before them: the EOT after an EOT answer, the EOT after
  // a failed write, bytes where none is awaited.
  ControlCounts otherControlBytes(char letter) const;
  // Bytes that formed no poll, frame or control byte.
  size_t strayBytes() const;
  // Grows by one with every poll, frame or byte handled; for waiting.
  uint64_t events() const { return events_.load(); }

 private:
  using Unit = DriverByteReader::Unit;

  // What the simulator waits for from the driver after answering a poll.
  struct Awaiting {
    char letter = 0;
    bool telegram = false;  // a telegram frame went out (else EOT or garbage)
  };

  void serve();
  void handle(const Unit& unit);
  void handlePoll(uint8_t address);
  void handleFrame(const Unit& unit);
  void handleControl(uint8_t byte);
  void send(const Bytes& bytes);
  void log(const std::string& line);

  // Constant after construction.
  const std::unique_ptr<SerialLine> line_;

  mutable std::mutex mutex_;
  std::array<std::unique_ptr<SerialInstrument>, 26> instruments_;  // guarded by mutex_
  std::vector<ReceivedFrame> frames_;                               // guarded by mutex_
  std::array<int, 256> polls_{};                                    // guarded by mutex_
  std::array<ControlCounts, 256> telegram_replies_{};               // guarded by mutex_
  std::array<ControlCounts, 256> other_control_{};                  // guarded by mutex_
  size_t stray_bytes_ = 0;                                          // guarded by mutex_

  std::atomic<uint64_t> events_{0};
  ServingThread thread_;  // the line thread

  // Line thread.
  ExchangeListener listener_;
  DriverByteReader reader_;
  std::optional<Awaiting> awaiting_;
  uint8_t last_letter_ = 0;
  std::chrono::steady_clock::time_point last_byte_;
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_SERIAL_SIMULATOR_H
