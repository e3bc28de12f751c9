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
//   "pss" a b -> "q"; b = 0 switches spontaneous telegrams off (and forgets
//              the requests below), any other b (the server sends 7) on
//
// Weighing points: the model's device type decides their number (4405,
// 6606, 6607: 4; 4403, 6605: 3; NVT900 and unlisted models: none; the
// others: 1), lettered 'A', 'B', ... Each has a gross and a net weight
// (signed raw value and decimal exponent), a unit code, status flags and an
// error code. Weights travel as magnitude plus a negative flag, which the
// server uses to negate: raw -12345 goes out as 12345 with the flag set.
//   "lsi" P   (families 0, 1, 2) -> the one-point record of point P:
//             "qlsi" P, |net raw| 32 bits lowest byte first, net exponent,
//             unit << 4, error (0..15), status (bit 0: net negative), the
//             low byte of the status word (the flags byte below, of the
//             net weight); 14 bytes. Unknown P: kErrorWeighingPoint.
//   "lsi*"    (family 3) -> "qlsi*" n 12, then per point its gross record
//             and its net record of 12 bytes: |raw| 32 bits highest byte
//             first, exponent, unit, 0, flags (80 standstill, 40 weight
//             exactly zero, 10 measured, 02 tared, 01 negative), 08 when
//             inside the zero-set range, two error/format bytes, the
//             letter. The error/format bytes are (error << 4 | format low
//             nibble), (format high nibble << 4); for the gross record of
//             6607 and 6604 (device types 9, 10): error, format low nibble.
//
// Logical variables, addressed by four bytes b0..b3 (the first number of the
// server's item list entry, low byte b0 and high byte b1; the type code b2;
// the low byte of the third number b3), each of a declared type:
//   "ppr" "R" b1 b0 "T" b2 "S" b3         poll -> "q" + value: bool 0/1,
//                                        int8 1 byte, int16 2, int32 4
//                                        (high first), real the 4 bytes of
//                                        an IEEE single, text n + n chars
//   "ppw" "R" b1 b0 "T" b2 "S" b3 value  poke of a value of the same form
//                                        -> "q"
//   "ucU" b1 b0 "T" b2 "S" b3            command -> "q" (recorded, see
//                                        commands())
// Unknown variable: kErrorSymbol; a poke value of the wrong length:
// kErrorVariableType.
//
// Spontaneous telegrams (sequence byte 0), sent only while switched on:
//   "slsi" + the one-point record: when a weighing point asked for with
//            "lsi" changes (not on family 3)
//   "spa"  entries of key (k0 k1 k2 k3) and value (4 bytes, highest first:
//            bool 0/1, integers sign-extended, reals as IEEE bits) for the
//            non-bit variables of a group asked for with "spa" g0 g1;
//   "sps"  entries g0 g1 c bits for the bit variables of a group asked for
//            with "sps" g0 g1: bit variables have b2 = 1 and b3 = i, 1..32;
//            c is the highest i declared, bit i is bit 32 - i of a word of
//            which the top 3 bytes (c <= 24) or all 4 go out.
// Key bytes: k0 = b1, k1 = b0, k2 = b2, k3 = b3, as the server keys its
// logical items; a group is (g0, g1) = (b1, b0), the two bytes after "R".
// Both requests answer "q" (also for a group without variables) and bring
// the group's current values at once (or when the switch turns on), then one
// telegram with the changed entry (spa) or the group's bits (sps) after each
// change of a value. Text variables never travel spontaneously.
//
// Spontaneous telegrams wait in an outbox as full bodies, like answers: the
// link prefixes of the latest "pss" telegram with its sequence byte (when
// sequence_prefix) set to 0. See spontaneousCallback() and
// setSpontaneousSink() for how a link side takes them.
//
// Phase configuration (the function blocks of the instrument's process), a
// sequence of telegrams each answered before the next comes:
//   "as"                    start -> "q"; a new configuration is received
//                           from here on. Refused with kErrorPhasesRunning
//                           while the phases run (setPhasesRunning).
//   "aw" n len name hi lo   one function block: its number n (one byte),
//                           the name's length and characters, its value (16
//                           bits, high byte first) -> "q"
//   "au" hi lo              the number of units (high byte first) -> "q"
//   "ae" id0 id1 id2 id3    end: the configuration id, lowest byte first ->
//                           "q"; the received blocks and units become the
//                           instrument's configuration and "av" reports id
// "aw", "au" and "ae" without an "as" before them, and malformed phase
// telegrams, get kErrorUnknown. The PhaseRefusals of the faults refuse a
// step with kErrorRefused; the configuration received so far then stays
// pending until the next "as" starts over.
//
// Errors, "e" + 3 code bytes: kErrorUnknown for a telegram it does not know
// or that is malformed, kErrorRange for an element outside the memory,
// kErrorRefused for a poke or command refused by the refuse_writes fault or
// a phase step refused by a phase refusal, kErrorPhasesRunning for "as"
// while the phases run.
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
// memory image, weighing points, logical variables, spontaneous state,
// versions and faults are guarded by mutex_. answer() sleeps for a
// slow-answer fault without mutex_ held; the spontaneous sink is called
// without mutex_ held, under sink_mutex_ (so telegrams keep their order).
#ifndef TOOLS_QKSIM_TELEGRAM_INSTRUMENT_H
#define TOOLS_QKSIM_TELEGRAM_INSTRUMENT_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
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
  int weighing_points = 0;  // 'A', 'B', ...
};

// The model with this identification text; a text that is not listed gives
// number 100, family 0 and the 8192-byte memory of non-family-1 instruments.
InstrumentModel instrumentModel(const std::string& text);
// The listed model texts, in the order of the identification table.
std::vector<std::string> knownModelTexts();

inline constexpr std::array<uint8_t, 3> kErrorUnknown{0x01, 0x00, 0x00};
inline constexpr std::array<uint8_t, 3> kErrorRange{0x02, 0x00, 0x00};
inline constexpr std::array<uint8_t, 3> kErrorRefused{0x03, 0x00, 0x00};
inline constexpr std::array<uint8_t, 3> kErrorWeighingPoint{0x03, 0x01, 0x00};  // "WP unknown"
inline constexpr std::array<uint8_t, 3> kErrorVariableType{0x05, 0x0C, 0x00};   // "invalid variable type"
inline constexpr std::array<uint8_t, 3> kErrorSymbol{0x05, 0x11, 0x00};         // "invalid symbol number"
inline constexpr std::array<uint8_t, 3> kErrorPhasesRunning{0x04, 0x00, 0x00};  // "phases active"

// Unit codes of weights.
inline constexpr uint8_t kUnitMg = 1, kUnitG = 2, kUnitKg = 3, kUnitT = 4, kUnitLb = 5, kUnitL = 6,
                         kUnitS = 7, kUnitPcs = 8, kUnitOz = 9;

// A weight: raw x 10^exponent.
struct Weight {
  int32_t raw = 0;
  int8_t exponent = 0;
  bool operator==(const Weight&) const = default;
};

// One weighing point. The negative and exactly-zero flags of a record come
// from its weight.
struct WeighingPoint {
  Weight gross{};
  Weight net{};
  uint8_t unit = kUnitKg;  // 0..15
  bool standstill = true;
  bool measured = true;
  bool tared = false;
  bool inside_zero_range = false;
  uint8_t error = 0;     // 0..15, 0: no error
  uint8_t format = 0x10; // format code of the all-points records
  bool operator==(const WeighingPoint&) const = default;
};

// The address of a logical variable, the bytes b0..b3 of the telegrams.
struct LogicalAddress {
  uint8_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  // From the numbers of an item list entry "U12,1,300": first number 12,
  // type code 1, third number 300 (its low byte counts).
  static LogicalAddress of(uint16_t first, uint8_t type_code, uint32_t third) {
    return {static_cast<uint8_t>(first), static_cast<uint8_t>(first >> 8), type_code,
            static_cast<uint8_t>(third)};
  }
  // The server's key: b1 + b0 x 2^8 + b2 x 2^16 + b3 x 2^24.
  uint32_t key() const {
    return b1 | static_cast<uint32_t>(b0) << 8 | static_cast<uint32_t>(b2) << 16 |
           static_cast<uint32_t>(b3) << 24;
  }
  auto operator<=>(const LogicalAddress&) const = default;
};

enum class LogicalType { kBool, kInt8, kInt16, kInt32, kReal, kText };

struct LogicalValue {
  LogicalType type = LogicalType::kInt32;
  int32_t integer = 0;  // bool 0/1 and the integer types (within their range)
  float real = 0;
  std::string text{};   // up to 255 characters

  static LogicalValue boolean(bool v) { return {LogicalType::kBool, v ? 1 : 0}; }
  static LogicalValue int8(int8_t v) { return {LogicalType::kInt8, v}; }
  static LogicalValue int16(int16_t v) { return {LogicalType::kInt16, v}; }
  static LogicalValue int32(int32_t v) { return {LogicalType::kInt32, v}; }
  static LogicalValue real32(float v) { return {LogicalType::kReal, 0, v}; }
  static LogicalValue chars(std::string v) { return {LogicalType::kText, 0, 0, std::move(v)}; }
  bool operator==(const LogicalValue&) const = default;
};

// One function block of a phase configuration, as "aw" carried it.
struct PhaseBlock {
  uint8_t number = 0;  // the byte after "aw"
  std::string name{};
  uint16_t value = 0;  // the two bytes after the name, high byte first
  bool operator==(const PhaseBlock&) const = default;
};

// A phase configuration: what "as" ... "ae" carried.
struct PhaseConfiguration {
  std::vector<PhaseBlock> blocks{};
  uint16_t units = 0;
  uint32_t id = 0;
  bool operator==(const PhaseConfiguration&) const = default;
};

// Which steps of a phase configuration the instrument refuses.
struct PhaseRefusals {
  bool start = false;  // "as"
  // The "aw" of the block with this name; "*" refuses every block, ""
  // none.
  std::string block{};
  bool units = false;  // "au"
  bool end = false;    // "ae"
};

// A weight that moves by itself: `step` raw units every `period`, `count`
// steps up, then `count` steps back, and so on. Gross and net move together.
struct WeightRamp {
  int32_t step = 1;
  std::chrono::milliseconds period{100};
  int count = 10;
};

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
  // Steps of a phase configuration answered with kErrorRefused.
  PhaseRefusals phase_refusals{};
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

  // Apply the program's --weight, --weight-ramp and --logical values;
  // false with a reason in `error`. Ramps take the gross weight's exponent,
  // so they follow the weights.
  //   weight:  P=VALUE[,net=VALUE][,unit=N][,error=N][,standstill=0|1]
  //            [,measured=0|1][,tared=0|1][,zero-range=0|1]
  //            VALUE: a decimal number with an optional unit name (mg, g,
  //            kg, t, lb, l, s, pcs, oz), e.g. 123.45kg, -0.5t, or raw and
  //            exponent as 12345e-2; its decimals give the exponent.
  //   ramp:    P=STEP/MS[/COUNT]  STEP a decimal number with no more
  //            decimals than the gross weight has
  //   logical: FIRST,TYPECODE,THIRD=TYPE:VALUE, TYPE one of bool, int8,
  //            int16, int32, real, text; e.g. 12,1,3=bool:1
  bool applyWeightSetting(const std::string& setting, std::string* error);
  bool applyRampSetting(const std::string& setting, std::string* error);
  bool applyLogicalSetting(const std::string& setting, std::string* error);

  // ---- Weighing points ('A' + index). False / nullopt for a point the
  // model does not have (or a unit or error above 15).
  std::optional<WeighingPoint> weighingPoint(char letter) const;
  bool setWeighingPoint(char letter, const WeighingPoint& point);
  // Sets gross and net to the same weight (not tared).
  bool setWeight(char letter, Weight weight);
  bool setWeightRamp(char letter, WeightRamp ramp);
  bool hasRamps() const;
  // Moves every ramped weight by the steps due up to `now` (the first call
  // starts the clock). The program calls it from its main loop.
  void advance(std::chrono::steady_clock::time_point now);

  // ---- Logical variables. Declaring one again replaces it.
  void setLogical(LogicalAddress address, LogicalValue value);
  std::optional<LogicalValue> logical(LogicalAddress address) const;
  // The commands received, oldest first.
  std::vector<LogicalAddress> commands() const;

  // ---- Spontaneous telegrams
  bool spontaneousOn() const;
  // Takes the telegrams waiting in the outbox, oldest first.
  std::vector<Bytes> takeSpontaneous();
  // From now on telegrams that a change outside answer() queues (setters,
  // advance()) go to `sink` at once; a null sink leaves them in the outbox.
  // The sink runs on the caller's thread and must not call back into the
  // instrument.
  void setSpontaneousSink(std::function<void(Bytes body)> sink);

  // ---- Identification
  void setVersionText(std::string text);
  void setVersions(int hardware, int software);  // 0..9999 each
  void setConfigId(uint32_t id);

  // ---- Phase configuration
  // While running, "as" is refused with kErrorPhasesRunning.
  void setPhasesRunning(bool running);
  // The configuration the last accepted "ae" completed (id 0 and nothing
  // else before one came; the id also follows setConfigId).
  PhaseConfiguration phaseConfiguration() const;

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
  // As callback(), for a link that sends spontaneous telegrams from its own
  // queue. With `as_answers` (a serial slave: its poll queue carries both)
  // the telegrams in the outbox follow the answers; otherwise (the network's
  // spontaneous port) they go to the sink after the answer was made, so they
  // leave after it when the link queues what the sink gets.
  TelegramCallback spontaneousCallback(size_t prefix_length, bool sequence_prefix, bool as_answers);

 private:
  // The reply data for the data after the prefixes; nullopt: no answer.
  Bytes answerData(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes memoryPoll(std::span<const uint8_t> data) const;  // REQUIRES: mutex_ held
  Bytes memoryPoke(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes weightPoll(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes logicalTelegram(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes spontaneousRequest(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes phaseTelegram(std::span<const uint8_t> data);  // REQUIRES: mutex_ held
  Bytes switchTelegram(std::span<const uint8_t> body, size_t prefix_length,
                       bool sequence_prefix);  // REQUIRES: mutex_ held
  Bytes onePointRecord(size_t index) const;  // REQUIRES: mutex_ held
  Bytes allPointsRecords() const;  // REQUIRES: mutex_ held
  // Queue the spontaneous telegrams that follow changes. REQUIRES: mutex_ held
  void pointChanged(size_t index);
  void logicalChanged(LogicalAddress address);
  void sendGroup(uint8_t g0, uint8_t g1, bool bits);
  void queueSpontaneous(const Bytes& data);
  // Hands the outbox to the sink, if there is one. REQUIRES: mutex_ not held
  void deliverSpontaneous();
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
  bool phases_running_ = false;         // guarded by mutex_
  PhaseConfiguration phase_config_;     // guarded by mutex_: the last one completed (its id is config_id_)
  std::optional<PhaseConfiguration> phase_pending_;  // guarded by mutex_: since "as"
  TelegramFaults faults_;               // guarded by mutex_

  struct Ramp {
    WeightRamp ramp;
    int position = 0;   // steps taken up from the start, 0..count
    bool up = true;
    std::optional<std::chrono::steady_clock::time_point> last;
  };
  std::vector<WeighingPoint> points_;                  // guarded by mutex_
  std::map<size_t, Ramp> ramps_;                       // guarded by mutex_: by point index
  std::map<LogicalAddress, LogicalValue> logicals_;    // guarded by mutex_
  std::vector<LogicalAddress> commands_;               // guarded by mutex_
  bool spontaneous_on_ = false;                        // guarded by mutex_
  Bytes spontaneous_prefix_;                           // guarded by mutex_
  std::vector<bool> lsi_requested_;                    // guarded by mutex_: by point index
  std::map<std::pair<uint8_t, uint8_t>, std::pair<bool, bool>> groups_;  // guarded by mutex_: (g0, g1) -> asked for (spa, sps)
  std::deque<Bytes> outbox_;                           // guarded by mutex_

  std::mutex sink_mutex_;  // taken before mutex_, never inside it
  std::function<void(Bytes)> sink_;                    // guarded by sink_mutex_
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_TELEGRAM_INSTRUMENT_H
