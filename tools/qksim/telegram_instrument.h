// The telegram layer of a simulated instrument: a KM44xx/KM66xx of one model
// with one byte-addressed memory image, answering the server's telegrams.
// It is written afresh from the protocol and shares no code with the server,
// so that a server test against it checks two separate readings.
//
// Memory telegrams (the index is two bytes, high first):
//   "mr" area index [count]   poll: "qmr" area value
//   "mw" area index value     poke: "q", or "e" + 3 code bytes when refused
// Areas and where an element lies in the memory image:
//   'x' bit i      byte i / 8; families 2 and 3: bit 0 is the byte's most
//                  significant bit (mask 0x80 >> i % 8); other families:
//                  its least significant (mask 1 << i % 8). Value 0 or 1.
//   'b' byte i     byte i. Poll without a count: one byte; with a count byte
//                  n: the n bytes from byte i (texts, byte arrays and the
//                  64-byte block reads "mrb" hi lo 64 -> "qmrb" + 64 bytes).
//                  Poke of one value byte: that byte; of a count byte n and
//                  n bytes: those bytes from byte i.
//   'w' word i     bytes 2i, 2i+1, high byte first
//   'd' dword i    bytes 4i .. 4i+3, highest first (reals travel here as the
//                  bits of an IEEE 754 single)
// Memory size: 1024 bits (128 bytes) on family 1, 65536 bits (8192 bytes)
// on every other family.
//
// Other telegrams:
//   "V"     -> "QV" + model text + " " + version text
//   "vmb"   -> "qvmb" + model text (4 characters) + 4-digit hardware version
//              + 4-digit software version (16 bytes)
//   "av"    -> "q" + configuration id, 32 bits, lowest byte first
//   "pss" a b -> "q" (spontaneous telegrams are never sent by this layer)
// Errors, "e" + 3 code bytes: kErrorUnknown for a telegram it does not know
// or that is malformed, kErrorRange for an element outside the memory,
// kErrorRefused for a poke refused by the refuse_writes fault.
//
// Link prefixes: answer() takes the full body as the link delivers it; its
// first prefix_length bytes (application id, sequence byte) are copied in
// front of every answer, so that the driver matches the reply to its request.
// On the network the sequence number is no body byte but a datagram header
// field; the UDP simulator's sequence_prefix option hands it to the layer as
// a one-byte prefix and takes the reply's sequence number from the answer's
// first byte, so callback(1, true) serves there.
//
// Thread safety: every public member may be called from any thread; the
// memory image, versions and faults are guarded by mutex_. answer() sleeps
// for a slow-answer fault without mutex_ held.
#ifndef TOOLS_QKSIM_TELEGRAM_INSTRUMENT_H
#define TOOLS_QKSIM_TELEGRAM_INSTRUMENT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "instrument_layer.h"

namespace lumbra::qksim {

// A model as the identification reply names it, with what it decides.
struct InstrumentModel {
  std::string text;        // e.g. "4405", "NVT900"
  int number = 100;        // the device type number that accepts it; 100: none
  int family = 0;          // 1, 2, 3; 0 for a model that is not listed
  size_t memory_bytes = 8192;
};

// The model with this identification text; a text that is not listed gives
// number 100, family 0 and the 8192-byte memory of non-family-1 instruments.
InstrumentModel instrumentModel(const std::string& text);
// The listed model texts, in the order of the identification table.
std::vector<std::string> knownModelTexts();

inline constexpr std::array<uint8_t, 3> kErrorUnknown{0x01, 0x00, 0x00};
inline constexpr std::array<uint8_t, 3> kErrorRange{0x02, 0x00, 0x00};
inline constexpr std::array<uint8_t, 3> kErrorRefused{0x03, 0x00, 0x00};

// The faults the layer shows; they take effect with the next telegram.
struct TelegramFaults {
  // Answer every telegram with the error telegram of an instrument that is
  // not set up for sequence numbers: "e" 01 01 code 00 in place of the
  // sequence byte and data (an application id prefix stays), so that the
  // link delivers sequence byte 'e' and data 01 01 code 00. Needs the
  // sequence byte as the last prefix (`sequence_prefix`); on the network
  // that is the UDP simulator's sequence_prefix option, which turns the 'e'
  // into the reply header's sequence number.
  bool no_sequence = false;
  uint8_t no_sequence_code = 0x00;
  // Identify with this model text instead of the instrument's own ("V" and
  // "vmb"); the memory keeps the real model's size and bit order.
  std::optional<std::string> reported_model{};
  bool silent = false;        // answer nothing
  bool refuse_writes = false; // every poke gets "e" + kErrorRefused, memory unchanged
  // Sleep this long before answering. The link side's thread sleeps: on a
  // serial line the other slaves wait too.
  std::chrono::milliseconds answer_delay{0};
};

class TelegramInstrument {
 public:
  explicit TelegramInstrument(const std::string& model_text);
  TelegramInstrument(const TelegramInstrument&) = delete;
  TelegramInstrument& operator=(const TelegramInstrument&) = delete;

  const InstrumentModel& model() const { return model_; }
  size_t memorySize() const { return model_.memory_bytes; }

  // ---- Memory views, all over the one image. Getters return nullopt and
  // setters false when the element does not lie wholly inside the memory.
  std::optional<bool> bit(uint32_t index) const;
  bool setBit(uint32_t index, bool value);
  std::optional<uint8_t> byte(uint32_t index) const;
  bool setByte(uint32_t index, uint8_t value);
  std::optional<uint16_t> word(uint32_t index) const;
  bool setWord(uint32_t index, uint16_t value);
  std::optional<uint32_t> dword(uint32_t index) const;
  bool setDword(uint32_t index, uint32_t value);
  std::optional<float> real(uint32_t index) const;  // dword index
  bool setReal(uint32_t index, float value);
  std::optional<Bytes> bytes(uint32_t address, size_t count) const;
  bool setBytes(uint32_t address, std::span<const uint8_t> bytes);
  // A text as the server's text items store it: a length byte, then the
  // characters.
  std::optional<std::string> text(uint32_t address) const;
  bool setText(uint32_t address, const std::string& text);

  // Applies an initial value "md13=1234": m, an area letter (x bit, b byte,
  // w word, d dword, r real, t text), the element index, '=', the value
  // (decimal or 0x hex; a real as a decimal fraction; a text as it is).
  // False with a reason in `error` when it does not parse or lies outside.
  bool applySetting(const std::string& setting, std::string* error);

  // ---- Identification
  void setVersionText(std::string text);
  void setVersions(int hardware, int software);  // 0..9999 each
  void setConfigId(uint32_t id);

  // ---- Faults
  void setFaults(TelegramFaults faults);
  TelegramFaults faults() const;

  // ---- Answering
  // The answers to one received body whose first prefix_length bytes are
  // link prefixes; the last prefix byte is the sequence byte when
  // `sequence_prefix` is true (for the no-sequence error telegram).
  std::vector<Bytes> answer(const Bytes& body, size_t prefix_length = 0,
                            bool sequence_prefix = false);
  // A callback for InstrumentLayer::kCallback that calls answer(). The
  // instrument must outlive it.
  TelegramCallback callback(size_t prefix_length, bool sequence_prefix);

 private:
  // The reply data for the data after the prefixes; nullopt: no answer.
  Bytes answerData(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes memoryPoll(std::span<const uint8_t> data) const;  // REQUIRES: mutex_ held
  Bytes memoryPoke(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  uint8_t bitMask(uint32_t index) const;
  bool inside(size_t address, size_t count) const {
    return address <= memory_.size() && count <= memory_.size() - address;
  }

  // Constant after construction.
  const InstrumentModel model_;

  mutable std::mutex mutex_;
  Bytes memory_;                        // guarded by mutex_
  std::string version_text_ = "V1.00";  // guarded by mutex_
  int hardware_version_ = 20;           // guarded by mutex_
  int software_version_ = 81;           // guarded by mutex_
  uint32_t config_id_ = 0;              // guarded by mutex_
  TelegramFaults faults_;               // guarded by mutex_
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_TELEGRAM_INSTRUMENT_H
