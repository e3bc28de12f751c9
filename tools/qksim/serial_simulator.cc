/*
 * Serves the slave side of a serial line on one thread. serve() reads bytes, a DriverByteReader
 * cuts them into polls, written frames, single control bytes or runs of stray bytes, and handle()
 * answers each one through the instrument of the addressed letter. awaiting_ links an answer sent
 * after a poll to the driver's next control byte; a new poll or frame, a closed line or a restart
 * clears it. Counters and received frames are written by the line thread under mutex_ and copied
 * out by the observation members on any thread. The listener and the reader state are used by the
 * line thread without a lock, so the listener may be set only while no thread runs.
 */
#include "serial_simulator.h"

#include <poll.h>

#include <cassert>
#include <utility>

namespace lumbra::qksim {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The line thread blocks in poll() this long at most; stop() wakes it earlier.
constexpr milliseconds kReadTimeout{100};
// A poll or frame that stops this long in its middle is dropped, so that the
// next SOH starts afresh.
constexpr milliseconds kFramePause{1000};
// Pause after a failed read of a real device before it is read again.
constexpr milliseconds kErrorPause{100};

// Maps 'A'..'Z' to the slot 0..25 of instruments_ and every other char to -1, e.g. 'C' gives 2 and
// 'a' gives -1.
int letterIndex(char letter) {
  return letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
}

// Addresses 0x21..0x7E print as their own character, e.g. 0x41 as "A"; other bytes go through
// byteName so that log lines stay readable.
std::string letterText(uint8_t address) {
  if (address >= 0x21 && address < 0x7F) return std::string(1, static_cast<char>(address));
  return byteName(address);
}

}  // namespace

SerialSimulator::SerialSimulator(std::unique_ptr<SerialLine> line) : line_(std::move(line)) {
  assert(line_ != nullptr);
}

SerialSimulator::~SerialSimulator() { stop(); }

// The letter is checked before the lock is taken. An added instrument is never removed, so the
// returned pointer stays valid as long as the simulator.
SerialInstrument* SerialSimulator::addInstrument(InstrumentConfig config) {
  int index = letterIndex(config.letter);
  if (index < 0) return nullptr;
  std::lock_guard lock(mutex_);
  if (instruments_[index]) return nullptr;
  instruments_[index] = std::make_unique<SerialInstrument>(std::move(config));
  return instruments_[index].get();
}

SerialInstrument* SerialSimulator::instrument(char letter) const {
  int index = letterIndex(letter);
  if (index < 0) return nullptr;
  std::lock_guard lock(mutex_);
  return instruments_[index].get();
}

void SerialSimulator::setExchangeListener(ExchangeListener listener) {
  assert(!thread_.running());
  listener_ = std::move(listener);
}

bool SerialSimulator::start(std::string* error) {
  return thread_.start([this] { serve(); }, error);
}

void SerialSimulator::stop() { thread_.stop(); }

bool SerialSimulator::running() const { return thread_.running(); }

std::vector<ReceivedFrame> SerialSimulator::receivedFrames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<ReceivedFrame> SerialSimulator::receivedFrames(char letter) const {
  std::lock_guard lock(mutex_);
  std::vector<ReceivedFrame> result;
  for (const auto& frame : frames_) {
    if (frame.letter == letter) result.push_back(frame);
  }
  return result;
}

int SerialSimulator::polls(char letter) const {
  std::lock_guard lock(mutex_);
  // The letter is cast to uint8_t so that chars above 0x7F use slots 128..255 and never a negative
  // index; every byte value has its own counter.
  return polls_[static_cast<uint8_t>(letter)];
}

ControlCounts SerialSimulator::telegramReplies(char letter) const {
  std::lock_guard lock(mutex_);
  return telegram_replies_[static_cast<uint8_t>(letter)];
}

ControlCounts SerialSimulator::otherControlBytes(char letter) const {
  std::lock_guard lock(mutex_);
  return other_control_[static_cast<uint8_t>(letter)];
}

size_t SerialSimulator::strayBytes() const {
  std::lock_guard lock(mutex_);
  return stray_bytes_;
}

// ---------------------------------------------------------------------------
// Line thread

void SerialSimulator::serve() {
  // A new run starts between exchanges.
  reader_.reset();
  // Clearing this at the start of each run keeps an answer awaited before stop() from matching a
  // byte of the next run.
  awaiting_.reset();
  std::array<uint8_t, 512> buffer;
  while (!thread_.stopRequested()) {
    // Returns after kReadTimeout at most, or as soon as stop() makes the wake descriptor readable.
    SerialLine::ReadResult result = line_->read(buffer, kReadTimeout, thread_.wakeFd());
    // Checked again so that bytes read while stop() was pending are not answered.
    if (thread_.stopRequested()) break;
    const auto now = steady_clock::now();
    switch (result.status) {
      case SerialLine::ReadStatus::kData:
        last_byte_ = now;
        for (size_t i = 0; i < result.count; ++i) {
          // One read may complete several units; each is handled in line order before the next
          // read.
          if (auto unit = reader_.push(buffer[i])) handle(*unit);
        }
        break;
      case SerialLine::ReadStatus::kNothing:
        // A unit left half-finished for kFramePause is thrown away, and the count that reset()
        // returns is added to the stray bytes.
        if (reader_.midFrame() && now - last_byte_ >= kFramePause) {
          size_t dropped = reader_.reset();
          std::lock_guard lock(mutex_);
          stray_bytes_ += dropped;
        }
        break;
      case SerialLine::ReadStatus::kNoPeer:
        // The driver closed the line: whatever it was in the middle of is over.
        reader_.reset();
        awaiting_.reset();
        break;
      case SerialLine::ReadStatus::kError: {
        log("line read failed");
        struct pollfd entry{thread_.wakeFd(), POLLIN, 0};
        // This wait is bounded by kErrorPause and cut short by stop(), so a failing device is not
        // read in a tight loop.
        poll(&entry, 1, static_cast<int>(kErrorPause.count()));
        break;
      }
    }
  }
}

void SerialSimulator::handle(const Unit& unit) {
  switch (unit.kind) {
    case Unit::Kind::kPoll:
      handlePoll(unit.address);
      break;
    case Unit::Kind::kFrame:
      handleFrame(unit);
      break;
    case Unit::Kind::kControl:
      handleControl(unit.byte);
      break;
    case Unit::Kind::kStray: {
      std::lock_guard lock(mutex_);
      stray_bytes_ += unit.stray_count;
      break;
    }
  }
  // Counted after the handler has run, so a waiter that sees events() grow also sees the counters
  // the handler changed.
  ++events_;
}

void SerialSimulator::handlePoll(uint8_t address) {
  // Any poll ends the exchange before it, even one still awaiting the driver's reply.
  awaiting_.reset();
  last_letter_ = address;
  {
    std::lock_guard lock(mutex_);
    // Counted before the instrument lookup, so polls of letters without an instrument are counted
    // too.
    ++polls_[address];
  }
  SerialInstrument* target = instrument(static_cast<char>(address));
  if (target == nullptr) {
    log(letterText(address) + " poll -> no instrument");
    return;
  }
  SerialInstrument::PollAnswer answer = target->answerPoll();
  // An empty answer sends nothing and arms no wait, so a following control byte counts as
  // unexpected.
  if (!answer.bytes.empty()) {
    send(answer.bytes);
    awaiting_ = Awaiting{static_cast<char>(address), answer.telegram};
  }
  log(letterText(address) + " poll -> " + answer.text);
}

void SerialSimulator::handleFrame(const Unit& unit) {
  awaiting_.reset();
  last_letter_ = unit.address;
  SerialInstrument* target = instrument(static_cast<char>(unit.address));
  SerialInstrument::WriteAnswer answer;
  if (target != nullptr) {
    answer = target->answerWritten(unit.bcc_ok);
  } else {
    answer.text = "no instrument";
  }
  {
    std::lock_guard lock(mutex_);
    // Every frame is recorded, even one with a wrong BCC or without an instrument; answer.byte is
    // what goes out below, or nothing.
    frames_.push_back(
        ReceivedFrame{static_cast<char>(unit.address), unit.raw, unit.body, unit.bcc_ok, answer.byte});
  }
  std::string prefix = letterText(unit.address);
  log(prefix + " write " + std::to_string(unit.body.size()) + " bytes " + answer.text);
  // The layer runs before the ACK goes out: once the driver (or a test) has
  // the ACK, the answers are queued.
  if (answer.accepted) {
    for (const Bytes& reply : target->respond(unit.body)) {
      log(prefix + " queued telegram " + std::to_string(reply.size()) + " bytes");
    }
  }
  // Sent only after respond() has queued the replies.
  if (answer.byte) send(Bytes{*answer.byte});
}

void SerialSimulator::handleControl(uint8_t byte) {
  // With no awaited answer, the byte is charged to the letter of the last poll or frame. Before
  // any of these, last_letter_ is 0, so the byte lands in slot 0 and the log line has no letter.
  if (!awaiting_) {
    {
      std::lock_guard lock(mutex_);
      // Any byte that is neither ACK nor NAK is counted under eot.
      ControlCounts& counts = other_control_[last_letter_];
      (byte == kAck ? counts.ack : byte == kNak ? counts.nak : counts.eot)++;
    }
    log((last_letter_ != 0 ? letterText(last_letter_) + " " : std::string()) + "driver sent " +
        byteName(byte) + ", ignored");
    return;
  }
  const Awaiting awaited = *awaiting_;
  const std::string prefix(1, awaited.letter);
  {
    std::lock_guard lock(mutex_);
    // After a telegram, the reply goes to telegram_replies_; after an EOT or another answer, it
    // goes to other_control_.
    auto& table = awaited.telegram ? telegram_replies_ : other_control_;
    ControlCounts& counts = table[static_cast<uint8_t>(awaited.letter)];
    (byte == kAck ? counts.ack : byte == kNak ? counts.nak : counts.eot)++;
  }
  SerialInstrument* target = instrument(awaited.letter);
  // Cleared before the NAK branch, which may arm a new wait for the resent answer.
  awaiting_.reset();
  if (byte == kNak) {
    // The driver wants the answer again: the same telegram from SOH (or EOT).
    SerialInstrument::PollAnswer answer = target->answerPoll();
    if (!answer.bytes.empty()) {
      send(answer.bytes);
      awaiting_ = Awaiting{awaited.letter, answer.telegram};
    }
    log(prefix + " NAK -> " + answer.text);
  } else if (awaited.telegram) {
    // Only an ACK calls telegramAccepted; an EOT leaves the instrument untouched.
    if (byte == kAck) target->telegramAccepted();
    log(prefix + (byte == kAck ? " telegram ACK, removed" : " telegram EOT, kept"));
  }
  // An EOT or ACK after an EOT or garbage answer ends the exchange quietly.
}

// A failed write is only logged, and the caller still arms its wait as though the bytes went out.
void SerialSimulator::send(const Bytes& bytes) {
  if (!line_->write(bytes)) log("line write failed");
}

// Without a listener, log lines are dropped.
void SerialSimulator::log(const std::string& line) {
  if (listener_) listener_(line);
}

}  // namespace lumbra::qksim
