// The field value converter: client texts encoded into field bytes per field
// type and device family, field bytes decoded into item values, the weight
// record in its three layouts, the formatted weight text and the texts of
// instrument error answers; and every refusal with its message.
#include "database/quarn_converter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/decimal_comma_locale.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Layout = QuarnConverter::WeightLayout;

// Models of the three weight layouts: KM4403 (family 2), Tarima (family 3),
// KM6607 (family 3, layout C); KM4401 is family 1.
constexpr int kFamily2 = 1, kFamily3 = 5, kFamily3C = 9, kFamily1 = 4;
constexpr std::uint16_t kHex = 0x8101;

DeviceType device(int model) {
  DeviceType type;
  type.setModel(model);
  return type;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  char pair[4];
  for (std::uint8_t b : bytes) {
    snprintf(pair, sizeof pair, "%02x ", b);
    text += pair;
  }
  return text;
}

// The message of the std::invalid_argument that `action` throws, or a note
// that it threw none.
template <typename Action>
std::string refusal(Action action) {
  try {
    action();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(no exception)";
}

// The converter's value as "type:value" for the tables.
std::string shown(QuarnConverter& c) {
  switch (c.value.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_BOOL: return "BOOL:" + c.valueText();
    case VT_UI1: return "UI1:" + c.valueText();
    case VT_I2: return "I2:" + c.valueText();
    case VT_I4: return "I4:" + c.valueText();
    case VT_R4: return "R4:" + std::to_string(c.value.fltVal);
    case VT_R8: return "R8:" + std::to_string(c.value.dblVal);
    case VT_BSTR: return "BSTR:" + c.valueText();
    default: return "other";
  }
}

// ---------------------------------------------------------------- encoding

TEST(ConvertToDevice, EncodesEachFieldType) {
  const struct {
    std::string text;
    std::uint16_t type;
    std::uint16_t bits;
    int model;
    Bytes bytes;
  } cases[] = {
      {"1", 1, 8, kFamily3, {0x01}},
      {"False", 1, 8, kFamily3, {0x00}},
      {"-5", 1, 8, kFamily3, {0x01}},
      {"200", 2, 8, kFamily3, {0xC8}},
      {"7", 6, 8, kFamily3, {0x07}},
      {"-2", 3, 16, kFamily3, {0xFF, 0xFE}},
      {"-2", 4, 32, kFamily3, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"12,5", 4, 32, kFamily3, {0x00, 0x00, 0x00, 0x7D}},  // United States rules: 125
      {"65535", 7, 16, kFamily3, {0xFF, 0xFF}},
      {"0", 7, 16, kFamily3, {0x00, 0x00}},
      {"4294967295", 8, 32, kFamily3, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"12.9", 8, 32, kFamily3, {0x00, 0x00, 0x00, 0x0C}},  // the fraction dropped
      {"-128", 10, 8, kFamily3, {0x80}},
      {"127", 10, 8, kFamily3, {0x7F}},
      {"-1", 11, 16, kFamily3, {0xFF, 0xFF}},
      {"305419896", 12, 32, kFamily3, {0x12, 0x34, 0x56, 0x78}},
      {"1.5", 14, 32, kFamily3, {0x3F, 0xC0, 0x00, 0x00}},
      {"-2", 15, 64, kFamily3, {0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"1.5", 16, 64, kFamily3, {0, 0, 0, 0, 0, 0, 0x05, 0xDC}},
      {"0.0625", 16, 64, kFamily3, {0, 0, 0, 0, 0, 0, 0, 0x3F}},  // 62.5 rounds to 63
      {"-1.5", 16, 48, kFamily2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFA, 0x24}},
      {"1.5", 16, 48, kFamily1, {0, 0, 0, 0, 0x05, 0xDC}},
      {"2024-02-29", 17, 32, kFamily3, {0x20, 0x24, 0x02, 0x29}},
      {" \t0000-00-00", 17, 32, kFamily3, {0, 0, 0, 0}},
      {"23:59:59.99", 18, 32, kFamily3, {0x23, 0x59, 0x59, 0x99}},
      {"7:5:3", 18, 32, kFamily3, {0x07, 0x05, 0x03, 0x00}},
      {"12:30:45,50", 18, 32, kFamily3, {0x12, 0x30, 0x45, 0x50}},  // any separator
      {"12:30:45.", 18, 32, kFamily3, {0x12, 0x30, 0x45, 0x00}},     // no hundredths
      {"2024-01-02-03:04:05.06", 19, 64, kFamily3, {0x20, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
      {"1999-12-31-23:59:59", 19, 64, kFamily3, {0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x00}},
      {"abc", 20, 80, kFamily3, {0x03, 'a', 'b', 'c'}},
      {"", 256, 80, kFamily3, {0x00}},
      {"\xC3\xA9\xE2\x82\xAC", 20, 80, kFamily3, {0x02, 0xE9, '?'}},  // Latin-1 on the wire
      {std::string(255, 'x'), 20, 80, kFamily3, [] {
         Bytes b{255};  // the longest text the length byte can hold
         b.insert(b.end(), 255, 'x');
         return b;
       }()},
      {"01 3f 1b", kHex, 20, kFamily3, {0x01, 0x3F, 0x1B}},
      {"013f1b", kHex, 20, kFamily3, {0x01, 0x3F, 0x1B}},
      {"01 3f", kHex, 20, kFamily3, {0x01, 0x3F, 0x00}},
      {"", kHex, 20, kFamily3, {0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    QuarnConverter converter;
    Bytes out = {0xAA};  // appended after what is there
    ASSERT_TRUE(converter.convertToDevice(c.text, out, c.type, c.bits, device(c.model)))
        << c.text << " type " << c.type;
    Bytes expected = {0xAA};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(hex(out), hex(expected)) << c.text << " type " << c.type;
    EXPECT_EQ(hex(converter.bytes()), hex(c.bytes)) << c.text << " type " << c.type;
    EXPECT_EQ(converter.fieldType(), c.type);
  }
}

TEST(ConvertToDevice, EncodesWeightTextsInTheDevicesLayout) {
  const struct {
    const char* text;
    int model;
    Bytes record;
    const char* decoded;  // fromDevice of the record
  } cases[] = {
      {"12.50 kg", kFamily3, {0, 0, 0x04, 0xE2, 0xFE, 0x03, 0, 0x08, 0, 0, 0, 0}, "12.50 kg"},
      {"-0.5 g", kFamily2, {0, 0, 0, 0x05, 0xFF, 0x20, 0, 0x09, 0, 0, 0, 0}, "-0.5 g"},
      {"-0,5 g", kFamily2, {0, 0, 0, 0x05, 0xFF, 0x20, 0, 0x09, 0, 0, 0, 0}, "-0.5 g"},
      {"\t +4294967295 kg", kFamily3, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0x03, 0, 0x08, 0, 0, 0, 0}, "4294967295 kg"},
      // The character allowed between the digits is never a letter.
      {"5kg", kFamily3, {0, 0, 0, 0x05, 0, 0x03, 0, 0x08, 0, 0, 0, 0}, "5 kg"},
      {"5mg", kFamily3, {0, 0, 0, 0x05, 0, 0x01, 0, 0x08, 0, 0, 0, 0}, "5 mg"},
      {"5lb", kFamily3, {0, 0, 0, 0x05, 0, 0x05, 0, 0x08, 0, 0, 0, 0}, "5 lb"},
      {"1 5 t", kFamily3, {0, 0, 0, 0x0F, 0xFF, 0x04, 0, 0x08, 0, 0, 0, 0}, "1.5 t"},
      {"7 no Unit", kFamily3C, {0, 0, 0, 0x07, 0, 0x00, 0, 0x00, 0, 0, 0, 0}, "7 no Unit"},  // C keeps flags 0, 7
      {"-3 %", kFamily3C, {0, 0, 0, 0x03, 0, 0x0F, 0, 0x01, 0, 0, 0, 0}, "-3 %"},
      {"2 u5", kFamily1, {0, 0, 0, 0x02, 0, 0xC0, 0, 0x08, 0, 0, 0, 0}, "2 u5"},
      {"Error 7", kFamily2, {0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0, 0, 0}, "Error 7"},
      {"Error 7", kFamily3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70, 0, 0}, "Error 7"},
      {"Error 7 and more", kFamily3C, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0}, "Error 7"},
      {"Error 200", kFamily3C, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC8, 0, 0}, "Error 200"},
  };
  for (const auto& c : cases) {
    QuarnConverter encoder;
    Bytes out;
    ASSERT_TRUE(encoder.convertToDevice(c.text, out, 21, 96, device(c.model))) << c.text;
    EXPECT_EQ(hex(out), hex(c.record)) << c.text;
    EXPECT_EQ(encoder.rawRecord(), c.record) << c.text;

    QuarnConverter decoder;
    int position = 0;
    decoder.fromDevice(out.data(), out.size(), position, 21, 96, device(c.model));
    EXPECT_EQ(position, 12);
    EXPECT_EQ(shown(decoder), std::string("BSTR:") + c.decoded) << c.text;
  }

  QuarnConverter c;
  Bytes out;
  ASSERT_TRUE(c.convertToDevice("12.50 kg", out, 21, 96, device(kFamily3)));
  EXPECT_EQ(c.mantissa(), 1250u);
  EXPECT_EQ(c.exponent(), -2);
  EXPECT_EQ(c.unit(), 3);
  EXPECT_EQ(c.flags(), 1u << 4);
  ASSERT_TRUE(c.convertToDevice("-0.5 g", out, 21, 96, device(kFamily3)));
  EXPECT_EQ(c.mantissa(), 5u);
  EXPECT_EQ(c.exponent(), -1);
  EXPECT_EQ(c.flags(), 1u << 4 | 1u << 7);
  EXPECT_EQ(c.weightValue(), -0.5);
  ASSERT_TRUE(c.convertToDevice("Error 7", out, 21, 96, device(kFamily3)));
  EXPECT_EQ(c.errorNumber(), 7u);
  EXPECT_EQ(c.flags(), 0u);
}

TEST(ConvertToDevice, KeepsTheConvertedValue) {
  QuarnConverter c;
  Bytes out;
  ASSERT_TRUE(c.convertToDevice("1,000.5", out, 15, 64, device(kFamily3)));
  EXPECT_EQ(shown(c), "R8:1000.500000");
  ASSERT_TRUE(c.convertToDevice("12", out, 3, 16, device(kFamily3)));
  EXPECT_EQ(shown(c), "I4:12");
}

TEST(ConvertToDevice, TextsSurviveADecodeAndAnEncode) {
  const Bytes field = {0x05, 'A', 0xE9, 0xFF, 0x00, 0x80};
  QuarnConverter c;
  int position = 0;
  c.fromDevice(field.data(), field.size(), position, 256, 80, device(kFamily3));
  Bytes out;
  ASSERT_TRUE(c.convertToDevice(c.valueText(), out, 256, 80, device(kFamily3)));
  EXPECT_EQ(hex(out), hex(field));
}

// ---------------------------------------------------------------- refusals

TEST(ConvertToDeviceErrors, RefuseTextsWithTheirMessage) {
  const std::string weightForm =
      "should be [+|-]xxxxx.xxxx [mg|g|kg|t|lb|l|s|%|no Unit|a1|u1|u2|u3|u4|u5] or Error XX";
  const struct {
    std::string text;
    std::uint16_t type;
    std::uint16_t bits;
    int model;
    std::string message;
  } cases[] = {
      {"65536", 7, 16, kFamily3, "value too large"},
      {"-1", 7, 16, kFamily3, "value too small"},
      {"4294967296", 8, 32, kFamily3, "value too large"},
      {"-0.5", 8, 32, kFamily3, "value too small"},
      {"128", 10, 8, kFamily3, "value too large"},
      {"-129", 10, 8, kFamily3, "value too small"},
      {"70000", 3, 16, kFamily3, "value too large"},  // not cut to its low 16 bits
      {"2e11", 16, 48, kFamily2, "value too large"},   // not wrapped to a negative number
      {"12:30:45.5", 18, 32, kFamily3, "should be 99:99:99[.99]"},  // not 5 hundredths
      {"Error 16", 21, 96, kFamily2, "value is too large"},          // not a weight of 0
      {"Error 300", 21, 96, kFamily3C, "value is too large"},        // not Error 44
      {"1e300", 16, 64, kFamily3, "value too large"},
      {"-1e300", 16, 48, kFamily2, "value too small"},
      {std::string(256, 'x'), 20, 8 * 256, kFamily3, "value too large"},  // the length byte holds 255
      {"2024-13-01", 17, 32, kFamily3, "should be 9999-99-99"},
      {"2024-01-32", 17, 32, kFamily3, "should be 9999-99-99"},
      {"2024-1-01", 17, 32, kFamily3, "should be 9999-99-99"},
      {"2024-01-01 ", 17, 32, kFamily3, "should be 9999-99-99"},
      {std::string("2024-01-01\0", 11), 17, 32, kFamily3, "should be 9999-99-99"},
      {"24:00:00", 18, 32, kFamily3, "should be 99:99:99[.99]"},
      {"12:60:00", 18, 32, kFamily3, "should be 99:99:99[.99]"},
      {"12:00:00.100", 18, 32, kFamily3, "should be 99:99:99[.99]"},
      {"12:00", 18, 32, kFamily3, "should be 99:99:99[.99]"},
      {"2024-01-02 03:04:05", 19, 64, kFamily3, "should be YYYY-MM-DD-HH:MM:SS[.xx]"},
      {"2024-13-02-03:04:05", 19, 64, kFamily3, "YYYY-MM-DD-HH:MM:SS[.xx]"},
      {"2024-01-02-24:00:00", 19, 64, kFamily3, "YYYY-MM-DD-HH:MM:SS[.xx]"},
      {"01 3f 1b 00", kHex, 20, kFamily3, "to long ..."},
      {"01 3F 1b", kHex, 20, kFamily3, "should be 01 3f 1b..."},
      {"013", kHex, 20, kFamily3, "should be 01 3f 1b..."},
      {"0g", kHex, 20, kFamily3, "should be 01 3f 1b..."},
      {"\t01", kHex, 20, kFamily3, "should be 01 3f 1b..."},  // only blanks are removed
      {"12.5 pcs", 21, 96, kFamily3, weightForm},
      {"12.5", 21, 96, kFamily3, weightForm},
      {"12.5 kg ", 21, 96, kFamily3, weightForm},
      {"Error", 21, 96, kFamily3, weightForm},
      {"error 5", 21, 96, kFamily3, weightForm},
      {"12.5 a1", 21, 96, kFamily3, "unknown weight unit"},
      {"1 u2", 21, 96, kFamily2, "unknown weight unit"},
      {"4294967296 kg", 21, 96, kFamily3, "value is too large"},
      {"429496729.6 kg", 21, 96, kFamily3, "value is too large"},
      {"0." + std::string(129, '0') + " kg", 21, 96, kFamily3, "value is too large"},
      {"1", 0, 8, kFamily3, "data type is not supported"},
      {"1", 5, 64, kFamily3, "data type is not supported"},
      {"1", 9, 64, kFamily3, "data type is not supported"},
      {"1", 13, 64, kFamily3, "data type is not supported"},
      {"1", 22, 8, kFamily3, "data type is not supported"},
      {"1", 257, 8, kFamily3, "data type is not supported"},
  };
  for (const auto& c : cases) {
    QuarnConverter converter;
    Bytes out = {0xAA};
    EXPECT_EQ(refusal([&] { converter.convertToDevice(c.text, out, c.type, c.bits, device(c.model)); }), c.message)
        << c.text << " type " << c.type;
    EXPECT_EQ(out, Bytes{0xAA}) << c.text;
  }
}

// Every range a field has, towards the instrument: the value at each bound
// is encoded and decodes to the same value; one past it is refused (an
// exception, or false where the change to the encoding type already fails),
// with nothing appended.
TEST(ConvertToDeviceErrors, RangesHoldAtEachBoundAndRefuseOnePast) {
  constexpr const char* kFalse = "(false)";
  const struct {
    std::string text;
    std::uint16_t type;
    std::uint16_t bits;
    int model;
    Bytes bytes;         // at the bound: the field
    std::string result;  // at the bound: the decoded value; past it: the refusal
  } cases[] = {
      {"255", 2, 8, kFamily3, {0xFF}, "UI1:255"},
      {"256", 2, 8, kFamily3, {}, kFalse},
      {"0", 6, 8, kFamily3, {0x00}, "UI1:0"},
      {"-1", 6, 8, kFamily3, {}, kFalse},
      {"32767", 3, 16, kFamily3, {0x7F, 0xFF}, "I2:32767"},
      {"32768", 3, 16, kFamily3, {}, "value too large"},
      {"-32768", 3, 16, kFamily3, {0x80, 0x00}, "I2:-32768"},
      {"-32769", 3, 16, kFamily3, {}, "value too small"},
      {"2147483647", 4, 32, kFamily3, {0x7F, 0xFF, 0xFF, 0xFF}, "I4:2147483647"},
      {"2147483648", 4, 32, kFamily3, {}, kFalse},
      {"-2147483648", 12, 32, kFamily3, {0x80, 0x00, 0x00, 0x00}, "I4:-2147483648"},
      {"-2147483649", 12, 32, kFamily3, {}, kFalse},
      {"65535", 7, 16, kFamily3, {0xFF, 0xFF}, "I4:65535"},
      {"65536", 7, 16, kFamily3, {}, "value too large"},
      {"0", 7, 16, kFamily3, {0x00, 0x00}, "I4:0"},
      {"-1", 7, 16, kFamily3, {}, "value too small"},
      {"4294967295", 8, 32, kFamily3, {0xFF, 0xFF, 0xFF, 0xFF}, "R8:4294967295.000000"},
      {"4294967296", 8, 32, kFamily3, {}, "value too large"},
      {"0", 8, 32, kFamily3, {0x00, 0x00, 0x00, 0x00}, "R8:0.000000"},
      {"-1", 8, 32, kFamily3, {}, "value too small"},
      {"127", 10, 8, kFamily3, {0x7F}, "I2:127"},
      {"128", 10, 8, kFamily3, {}, "value too large"},
      {"-128", 10, 8, kFamily3, {0x80}, "I2:-128"},
      {"-129", 10, 8, kFamily3, {}, "value too small"},
      {"32767", 11, 16, kFamily3, {0x7F, 0xFF}, "I2:32767"},
      {"32768", 11, 16, kFamily3, {}, kFalse},
      {"-32768", 11, 16, kFamily3, {0x80, 0x00}, "I2:-32768"},
      {"-32769", 11, 16, kFamily3, {}, kFalse},
      {"3.4028235e38", 14, 32, kFamily3, {0x7F, 0x7F, 0xFF, 0xFF}, "R4:340282346638528859811704183484516925440.000000"},
      {"3.5e38", 14, 32, kFamily3, {}, kFalse},
      // Six bytes (every family but 3) hold value x 1000 in [-2^47, 2^47).
      {"140737488355.327", 16, 48, kFamily2, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "R8:140737488355.326996"},
      {"140737488355.328", 16, 48, kFamily2, {}, "value too large"},
      {"-140737488355.328", 16, 48, kFamily2, {0x80, 0, 0, 0, 0, 0}, "R8:-140737488355.328003"},
      {"-140737488355.329", 16, 48, kFamily2, {}, "value too small"},
      {"140737488355.327", 16, 48, kFamily1, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "R8:140737488355.326996"},
      {"140737488355.328", 16, 48, kFamily1, {}, "value too large"},
      {"140737488355.328", 16, 64, kFamily3, {0, 0, 0x80, 0, 0, 0, 0, 0}, "R8:140737488355.328003"},
      {"9999-12-31", 17, 32, kFamily3, {0x99, 0x99, 0x12, 0x31}, "BSTR:9999-12-31"},
      {"9999-13-31", 17, 32, kFamily3, {}, "should be 9999-99-99"},
      {"9999-12-32", 17, 32, kFamily3, {}, "should be 9999-99-99"},
      {"23:59:59.99", 18, 32, kFamily3, {0x23, 0x59, 0x59, 0x99}, "BSTR:23:59:59.99"},
      {"24:59:59.99", 18, 32, kFamily3, {}, "should be 99:99:99[.99]"},
      {"23:60:59.99", 18, 32, kFamily3, {}, "should be 99:99:99[.99]"},
      {"23:59:60.99", 18, 32, kFamily3, {}, "should be 99:99:99[.99]"},
      {"23:59:59.999", 18, 32, kFamily3, {}, "should be 99:99:99[.99]"},
      {"23:59:59.05", 18, 32, kFamily3, {0x23, 0x59, 0x59, 0x05}, "BSTR:23:59:59.05"},
      {"23:59:59.5", 18, 32, kFamily3, {}, "should be 99:99:99[.99]"},
      {"9999-12-31-23:59:59.99", 19, 64, kFamily3, {0x99, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 0x99},
       "BSTR:9999-12-31-23:59:59.99"},
      {"9999-12-31-23:59:60.99", 19, 64, kFamily3, {}, "YYYY-MM-DD-HH:MM:SS[.xx]"},
      {"9999-12-31-23:59:59.9", 19, 64, kFamily3, {}, "YYYY-MM-DD-HH:MM:SS[.xx]"},
      {"2024-01-02-03:04:05.999", 19, 64, kFamily3, {}, "should be YYYY-MM-DD-HH:MM:SS[.xx]"},
      // The error number of a weight record: 4 bits in layouts A and B, 8 in C.
      {"Error 15", 21, 96, kFamily2, {0, 0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0}, "BSTR:Error 15"},
      {"Error 16", 21, 96, kFamily2, {}, "value is too large"},
      {"Error 15", 21, 96, kFamily3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0, 0}, "BSTR:Error 15"},
      {"Error 16", 21, 96, kFamily3, {}, "value is too large"},
      {"Error 255", 21, 96, kFamily3C, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0}, "BSTR:Error 255"},
      {"Error 256", 21, 96, kFamily3C, {}, "value is too large"},
      {"Error 99999999999", 21, 96, kFamily3C, {}, "value is too large"},
      {"4294967295 kg", 21, 96, kFamily3, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0x03, 0, 0x08, 0, 0, 0, 0}, "BSTR:4294967295 kg"},
      {"4294967296 kg", 21, 96, kFamily3, {}, "value is too large"},
      {"-0." + std::string(127, '0') + "1 kg", 21, 96, kFamily3, {0, 0, 0, 0x01, 0x80, 0x03, 0, 0x09, 0, 0, 0, 0},
       "BSTR:-0." + std::string(127, '0') + "1 kg"},
      {"-0." + std::string(128, '0') + "1 kg", 21, 96, kFamily3, {}, "value is too large"},
  };
  for (const auto& c : cases) {
    QuarnConverter encoder;
    Bytes out = {0xAA};
    std::string outcome;
    try {
      outcome = encoder.convertToDevice(c.text, out, c.type, c.bits, device(c.model)) ? "" : kFalse;
    } catch (const std::invalid_argument& e) {
      outcome = e.what();
    }
    if (c.bytes.empty()) {
      EXPECT_EQ(outcome, c.result) << c.text << " type " << c.type;
      EXPECT_EQ(out, Bytes{0xAA}) << c.text << " type " << c.type;
      continue;
    }
    ASSERT_EQ(outcome, "") << c.text << " type " << c.type;
    EXPECT_EQ(hex(Bytes(out.begin() + 1, out.end())), hex(c.bytes)) << c.text << " type " << c.type;
    QuarnConverter decoder;
    int position = 1;
    decoder.fromDevice(out.data(), out.size(), position, c.type, c.bits, device(c.model));
    EXPECT_EQ(shown(decoder), c.result) << c.text << " type " << c.type;
    EXPECT_EQ(position, static_cast<int>(out.size()));
  }
}

TEST(ConvertToDeviceErrors, TextsThatAreNoValueOfTheTypeGiveFalse) {
  const struct {
    const char* text;
    std::uint16_t type;
  } cases[] = {{"abc", 4}, {"256", 2}, {"maybe", 1}, {"1e40", 14}, {"40000", 10}, {"12,5.5,", 15}, {"", 12}};
  for (const auto& c : cases) {
    QuarnConverter converter;
    Bytes out = {0xAA};
    EXPECT_FALSE(converter.convertToDevice(c.text, out, c.type, 32, device(kFamily3))) << c.text;
    EXPECT_EQ(out, Bytes{0xAA}) << c.text;
  }
}

// ---------------------------------------------------------------- decoding

TEST(FromDevice, DecodesEachFieldType) {
  const struct {
    Bytes bytes;
    std::uint16_t type;
    std::uint16_t bits;
    int model;
    std::string value;
    int consumed;
  } cases[] = {
      {{0x00}, 1, 8, kFamily3, "BOOL:0", 1},
      {{0x02}, 1, 8, kFamily3, "BOOL:-1", 1},
      {{0xC8}, 2, 8, kFamily3, "UI1:200", 1},
      {{0xC8}, 6, 8, kFamily3, "UI1:200", 1},
      {{0xFF, 0xFE}, 3, 16, kFamily3, "I2:-2", 2},
      {{0x80, 0x00}, 11, 16, kFamily3, "I2:-32768", 2},
      {{0xFF, 0xFF, 0xFF, 0xFE}, 4, 32, kFamily3, "I4:-2", 4},
      {{0x80, 0x00, 0x00, 0x00}, 12, 32, kFamily3, "I4:-2147483648", 4},
      {{0xFF, 0xFF}, 7, 16, kFamily3, "I4:65535", 2},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 8, 32, kFamily3, "R8:4294967295.000000", 4},
      {{0x80}, 10, 8, kFamily3, "I2:-128", 1},
      {{0x3F, 0xC0, 0x00, 0x00}, 14, 32, kFamily3, "R4:1.500000", 4},
      {{0xC0, 0, 0, 0, 0, 0, 0, 0}, 15, 64, kFamily3, "R8:-2.000000", 8},
      {{0, 0, 0, 0, 0, 0, 0x05, 0xDC}, 16, 64, kFamily3, "R8:1.500000", 8},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFA, 0x24}, 16, 48, kFamily2, "R8:-1.500000", 6},
      {{0x80, 0, 0, 0, 0, 0}, 16, 48, kFamily2, "R8:-140737488355.328003", 6},  // sign from the top bit
      {{0, 0, 0, 0, 0x05, 0xDC}, 16, 48, kFamily1, "R8:1.500000", 6},
      {{0x20, 0x24, 0x02, 0x29}, 17, 32, kFamily3, "BSTR:2024-02-29", 4},
      {{0x00, 0x99, 0x01, 0x02}, 17, 32, kFamily3, "BSTR:99-01-02", 4},  // the year without leading zeros
      {{0x07, 0x05, 0x03, 0x00}, 18, 32, kFamily3, "BSTR:07:05:03.00", 4},
      {{0x20, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 19, 64, kFamily3, "BSTR:2024-01-02-03:04:05.06", 8},
      {{0x03, 'a', 'b', 'c', 'd'}, 20, 80, kFamily3, "BSTR:abc", 4},
      {{0x00}, 256, 80, kFamily3, "BSTR:", 1},
      {{0x02, 0xE9, 0x41}, 256, 80, kFamily3, "BSTR:\xC3\xA9" "A", 3},  // Latin-1
      {{0x01, 0x3F, 0x1B, 0xFF}, kHex, 20, kFamily3, "BSTR:013f1b", 3},
      {{}, kHex, 0, kFamily3, "BSTR:", 0},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 5, 64, kFamily3, "EMPTY", 8},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 9, 64, kFamily3, "EMPTY", 8},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 13, 64, kFamily3, "EMPTY", 8},
      {{0, 0, 0x30, 0x39, 0xFE, 0x03, 0, 0, 0, 0, 0, 'A'}, 21, 96, kFamily3, "BSTR:123.45 kg", 12},
      {{0, 0, 0, 0x0C, 0x02, 0x03, 0, 0, 0, 0, 0, 'A'}, 21, 96, kFamily3, "BSTR:1200.00 kg", 12},
      {{0, 0, 0, 0x0F, 0xFF, 0x10, 0, 0, 0, 0, 0, 'A'}, 21, 96, kFamily3, "BSTR:1.5 ", 12},  // no name above 15
      {{0, 0, 0, 0x0F, 0xFF, 0x10, 0, 0, 0, 0, 0, 'A'}, 21, 96, kFamily2, "BSTR:1.5 mg", 12},  // A: unit 1, format 0
      {{0, 0, 0, 0x0F, 0xFF, 0x03, 0, 0, 0, 0x50, 0, 'A'}, 21, 96, kFamily3, "BSTR:Error 5", 12},
  };
  for (const auto& c : cases) {
    Bytes data = {0xEE};  // the field starts at position 1
    data.insert(data.end(), c.bytes.begin(), c.bytes.end());
    QuarnConverter converter;
    converter.set(99);  // replaced by every decode
    int position = 1;
    converter.fromDevice(data.data(), data.size(), position, c.type, c.bits, device(c.model));
    EXPECT_EQ(shown(converter), c.value) << hex(c.bytes) << "type " << c.type;
    EXPECT_EQ(position, 1 + c.consumed) << hex(c.bytes) << "type " << c.type;
    EXPECT_EQ(converter.fieldType(), c.type);
  }
}

TEST(FromDeviceErrors, RefuseWithTheirMessage) {
  const struct {
    Bytes bytes;
    std::uint16_t type;
    std::uint16_t bits;
    int model;
    int position;
    std::string message;
  } cases[] = {
      {{}, 4, 32, kFamily3, 0, "data too short"},
      {{0, 0, 0}, 4, 32, kFamily3, 0, "data too short"},
      {{0, 0, 0, 0}, 4, 32, kFamily3, 1, "data too short"},
      {{0, 0, 0, 0}, 4, 32, kFamily3, -1, "data too short"},
      {{0, 0, 0, 0}, 1, 8, kFamily3, 5, "data too short"},
      {{0, 0, 0, 0, 0, 0}, 16, 64, kFamily3, 0, "data too short"},
      {{0, 0, 0, 0, 0}, 16, 48, kFamily2, 0, "data too short"},
      {{0, 0, 0, 0, 0, 0, 0}, 5, 64, kFamily3, 0, "data too short"},
      {{}, 20, 80, kFamily3, 0, "data too short"},
      {{0x05, 'a'}, 20, 80, kFamily3, 0, "data too short"},
      {{0x01, 0x02}, kHex, 20, kFamily3, 0, "data too short"},
      {Bytes(11, 0), 21, 96, kFamily3, 0, "data too short"},
      {{0}, 0, 8, kFamily3, 0, "data type is not supported"},
      {{0}, 22, 8, kFamily3, 0, "data type is not supported"},
      {{0}, 257, 8, kFamily3, 0, "data type is not supported"},
      {{0x20, 0x2A, 0x01, 0x01}, 17, 32, kFamily3, 0, "invalid bcd data"},
      {{0x20, 0x24, 0x01, 0xF1}, 17, 32, kFamily3, 0, "invalid bcd data"},
      {{0x20, 0x24, 0x13, 0x01}, 17, 32, kFamily3, 0, "wrong data"},
      {{0x20, 0x24, 0x01, 0x32}, 17, 32, kFamily3, 0, "wrong data"},
      {{0x24, 0x00, 0x00, 0x00}, 18, 32, kFamily3, 0, "wrong data"},
      {{0x12, 0x60, 0x00, 0x00}, 18, 32, kFamily3, 0, "wrong data"},
      {{0x12, 0x00, 0x00, 0xA0}, 18, 32, kFamily3, 0, "invalid bcd data"},
      {{0x20, 0x24, 0x13, 0x01, 0, 0, 0, 0}, 19, 64, kFamily3, 0, "should be 9999-99-99"},
      {{0x20, 0x24, 0x01, 0x01, 0x24, 0, 0, 0}, 19, 64, kFamily3, 0, "should be 9999-99-99"},
      {{0x20, 0x24, 0x01, 0x01, 0x00, 0, 0, 0x0B}, 19, 64, kFamily3, 0, "invalid bcd data"},
  };
  for (const auto& c : cases) {
    QuarnConverter converter;
    int position = c.position;
    EXPECT_EQ(refusal([&] {
                converter.fromDevice(c.bytes.data(), c.bytes.size(), position, c.type, c.bits, device(c.model));
              }),
              c.message)
        << hex(c.bytes) << "type " << c.type;
    EXPECT_EQ(position, c.position);
  }
}

// ---------------------------------------------------------------- weight record

TEST(WeightRecord, LayoutFollowsFamilyAndModel) {
  const struct {
    int model;
    Layout layout;
  } cases[] = {{0, Layout::A}, {1, Layout::A},  {5, Layout::B},  {6, Layout::B},  {8, Layout::B},
               {9, Layout::C}, {10, Layout::C}, {2, Layout::A},  {4, Layout::A},  {100, Layout::A}};
  for (const auto& c : cases) EXPECT_EQ(QuarnConverter::layoutFor(device(c.model)), c.layout) << c.model;
  EXPECT_EQ(QuarnConverter::layoutFor(DeviceType()), Layout::A);
}

TEST(WeightRecord, DecodesEachLayout) {
  const Bytes record = {0x00, 0x00, 0x30, 0x39, 0xFE, 0x3A, 0x5B, 0xFF, 0xF6, 0xE7, 0xC8, 0x41};
  const struct {
    Layout layout;
    unsigned unit, unit2, flags, flags2, error, formatLow, formatHigh;
  } cases[] = {
      {Layout::A, 0x3, 0x5, 0xFF, 0x6F, 0xB, 0xA, 0x7},
      {Layout::B, 0x3A, 0x5B, 0xFF, 0x6F, 0xE, 0x7, 0xC},
      {Layout::C, 0x3A, 0x5B, 0x81, 0x00, 0xE7, 0x8, 0x1},
  };
  for (const auto& c : cases) {
    QuarnConverter r;
    r.decodeWeightRecord(record.data(), c.layout);
    const int layout = static_cast<int>(c.layout);
    EXPECT_EQ(r.mantissa(), 12345u) << layout;
    EXPECT_EQ(r.exponent(), -2) << layout;
    EXPECT_EQ(r.unit(), c.unit) << layout;
    EXPECT_EQ(r.unit2(), c.unit2) << layout;
    EXPECT_EQ(r.flags(), c.flags) << layout;
    EXPECT_EQ(r.flags2(), c.flags2) << layout;
    EXPECT_EQ(r.errorNumber(), c.error) << layout;
    EXPECT_EQ(r.formatLow(), c.formatLow) << layout;
    EXPECT_EQ(r.formatHigh(), c.formatHigh) << layout;
    EXPECT_EQ(r.letter(), 'A') << layout;
    EXPECT_EQ(r.rawRecord(), record) << layout;
    EXPECT_EQ(r.rawText(), "00003039fe3a5bfff6e7c841") << layout;
    EXPECT_EQ(r.weightValue(), -123.45) << layout;  // flag 7: wire bit 01
  }
}

TEST(WeightRecord, MapsStatusBitsFromTheMostSignificantDown) {
  // wire byte 7 or 8 -> flags() or flags2()
  const struct {
    Layout layout;
    std::uint8_t byte7, byte8;
    unsigned flags, flags2;
  } cases[] = {
      {Layout::B, 0x80, 0x00, 0x01, 0x00},  // standstill: flag 0
      {Layout::B, 0x40, 0x00, 0x02, 0x00},  // zero: flag 1
      {Layout::B, 0x20, 0x00, 0x04, 0x00},
      {Layout::B, 0x10, 0x00, 0x08, 0x00},  // measured: flag 3
      {Layout::B, 0x08, 0x00, 0x10, 0x00},
      {Layout::B, 0x04, 0x00, 0x20, 0x00},
      {Layout::B, 0x02, 0x00, 0x40, 0x00},  // tared: flag 6
      {Layout::A, 0x01, 0x00, 0x80, 0x00},  // negative: flag 7
      {Layout::A, 0x00, 0x10, 0x00, 0x01},  // high nibble of byte 8: low nibble of flags2
      {Layout::A, 0x00, 0xA0, 0x00, 0x0A},
      {Layout::B, 0x00, 0x08, 0x00, 0x10},  // bits 3..0: flags2 bits 4..7
      {Layout::B, 0x00, 0x04, 0x00, 0x20},
      {Layout::B, 0x00, 0x02, 0x00, 0x40},
      {Layout::B, 0x00, 0x01, 0x00, 0x80},
      {Layout::C, 0x7E, 0xFE, 0x00, 0x00},  // C reads only 80 and 01 of byte 7, bit 0 of byte 8
      {Layout::C, 0x81, 0x01, 0x81, 0x80},
  };
  for (const auto& c : cases) {
    Bytes record(12, 0);
    record[7] = c.byte7;
    record[8] = c.byte8;
    QuarnConverter r;
    r.decodeWeightRecord(record.data(), c.layout);
    EXPECT_EQ(r.flags(), c.flags) << hex(record);
    EXPECT_EQ(r.flags2(), c.flags2) << hex(record);
  }
  QuarnConverter r;
  const Bytes standstill = {0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0};
  r.decodeWeightRecord(standstill.data(), Layout::B);
  EXPECT_TRUE(r.flag(0));
  EXPECT_FALSE(r.flag(7));
}

TEST(WeightRecord, WritesBackWhatItsLayoutHolds) {
  const Bytes record = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1, 0x23, 0x45, 0x67, 0x89};
  const struct {
    Layout layout;
    Bytes kept;  // the record with the bits the layout ignores cleared
  } cases[] = {
      {Layout::A, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1, 0x23, 0x40, 0x00, 0x89}},
      {Layout::B, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF1, 0x23, 0x45, 0x60, 0x89}},
      {Layout::C, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x81, 0x01, 0x45, 0x07, 0x89}},
  };
  for (const auto& c : cases) {
    QuarnConverter r;
    r.decodeWeightRecord(record.data(), c.layout);
    const auto written = r.weightRecordBytes(c.layout);
    EXPECT_EQ(hex(Bytes(written.begin(), written.end())), hex(c.kept)) << static_cast<int>(c.layout);
  }
}

TEST(WeightRecord, WeightValueScalesAndSigns) {
  const struct {
    Bytes record;
    double value;
  } cases[] = {
      {{0, 0, 0x04, 0xE2, 0xFE, 0, 0, 0x00, 0, 0, 0, 0}, 12.5},
      {{0, 0, 0x04, 0xE2, 0xFE, 0, 0, 0x01, 0, 0, 0, 0}, -12.5},
      {{0, 0, 0x00, 0x02, 0x03, 0, 0, 0x00, 0, 0, 0, 0}, 2000},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0, 0, 0x00, 0, 0, 0, 0}, 4294967295.0},
      {{0, 0, 0, 0x01, 0x80, 0, 0, 0x00, 0, 0, 0, 0}, 1e-128},
  };
  for (const auto& c : cases) {
    QuarnConverter r;
    r.decodeWeightRecord(c.record.data(), Layout::B);
    EXPECT_DOUBLE_EQ(r.weightValue(), c.value) << hex(c.record);
  }
}

TEST(WeightRecord, RawTextDecodesWithLayoutA) {
  QuarnConverter r;
  r.decodeRawText("00003039FE3a5bfff6e7c841");
  EXPECT_EQ(r.rawText(), "00003039fe3a5bfff6e7c841");
  EXPECT_EQ(r.mantissa(), 12345u);
  EXPECT_EQ(r.unit(), 3);  // layout A: the high nibble
  EXPECT_EQ(r.errorNumber(), 0xBu);
  EXPECT_EQ(r.formatHigh(), 7);

  const std::string bads[] = {"", "00003039fe3a5bfff6e7c84", "00003039fe3a5bfff6e7c8411", "00003039fe3a5bfff6e7c84g",
                                " 0003039fe3a5bfff6e7c841", std::string("00003039fe3a5bfff6e7c8\0" "1", 24)};
  for (const std::string& bad : bads) {
    EXPECT_EQ(refusal([&] { r.decodeRawText(bad); }), "raw weight record should be 24 hex digits") << bad;
    EXPECT_EQ(r.rawText(), "00003039fe3a5bfff6e7c841") << bad;  // unchanged
  }
}

// ---------------------------------------------------------------- texts

TEST(FormatWeight, GivesSixteenCharacters) {
  const struct {
    std::uint32_t mantissa;
    std::int8_t exponent;
    std::uint8_t unit, status, error;
    int digits;
    std::string text;
  } cases[] = {
      {5, -2, 3, 0x00, 0, 1, "       0.05  kg "},
      {12345, -2, 3, 0x00, 0, 0, "     123.45  kg "},
      {12345, -2, 3, 0x01, 0, 0, "    -123.45  kg "},
      {12345, -2, 3, 0x90, 0, 0, "    <123.45  kg>"},  // standstill and measured
      {12345, -2, 3, 0x98, 0, 0, "     123.45  kg "},  // ... but flag 4 set
      {12345, -2, 3, 0x80, 0, 0, "     123.45  kg "},  // ... but not measured
      {12345, -2, 3, 0x91, 0, 0, "   <-123.45  kg>"},
      {5, 0, 3, 0x00, 0, 3, "        005  kg "},
      {0, 0, 0, 0x00, 0, 0, "          0     "},
      {5, 2, 2, 0x00, 0, 0, "        500  g  "},  // positive exponents become digits
      {5, 3, 2, 0x00, 0, 8, " **********  g  "},  // ... only up to 9 digits
      {1000000000, 0, 2, 0x00, 0, 0, " **********  g  "},
      {5, 0, 2, 0x00, 0, 10, " **********  g  "},
      {5, -10, 2, 0x00, 0, 0, " **********  g  "},  // 0.0000000005 does not fit in 10
      {5, -10, 2, 0x90, 0, 0, " **********  g  "},  // no marks around stars
      {123456789, -3, 1, 0x01, 0, 0, " -123456.79  mg "},  // 9 digits negative: cut, rounded up
      {123456784, -3, 1, 0x01, 0, 0, " -123456.78  mg "},
      {123456789, -3, 1, 0x00, 0, 0, " 123456.789  mg "},
      {1, 0, 8, 0x00, 0, 0, "          1 pcs "},
      {1, 0, 14, 0x00, 0, 0, "          1  ?? "},
      {1, 0, 15, 0x00, 0, 0, "          1  %  "},
      {1, 0, 16, 0x00, 0, 0, "          1  ?? "},
      {1, 0, 3, 0x90, 7, 0, "    Error 7    "},
      {1, 0, 3, 0x00, 15, 0, "    Error15    "},
  };
  for (const auto& c : cases) {
    const Bytes record = {static_cast<std::uint8_t>(c.mantissa >> 24), static_cast<std::uint8_t>(c.mantissa >> 16),
                          static_cast<std::uint8_t>(c.mantissa >> 8), static_cast<std::uint8_t>(c.mantissa),
                          static_cast<std::uint8_t>(c.exponent), c.unit, 0, c.status, 0,
                          static_cast<std::uint8_t>(c.error << 4), 0, 'A'};
    QuarnConverter r;
    r.decodeWeightRecord(record.data(), Layout::B);
    EXPECT_EQ(r.formatWeight(c.digits), c.text) << hex(record) << "digits " << c.digits;
    EXPECT_EQ(QuarnConverter::formatWeight(c.digits, r), c.text);
  }
}

TEST(DeviceErrorText, NamesTheAnswer) {
  const struct {
    Bytes answer;
    std::string text;
  } cases[] = {
      {{'e', 0x06, 0x06}, "e 0x6 0x6: DB: table empty"},
      {{'e', 0x09, 0x05}, "e 0x9 0x5: no more records"},
      {{'e', 0x06, 0x00}, "e 0x6 0x0: DB: success"},
      {{'e', 0x06, 0x20}, "e 0x6 0x20: DB: Can't close "},
      {{'e', 0x06, 0x21}, "e 0x6 0x21: "},
      {{'e', 0x02, 0x20}, "e 0x2 0x20: weigh point error"},
      {{'e', 0x01, 0x0B}, "e 0x1 0xb: rfh, rfl, rfe - sequence interrupted"},
      {{'e', 0x05, 0x1A}, "e 0x5 0x1a: S88 interface is off"},
      {{'e', 0x07, 0x07}, "e 0x7 0x7: "},
      {{'f', 0x09, 0x05}, "f 0x9 0x5: "},
      {{'e', 0x09, 0x05, 0xFF}, "e 0x9 0x5: no more records"},
      {{'e', 0xAB, 0x00}, "e 0xab 0x0: "},
      {{'e', 0x06}, "e 0x6: "},  // short answers: what is there
      {{'e'}, "e: "},
      {{}, ": "},
  };
  for (const auto& c : cases) EXPECT_EQ(QuarnConverter::deviceErrorText(c.answer), c.text) << hex(c.answer);
}

TEST(CanonicalType, FollowsTheFieldType) {
  const struct {
    std::uint16_t type;
    VARTYPE vt;
  } cases[] = {{0, VT_EMPTY},  {1, VT_BOOL},  {2, VT_UI1},    {3, VT_I2},     {4, VT_I4},     {5, VT_EMPTY},
               {6, VT_UI1},    {7, VT_I4},    {8, VT_R8},     {9, VT_EMPTY},  {10, VT_I2},    {11, VT_I2},
               {12, VT_I4},    {13, VT_EMPTY}, {14, VT_R4},   {15, VT_R8},    {16, VT_R8},    {17, VT_BSTR},
               {18, VT_BSTR},  {19, VT_BSTR}, {20, VT_BSTR},  {21, VT_BSTR},  {22, VT_EMPTY}, {256, VT_BSTR},
               {257, VT_EMPTY}, {0x8000, VT_BSTR}, {0x8123, VT_BSTR}};
  for (const auto& c : cases) EXPECT_EQ(QuarnConverter::canonicalType(c.type), c.vt) << c.type;
}

TEST(Locale, ADecimalCommaChangesNoText) {
  const char* name = lumbra::test::useDecimalCommaLocale();
  if (name == nullptr) std::cout << "note: no locale with a decimal comma is installed; checked under C\n";
  QuarnConverter c;
  Bytes out;
  ASSERT_TRUE(c.convertToDevice("12.50 kg", out, 21, 96, device(kFamily3)));
  int position = 0;
  c.fromDevice(out.data(), out.size(), position, 21, 96, device(kFamily3));
  EXPECT_EQ(c.valueText(), "12.50 kg");
  EXPECT_EQ(c.formatWeight(0), "      12.50  kg ");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
