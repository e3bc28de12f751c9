#include "telegram_instrument.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Family of each device type number 0..10.
constexpr int kFamilies[] = {2, 2, 1, 1, 1, 3, 3, 3, 3, 3, 3};

Bytes error(const std::array<uint8_t, 3>& code) { return {'e', code[0], code[1], code[2]}; }

bool startsWith(std::span<const uint8_t> data, const char* prefix) {
  size_t n = std::strlen(prefix);
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

void append(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Four decimal digits, 0..9999.
std::string fourDigits(int value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04d", value % 10000);
  return buffer;
}

std::optional<unsigned long long> parseUnsigned(const std::string& text) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

}  // namespace

InstrumentModel instrumentModel(const std::string& text) {
  InstrumentModel model;
  model.text = text;
  for (const ModelRow& row : kModels) {
    if (text == row.text) {
      model.number = row.number;
      model.family = kFamilies[row.number];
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

TelegramInstrument::TelegramInstrument(const std::string& model_text)
    : model_(instrumentModel(model_text)), memory_(model_.memory_bytes, 0) {}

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

std::optional<std::string> TelegramInstrument::text(uint32_t address) const {
  auto length = byte(address);
  if (!length) return std::nullopt;
  auto chars = bytes(address + 1, *length);
  if (!chars) return std::nullopt;
  return std::string(chars->begin(), chars->end());
}

bool TelegramInstrument::setText(uint32_t address, const std::string& text) {
  if (text.size() > 255) return false;
  Bytes stored{static_cast<uint8_t>(text.size())};
  append(stored, text);
  return setBytes(address, stored);
}

bool TelegramInstrument::applySetting(const std::string& setting, std::string* error) {
  const size_t equals = setting.find('=');
  if (setting.size() < 3 || setting[0] != 'm' || equals == std::string::npos) {
    *error = "'" + setting + "' is no setting like md13=1234";
    return false;
  }
  const char area = setting[1];
  const std::string value = setting.substr(equals + 1);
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
  prefix_length = std::min(prefix_length, body.size());
  Bytes reply;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    if (faults_.silent) return {};
    delay = faults_.answer_delay;
    if (faults_.no_sequence) {
      const size_t kept = sequence_prefix && prefix_length > 0 ? prefix_length - 1 : prefix_length;
      reply.assign(body.begin(), body.begin() + kept);
      const Bytes error_telegram{'e', 0x01, 0x01, faults_.no_sequence_code, 0x00};
      reply.insert(reply.end(), error_telegram.begin(), error_telegram.end());
    } else {
      reply.assign(body.begin(), body.begin() + prefix_length);
      Bytes data = answerData(std::span<const uint8_t>(body).subspan(prefix_length));
      reply.insert(reply.end(), data.begin(), data.end());
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  return {reply};
}

TelegramCallback TelegramInstrument::callback(size_t prefix_length, bool sequence_prefix) {
  return [this, prefix_length, sequence_prefix](const Bytes& body) {
    return answer(body, prefix_length, sequence_prefix);
  };
}

Bytes TelegramInstrument::answerData(std::span<const uint8_t> data) {
  const std::string& model = faults_.reported_model ? *faults_.reported_model : model_.text;
  if (data.size() == 1 && data[0] == 'V') {
    Bytes reply{'Q', 'V'};
    append(reply, model + " " + version_text_);
    return reply;
  }
  if (data.size() == 3 && startsWith(data, "vmb")) {
    Bytes reply{'q', 'v', 'm', 'b'};
    append(reply, (model + "    ").substr(0, 4));
    append(reply, fourDigits(hardware_version_));
    append(reply, fourDigits(software_version_));
    return reply;
  }
  if (data.size() == 2 && startsWith(data, "av")) {
    return {'q', static_cast<uint8_t>(config_id_), static_cast<uint8_t>(config_id_ >> 8),
            static_cast<uint8_t>(config_id_ >> 16), static_cast<uint8_t>(config_id_ >> 24)};
  }
  if (data.size() == 5 && startsWith(data, "pss")) return {'q'};
  if (startsWith(data, "mr")) return memoryPoll(data);
  if (startsWith(data, "mw")) return faults_.refuse_writes ? error(kErrorRefused) : memoryPoke(data);
  return error(kErrorUnknown);
}

Bytes TelegramInstrument::memoryPoll(std::span<const uint8_t> data) const {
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
  if (count == 0) return error(kErrorUnknown);
  if (!inside(address, count)) return error(kErrorRange);
  Bytes reply{'q', 'm', 'r', area};
  if (area == 'x') {
    reply.push_back((memory_[address] & bitMask(index)) != 0 ? 1 : 0);
  } else {
    reply.insert(reply.end(), memory_.begin() + address, memory_.begin() + address + count);
  }
  return reply;
}

Bytes TelegramInstrument::memoryPoke(std::span<const uint8_t> data) {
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

}  // namespace lumbra::qksim
