/*
 * Simulates a device that answers telegram bodies and holds a byte memory, weighing points,
 * logical variables and a phase configuration. answer() keeps a prefix of the body, passes the
 * rest to answerData(), which picks a handler by the leading characters, and returns one reply
 * with the prefix in front. mutex_ guards all instrument state: handlers reached from answer() run
 * with it held, while public setters take it themselves. Changes to points or logical variables
 * queue spontaneous telegrams in outbox_, but only while spontaneous_on_ is set; takeSpontaneous()
 * hands them out, or deliverSpontaneous() passes them to sink_ after mutex_ is released. The
 * apply*Setting members parse setting texts into these setters.
 */
#include "telegram_instrument.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

namespace lumbra::qksim {
namespace {

struct ModelRow {
  const char* text;
  int number;
};

// The identification table: model text -> the device type number accepting it.
constexpr ModelRow kModels[] = {
    {"4405", 0}, {"4403", 1}, {"6605", 1}, {"4404", 2}, {"4402", 3}, {"4401", 4}, {"6606", 5},
    {"6603", 6}, {"6601", 7}, {"6602", 7}, {"NVT900", 8}, {"6607", 9}, {"6604", 10},
};

// Family and weighing points of each device type number 0..10.
constexpr int kFamilies[] = {2, 2, 1, 1, 1, 3, 3, 3, 3, 3, 3};
// Both tables are indexed by the number column of kModels and have one entry for each of the
// numbers 0..10 used there.
constexpr int kWeighingPoints[] = {4, 3, 1, 1, 1, 4, 1, 1, 0, 4, 1};

// Spontaneous "spa" telegrams carry at most this many entries (8 bytes
// each), so that one fits a serial telegram with its prefixes.
constexpr size_t kSpaEntriesPerTelegram = 28;

// The index is the unit code. parseWeightText searches from index 1, so no unit name ever yields
// code 0.
constexpr const char* kUnitNames[] = {"", "mg", "g", "kg", "t", "lb", "l", "s", "pcs", "oz"};

// The reply is 'e' followed by the three code bytes.
Bytes error(const std::array<uint8_t, 3>& code) { return {'e', code[0], code[1], code[2]}; }

// Only the prefix is compared, so the data may be longer, e.g. "lsiA" starts with "lsi".
bool startsWith(std::span<const uint8_t> data, const char* prefix) {
  size_t n = std::strlen(prefix);
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Four decimal digits, 0..9999.
std::string fourDigits(int value) {
  // Only the last four digits are kept, e.g. 12345 gives "2345" and 7 gives "0007".
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04d", value % 10000);
  return buffer;
}

std::optional<unsigned long long> parseUnsigned(const std::string& text) {
  // Signs are refused here because strtoull would accept "-1" and wrap it to a huge value.
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 also accepts hex and octal, e.g. "0x1F" gives 31 and "017" gives 15; anything left
  // after the number makes the parse fail.
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

// An unknown text leaves number, family and weighing points at their InstrumentModel defaults. The
// memory is 1024/8 = 128 bytes for family 1 and 65536/8 = 8192 bytes for any other family,
// including an unknown one.
InstrumentModel instrumentModel(const std::string& text) {
  InstrumentModel model;
  model.text = text;
  for (const ModelRow& row : kModels) {
    if (text == row.text) {
      model.number = row.number;
      model.family = kFamilies[row.number];
      model.weighing_points = kWeighingPoints[row.number];
    }
  }
  model.memory_bytes = model.family == 1 ? 1024 / 8 : 65536 / 8;
  return model;
}

std::vector<std::string> knownModelTexts() {
  std::vector<std::string> texts;
  for (const ModelRow& row : kModels) texts.emplace_back(row.text);
  return texts;
}

// The memory starts zeroed; the weighing points and their weight-poll marks are sized from the
// model just built.
TelegramInstrument::TelegramInstrument(const std::string& model_text)
    : model_(instrumentModel(model_text)),
      memory_(model_.memory_bytes, 0),
      points_(static_cast<size_t>(model_.weighing_points)),
      lsi_requested_(points_.size(), false) {}

// Families 2 and 3 number the bits of a byte from the top, others from the bottom: bit 10 lies in
// byte 1, with mask 0x80 >> 2 = 0x20 in the first case and 1 << 2 = 0x04 in the second.
uint8_t TelegramInstrument::bitMask(uint32_t index) const {
  return model_.family == 2 || model_.family == 3 ? static_cast<uint8_t>(0x80 >> (index % 8))
                                                  : static_cast<uint8_t>(1 << (index % 8));
}

std::optional<bool> TelegramInstrument::bit(uint32_t index) const {
  std::lock_guard lock(mutex_);
  if (!inside(index / 8, 1)) return std::nullopt;
  return (memory_[index / 8] & bitMask(index)) != 0;
}

bool TelegramInstrument::setBit(uint32_t index, bool value) {
  std::lock_guard lock(mutex_);
  if (!inside(index / 8, 1)) return false;
  if (value) {
    memory_[index / 8] |= bitMask(index);
  } else {
    memory_[index / 8] &= static_cast<uint8_t>(~bitMask(index));
  }
  return true;
}

std::optional<uint8_t> TelegramInstrument::byte(uint32_t index) const {
  auto b = bytes(index, 1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

bool TelegramInstrument::setByte(uint32_t index, uint8_t value) {
  return setBytes(index, std::span<const uint8_t>(&value, 1));
}

// index counts words, so word 3 is bytes 6 and 7, high byte first. The guard keeps index * 2 from
// overflowing uint32_t.
std::optional<uint16_t> TelegramInstrument::word(uint32_t index) const {
  if (index > UINT32_MAX / 2) return std::nullopt;
  auto b = bytes(index * 2, 2);
  if (!b) return std::nullopt;
  return static_cast<uint16_t>((*b)[0] << 8 | (*b)[1]);
}

bool TelegramInstrument::setWord(uint32_t index, uint16_t value) {
  if (index > UINT32_MAX / 2) return false;
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return setBytes(index * 2, b);
}

// Big-endian over bytes index*4 .. index*4+3, e.g. 12 34 56 78 gives 0x12345678.
std::optional<uint32_t> TelegramInstrument::dword(uint32_t index) const {
  if (index > UINT32_MAX / 4) return std::nullopt;
  auto b = bytes(index * 4, 4);
  if (!b) return std::nullopt;
  return static_cast<uint32_t>((*b)[0]) << 24 | static_cast<uint32_t>((*b)[1]) << 16 |
         static_cast<uint32_t>((*b)[2]) << 8 | (*b)[3];
}

bool TelegramInstrument::setDword(uint32_t index, uint32_t value) {
  if (index > UINT32_MAX / 4) return false;
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return setBytes(index * 4, b);
}

// The dword bits are copied into a float unchanged; no numeric conversion takes place.
std::optional<float> TelegramInstrument::real(uint32_t index) const {
  auto bits = dword(index);
  if (!bits) return std::nullopt;
  float value;
  std::memcpy(&value, &*bits, sizeof value);
  return value;
}

bool TelegramInstrument::setReal(uint32_t index, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return setDword(index, bits);
}

std::optional<Bytes> TelegramInstrument::bytes(uint32_t address, size_t count) const {
  std::lock_guard lock(mutex_);
  if (!inside(address, count)) return std::nullopt;
  return Bytes(memory_.begin() + address, memory_.begin() + address + count);
}

bool TelegramInstrument::setBytes(uint32_t address, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!inside(address, bytes.size())) return false;
  std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
  return true;
}

// A stored text is one length byte followed by that many chars; a length of 0 gives an empty
// string.
std::optional<std::string> TelegramInstrument::text(uint32_t address) const {
  auto length = byte(address);
  if (!length) return std::nullopt;
  auto chars = bytes(address + 1, *length);
  if (!chars) return std::nullopt;
  return std::string(chars->begin(), chars->end());
}

bool TelegramInstrument::setText(uint32_t address, const std::string& text) {
  // The length has to fit the single length byte, e.g. "abc" at 10 fills bytes 10..13 with 3, 'a',
  // 'b', 'c'.
  if (text.size() > 255) return false;
  Bytes stored{static_cast<uint8_t>(text.size())};
  append(stored, text);
  return setBytes(address, stored);
}

// Parses m<area><index>=<value>, e.g. "md13=1234" stores 1234 in dword 13, which is bytes 52..55.
// *error is written on every failure, so error must not be null.
bool TelegramInstrument::applySetting(const std::string& setting, std::string* error) {
  const size_t equals = setting.find('=');
  if (setting.size() < 3 || setting[0] != 'm' || equals == std::string::npos) {
    *error = "'" + setting + "' is no setting like md13=1234";
    return false;
  }
  const char area = setting[1];
  const std::string value = setting.substr(equals + 1);
  // The index is the text between the area char and '='; it must fit uint32_t.
  auto index = parseUnsigned(setting.substr(2, equals - 2));
  if (!index || *index > UINT32_MAX) {
    *error = "'" + setting + "': the element index is no number";
    return false;
  }
  const auto element = static_cast<uint32_t>(*index);
  bool stored = false;
  if (area == 'r') {
    char* end = nullptr;
    errno = 0;
    float real = std::strtof(value.c_str(), &end);
    if (value.empty() || errno != 0 || *end != '\0') {
      *error = "'" + setting + "': the value is no real number";
      return false;
    }
    stored = setReal(element, real);
  } else if (area == 't') {
    stored = setText(element, value);
  } else {
    auto number = parseUnsigned(value);
    // The largest value each area holds: a bit takes 0 or 1, a byte 255, a word 65535 and a dword
    // 0xFFFFFFFF.
    const unsigned long long limit = area == 'x' ? 1 : area == 'b' ? 0xFF : area == 'w' ? 0xFFFF : 0xFFFFFFFF;
    if (std::string("xbwd").find(area) == std::string::npos) {
      *error = "'" + setting + "': the area is none of x, b, w, d, r, t";
      return false;
    }
    if (!number || *number > limit) {
      *error = "'" + setting + "': the value is no number that fits the area";
      return false;
    }
    const auto v = static_cast<uint32_t>(*number);
    stored = area == 'x'   ? setBit(element, v != 0)
             : area == 'b' ? setByte(element, static_cast<uint8_t>(v))
             : area == 'w' ? setWord(element, static_cast<uint16_t>(v))
                           : setDword(element, v);
  }
  // The setters fail only when the element lies outside the memory.
  if (!stored) {
    *error = "'" + setting + "' lies outside the " + std::to_string(memorySize()) +
             "-byte memory of model " + model_.text;
    return false;
  }
  return true;
}

void TelegramInstrument::setVersionText(std::string text) {
  std::lock_guard lock(mutex_);
  version_text_ = std::move(text);
}

void TelegramInstrument::setVersions(int hardware, int software) {
  std::lock_guard lock(mutex_);
  hardware_version_ = hardware;
  software_version_ = software;
}

void TelegramInstrument::setConfigId(uint32_t id) {
  std::lock_guard lock(mutex_);
  config_id_ = id;
}

void TelegramInstrument::setPhasesRunning(bool running) {
  std::lock_guard lock(mutex_);
  phases_running_ = running;
}

PhaseConfiguration TelegramInstrument::phaseConfiguration() const {
  std::lock_guard lock(mutex_);
  PhaseConfiguration config = phase_config_;
  // The id always comes from config_id_, so a value from setConfigId() shows up even before any
  // "ae" telegram.
  config.id = config_id_;
  return config;
}

void TelegramInstrument::setFaults(TelegramFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = std::move(faults);
}

TelegramFaults TelegramInstrument::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<Bytes> TelegramInstrument::answer(const Bytes& body, size_t prefix_length,
                                              bool sequence_prefix) {
  // Clamping lets a body shorter than the prefix be echoed whole with empty data behind it.
  prefix_length = std::min(prefix_length, body.size());
  Bytes reply;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    // A silent instrument returns no reply telegram at all, not an empty one.
    if (faults_.silent) return {};
    delay = faults_.answer_delay;
    if (faults_.no_sequence) {
      // With a sequence prefix, the last prefix byte is left out before the error telegram; e.g. a
      // prefix of 3 keeps 2 bytes.
      const size_t kept = sequence_prefix && prefix_length > 0 ? prefix_length - 1 : prefix_length;
      reply.assign(body.begin(), body.begin() + kept);
      const Bytes error_telegram{'e', 0x01, 0x01, faults_.no_sequence_code, 0x00};
      reply.insert(reply.end(), error_telegram.begin(), error_telegram.end());
    } else {
      reply.assign(body.begin(), body.begin() + prefix_length);
      const auto data_in = std::span<const uint8_t>(body).subspan(prefix_length);
      // A 5-byte "pss" request goes to switchTelegram, which needs the whole body to keep its
      // prefix; every other request is decided by answerData.
      Bytes data = data_in.size() == 5 && startsWith(data_in, "pss")
                       ? switchTelegram(body, prefix_length, sequence_prefix)
                       : answerData(data_in);
      reply.insert(reply.end(), data.begin(), data.end());
    }
  }
  // The delay runs after mutex_ is released, so other threads can still reach the instrument while
  // the answer is held back.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return {reply};
}

TelegramCallback TelegramInstrument::callback(size_t prefix_length, bool sequence_prefix) {
  // The lambda holds this, so the instrument must outlive the callback.
  return [this, prefix_length, sequence_prefix](const Bytes& body) {
    return answer(body, prefix_length, sequence_prefix);
  };
}

TelegramCallback TelegramInstrument::spontaneousCallback(size_t prefix_length, bool sequence_prefix,
                                                         bool as_answers) {
  return [this, prefix_length, sequence_prefix, as_answers](const Bytes& body) {
    // The outbox is read after the answer, so telegrams queued by this very request, such as an
    // "spa" group request, follow its answer. With as_answers they join the reply list; otherwise
    // they go to the sink.
    std::vector<Bytes> answers = answer(body, prefix_length, sequence_prefix);
    if (as_answers) {
      for (Bytes& telegram : takeSpontaneous()) answers.push_back(std::move(telegram));
    } else {
      deliverSpontaneous();
    }
    return answers;
  };
}

Bytes TelegramInstrument::answerData(std::span<const uint8_t> data) {
  // A reported_model fault changes only the model text in the "V" and "vmb" replies.
  const std::string& model = faults_.reported_model ? *faults_.reported_model : model_.text;
  if (data.size() == 1 && data[0] == 'V') {
    Bytes reply{'Q', 'V'};
    append(reply, model + " " + version_text_);
    return reply;
  }
  if (data.size() == 3 && startsWith(data, "vmb")) {
    Bytes reply{'q', 'v', 'm', 'b'};
    // The model is padded with spaces or cut to exactly four chars, e.g. "AB" becomes "AB  ".
    append(reply, (model + "    ").substr(0, 4));
    append(reply, fourDigits(hardware_version_));
    append(reply, fourDigits(software_version_));
    return reply;
  }
  if (data.size() == 2 && startsWith(data, "av")) {
    // The config id goes out low byte first, unlike memory words, e.g. 0x01020304 gives 04 03 02
    // 01.
    return {'q', static_cast<uint8_t>(config_id_), static_cast<uint8_t>(config_id_ >> 8),
            static_cast<uint8_t>(config_id_ >> 16), static_cast<uint8_t>(config_id_ >> 24)};
  }
  // Every 2-byte-or-longer request starting with "as", "aw", "au" or "ae" goes to phaseTelegram,
  // whose default branch handles 'e'.
  if (data.size() >= 2 && data[0] == 'a' && (data[1] == 's' || data[1] == 'w' || data[1] == 'u' || data[1] == 'e')) {
    return phaseTelegram(data);
  }
  if (startsWith(data, "lsi")) return weightPoll(data);
  if (startsWith(data, "ppr") || startsWith(data, "ppw") || startsWith(data, "ucU")) {
    return logicalTelegram(data);
  }
  if (data.size() == 5 && (startsWith(data, "spa") || startsWith(data, "sps"))) {
    return spontaneousRequest(data);
  }
  if (startsWith(data, "mr")) return memoryPoll(data);
  if (startsWith(data, "mw")) return faults_.refuse_writes ? error(kErrorRefused) : memoryPoke(data);
  // A request that matches no handler gets kErrorUnknown.
  return error(kErrorUnknown);
}

Bytes TelegramInstrument::memoryPoll(std::span<const uint8_t> data) const {
  // The layout is "mr", area, a 16-bit big-endian index and, for 'b' only, a count; e.g. "mrb" 00
  // 10 03 reads 3 bytes from byte 16. The caller holds mutex_.
  if (data.size() < 5 || data.size() > 6) return error(kErrorUnknown);
  const uint8_t area = data[2];
  const uint32_t index = static_cast<uint32_t>(data[3]) << 8 | data[4];
  size_t address = 0;
  size_t count = 0;
  switch (area) {
    case 'x': address = index / 8; count = 1; break;
    case 'b': address = index; count = data.size() == 6 ? data[5] : 1; break;
    case 'w': address = index * 2ull; count = 2; break;
    case 'd': address = index * 4ull; count = 4; break;
    default: return error(kErrorUnknown);
  }
  if (area != 'b' && data.size() != 5) return error(kErrorUnknown);
  // A count byte of 0 is refused rather than answered with no data.
  if (count == 0) return error(kErrorUnknown);
  if (!inside(address, count)) return error(kErrorRange);
  Bytes reply{'q', 'm', 'r', area};
  if (area == 'x') {
    // A bit is answered as one byte, 0 or 1.
    reply.push_back((memory_[address] & bitMask(index)) != 0 ? 1 : 0);
  } else {
    reply.insert(reply.end(), memory_.begin() + address, memory_.begin() + address + count);
  }
  return reply;
}

Bytes TelegramInstrument::memoryPoke(std::span<const uint8_t> data) {
  // The layout matches memoryPoll, followed by the value bytes; at least one value byte is needed.
  if (data.size() < 6) return error(kErrorUnknown);
  const uint8_t area = data[2];
  const uint32_t index = static_cast<uint32_t>(data[3]) << 8 | data[4];
  std::span<const uint8_t> value = data.subspan(5);
  size_t address = 0;
  switch (area) {
    case 'x':
      if (value.size() != 1 || value[0] > 1) return error(kErrorUnknown);
      if (!inside(index / 8, 1)) return error(kErrorRange);
      if (value[0] != 0) {
        memory_[index / 8] |= bitMask(index);
      } else {
        memory_[index / 8] &= static_cast<uint8_t>(~bitMask(index));
      }
      return {'q'};
    case 'b':
      address = index;
      // One value byte, or a count byte and exactly that many bytes.
      if (value.size() > 1) {
        // For example, 02 AA BB writes AA BB and 01 AA writes AA, while AA BB is refused because
        // AA is not 1.
        if (value[0] == 0 || value[0] != value.size() - 1) return error(kErrorUnknown);
        value = value.subspan(1);
      }
      break;
    case 'w':
      if (value.size() != 2) return error(kErrorUnknown);
      address = index * 2ull;
      break;
    case 'd':
      if (value.size() != 4) return error(kErrorUnknown);
      address = index * 4ull;
      break;
    default:
      return error(kErrorUnknown);
  }
  if (!inside(address, value.size())) return error(kErrorRange);
  std::copy(value.begin(), value.end(), memory_.begin() + address);
  return {'q'};
}

// ---- Weighing points

namespace {

void appendBigEndian(Bytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Widening to 64 bits first lets INT32_MIN give 2147483648 without overflow.
uint32_t magnitude(int32_t raw) {
  return raw < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(raw)) : static_cast<uint32_t>(raw);
}

// Status flags of a record: 80 standstill, 40 exactly zero, 10 measured,
// 02 tared, 01 negative.
uint8_t flagsByte(const WeighingPoint& point, Weight weight) {
  // Zero and sign come from the weight passed in, gross or net, and the other flags from the
  // point.
  return static_cast<uint8_t>((point.standstill ? 0x80 : 0) | (weight.raw == 0 ? 0x40 : 0) |
                              (point.measured ? 0x10 : 0) | (point.tared ? 0x02 : 0) |
                              (weight.raw < 0 ? 0x01 : 0));
}

// A 12-byte record of the all-points reply.
void appendRecord(Bytes& out, const WeighingPoint& point, Weight weight, bool error_whole_byte, char letter) {
  // Layout: 4 bytes of magnitude high first, exponent, unit, 0, flags, zero-range byte, two bytes
  // holding error and format, and the letter. With error 3 and format 0x25 the packed form gives
  // 35 20 and the whole-byte form gives 03 05.
  appendBigEndian(out, magnitude(weight.raw));
  out.push_back(static_cast<uint8_t>(weight.exponent));
  out.push_back(point.unit);
  out.push_back(0);
  out.push_back(flagsByte(point, weight));
  out.push_back(point.inside_zero_range ? 0x08 : 0);
  if (error_whole_byte) {
    out.push_back(point.error);
    out.push_back(point.format & 0x0F);
  } else {
    out.push_back(static_cast<uint8_t>(point.error << 4 | (point.format & 0x0F)));
    out.push_back(point.format & 0xF0);
  }
  out.push_back(static_cast<uint8_t>(letter));
}

// unit and error each go into a 4-bit half of a byte in the records, so neither may exceed 15.
bool validPoint(const WeighingPoint& point) { return point.unit <= 15 && point.error <= 15; }

}  // namespace

std::optional<WeighingPoint> TelegramInstrument::weighingPoint(char letter) const {
  std::lock_guard lock(mutex_);
  const size_t index = static_cast<size_t>(static_cast<unsigned char>(letter) - 'A');
  // 'A' is point 0. A letter below 'A' or past the last point gives nullopt.
  if (letter < 'A' || index >= points_.size()) return std::nullopt;
  return points_[index];
}

bool TelegramInstrument::setWeighingPoint(char letter, const WeighingPoint& point) {
  {
    std::lock_guard lock(mutex_);
    const size_t index = static_cast<size_t>(static_cast<unsigned char>(letter) - 'A');
    if (letter < 'A' || index >= points_.size() || !validPoint(point)) return false;
    // An unchanged point returns true without queueing a telegram.
    if (points_[index] == point) return true;
    points_[index] = point;
    pointChanged(index);
  }
  // deliverSpontaneous takes sink_mutex_ and then mutex_ itself, so it runs only after the scope
  // above has released mutex_.
  deliverSpontaneous();
  return true;
}

bool TelegramInstrument::setWeight(char letter, Weight weight) {
  auto point = weighingPoint(letter);
  if (!point) return false;
  // Gross and net are set alike, so the point reads as not tared.
  point->gross = weight;
  point->net = weight;
  point->tared = false;
  return setWeighingPoint(letter, *point);
}

bool TelegramInstrument::setWeightRamp(char letter, WeightRamp ramp) {
  std::lock_guard lock(mutex_);
  const size_t index = static_cast<size_t>(static_cast<unsigned char>(letter) - 'A');
  if (letter < 'A' || index >= points_.size() || ramp.period.count() <= 0 || ramp.count <= 0) return false;
  // Replaces any earlier ramp of the point and starts it at position 0 going up. last is unset, so
  // the first advance() only stamps the time.
  ramps_[index] = Ramp{ramp, 0, true, std::nullopt};
  return true;
}

bool TelegramInstrument::hasRamps() const {
  std::lock_guard lock(mutex_);
  return !ramps_.empty();
}

void TelegramInstrument::advance(std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [index, ramp] : ramps_) {
      if (!ramp.last) {
        ramp.last = now;
        continue;
      }
      // A clock reading earlier than the last step is skipped.
      if (now < *ramp.last) continue;
      // Only whole periods count, and last moves on by exactly those periods so the remainder
      // carries over: with a period of 100 ms and 250 ms elapsed, due is 2 and last advances by
      // 200 ms.
      const int64_t due = (now - *ramp.last) / ramp.ramp.period;
      if (due == 0) continue;
      *ramp.last += due * ramp.ramp.period;
      // A whole up-and-down cycle changes nothing.
      int64_t steps = due % (2 * static_cast<int64_t>(ramp.ramp.count));
      // The net movement of the walk. With count 3, position 2 going up and 3 steps, the position
      // goes 3, 2, 1, so moved is -1 and the weights drop by one step.
      int64_t moved = 0;
      for (; steps > 0; --steps) {
        moved += ramp.up ? 1 : -1;
        ramp.position += ramp.up ? 1 : -1;
        if (ramp.position == ramp.ramp.count) ramp.up = false;
        if (ramp.position == 0) ramp.up = true;
      }
      if (moved == 0) continue;
      WeighingPoint& point = points_[index];
      auto move = [&](Weight& weight) {
        const int64_t raw = weight.raw + moved * ramp.ramp.step;
        // The raw weight is clamped to the int32 range instead of wrapping.
        weight.raw = static_cast<int32_t>(std::clamp<int64_t>(raw, INT32_MIN, INT32_MAX));
      };
      move(point.gross);
      move(point.net);
      pointChanged(index);
    }
  }
  deliverSpontaneous();
}

// 10 bytes: letter, net magnitude low byte first, exponent, unit in the high half, error, sign
// byte and flags. A raw value of -300 gives 2C 01 00 00 and sign 1.
Bytes TelegramInstrument::onePointRecord(size_t index) const {
  const WeighingPoint& point = points_[index];
  const Weight weight = point.net;
  const uint32_t raw = magnitude(weight.raw);
  Bytes record{static_cast<uint8_t>('A' + index),
               static_cast<uint8_t>(raw),
               static_cast<uint8_t>(raw >> 8),
               static_cast<uint8_t>(raw >> 16),
               static_cast<uint8_t>(raw >> 24),
               static_cast<uint8_t>(weight.exponent),
               static_cast<uint8_t>(point.unit << 4),
               point.error,
               static_cast<uint8_t>(weight.raw < 0 ? 1 : 0),
               flagsByte(point, weight)};
  return record;
}

Bytes TelegramInstrument::allPointsRecords() const {
  // The header carries the point count and the record size 12, followed by a gross record and a
  // net record for each point.
  Bytes reply{'q', 'l', 's', 'i', '*', static_cast<uint8_t>(points_.size()), 12};
  // Only the gross record of model numbers 9 and 10 uses the whole-byte error layout; the net
  // record always uses the packed one.
  const bool error_whole_byte = model_.number == 9 || model_.number == 10;
  for (size_t i = 0; i < points_.size(); ++i) {
    const char letter = static_cast<char>('A' + i);
    appendRecord(reply, points_[i], points_[i].gross, error_whole_byte, letter);
    appendRecord(reply, points_[i], points_[i].net, false, letter);
  }
  return reply;
}

Bytes TelegramInstrument::weightPoll(std::span<const uint8_t> data) {
  if (data.size() != 4) return error(kErrorUnknown);
  // Family 3 answers only "lsi*", with every point; other families answer one point named by its
  // letter.
  if (model_.family == 3) return data[3] == '*' ? allPointsRecords() : error(kErrorUnknown);
  const size_t index = static_cast<size_t>(data[3]) - 'A';
  if (data[3] < 'A' || index >= points_.size()) return error(kErrorWeighingPoint);
  // The mark makes later changes of this point queue "slsi" telegrams through pointChanged.
  lsi_requested_[index] = true;
  Bytes reply{'q', 'l', 's', 'i'};
  Bytes record = onePointRecord(index);
  reply.insert(reply.end(), record.begin(), record.end());
  return reply;
}

void TelegramInstrument::pointChanged(size_t index) {
  // Telegrams are queued only for points polled since spontaneous telegrams were last switched
  // off, and queueSpontaneous still drops them while switched off.
  if (model_.family == 3 || !lsi_requested_[index]) return;
  Bytes telegram{'s', 'l', 's', 'i'};
  Bytes record = onePointRecord(index);
  telegram.insert(telegram.end(), record.begin(), record.end());
  queueSpontaneous(telegram);
}

// ---- Logical variables

namespace {

bool isBitVariable(LogicalAddress address, const LogicalValue& value) {
  // Only bool values whose b2 is 1 and b3 is 1..32 count as bits; sendGroup puts b3 = 1 at bit 31
  // of its word and b3 = 32 at bit 0.
  return value.type == LogicalType::kBool && address.b2 == 1 && address.b3 >= 1 && address.b3 <= 32;
}

// The value bytes of a poll reply or poke.
Bytes logicalBytes(const LogicalValue& value) {
  // Multi-byte values go out high byte first, e.g. int16 -2 gives FF FE; a text gives a length
  // byte capped at 255 and then its chars.
  const auto v = static_cast<uint32_t>(value.integer);
  switch (value.type) {
    case LogicalType::kBool: return {static_cast<uint8_t>(value.integer != 0 ? 1 : 0)};
    case LogicalType::kInt8: return {static_cast<uint8_t>(v)};
    case LogicalType::kInt16: return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    case LogicalType::kInt32: {
      Bytes out;
      appendBigEndian(out, v);
      return out;
    }
    case LogicalType::kReal: {
      uint32_t bits;
      std::memcpy(&bits, &value.real, sizeof bits);
      Bytes out;
      appendBigEndian(out, bits);
      return out;
    }
    case LogicalType::kText: {
      Bytes out{static_cast<uint8_t>(std::min<size_t>(value.text.size(), 255))};
      out.insert(out.end(), value.text.begin(), value.text.begin() + out[0]);
      return out;
    }
  }
  return {};
}

// The value of a poke of `type`; nullopt when the bytes do not fit it.
std::optional<LogicalValue> logicalFromBytes(LogicalType type, std::span<const uint8_t> bytes) {
  uint32_t v = 0;
  // Up to four bytes are gathered high first. Each type then demands its exact size, e.g. a text
  // needs 03 'a' 'b' 'c', and 00 alone gives an empty text.
  for (uint8_t b : bytes.first(std::min<size_t>(bytes.size(), 4))) v = v << 8 | b;
  switch (type) {
    case LogicalType::kBool:
      if (bytes.size() != 1 || bytes[0] > 1) return std::nullopt;
      return LogicalValue::boolean(bytes[0] == 1);
    case LogicalType::kInt8:
      if (bytes.size() != 1) return std::nullopt;
      return LogicalValue::int8(static_cast<int8_t>(v));
    case LogicalType::kInt16:
      if (bytes.size() != 2) return std::nullopt;
      return LogicalValue::int16(static_cast<int16_t>(v));
    case LogicalType::kInt32:
      if (bytes.size() != 4) return std::nullopt;
      return LogicalValue::int32(static_cast<int32_t>(v));
    case LogicalType::kReal: {
      if (bytes.size() != 4) return std::nullopt;
      float real;
      std::memcpy(&real, &v, sizeof real);
      return LogicalValue::real32(real);
    }
    case LogicalType::kText:
      if (bytes.empty() || bytes[0] != bytes.size() - 1) return std::nullopt;
      return LogicalValue::chars(std::string(bytes.begin() + 1, bytes.end()));
  }
  return std::nullopt;
}

// The 4-byte value of an "spa" entry.
uint32_t spontaneousValue(const LogicalValue& value) {
  if (value.type == LogicalType::kReal) {
    uint32_t bits;
    std::memcpy(&bits, &value.real, sizeof bits);
    return bits;
  }
  // Integers are cast to 32 bits, so an int8 of -1 gives 0xFFFFFFFF; a bool gives 0 or 1.
  return static_cast<uint32_t>(value.type == LogicalType::kBool ? (value.integer != 0 ? 1 : 0) : value.integer);
}

void appendSpaEntry(Bytes& out, LogicalAddress address, const LogicalValue& value) {
  // 8 bytes per entry: the address bytes in the order b1, b0, b2, b3, then the value high byte
  // first.
  out.insert(out.end(), {address.b1, address.b0, address.b2, address.b3});
  appendBigEndian(out, spontaneousValue(value));
}

}  // namespace

void TelegramInstrument::setLogical(LogicalAddress address, LogicalValue value) {
  {
    std::lock_guard lock(mutex_);
    // Texts are cut to 255 chars so that they fit the length byte of logicalBytes.
    if (value.type == LogicalType::kText && value.text.size() > 255) value.text.resize(255);
    auto [at, inserted] = logicals_.try_emplace(address, value);
    if (!inserted) {
      // Setting the same value again queues nothing.
      if (at->second == value) return;
      at->second = std::move(value);
    }
    logicalChanged(address);
  }
  deliverSpontaneous();
}

std::optional<LogicalValue> TelegramInstrument::logical(LogicalAddress address) const {
  std::lock_guard lock(mutex_);
  auto at = logicals_.find(address);
  if (at == logicals_.end()) return std::nullopt;
  return at->second;
}

Bytes TelegramInstrument::phaseTelegram(std::span<const uint8_t> data) {
  const PhaseRefusals& refuse = faults_.phase_refusals;
  // The order is "as" to open a pending configuration, any number of "aw" and "au", then "ae" to
  // commit it. Every step but "as" is refused while none is pending, and "as" is refused while
  // phases run.
  switch (data[1]) {
    case 's':
      if (data.size() != 2) return error(kErrorUnknown);
      if (phases_running_) return error(kErrorPhasesRunning);
      if (refuse.start) return error(kErrorRefused);
      phase_pending_ = PhaseConfiguration{};
      return {'q'};
    case 'w': {
      // "aw" n len name hi lo: 6 + len bytes.
      if (data.size() < 6 || data.size() != 6u + data[3] || !phase_pending_) return error(kErrorUnknown);
      // For example 'a' 'w' 01 03 'a' 'b' 'c' 00 64 is 6 + 3 bytes and adds a block with the name
      // "abc" and the value 100.
      PhaseBlock block{data[2], std::string(data.begin() + 4, data.begin() + 4 + data[3]),
                       static_cast<uint16_t>(data[4 + data[3]] << 8 | data[5 + data[3]])};
      // A refused block name of "*" refuses every block; any other name refuses only blocks of
      // that name.
      if (!refuse.block.empty() && (refuse.block == "*" || refuse.block == block.name)) return error(kErrorRefused);
      phase_pending_->blocks.push_back(std::move(block));
      return {'q'};
    }
    case 'u':
      if (data.size() != 4 || !phase_pending_) return error(kErrorUnknown);
      if (refuse.units) return error(kErrorRefused);
      phase_pending_->units = static_cast<uint16_t>(data[2] << 8 | data[3]);
      return {'q'};
    default:  // 'e'
      if (data.size() != 6 || !phase_pending_) return error(kErrorUnknown);
      if (refuse.end) return error(kErrorRefused);
      // The id is read low byte first and then copied into the committed configuration.
      config_id_ = data[2] | static_cast<uint32_t>(data[3]) << 8 | static_cast<uint32_t>(data[4]) << 16 |
                   static_cast<uint32_t>(data[5]) << 24;
      phase_config_ = std::move(*phase_pending_);
      phase_config_.id = config_id_;
      phase_pending_.reset();
      return {'q'};
  }
}

std::vector<LogicalAddress> TelegramInstrument::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

Bytes TelegramInstrument::logicalTelegram(std::span<const uint8_t> data) {
  if (startsWith(data, "ucU")) {
    // The two bytes after the prefix are stored swapped, in the same way as the addresses of "ppr"
    // and "ppw".
    if (data.size() != 9 || data[5] != 'T' || data[7] != 'S') return error(kErrorUnknown);
    if (faults_.refuse_writes) return error(kErrorRefused);
    commands_.push_back({data[4], data[3], data[6], data[8]});
    return {'q'};
  }
  // The marker bytes must be 'R' at 3, 'T' at 6 and 'S' at 8. A read is exactly 10 bytes, and a
  // write carries its value from byte 10 on.
  if (data.size() < 10 || data[3] != 'R' || data[6] != 'T' || data[8] != 'S') return error(kErrorUnknown);
  const bool poke = data[2] == 'w';
  if (!poke && data.size() != 10) return error(kErrorUnknown);
  const LogicalAddress address{data[5], data[4], data[7], data[9]};
  auto at = logicals_.find(address);
  // Only addresses already set by setLogical or a setting can be read or written.
  if (at == logicals_.end()) return error(kErrorSymbol);
  if (!poke) {
    Bytes reply{'q'};
    Bytes value = logicalBytes(at->second);
    reply.insert(reply.end(), value.begin(), value.end());
    return reply;
  }
  if (faults_.refuse_writes) return error(kErrorRefused);
  // The value bytes are read with the stored variable's type, so a write cannot change the type.
  std::optional<LogicalValue> value = logicalFromBytes(at->second.type, data.subspan(10));
  if (!value) return error(kErrorVariableType);
  // Writing an equal value queues no telegram.
  if (!(at->second == *value)) {
    at->second = std::move(*value);
    logicalChanged(address);
  }
  return {'q'};
}

void TelegramInstrument::logicalChanged(LogicalAddress address) {
  const LogicalValue& value = logicals_.at(address);
  // Texts are never sent spontaneously, and other variables only when their group has been asked
  // for by "spa" or "sps".
  if (value.type == LogicalType::kText) return;
  auto group = groups_.find({address.b1, address.b0});
  if (group == groups_.end()) return;
  if (isBitVariable(address, value)) {
    // A bit variable resends the whole "sps" word of its group; any other variable queues one
    // "spa" entry.
    if (group->second.second) sendGroup(address.b1, address.b0, true);
  } else if (group->second.first) {
    Bytes telegram{'s', 'p', 'a'};
    appendSpaEntry(telegram, address, value);
    queueSpontaneous(telegram);
  }
}

void TelegramInstrument::sendGroup(uint8_t g0, uint8_t g1, bool bits) {
  const LogicalAddress first{g1, g0, 0, 0};
  // g0 matches b1 and g1 matches b0, the same swap used by the callers. The walk stops at the
  // first entry outside the group.
  auto in_group = [&](const auto& entry) { return entry.first.b0 == g1 && entry.first.b1 == g0; };
  if (bits) {
    uint32_t word = 0;
    int count = 0;
    for (auto at = logicals_.lower_bound(first); at != logicals_.end() && in_group(*at); ++at) {
      if (!isBitVariable(at->first, at->second)) continue;
      count = std::max(count, static_cast<int>(at->first.b3));
      if (at->second.integer != 0) word |= 1u << (32 - at->first.b3);
    }
    if (count == 0) return;
    Bytes telegram{'s', 'p', 's', g0, g1, static_cast<uint8_t>(count)};
    appendBigEndian(telegram, word);
    // The count is the highest bit number present. Up to 24 bits fit three bytes, so the last byte
    // is dropped: bit 3 set alone gives count 3 and the bytes 20 00.
    if (count <= 24) telegram.pop_back();
    queueSpontaneous(telegram);
    return;
  }
  Bytes telegram{'s', 'p', 'a'};
  for (auto at = logicals_.lower_bound(first); at != logicals_.end() && in_group(*at); ++at) {
    if (at->second.type == LogicalType::kText || isBitVariable(at->first, at->second)) continue;
    appendSpaEntry(telegram, at->first, at->second);
    // A full telegram holds 3 + 8 * 28 = 227 bytes. After it is queued, the resize keeps only
    // "spa" for the next entries.
    if (telegram.size() == 3 + 8 * kSpaEntriesPerTelegram) {
      queueSpontaneous(telegram);
      telegram.resize(3);
    }
  }
  if (telegram.size() > 3) queueSpontaneous(telegram);
}

// ---- Spontaneous telegrams

Bytes TelegramInstrument::switchTelegram(std::span<const uint8_t> body, size_t prefix_length,
                                         bool sequence_prefix) {
  // The prefix of this request is kept for every later spontaneous body, with its last byte set to
  // 0 when it is a sequence prefix.
  spontaneous_prefix_.assign(body.begin(), body.begin() + prefix_length);
  if (sequence_prefix && !spontaneous_prefix_.empty()) spontaneous_prefix_.back() = 0;
  // The fifth data byte, right after "pss" and two more bytes, decides: nonzero switches
  // spontaneous telegrams on.
  spontaneous_on_ = body[prefix_length + 4] != 0;
  if (!spontaneous_on_) {
    // Switching off forgets every group request and weight poll mark, so later changes queue
    // nothing until they are asked for again.
    groups_.clear();
    std::fill(lsi_requested_.begin(), lsi_requested_.end(), false);
    return {'q'};
  }
  // Groups asked for while switched off queued nothing at the time; switching on sends them in
  // full now.
  for (const auto& [group, asked] : groups_) {
    if (asked.first) sendGroup(group.first, group.second, false);
    if (asked.second) sendGroup(group.first, group.second, true);
  }
  return {'q'};
}

Bytes TelegramInstrument::spontaneousRequest(std::span<const uint8_t> data) {
  const bool bits = data[2] == 's';
  // A request of "spa" or "sps" followed by the two group bytes marks the group and sends its
  // current values at once.
  auto& asked = groups_[{data[3], data[4]}];
  (bits ? asked.second : asked.first) = true;
  sendGroup(data[3], data[4], bits);
  return {'q'};
}

void TelegramInstrument::queueSpontaneous(const Bytes& data) {
  // Changes made while switched off are not kept for later.
  if (!spontaneous_on_) return;
  Bytes body = spontaneous_prefix_;
  body.insert(body.end(), data.begin(), data.end());
  outbox_.push_back(std::move(body));
}

bool TelegramInstrument::spontaneousOn() const {
  std::lock_guard lock(mutex_);
  return spontaneous_on_;
}

std::vector<Bytes> TelegramInstrument::takeSpontaneous() {
  std::lock_guard lock(mutex_);
  // The whole outbox is handed out in queue order and left empty.
  std::vector<Bytes> taken(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.end()));
  outbox_.clear();
  return taken;
}

void TelegramInstrument::setSpontaneousSink(std::function<void(Bytes body)> sink) {
  {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
  }
  // Anything already queued goes to the new sink at once.
  deliverSpontaneous();
}

void TelegramInstrument::deliverSpontaneous() {
  // sink_mutex_ is held across the sink calls, so deliveries from different threads do not
  // interleave. The locks are always taken in the order sink_mutex_, then mutex_.
  std::lock_guard sink_lock(sink_mutex_);
  if (!sink_) return;
  for (Bytes& body : takeSpontaneous()) sink_(std::move(body));
}

// ---- Settings of the program

namespace {

// A decimal number "-123.45" or "12345e-2" as raw value and exponent,
// followed by an optional unit name; false when it does not parse or fit.
bool parseWeightText(const std::string& text, Weight* weight, std::optional<uint8_t>* unit) {
  // For example "-123.45kg" gives raw -12345, exponent -2 and unit 3, and "12345e-2" gives raw
  // 12345 and exponent -2. An 'e' exponent is taken only when the number has no point.
  size_t at = 0;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  int64_t raw = 0;
  int exponent = 0;
  int digits = 0;
  bool point = false;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      raw = raw * 10 + (c - '0');
      // Checked after each digit, so the int64 never overflows. 2^31 itself passes here so that
      // -2147483648 can parse; the range check below refuses +2^31.
      if (raw > 0x80000000LL) return false;
      ++digits;
      if (point) --exponent;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (at < text.size() && text[at] == 'e' && !point) {
    ++at;
    const bool minus = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    int e = 0;
    const size_t start = at;
    // Exponent digits stop once the value reaches 1000; any digits after that become the unit
    // name, which then fails to match.
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && e < 1000; ++at) e = e * 10 + (text[at] - '0');
    if (at == start) return false;
    exponent = minus ? -e : e;
  }
  if (exponent < -128 || exponent > 127) return false;
  if (negative) raw = -raw;
  if (raw > INT32_MAX || raw < INT32_MIN) return false;
  const std::string unit_name = text.substr(at);
  unit->reset();
  if (!unit_name.empty()) {
    for (uint8_t code = 1; code < std::size(kUnitNames); ++code) {
      if (unit_name == kUnitNames[code]) *unit = code;
    }
    // A suffix that matches no unit name makes the whole text fail.
    if (!*unit) return false;
  }
  *weight = {static_cast<int32_t>(raw), static_cast<int8_t>(exponent)};
  return true;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
  // The result always has at least one part, e.g. "a,,b" gives "a", "", "b", and "" gives a single
  // empty part.
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

std::optional<long long> parseSigned(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // Base 0 and an optional sign, so "-0x10" gives -16.
  long long value = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

// For example "A=10kg,net=8,standstill=1" starts from the point's current state and sets gross to
// 10 kg, net to 8, standstill on and tared on, since net differs from gross.
bool TelegramInstrument::applyWeightSetting(const std::string& setting, std::string* error) {
  const std::string what = "'" + setting + "'";
  if (setting.size() < 3 || setting[1] != '=') {
    *error = what + " is no weight like A=123.45kg";
    return false;
  }
  auto point = weighingPoint(setting[0]);
  if (!point) {
    *error = what + ": model " + model_.text + " has " + std::to_string(model_.weighing_points) +
             " weighing point(s), A..";
    return false;
  }
  std::vector<std::string> parts = splitAt(setting.substr(2), ',');
  std::optional<uint8_t> unit;
  if (!parseWeightText(parts[0], &point->gross, &unit)) {
    *error = what + ": the weight is no number like 123.45kg or 12345e-2";
    return false;
  }
  // net defaults to the gross weight unless a net= part follows.
  point->net = point->gross;
  if (unit) point->unit = *unit;
  std::optional<bool> tared;
  for (size_t i = 1; i < parts.size(); ++i) {
    const size_t equals = parts[i].find('=');
    const std::string key = parts[i].substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : parts[i].substr(equals + 1);
    auto number = parseUnsigned(value);
    std::optional<uint8_t> net_unit;
    bool ok = equals != std::string::npos;
    if (ok && key == "net") {
      // A net unit must agree with the weight's unit when both are given; a net unit alone sets
      // the point's unit.
      ok = parseWeightText(value, &point->net, &net_unit) && (!net_unit || !unit || *net_unit == *unit);
      if (ok && net_unit) point->unit = *net_unit;
    } else if (ok && (key == "unit" || key == "error")) {
      ok = number && *number <= 15;
      if (ok) (key == "unit" ? point->unit : point->error) = static_cast<uint8_t>(*number);
    } else if (ok && (key == "standstill" || key == "measured" || key == "tared" || key == "zero-range")) {
      ok = number && *number <= 1;
      if (ok) {
        const bool flag = *number == 1;
        if (key == "standstill") point->standstill = flag;
        if (key == "measured") point->measured = flag;
        if (key == "tared") tared = flag;
        if (key == "zero-range") point->inside_zero_range = flag;
      }
    } else {
      ok = false;
    }
    if (!ok) {
      *error = what + ": '" + parts[i] +
               "' is none of net=WEIGHT, unit=0..15, error=0..15, standstill=0|1, measured=0|1, "
               "tared=0|1, zero-range=0|1";
      return false;
    }
  }
  // Without an explicit tared= part, the point counts as tared exactly when net differs from
  // gross.
  point->tared = tared ? *tared : !(point->net == point->gross);
  return setWeighingPoint(setting[0], *point);
}

bool TelegramInstrument::applyRampSetting(const std::string& setting, std::string* error) {
  const std::string what = "'" + setting + "'";
  // For example "A=0.05/100" is a step of 0.05 every 100 ms, and the count defaults to 10 when the
  // third part is missing.
  std::vector<std::string> parts = splitAt(setting.size() > 2 ? setting.substr(2) : "", '/');
  auto point = weighingPoint(setting.empty() ? '?' : setting[0]);
  if (setting.size() < 3 || setting[1] != '=' || parts.size() < 2 || parts.size() > 3) {
    *error = what + " is no ramp like A=0.05/100";
    return false;
  }
  if (!point) {
    *error = what + ": model " + model_.text + " has no weighing point " + setting[0];
    return false;
  }
  Weight step;
  std::optional<uint8_t> unit;
  auto period = parseUnsigned(parts[1]);
  auto count = parts.size() == 3 ? parseUnsigned(parts[2]) : std::optional<unsigned long long>(10);
  // The step may carry no unit, since it is taken in the unit of the point's weight.
  if (!parseWeightText(parts[0], &step, &unit) || unit || step.raw == 0 || !period || *period == 0 ||
      *period > 86400000 || !count || *count == 0 || *count > 1000000) {
    *error = what + ": needs a step (a number, not 0), a period of 1..86400000 ms and a count 1..1000000";
    return false;
  }
  // The step in raw units of the gross weight.
  int64_t raw = step.raw;
  // Scales the step to the gross exponent. With a gross exponent of -3, a step of 5e-2 becomes 50;
  // a step of 0.005 against an exponent of -2 is refused as having more decimals.
  for (int e = step.exponent; e > point->gross.exponent; --e) {
    raw *= 10;
    if (raw > INT32_MAX || raw < INT32_MIN) break;
  }
  const bool fits = step.exponent >= point->gross.exponent && raw <= INT32_MAX && raw >= INT32_MIN;
  if (!fits) {
    *error = what + ": the step has more decimals than the weight of point " + setting[0];
    return false;
  }
  return setWeightRamp(setting[0], {static_cast<int32_t>(raw), std::chrono::milliseconds(*period),
                                    static_cast<int>(*count)});
}

bool TelegramInstrument::applyLogicalSetting(const std::string& setting, std::string* error) {
  const std::string what = "'" + setting + "'";
  const size_t equals = setting.find('=');
  // The colon is searched from '=' on, so the value text may itself contain ':'.
  const size_t colon = setting.find(':', equals == std::string::npos ? 0 : equals);
  if (equals == std::string::npos || colon == std::string::npos) {
    *error = what + " is no logical variable like 12,1,3=bool:1";
    return false;
  }
  // For example "12,1,3=bool:1" has an address of 12, 1 and 3; the three numbers are turned into a
  // LogicalAddress by LogicalAddress::of.
  std::vector<std::string> numbers = splitAt(setting.substr(0, equals), ',');
  std::optional<unsigned long long> first, type_code, third;
  if (numbers.size() == 3) {
    first = parseUnsigned(numbers[0]);
    type_code = parseUnsigned(numbers[1]);
    third = parseUnsigned(numbers[2]);
  }
  if (!first || *first > 0xFFFF || !type_code || *type_code > 0xFF || !third || *third > 0xFF) {
    *error = what + ": the address is no FIRST,TYPECODE,THIRD of 0..65535, 0..255, 0..255";
    return false;
  }
  const LogicalAddress address = LogicalAddress::of(static_cast<uint16_t>(*first),
                                                    static_cast<uint8_t>(*type_code),
                                                    static_cast<uint32_t>(*third));
  const std::string type = setting.substr(equals + 1, colon - equals - 1);
  const std::string text = setting.substr(colon + 1);
  // Base 0 also applies here, so "int16:0x10" stores 16.
  std::optional<long long> integer = parseSigned(text);
  std::optional<LogicalValue> value;
  if (type == "bool" && integer && (*integer == 0 || *integer == 1)) {
    value = LogicalValue::boolean(*integer == 1);
  } else if (type == "int8" && integer && *integer >= INT8_MIN && *integer <= INT8_MAX) {
    value = LogicalValue::int8(static_cast<int8_t>(*integer));
  } else if (type == "int16" && integer && *integer >= INT16_MIN && *integer <= INT16_MAX) {
    value = LogicalValue::int16(static_cast<int16_t>(*integer));
  } else if (type == "int32" && integer && *integer >= INT32_MIN && *integer <= INT32_MAX) {
    value = LogicalValue::int32(static_cast<int32_t>(*integer));
  } else if (type == "real") {
    char* end = nullptr;
    errno = 0;
    const float real = std::strtof(text.c_str(), &end);
    if (!text.empty() && errno == 0 && *end == '\0') value = LogicalValue::real32(real);
  } else if (type == "text" && text.size() <= 255) {
    value = LogicalValue::chars(text);
  }
  if (!value) {
    *error = what + ": the value is none of bool:0|1, int8:N, int16:N, int32:N, real:X, text:CHARS "
                    "(up to 255), or does not fit its type";
    return false;
  }
  // The stored value may queue spontaneous telegrams, just as a write from the driver does.
  setLogical(address, *value);
  return true;
}

}  // namespace lumbra::qksim
