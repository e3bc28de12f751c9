// Framing of the serial link as the instrument side sees it: the control
// characters, body escaping, the block check, the frames an instrument sends,
// and an incremental reader of the bytes the driver sends.
//
// The link is a master/slave bus: the driver (master) sends polls
// (SOH addr 'p' ENQ) and written frames (SOH addr STX body ETX BCC ENQ); the
// instrument answers a poll with EOT or with a telegram frame
// (SOH addr STX body ETX BCC), and a written frame with ACK or NAK.
//
// Thread safety: the functions are pure; a DriverByteReader belongs to one
// thread.
#ifndef TOOLS_QKSIM_FRAME_H
#define TOOLS_QKSIM_FRAME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumbra::qksim {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kSoh = 0x01;
inline constexpr uint8_t kStx = 0x02;
inline constexpr uint8_t kEtx = 0x03;
inline constexpr uint8_t kEot = 0x04;
inline constexpr uint8_t kEnq = 0x05;
inline constexpr uint8_t kAck = 0x06;
inline constexpr uint8_t kDle = 0x10;
inline constexpr uint8_t kNak = 0x15;
// The command byte of a poll.
inline constexpr uint8_t kPollCommand = 'p';

// The body bytes that travel behind a DLE: SOH, ETX, EOT and DLE itself.
bool needsEscape(uint8_t byte);

// `body` with a DLE in front of every byte that needs it.
Bytes escapeBody(std::span<const uint8_t> body);

// Exclusive or of `bytes`. The block check of a frame covers every byte after
// STX up to and including ETX, escape DLEs included.
uint8_t blockCheck(std::span<const uint8_t> bytes);

// The frame an instrument answers a poll with: SOH address STX escaped-body
// ETX BCC. With `corrupt_bcc` the BCC byte is inverted (a wrong block check).
Bytes telegramFrame(uint8_t address, std::span<const uint8_t> body, bool corrupt_bcc = false);

// Text for a byte in diagnostic lines: "SOH", "ACK", ... or "$HH".
std::string byteName(uint8_t byte);

// Splits the driver's byte stream into polls, written frames and single
// bytes. Feed it one byte at a time; it reports a complete unit when the byte
// ends one.
//
// Reading a written frame: after STX a DLE is dropped and the byte after it is
// taken as data whatever its value; an ETX that does not follow a DLE ends the
// body; the next byte is the BCC and an ENQ must follow. An SOH where a frame
// cannot continue starts a new one. Bytes that fit nowhere are reported as
// stray.
class DriverByteReader {
 public:
  // Raw frames longer than this are dropped (reported as stray bytes).
  static constexpr size_t kMaxFrame = 4096;

  struct Unit {
    enum class Kind {
      kPoll,     // SOH address 'p' ENQ
      kFrame,    // SOH address STX body ETX BCC ENQ
      kControl,  // a single EOT, ACK or NAK outside a frame
      kStray,    // any other byte(s) that form no poll or frame
    };
    Kind kind = Kind::kStray;
    uint8_t address = 0;  // kPoll, kFrame
    uint8_t byte = 0;     // kControl, kStray: the (last) byte
    size_t stray_count = 0;  // kStray: how many bytes were dropped
    Bytes raw;            // kFrame: every byte as on the line, SOH to ENQ
    Bytes body;           // kFrame: the unescaped body
    bool bcc_ok = false;  // kFrame: the received BCC equals the computed one
  };

  std::optional<Unit> push(uint8_t byte);

  // True while a poll or frame has begun and not ended.
  bool midFrame() const { return state_ != State::kIdle; }

  // Forgets a partial poll or frame (e.g. after a pause in the middle of it);
  // returns how many bytes were dropped.
  size_t reset();

 private:
  enum class State { kIdle, kAddress, kCommand, kPollEnd, kBody, kBodyEscaped, kBcc, kEnq };

  std::optional<Unit> strayAndRestart(uint8_t byte);

  State state_ = State::kIdle;
  uint8_t address_ = 0;
  uint8_t check_ = 0;     // running XOR from the byte after STX
  uint8_t received_bcc_ = 0;
  Bytes raw_;
  Bytes body_;
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_FRAME_H
