/*
 * Simulates one instrument's side of a polled serial link. Bodies wait in the outbox until
 * answerPoll sends the front one framed with the instrument's letter. telegramAccepted removes
 * that body only while in_flight_ marks it as sent, so a NAK followed by another poll resends the
 * same body. answerWritten picks ACK or NAK for a frame the driver wrote, and after an ACK respond
 * runs the configured layer and appends its answers to the outbox. Fault settings, shared under
 * mutex_ like the outbox, change these answers.
 */
#include "serial_instrument.h"

#include <algorithm>
#include <utility>

namespace lumbra::qksim {

namespace {

constexpr uint8_t kGarbageByte = 0x55;

// Wraps Z to A and otherwise takes the next character code, so 'C' gives 'D'.
uint8_t otherLetter(char letter) {
  return letter == 'Z' ? 'A' : static_cast<uint8_t>(letter + 1);
}

}  // namespace

SerialInstrument::SerialInstrument(InstrumentConfig config) : config_(std::move(config)) {}

void SerialInstrument::queueTelegram(Bytes body) {
  std::lock_guard lock(mutex_);
  outbox_.push_back(std::move(body));
}

void SerialInstrument::queueOversizedTelegram(size_t length) {
  Bytes body;
  body.reserve(length);
  if (config_.app_ids && length > 0) body.push_back('a');
  // Counter bytes wrap after 0xFF through the uint8_t cast. With length 3 and application ids the
  // body is 'a' 00 01; with length 0 it is empty.
  for (size_t i = 0; body.size() < length; ++i) body.push_back(static_cast<uint8_t>(i));
  queueTelegram(std::move(body));
}

std::vector<Bytes> SerialInstrument::queued() const {
  std::lock_guard lock(mutex_);
  return {outbox_.begin(), outbox_.end()};
}

void SerialInstrument::clearQueue() {
  std::lock_guard lock(mutex_);
  outbox_.clear();
  // Resets in_flight_ so that a later acknowledgement cannot pop a telegram queued after the
  // clear.
  in_flight_ = false;
}

void SerialInstrument::setSilent(bool silent) {
  std::lock_guard lock(mutex_);
  faults_.silent = silent;
}

void SerialInstrument::setNakCount(int count) {
  std::lock_guard lock(mutex_);
  faults_.nak_count = std::max(count, 0);
}

void SerialInstrument::setWrongBcc(int count) {
  std::lock_guard lock(mutex_);
  faults_.wrong_bcc = std::max(count, 0);
}

void SerialInstrument::setWrongLetter(bool wrong) {
  std::lock_guard lock(mutex_);
  faults_.wrong_letter = wrong;
}

void SerialInstrument::setGarbage(int count) {
  std::lock_guard lock(mutex_);
  faults_.garbage = std::max(count, 0);
}

void SerialInstrument::setAnswerWrittenWith(std::optional<uint8_t> byte) {
  std::lock_guard lock(mutex_);
  faults_.answer_written_with = byte;
}

void SerialInstrument::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_ = InstrumentFaults{};
}

InstrumentFaults SerialInstrument::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

SerialInstrument::PollAnswer SerialInstrument::answerPoll() {
  std::lock_guard lock(mutex_);
  PollAnswer answer;
  // Cleared first, so a silent, garbage or EOT answer leaves nothing for telegramAccepted to
  // remove.
  in_flight_ = false;
  // Precedence runs silence, then garbage, then EOT for an empty outbox, then the oldest telegram.
  if (faults_.silent) {
    answer.text = "no answer (silent)";
    return answer;
  }
  if (faults_.garbage > 0) {
    --faults_.garbage;
    answer.bytes = {kGarbageByte, kGarbageByte};
    answer.text = "garbage 55 55";
    return answer;
  }
  if (outbox_.empty()) {
    answer.bytes = {kEot};
    answer.text = "EOT";
    return answer;
  }
  const Bytes& body = outbox_.front();
  uint8_t address = faults_.wrong_letter ? otherLetter(config_.letter)
                                         : static_cast<uint8_t>(config_.letter);
  bool corrupt = faults_.wrong_bcc > 0;
  // Only telegram frames use up a wrong-BCC count; garbage and EOT answers leave it unchanged.
  if (corrupt) --faults_.wrong_bcc;
  answer.bytes = telegramFrame(address, body, corrupt);
  answer.telegram = true;
  in_flight_ = true;
  answer.text = "telegram " + std::to_string(body.size()) + " bytes";
  if (faults_.wrong_letter) answer.text += " as " + std::string(1, static_cast<char>(address));
  if (corrupt) answer.text += " with wrong BCC";
  return answer;
}

void SerialInstrument::telegramAccepted() {
  std::lock_guard lock(mutex_);
  // Without in_flight_, an ACK arriving after an EOT or a cleared queue would drop a body that was
  // never sent.
  if (in_flight_ && !outbox_.empty()) outbox_.pop_front();
  in_flight_ = false;
}

SerialInstrument::WriteAnswer SerialInstrument::answerWritten(bool bcc_ok) {
  std::lock_guard lock(mutex_);
  WriteAnswer answer;
  if (faults_.silent) {
    answer.text = "no answer (silent)";
    return answer;
  }
  // The forced-NAK count drops for every answered written frame, including one already NAKed for a
  // bad BCC. Silence leaves the count untouched.
  bool forced_nak = faults_.nak_count > 0;
  if (forced_nak) --faults_.nak_count;
  if (!bcc_ok) {
    answer.byte = kNak;
    answer.text = "NAK (bad BCC)";
  } else if (forced_nak) {
    answer.byte = kNak;
    answer.text = "NAK (fault)";
  } else if (faults_.answer_written_with) {
    answer.byte = *faults_.answer_written_with;
    answer.text = "answered " + byteName(*answer.byte) + " (fault)";
  } else {
    answer.byte = kAck;
    // Only the ACK path marks the body accepted, so a substituted answer byte never hands the body
    // to the layer.
    answer.accepted = true;
    answer.text = "ACK";
  }
  return answer;
}

std::vector<Bytes> SerialInstrument::respond(const Bytes& body) {
  // Runs before the lock is taken, so the layer's answers go behind any telegram it queued itself.
  std::vector<Bytes> answers =
      runLayer(config_.layer, config_.table, config_.callback, body, config_.prefixLength());
  if (!answers.empty()) {
    std::lock_guard lock(mutex_);
    outbox_.insert(outbox_.end(), answers.begin(), answers.end());
  }
  return answers;
}

}  // namespace lumbra::qksim
