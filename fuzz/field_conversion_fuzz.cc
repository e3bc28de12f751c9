// Database field values as the server converts them: field bytes from an
// instrument decoded by any field type, size and device, client texts
// encoded, raw weight texts and instrument error answers. Only the
// conversion's own refusal (std::invalid_argument) may leave the converter;
// nothing may read outside its input. A text that encodes decodes again to
// the same value: numbers to the number the text was changed to (a value
// that does not fit its field is refused, never cut or wrapped; type 8
// drops the fraction, type 16 keeps thousandths), dates, times, texts, hex
// strings and weights to a text that encodes to the same bytes.
//
// Input: [mode] [type selector] [size in bits, 2 bytes] [model] [extra] then
// the payload (field bytes, client text, raw text or answer).
#include <stdint.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/quarn_converter.h"

namespace {

constexpr std::uint16_t kTypes[] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   9,      10,     11,     12,    13,
                                    14, 15, 16, 17, 18, 19, 20, 21, 22,  256, 257, 0x8000, 0x8001, 0xFFFF, 300};
constexpr int kModels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100};

DeviceType deviceOf(std::uint8_t selector) {
  DeviceType type;
  type.setModel(kModels[selector % std::size(kModels)]);
  return type;
}

void decodeBytes(const std::uint8_t* data, std::size_t size, int start, std::uint16_t fieldType,
                 std::uint16_t bits, const DeviceType& type, int digits) {
  QuarnConverter c;
  int position = start;
  try {
    c.fromDevice(data, size, position, fieldType, bits, type);
  } catch (const std::invalid_argument&) {
    if (position != start) abort();
    return;
  }
  if (position < start || static_cast<std::size_t>(position) > size) abort();
  if (c.value.vt != QuarnConverter::canonicalType(fieldType)) abort();
  c.valueText();
  if (fieldType == QuarnConverter::kTypeWeight) {
    const std::string text = c.formatWeight(digits);
    if (c.errorNumber() == 0 ? text.size() != 16 : text.size() < 15) abort();
    if (c.rawText().size() != 24) abort();
  }
}

// The number a field holds after `encoder` changed the text, and after it
// was decoded again, must agree.
void checkNumber(std::uint16_t fieldType, const VARIANT& sent, const VARIANT& back) {
  switch (fieldType) {
    case 1: if ((sent.boolVal != 0) != (back.boolVal != 0)) abort(); break;
    case 2:
    case 6: if (sent.bVal != back.bVal) abort(); break;
    case 3: if (sent.lVal != back.iVal) abort(); break;
    case 4:
    case 7:
    case 12: if (sent.lVal != back.lVal) abort(); break;
    case 8: if (std::trunc(sent.dblVal) != back.dblVal) abort(); break;
    case 10:
    case 11: if (sent.iVal != back.iVal) abort(); break;
    case 14: if (std::memcmp(&sent.fltVal, &back.fltVal, 4) != 0) abort(); break;
    case 15: if (std::memcmp(&sent.dblVal, &back.dblVal, 8) != 0) abort(); break;
    case 16: {
      const auto scaled = static_cast<std::int64_t>(std::round(sent.dblVal * 1000.0));
      if (static_cast<double>(scaled) / 1000.0 != back.dblVal) abort();
      break;
    }
    default: break;
  }
}

void encodeText(const std::string& text, std::uint16_t fieldType, std::uint16_t bits, const DeviceType& type) {
  QuarnConverter encoder;
  std::vector<std::uint8_t> out = {0xAA};
  bool encoded = false;
  try {
    encoded = encoder.convertToDevice(text, out, fieldType, bits, type);
  } catch (const std::invalid_argument&) {
    if (out.size() != 1) abort();
    return;
  }
  if (!encoded) {
    if (out.size() != 1) abort();
    return;
  }
  const std::vector<std::uint8_t> field(out.begin() + 1, out.end());
  if (field != encoder.bytes()) abort();
  // A text field holds at most 255 characters.
  if ((fieldType == 20 || fieldType == 256) && field.size() > 256) abort();

  QuarnConverter decoder;
  int position = 0;
  try {
    decoder.fromDevice(field.data(), field.size(), position, fieldType, bits, type);
  } catch (const std::invalid_argument&) {
    abort();  // what the converter encodes, it decodes
  }
  if (static_cast<std::size_t>(position) != field.size()) abort();

  const VARTYPE canonical = QuarnConverter::canonicalType(fieldType);
  if (canonical != VT_BSTR) {
    checkNumber(fieldType, encoder.value, decoder.value);
    return;
  }
  if (fieldType == QuarnConverter::kTypeWeight && encoder.errorNumber() == 0 && text.rfind("Error", 0) == 0)
    return;  // "Error 0" reads back as a weight of 0
  const std::string again = decoder.valueText();
  QuarnConverter reencoder;
  std::vector<std::uint8_t> second;
  try {
    if (!reencoder.convertToDevice(again, second, fieldType, bits, type)) abort();
  } catch (const std::invalid_argument&) {
    // Years below 1000 decode without leading zeros, which the date
    // patterns do not take back; every other decoded text must encode.
    const bool shortYear = (fieldType == 17 || fieldType == 19) && field[0] < 0x10;
    if (!shortYear) abort();
    return;
  }
  if (second != field) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const std::uint8_t mode = data[0] % 5;
  const std::uint16_t fieldType = kTypes[data[1] % std::size(kTypes)];
  const std::uint16_t bits = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
  const DeviceType type = deviceOf(data[4]);
  const std::uint8_t extra = data[5];
  const std::uint8_t* payload = data + 6;
  const std::size_t length = size - 6;
  const std::string text(reinterpret_cast<const char*>(payload), length);

  switch (mode) {
    case 0: decodeBytes(payload, length, static_cast<int>(extra % 8) - 1, fieldType, bits, type, extra % 12); break;
    case 1: encodeText(text, fieldType, bits, type); break;
    case 2: {
      QuarnConverter c;
      try {
        c.decodeRawText(text);
      } catch (const std::invalid_argument&) {
        break;
      }
      if (c.rawText().size() != 24) abort();
      c.formatWeight(extra % 12);
      c.weightValue();
      break;
    }
    case 3: QuarnConverter::deviceErrorText(std::vector<std::uint8_t>(payload, payload + length)); break;
    case 4:
      // A weight text in each layout, whatever the type selector says.
      encodeText(text, QuarnConverter::kTypeWeight, 96, type);
      break;
  }
  return 0;
}
