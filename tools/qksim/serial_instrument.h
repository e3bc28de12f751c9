// One simulated instrument on a serial line: its slave letter, how its
// telegram bodies begin (application id byte, sequence byte), its outbox of
// telegrams waiting for a poll, the layer that answers received telegrams,
// and the faults it is told to show.
//
// Telegram bodies are always full bodies as they travel on the line:
// [application id] [sequence byte] data. The prefix bytes of a received body
// are kept in the answers of the echo and table layers.
//
// Thread safety: every public member may be called from any thread; the
// outbox and the faults are guarded by mutex_. The line side (answerPoll and
// below) is called by the simulator's line thread only. The layer runs without
// mutex_ held, so a callback may call queueTelegram().
#ifndef TOOLS_QKSIM_SERIAL_INSTRUMENT_H
#define TOOLS_QKSIM_SERIAL_INSTRUMENT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "instrument_layer.h"
#include "reply_table.h"

namespace lumbra::qksim {

struct InstrumentConfig {
  // The layer answers accepted written telegrams; its answers are queued for
  // the driver's next polls. The prefix bytes below are its link prefixes.
  using Layer = InstrumentLayer;

  char letter = 'A';     // slave address 'A'..'Z'
  bool app_ids = false;  // every body starts with an application id letter
  bool sequence = false; // a sequence byte follows (first when no app ids)
  Layer layer = Layer::kNone;
  ReplyTable table{};           // kTable
  TelegramCallback callback{};  // kCallback

  // Prefix bytes (application id, sequence byte) in front of the data.
  size_t prefixLength() const { return (app_ids ? 1 : 0) + (sequence ? 1 : 0); }
};

// The faults an instrument shows. Counts go down by one with every frame
// they affect.
struct InstrumentFaults {
  bool silent = false;        // answers nothing at all
  int nak_count = 0;          // the next n written frames get NAK, whatever their BCC
  int wrong_bcc = 0;          // the next n telegram frames go out with a wrong BCC
  bool wrong_letter = false;  // telegram frames carry the next slave letter (Z: A)
  int garbage = 0;            // the next n poll answers are 0x55 0x55
  std::optional<uint8_t> answer_written_with;  // this byte instead of ACK
};

class SerialInstrument {
 public:
  // The body length queueOversizedTelegram() uses: longer than a receive
  // buffer of the link (257 bytes of telegram).
  static constexpr size_t kOversizedLength = 300;

  explicit SerialInstrument(InstrumentConfig config);
  SerialInstrument(const SerialInstrument&) = delete;
  SerialInstrument& operator=(const SerialInstrument&) = delete;

  char letter() const { return config_.letter; }
  const InstrumentConfig& config() const { return config_; }

  // ---- Outbox
  // Queues a telegram (full body) for the driver's polls; it goes out at the
  // first poll after the ones queued before it and stays queued until the
  // driver acknowledges it.
  void queueTelegram(Bytes body);
  // Queues a body of `length` bytes: the application id 'a' when the
  // instrument has application ids, then the bytes 0x00, 0x01, ... (every
  // control character among them).
  void queueOversizedTelegram(size_t length = kOversizedLength);
  std::vector<Bytes> queued() const;
  void clearQueue();

  // ---- Faults (take effect with the next frame on the line)
  void setSilent(bool silent);
  void setNakCount(int count);
  void setWrongBcc(int count);
  void setWrongLetter(bool wrong);
  void setGarbage(int count);
  void setAnswerWrittenWith(std::optional<uint8_t> byte);
  void clearFaults();
  InstrumentFaults faults() const;

  // ---- Line side: the simulator's line thread only.
  struct PollAnswer {
    Bytes bytes;           // empty: no answer
    bool telegram = false; // a telegram frame (the driver will ACK, NAK or EOT it)
    std::string text;      // for the exchange log, e.g. "EOT", "telegram 5 bytes"
  };
  // The answer to a poll, or to the driver's NAK after a poll answer (the
  // oldest telegram again, or EOT).
  PollAnswer answerPoll();
  // The driver acknowledged the telegram frame last sent: it leaves the outbox.
  void telegramAccepted();

  struct WriteAnswer {
    std::optional<uint8_t> byte;  // none: no answer (silent)
    bool accepted = false;        // ACK sent: hand the body to the layer
    std::string text;             // for the exchange log, e.g. "ACK", "NAK (bad BCC)"
  };
  WriteAnswer answerWritten(bool bcc_ok);
  // Runs the layer on an accepted body and queues its answers; returns them.
  std::vector<Bytes> respond(const Bytes& body);

 private:
  const InstrumentConfig config_;

  mutable std::mutex mutex_;
  std::deque<Bytes> outbox_;  // guarded by mutex_
  InstrumentFaults faults_;   // guarded by mutex_
  bool in_flight_ = false;    // guarded by mutex_: outbox_.front() was sent, not yet ACKed
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_SERIAL_INSTRUMENT_H
