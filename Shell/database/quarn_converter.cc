/*
 * Converts field values between client texts and the byte encodings an instrument uses, in both
 * directions, chosen by a numeric field type. convertToDevice stores the text in the converter,
 * changes it to the type conversionType picks, range-checks it and appends big-endian, BCD,
 * length-prefixed or hex bytes to the output. fromDevice checks that the bytes at a position
 * exist, sets the converter's value from them and advances the position past the field. Weight
 * fields use a fixed record whose layout (A, B or C) follows the device family and model.
 * encodeWeight, decodeWeightRecord, weightRecordBytes, weightValue, formatWeight and rawText all
 * share the same mantissa, exponent, unit, flag, error and format members. Any refused input
 * throws std::invalid_argument with one of the short messages below, and deviceErrorText turns an
 * instrument's error answer into text.
 */
#include "database/quarn_converter.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "base/regex.h"

namespace {

using WeightLayout = QuarnConverter::WeightLayout;

// These messages are passed to refuse() and become the what() text of the std::invalid_argument it
// throws.
constexpr const char* kNotSupported = "data type is not supported";
constexpr const char* kDataTooShort = "data too short";
constexpr const char* kTooLarge = "value too large";
constexpr const char* kTooSmall = "value too small";
constexpr const char* kDateForm = "should be 9999-99-99";
constexpr const char* kTimeForm = "should be 99:99:99[.99]";
constexpr const char* kDateTimeForm = "should be YYYY-MM-DD-HH:MM:SS[.xx]";
constexpr const char* kDateTimeRange = "YYYY-MM-DD-HH:MM:SS[.xx]";
constexpr const char* kHexForm = "should be 01 3f 1b...";
constexpr const char* kHexTooLong = "to long ...";
constexpr const char* kWeightTooLarge = "value is too large";
constexpr const char* kUnknownUnit = "unknown weight unit";
constexpr const char* kWeightForm =
    "should be [+|-]xxxxx.xxxx [mg|g|kg|t|lb|l|s|%|no Unit|a1|u1|u2|u3|u4|u5] or Error XX";
constexpr const char* kInvalidBcd = "invalid bcd data";
constexpr const char* kWrongData = "wrong data";
constexpr const char* kRawTextForm = "raw weight record should be 24 hex digits";

// The exponent is one signed byte: at most 128 decimals.
constexpr std::size_t kMaxWeightDecimals = 128;

// A unit's code is its index here. encodeWeight looks up a parsed unit name to get its code, so
// the order must match the instrument's unit codes. A unit that weightPattern accepts but this
// table lacks (a1, u1, u2) is refused as unknown.
constexpr const char* kUnitNames[16] = {"no Unit", "mg", "g", "kg", "t",  "lb", "l",  "s",
                                        "pcs",     "oz", "u3", "u4", "u5", "u6", "u7", "%"};
// These are fixed three-character unit texts for formatWeight, indexed like kUnitNames so that
// formatted weights line up in columns.
constexpr const char* kUnitTexts[16] = {"   ", " mg", " g ", " kg", " t ", " lb", " l ", " s ",
                                        "pcs", " oz", " u3", " u4", " u5", " u6", " ??", " % "};

// Indexed by the third byte of an 'e' answer whose second byte is 0x06. Only codes 0 to 32 have a
// text.
constexpr const char* kDbStatusTexts[33] = {
    "DB: success",
    "DB: double entry",
    "DB: out of memory",
    "DB: no handle",
    "DB: already exists",
    "DB: not found",
    "DB: table empty",
    "DB: pointer behind table",
    "DB: pointer at top",
    "DB: table not empty",
    "DB: table is write protected",
    "DB: leave records locked",
    "DB: protection error",
    "DB: invalid function",
    "DB: already locked",
    "DB: not locked",
    "DB: record is locked",
    "DB: is already open",
    "DB: wrong fieldnr",
    "DB: fields not defined",
    "DB: fields already defined",
    "DB: parameter error",
    "DB: string length exceeds max.",
    "DB: wrong type of keyfield",
    "DB: illegal fieldtype",
    "DB: wrong fieldname",
    "DB: wrong number of fields",
    "DB: duplicate key",
    "DB: wrong stringsize",
    "DB: timout !!!",
    "DB: DBASE corrupted",
    "DB: Name of table too long",
    "DB: Can't close ",
};

// An instrument error number is the second and third answer bytes, high byte first.
struct DeviceError {
  std::uint16_t number;
  const char* text;
};

// deviceErrorText scans this table in full, appending the text of every entry whose number
// matches.
constexpr DeviceError kDeviceErrors[] = {
    {0x101, "wrong command"},
    {0x102, "command length is wrong"},
    {0x103, "parameter error: value not allowed"},
    {0x105, "command not allowed at the moment"},
    {0x108, "communication pool empty"},
    {0x10B, "rfh, rfl, rfe - sequence interrupted"},
    {0x110, "system still starting"},
    {0x200, "weigh point error"},
    {0x220, "weigh point error"},
    {0x301, "WP unknown"},
    {0x30D, "batch mode unknown"},
    {0x30E, "sequence number unknown"},
    {0x314, "software version is not supported"},
    {0x507, "out of memory"},
    {0x509, "parameter is in use"},
    {0x50A, "FB is unknown"},
    {0x50B, "invalid memory (SPM) address"},
    {0x50C, "invalid variable type"},
    {0x50D, "no instance"},
    {0x50E, "init not started with <as> command"},
    {0x50F, "group does exist already"},
    {0x510, "invalid instance number"},
    {0x511, "invalid symbol number"},
    {0x512, "cannot write output variable"},
    {0x513, "unit number too large"},
    {0x514, "no internal mail memory"},
    {0x515, "group is unknown"},
    {0x517, "WP not valid"},
    {0x518, "negative float value not allowed"},
    {0x519, "production still active"},
    {0x51A, "S88 interface is off"},
    {0x801, "keyboard is busy"},
    {0x802, "CE_SIM_NOT_ACTIVE"},
    {0x901, "database is locked"},
    {0x902, "no such table"},
    {0x903, "unknown condition"},
    {0x904, "crc error in received record"},
    {0x905, "no more records"},
};

// The patterns of the client texts. "\t" is the tab character itself.
const Regex& datePattern() {
  // Groups 1 to 3 are year, month and day. Only leading tabs and spaces are allowed, and nothing
  // may follow the day.
  static const Regex pattern("^[\t ]*([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$");
  return pattern;
}
const Regex& timePattern() {
  // Groups 1 to 3 take any number of digits, and convertToDevice range-checks them afterwards. The
  // character before the hundredths may be any one character or none, and group 4 holds zero to
  // two digits, so "8:30:05" matches with empty hundredths.
  static const Regex pattern("^[\t ]*([0-9]+):([0-9]+):([0-9]+).?([0-9]?[0-9]?)$");
  return pattern;
}
const Regex& dateTimePattern() {
  // This is the date pattern and the time pattern joined by '-', giving seven groups: year, month,
  // day, hour, minute, second and hundredths.
  static const Regex pattern(
      "^[\t ]*([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])-([0-9]+):([0-9]+):([0-9]+).?([0-9]?[0-9]?)$");
  return pattern;
}
const Regex& weightPattern() {
  // Group 1 is the signed integer part (the sign class also admits '|'), group 2 the fraction
  // digits and group 3 the unit. "no Unit" must be written in full.
  static const Regex pattern(
      // The one character between the integer and the fraction digits (the
      // decimal point or comma) is never a letter: "5kg" is 5 kg, not 5 g
      // with "k" taken for the point.
      "^[\t ]*([+|-]?[0-9]+)[^A-Za-z]?([0-9]*)?[\t ]*(mg|g|kg|t|lb|l|s|%|no Unit|a1|u1|u2|u3|u4|u5)$");
  return pattern;
}
const Regex& errorPattern() {
  // Only the start is anchored, so "Error 5 overload" also matches with group 1 = "5".
  static const Regex pattern("^Error ([0-9]+)");
  return pattern;
}

// Every refusal in this file goes through here, so callers only need to catch
// std::invalid_argument.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Decimal digits as a number; anything above `cap` gives `cap`. An empty
// text is 0.
std::uint64_t decimal(std::string_view digits, std::uint64_t cap) {
  // Stopping at the cap also keeps the sum from overflowing: decimal("12345", 99) returns 99 after
  // reading "123". The digits are taken as 0 to 9 without a check, because the patterns only
  // capture digits.
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > cap) return cap;
  }
  return value;
}

void appendBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int count) {
  // Only the low `count` bytes are written: 0x1234 with count 2 gives 12 34, and a negative int64
  // written with count 6 keeps its low 48 bits.
  for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t readBigEndian(const std::uint8_t* data, int count) {
  std::uint64_t value = 0;
  // Count must be at most 8, or the early bytes shift out of the 64-bit value.
  for (int i = 0; i < count; ++i) value = (value << 8) | data[i];
  return value;
}

// Only the last two decimal digits are encoded: 24 gives 0x24, and 123 gives 0x23. Callers split a
// year into two calls, so 2024 becomes 0x20 0x24.
std::uint8_t bcdByte(unsigned value) { return static_cast<std::uint8_t>(((value / 10) % 10) << 4 | (value % 10)); }

// The numbers of `count` BCD bytes, one per byte. Throws "invalid bcd data"
// for a nibble above 9.
void readBcd(const std::uint8_t* data, int count, unsigned* values) {
  for (int i = 0; i < count; ++i) {
    const unsigned high = data[i] >> 4, low = data[i] & 0x0F;
    if (high > 9 || low > 9) refuse(kInvalidBcd);
    // 0x59 gives 59, and 0x5A is refused.
    values[i] = high * 10 + low;
  }
}

std::string twoDigits(unsigned value) {
  char text[8];
  // Values below 10 get a leading zero (7 gives "07"), and values above 99 keep all their digits.
  std::snprintf(text, sizeof text, "%02u", value);
  return text;
}

// Produces lower-case digits with no separators: {0x3f, 0x1b} gives "3f1b". convertToDevice
// accepts this form back, since it takes only lower case and drops spaces.
std::string hexDigits(const std::uint8_t* data, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

// The value of a hex digit of either case, or -1.
int hexValue(char c) {
  // decodeRawText relies on this accepting both cases, while convertToDevice's hex check admits
  // only lower case.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// printf into a std::string of whatever length the result needs.
template <typename... Args>
std::string printed(const char* format, Args... args) {
  // The first call only measures the result. A size of zero or less (an error or an empty result)
  // gives an empty string.
  const int size = std::snprintf(nullptr, 0, format, args...);
  if (size <= 0) return {};
  // The extra byte is room for snprintf's terminating null, which the resize then removes.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.resize(static_cast<std::size_t>(size));
  return text;
}

// `value` with `decimals` digits after a point, whatever the process locale
// (printf would write the locale's decimal separator).
std::string fixedText(double value, int decimals) {
  char text[512];  // 10^136 with 128 decimals at most: the exponent is one byte
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  // If the result does not fit the buffer, to_chars reports an error and the text is empty.
  return result.ec == std::errc() ? std::string(text, result.ptr) : std::string();
}

// Once this bit is set, the field is a byte string whatever its other bits are, so both type
// switches test it first.
bool isHexType(std::uint16_t fieldType) { return (fieldType & QuarnConverter::kHexTypeBit) != 0; }

// The type a client text is changed to before it is encoded; VT_EMPTY for
// field types that cannot be encoded.
VARTYPE conversionType(std::uint16_t fieldType) {
  // This matches canonicalType except that type 3 becomes VT_I4, not VT_I2. That way
  // convertToDevice sees the full value and can refuse numbers outside 16 bits. Types 5, 9 and 13
  // give VT_EMPTY, so they can be decoded but never encoded.
  if (isHexType(fieldType)) return VT_BSTR;
  switch (fieldType) {
    case 1: return VT_BOOL;
    case 2:
    case 6: return VT_UI1;
    case 3:
    case 4:
    case 7:
    case 12: return VT_I4;
    case 10:
    case 11: return VT_I2;
    case 8:
    case 15:
    case 16: return VT_R8;
    case 14: return VT_R4;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 256: return VT_BSTR;
    default: return VT_EMPTY;
  }
}

// The status flags byte: wire bit 0x80 >> k is flag k.
std::uint8_t flagsFromWire(std::uint8_t wire) {
  // The bit order is reversed. Wire 0x90 (0x80 | 0x10) gives flags 0x09, meaning flags 0 and 3.
  std::uint8_t flags = 0;
  for (int k = 0; k < 8; ++k)
    if (wire & (0x80 >> k)) flags |= static_cast<std::uint8_t>(1 << k);
  return flags;
}
std::uint8_t flagsToWire(std::uint8_t flags) { return flagsFromWire(flags); }  // the mapping is its own inverse

// Byte 8: high nibble = flags2's low nibble; wire bit 3 - j = flags2 bit 4 + j.
std::uint8_t flags2FromWire(std::uint8_t wire) {
  // Example: wire 0xA5 gives low nibble 0x0A from the high nibble, plus bit 5 from wire 0x04 and
  // bit 7 from wire 0x01, so flags2 is 0xAA. flags2ToWire(0xAA) gives 0xA5 back.
  std::uint8_t flags2 = wire >> 4;
  for (int j = 0; j < 4; ++j)
    if (wire & (0x08 >> j)) flags2 |= static_cast<std::uint8_t>(1 << (4 + j));
  return flags2;
}
std::uint8_t flags2ToWire(std::uint8_t flags2) {
  std::uint8_t wire = static_cast<std::uint8_t>((flags2 & 0x0F) << 4);
  for (int j = 0; j < 4; ++j)
    if (flags2 & (1 << (4 + j))) wire |= static_cast<std::uint8_t>(0x08 >> j);
  return wire;
}

}  // namespace

QuarnConverter::WeightLayout QuarnConverter::layoutFor(const DeviceType& type) {
  // Every family other than 3 uses layout A. Family 3 uses C for models 9 and 10 and B for any
  // other model.
  if (type.getFamily() != 3) return WeightLayout::A;
  const std::int32_t model = type.getModel();
  return model == 9 || model == 10 ? WeightLayout::C : WeightLayout::B;
}

VARTYPE QuarnConverter::canonicalType(std::uint16_t fieldType) {
  // This differs from conversionType only for type 3, which is a 16-bit field and is decoded as a
  // short.
  if (isHexType(fieldType)) return VT_BSTR;
  switch (fieldType) {
    case 1: return VT_BOOL;
    case 2:
    case 6: return VT_UI1;
    case 3:
    case 10:
    case 11: return VT_I2;
    case 4:
    case 7:
    case 12: return VT_I4;
    case 8:
    case 15:
    case 16: return VT_R8;
    case 14: return VT_R4;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 256: return VT_BSTR;
    default: return VT_EMPTY;
  }
}

// Codes of 16 and above give an empty name.
std::string QuarnConverter::unitName(std::uint8_t code) { return code < 16 ? kUnitNames[code] : ""; }

// ---------------------------------------------------------------- encoding

bool QuarnConverter::convertToDevice(const std::string& text, std::vector<std::uint8_t>& out,
                                     std::uint16_t fieldType, std::uint16_t sizeBits, const DeviceType& type) {
  // Unsupported types are refused before the converter's state is touched.
  const VARTYPE target = conversionType(fieldType);
  if (target == VT_EMPTY) refuse(kNotSupported);
  fieldType_ = fieldType;
  set(text);
  // A text that cannot be changed to the target type returns false, leaving both out and bytes_
  // unchanged.
  if (!changeType(target, false)) return false;

  std::vector<std::uint8_t> field;
  std::vector<std::string> groups;
  if (isHexType(fieldType)) {
    // The hex digits come from the client text itself, not from the converted value. Spaces
    // anywhere are dropped, so "01 3f 1b" becomes "013f1b", and upper-case digits are refused.
    std::string digits;
    for (char c : text)
      if (c != ' ') digits += c;
    if (digits.size() % 2 != 0) refuse(kHexForm);
    if (digits.find_first_not_of("abcdef0123456789") != std::string::npos) refuse(kHexForm);
    // Capacity rounds up to whole bytes, so 12 bits give 2. Shorter input is padded at the end
    // with zero bytes: "01" in a 3-byte field gives 01 00 00.
    const std::size_t capacity = (static_cast<std::size_t>(sizeBits) + 7) / 8;
    if (digits.size() / 2 > capacity) refuse(kHexTooLong);
    for (std::size_t i = 0; i < digits.size(); i += 2)
      field.push_back(static_cast<std::uint8_t>(hexValue(digits[i]) << 4 | hexValue(digits[i + 1])));
    field.resize(capacity, 0);
  } else {
    switch (fieldType) {
      // Any non-zero boolVal, including VARIANT_TRUE (-1), is written as 1.
      case 1: field.push_back(value.boolVal != 0 ? 1 : 0); break;
      case 2:
      case 6: field.push_back(value.bVal); break;
      case 3:
        // The field is read back as a signed 16-bit number: a value outside
        // it would arrive cut to its low 16 bits (70000 as 4464).
        if (value.lVal > INT16_MAX) refuse(kTooLarge);
        if (value.lVal < INT16_MIN) refuse(kTooSmall);
        appendBigEndian(field, static_cast<std::uint32_t>(value.lVal), 2);
        break;
      case 4:
      // Types 4 and 12 take the whole 32-bit two's complement of lVal, so no range check is
      // needed.
      case 12: appendBigEndian(field, static_cast<std::uint32_t>(value.lVal), 4); break;
      case 7:
        // Type 7 is an unsigned 16-bit field, so negative values are refused rather than wrapped.
        if (value.lVal > 65535) refuse(kTooLarge);
        if (value.lVal < 0) refuse(kTooSmall);
        appendBigEndian(field, static_cast<std::uint32_t>(value.lVal), 2);
        break;
      case 8:
        // The range is that of an unsigned 32-bit number. The cast truncates any fraction, so 3.9
        // is sent as 3.
        if (value.dblVal > 4294967295.0) refuse(kTooLarge);
        if (value.dblVal < 0) refuse(kTooSmall);
        appendBigEndian(field, static_cast<std::uint32_t>(value.dblVal), 4);
        break;
      case 10:
        // Type 10 is one signed byte, so -1 is written as 0xFF.
        if (value.iVal > 127) refuse(kTooLarge);
        if (value.iVal < -128) refuse(kTooSmall);
        field.push_back(static_cast<std::uint8_t>(value.iVal));
        break;
      case 11: appendBigEndian(field, static_cast<std::uint16_t>(value.iVal), 2); break;
      // The IEEE bit patterns are sent unchanged, most significant byte first.
      case 14: appendBigEndian(field, std::bit_cast<std::uint32_t>(value.fltVal), 4); break;
      case 15: appendBigEndian(field, std::bit_cast<std::uint64_t>(value.dblVal), 8); break;
      case 16: {
        // value x 1000 must fit the field's signed integer of 8 or 6 bytes,
        // [-2^63, 2^63) or [-2^47, 2^47); beyond it the number would arrive
        // wrapped (2e11 as a negative number in 6 bytes). The bounds are
        // exact as doubles.
        const int size = type.getFamily() == 3 ? 8 : 6;
        const double bound = std::ldexp(1.0, 8 * size - 1);
        // Rounding to whole thousandths: -1.25 becomes -1250, which is sent in 6 bytes as FF FF FF
        // FF FB 1E.
        const double scaled = std::round(value.dblVal * 1000.0);
        // Written as !(scaled < bound) so that a NaN is refused as well.
        if (!(scaled < bound)) refuse(kTooLarge);
        if (scaled < -bound) refuse(kTooSmall);
        appendBigEndian(field, static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled)), size);
        break;
      }
      case 17: {
        if (!datePattern().search(text, &groups)) refuse(kDateForm);
        // The year fits four BCD digits: "2024-03-15" gives 20 24 03 15. Month 0 and day 0 pass,
        // and days are not checked against the month.
        const unsigned year = static_cast<unsigned>(decimal(groups[1], 9999));
        const unsigned month = static_cast<unsigned>(decimal(groups[2], 99));
        const unsigned day = static_cast<unsigned>(decimal(groups[3], 99));
        if (month > 12 || day > 31) refuse(kDateForm);
        field = {bcdByte(year / 100), bcdByte(year % 100), bcdByte(month), bcdByte(day)};
        break;
      }
      case 18: {
        if (!timePattern().search(text, &groups)) refuse(kTimeForm);
        // The cap of 1000 stops long digit runs from overflowing while still failing the range
        // checks below.
        const unsigned hour = static_cast<unsigned>(decimal(groups[1], 1000));
        const unsigned minute = static_cast<unsigned>(decimal(groups[2], 1000));
        const unsigned second = static_cast<unsigned>(decimal(groups[3], 1000));
        const unsigned hundredths = static_cast<unsigned>(decimal(groups[4], 1000));
        // A single digit after the seconds would be taken as hundredths
        // (".5" as 5/100 s): only two digits, or none, say what they mean.
        if (groups[4].size() == 1) refuse(kTimeForm);
        if (hour > 23 || minute > 59 || second > 59 || hundredths > 99) refuse(kTimeForm);
        // For example, "08:30:05.25" gives 08 30 05 25, and empty hundredths give 00.
        field = {bcdByte(hour), bcdByte(minute), bcdByte(second), bcdByte(hundredths)};
        break;
      }
      case 19: {
        if (!dateTimePattern().search(text, &groups)) refuse(kDateTimeForm);
        unsigned parts[7];
        // parts holds year, month, day, hour, minute, second and hundredths. A cap of 10000 keeps
        // any four-digit year intact.
        for (int i = 0; i < 7; ++i) parts[i] = static_cast<unsigned>(decimal(groups[i + 1], 10000));
        // As for times: one digit of hundredths is refused.
        if (groups[7].size() == 1) refuse(kDateTimeRange);
        if (parts[1] > 12 || parts[2] > 31 || parts[3] > 23 || parts[4] > 59 || parts[5] > 59 || parts[6] > 99)
          refuse(kDateTimeRange);
        // The year is split as for dates, giving eight BCD bytes in pattern order.
        field = {bcdByte(parts[0] / 100), bcdByte(parts[0] % 100), bcdByte(parts[1]), bcdByte(parts[2]),
                 bcdByte(parts[3]),       bcdByte(parts[4]),       bcdByte(parts[5]), bcdByte(parts[6])};
        break;
      }
      case 20:
      case 256: {
        // The converted BSTR is sent as one length byte plus one byte per character. Characters
        // above 0xFF become '?', and an empty text gives the single byte 00.
        const OLECHAR* characters = value.bstrVal;
        const std::uint32_t count = SysStringLen(characters);
        // The length byte holds at most 255: a longer text would reach the
        // instrument with a wrong length and garble the record.
        if (count > 255) refuse(kTooLarge);
        field.push_back(static_cast<std::uint8_t>(count));
        for (std::uint32_t i = 0; i < count; ++i)
          field.push_back(characters[i] <= 0xFF ? static_cast<std::uint8_t>(characters[i]) : '?');
        break;
      }
      case kTypeWeight: encodeWeight(text, field, type); break;
      default: refuse(kNotSupported);  // not reached: conversionType() refused it
    }
  }
  // bytes_ keeps this field's encoding, while out is only appended to, so several fields can be
  // built one after another into one buffer.
  bytes_ = field;
  out.insert(out.end(), field.begin(), field.end());
  return true;
}

void QuarnConverter::encodeWeight(const std::string& text, std::vector<std::uint8_t>& field,
                                  const DeviceType& type) {
  const WeightLayout layout = layoutFor(type);
  std::vector<std::string> groups;
  std::uint32_t mantissa = 0, errorNumber = 0;
  std::int8_t exponent = 0;
  std::uint8_t unit = 0, flags = 0;
  // Example: "-12.50 kg" gives whole "-12", decimals "50", magnitude 1250, exponent -2, unit code
  // 3, and flags 0x90 (bit 4, plus bit 7 for the sign).
  if (weightPattern().search(text, &groups)) {
    const std::string& whole = groups[1];
    const bool negative = whole[0] == '-';
    // A leading '|' is skipped as a sign character but does not make the value negative.
    const std::size_t signLength = whole[0] == '+' || whole[0] == '|' || whole[0] == '-' ? 1 : 0;
    const std::string& decimals = groups[2];
    // This is checked before the digits are joined, so the exponent byte can always hold the
    // count.
    if (decimals.size() > kMaxWeightDecimals) refuse(kWeightTooLarge);
    // |whole| x 10^decimals + decimals is the number the digits form together.
    const std::uint64_t magnitude = decimal(whole.substr(signLength) + decimals, 0x100000000ull);
    if (magnitude > 0xFFFFFFFFull) refuse(kWeightTooLarge);
    // The unit's code is its position in kUnitNames.
    const auto* name = std::find(std::begin(kUnitNames), std::end(kUnitNames), groups[3]);
    if (name == std::end(kUnitNames)) refuse(kUnknownUnit);
    mantissa = static_cast<std::uint32_t>(magnitude);
    exponent = static_cast<std::int8_t>(-static_cast<int>(decimals.size()));
    unit = static_cast<std::uint8_t>(name - std::begin(kUnitNames));
    // Bit 4 is set for every weight parsed from text, so formatWeight, which needs flag(4) clear
    // to mark a value, never marks it.
    flags = static_cast<std::uint8_t>(1 << 4 | (negative ? 1 << 7 : 0));
  } else if (errorPattern().search(text, &groups)) {
    // An error text leaves mantissa, exponent, unit and flags at 0. "Error 0" therefore gives a
    // record with no error number, which reads back as a weight of 0.
    errorNumber = static_cast<std::uint32_t>(decimal(groups[1], 0xFFFFFFFFull));
    // The record holds 4 bits of error number in layouts A and B and 8 in
    // C; a larger number would be cut ("Error 16" to a valid weight of 0).
    if (errorNumber > (layout == WeightLayout::C ? 0xFFu : 0x0Fu)) refuse(kWeightTooLarge);
  } else {
    refuse(kWeightForm);
  }
  // Every weight member is reset, so nothing from an earlier decode reaches the new record.
  // unit2_, flags2_, format_ and letter_ are always 0 when encoding.
  mantissa_ = mantissa;
  exponent_ = exponent;
  unit_ = unit;
  unit2_ = 0;
  flags_ = flags;
  flags2_ = 0;
  errorNumber_ = errorNumber;
  format_ = 0;
  letter_ = 0;
  // The record is built from the members and then decoded again, so the members and rawRecord_
  // hold only what the layout can carry. In layout C, flags 0x90 come back as 0x80 because flag 4
  // is dropped.
  const auto record = weightRecordBytes(layout);
  decodeWeightRecord(record.data(), layout);
  field.assign(record.begin(), record.end());
}

// ---------------------------------------------------------------- decoding

void QuarnConverter::fromDevice(const std::uint8_t* data, std::size_t length, int& position,
                                std::uint16_t fieldType, std::uint16_t sizeBits, const DeviceType& type) {
  // Because position is an int, the lambda also refuses negative positions.
  const auto need = [&](std::size_t offset, std::size_t count) {
    // The bytes [position + offset, position + offset + count) must exist,
    // and the position after them must still be an int.
    if (position < 0 || static_cast<std::size_t>(position) > length) refuse(kDataTooShort);
    const std::size_t available = length - static_cast<std::size_t>(position);
    if (offset > available || count > available - offset) refuse(kDataTooShort);
    if (static_cast<std::size_t>(position) + offset + count > static_cast<std::size_t>(INT32_MAX))
      refuse(kDataTooShort);
  };

  std::size_t size = 0;  // bytes the field occupies
  if (isHexType(fieldType)) {
    // The field takes its bits rounded up to bytes and is shown as lower-case hex with no spaces.
    size = (static_cast<std::size_t>(sizeBits) + 7) / 8;
    need(0, size);
    fieldType_ = fieldType;
    set(hexDigits(data + position, size));
    position += static_cast<int>(size);
    return;
  }

  switch (fieldType) {
    // Sizes come from the type alone, except for type 16, which depends on the family, and the
    // string types, which depend on their length byte.
    case 1: case 2: case 6: case 10: size = 1; break;
    case 3: case 7: case 11: size = 2; break;
    case 4: case 8: case 12: case 14: case 17: case 18: size = 4; break;
    // Types 5, 9 and 13 take 8 bytes, but their content is skipped and the value is set empty.
    case 5: case 9: case 13: case 15: case 19: size = 8; break;
    case 16: size = type.getFamily() == 3 ? 8 : 6; break;
    case 20: case 256:
      need(0, 1);
      // The length byte is read only after need() shows it exists. A length of 0 gives a 1-byte
      // field with an empty text.
      size = 1 + data[position];
      break;
    case kTypeWeight: size = kWeightRecordSize; break;
    default: refuse(kNotSupported);
  }
  // Every check happens before any field byte is read, so a refused field leaves position
  // unchanged.
  need(0, size);
  const std::uint8_t* field = data + position;

  switch (fieldType) {
    case 1: set(field[0] != 0); break;
    case 2:
    case 6: set(static_cast<unsigned char>(field[0])); break;
    case 3:
    // These are sign-extended from 16 bits, so FF FE gives -2.
    case 11: set(static_cast<short>(readBigEndian(field, 2))); break;
    case 4:
    case 12: set(static_cast<int>(static_cast<std::uint32_t>(readBigEndian(field, 4)))); break;
    case 5:
    case 9:
    case 13: {
      VARIANT empty;
      VariantInit(&empty);
      set(empty);
      break;
    }
    // Type 7 stays unsigned, so FF FE gives 65534.
    case 7: set(static_cast<int>(readBigEndian(field, 2))); break;
    // Read as an unsigned 32-bit number, FF FF FF FF gives 4294967295.
    case 8: setWide(static_cast<std::uint32_t>(readBigEndian(field, 4))); break;
    case 10: set(static_cast<signed char>(field[0])); break;
    case 14: set(std::bit_cast<float>(static_cast<std::uint32_t>(readBigEndian(field, 4)))); break;
    case 15: set(std::bit_cast<double>(readBigEndian(field, 8))); break;
    case 16: {
      std::uint64_t raw = readBigEndian(field, static_cast<int>(size));
      // Six-byte values are sign-extended by filling the top two bytes when bit 47 is set: FF FF
      // FF FF FB 1E gives -1250, which becomes -1.25.
      if (size == 6 && (raw & 0x800000000000ull) != 0) raw |= 0xFFFF000000000000ull;
      set(static_cast<double>(static_cast<std::int64_t>(raw)) / 1000.0);
      break;
    }
    case 17: {
      unsigned p[4];  // year high, year low, month, day
      readBcd(field, 4, p);
      // The year is only checked as BCD, and day 0 passes.
      if (p[2] > 12 || p[3] > 31) refuse(kWrongData);
      set(std::to_string(p[0] * 100 + p[1]) + "-" + twoDigits(p[2]) + "-" + twoDigits(p[3]));
      break;
    }
    case 18: {
      unsigned p[4];  // hour, minute, second, hundredths
      readBcd(field, 4, p);
      if (p[0] > 23 || p[1] > 59 || p[2] > 59) refuse(kWrongData);
      set(twoDigits(p[0]) + ":" + twoDigits(p[1]) + ":" + twoDigits(p[2]) + "." + twoDigits(p[3]));
      break;
    }
    case 19: {
      unsigned p[8];
      readBcd(field, 8, p);
      if (p[2] > 12 || p[3] > 31 || p[4] > 23 || p[5] > 59 || p[6] > 59) refuse(kDateForm);
      set(std::to_string(p[0] * 100 + p[1]) + "-" + twoDigits(p[2]) + "-" + twoDigits(p[3]) + "-" +
          twoDigits(p[4]) + ":" + twoDigits(p[5]) + ":" + twoDigits(p[6]) + "." + twoDigits(p[7]));
      break;
    }
    case 20:
    case 256: {
      // Latin-1: each byte is the character of its code.
      std::u16string characters(field + 1, field + size);
      set(utf8FromUtf16(characters));
      break;
    }
    case kTypeWeight: {
      decodeWeightRecord(field, layoutFor(type));
      // A non-zero error number takes the place of the value, giving for example "Error 3".
      if (errorNumber_ != 0) {
        set("Error " + std::to_string(errorNumber_));
      } else {
        set(fixedText(weightValue(), std::abs(static_cast<int>(exponent_))) + " " + unitName(unit_));
      }
      break;
    }
    default: refuse(kNotSupported);  // not reached
  }
  // The type and position are updated only after the field was decoded without a refusal.
  fieldType_ = fieldType;
  position += static_cast<int>(size);
}

// ---------------------------------------------------------------- weight record

void QuarnConverter::decodeWeightRecord(const std::uint8_t* r, WeightLayout layout) {
  // Bytes 0 to 3 (mantissa, big-endian), byte 4 (signed exponent) and byte 11 (letter) are the
  // same in every layout. Only bytes 5 to 10 differ.
  mantissa_ = static_cast<std::uint32_t>(readBigEndian(r, 4));
  exponent_ = static_cast<std::int8_t>(r[4]);
  letter_ = r[11];
  switch (layout) {
    case WeightLayout::A:
      // Layout A packs nibbles: byte 5 holds the unit and the low format nibble, byte 6 holds
      // unit2 and the error number, and the top three bits of byte 9 hold the high format part.
      unit_ = r[5] >> 4;
      unit2_ = r[6] >> 4;
      errorNumber_ = r[6] & 0x0F;
      flags_ = flagsFromWire(r[7]);
      flags2_ = flags2FromWire(r[8]);
      format_ = static_cast<std::uint8_t>((r[9] >> 5) << 4 | (r[5] & 0x0F));
      break;
    case WeightLayout::B:
      unit_ = r[5];
      unit2_ = r[6];
      errorNumber_ = r[9] >> 4;
      flags_ = flagsFromWire(r[7]);
      flags2_ = flags2FromWire(r[8]);
      format_ = static_cast<std::uint8_t>((r[10] >> 4) << 4 | (r[9] & 0x0F));
      break;
    case WeightLayout::C:
      unit_ = r[5];
      unit2_ = r[6];
      errorNumber_ = r[9];
      // Layout C carries only wire bits 0x80 and 0x01 of byte 7 (flags 0 and 7) and wire bit 0x01
      // of byte 8 (flags2 bit 7).
      flags_ = flagsFromWire(r[7] & 0x81);
      flags2_ = flags2FromWire(r[8] & 0x01);
      // Layout C has no high format part in the record, so it is always read as 1.
      format_ = static_cast<std::uint8_t>(1 << 4 | (r[10] & 0x0F));
      break;
  }
  // The bytes are kept as given, for rawText.
  rawRecord_.assign(r, r + kWeightRecordSize);
}

std::array<std::uint8_t, QuarnConverter::kWeightRecordSize> QuarnConverter::weightRecordBytes(
    WeightLayout layout) const {
  // The value-initialized array leaves every byte a layout does not use at 0, such as byte 10 in
  // layout A.
  std::array<std::uint8_t, kWeightRecordSize> r{};
  for (int i = 0; i < 4; ++i) r[i] = static_cast<std::uint8_t>(mantissa_ >> (24 - 8 * i));
  r[4] = static_cast<std::uint8_t>(exponent_);
  r[11] = letter_;
  switch (layout) {
    case WeightLayout::A:
      r[5] = static_cast<std::uint8_t>(unit_ << 4 | formatLow());
      // Layouts A and B keep only 4 bits of the error number. encodeWeight refuses larger numbers
      // for those layouts before this point.
      r[6] = static_cast<std::uint8_t>(unit2_ << 4 | (errorNumber_ & 0x0F));
      r[7] = flagsToWire(flags_);
      r[8] = flags2ToWire(flags2_);
      r[9] = static_cast<std::uint8_t>(formatHigh() << 5);
      break;
    case WeightLayout::B:
      r[5] = unit_;
      r[6] = unit2_;
      r[7] = flagsToWire(flags_);
      r[8] = flags2ToWire(flags2_);
      r[9] = static_cast<std::uint8_t>((errorNumber_ & 0x0F) << 4 | formatLow());
      r[10] = static_cast<std::uint8_t>(formatHigh() << 4);
      break;
    case WeightLayout::C:
      r[5] = unit_;
      r[6] = unit2_;
      r[7] = flagsToWire(flags_) & 0x81;
      r[8] = flags2ToWire(flags2_) & 0x01;
      r[9] = static_cast<std::uint8_t>(errorNumber_);
      r[10] = formatLow();
      break;
  }
  return r;
}

double QuarnConverter::weightValue() const {
  const double m = mantissa_;
  const int e = exponent_;
  // Dividing by an exact power of ten rounds once, where multiplying by an
  // inexact 10^-n would round twice (1250 x 0.01 is not always 12.5).
  const double v = e < 0 ? m / std::pow(10.0, -e) : m * std::pow(10.0, e);
  // Examples: mantissa 1250 with exponent -2 gives 12.5, and mantissa 5 with exponent 3 gives
  // 5000. Flag 7 makes the value negative.
  return flag(7) ? -v : v;
}

// Shows the last record passed to decodeWeightRecord as two lower-case hex digits per byte.
std::string QuarnConverter::rawText() const { return hexDigits(rawRecord_.data(), rawRecord_.size()); }

void QuarnConverter::decodeRawText(const std::string& text) {
  if (text.size() != 2 * kWeightRecordSize) refuse(kRawTextForm);
  std::uint8_t record[kWeightRecordSize];
  for (std::size_t i = 0; i < kWeightRecordSize; ++i) {
    const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) refuse(kRawTextForm);
    record[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  // Raw texts are always read as layout A, whatever the device. The text may use either case.
  decodeWeightRecord(record, WeightLayout::A);
}

// ---------------------------------------------------------------- texts

std::string QuarnConverter::formatWeight(int digits) const {
  // The error form has a fixed width: error 3 gives "    Error 3    " (a space, then three more,
  // "Error", " 3" and four spaces).
  if (errorNumber_ != 0) return " " + printed("   Error%2u    ", static_cast<unsigned>(errorNumber_));

  std::uint64_t v = mantissa_;
  int e = exponent_;
  int d = digits;
  const bool negative = flag(7);
  // A positive exponent is moved into the mantissa while there is room. Mantissa 5 with exponent 2
  // becomes v = 500, e = 0. If the loop stops with e still above 0, the number is shown as stars.
  while (e > 0 && v < 999999999 && d < 9) {
    v *= 10;
    --e;
    ++d;
  }
  // A negative value needs a column for its sign, so decimal digits are dropped until at most 8
  // digits remain, and the last dropped digit rounds half up. 123456789 with e = -3 becomes
  // 12345679 with e = -2, which shows as -123456.79.
  if (negative && e < 0 && v > 99999999) {
    std::uint64_t dropped = 0;
    while (e < 0 && v > 99999999) {
      dropped = v % 10;
      v /= 10;
      ++e;
      --d;
    }
    if (dropped >= 5) ++v;
  }

  // Ten stars stand for a value that cannot be shown in ten characters.
  std::string number = "**********";
  bool shown = false;
  if (!(v > 999999999 || e >= 1 || d > 9)) {
    const std::size_t decimals = static_cast<std::size_t>(-e);
    std::string text = std::to_string(v);
    // At least d digits, and a digit before the point.
    const std::size_t width = std::max({static_cast<std::size_t>(std::max(d, 0)), decimals + 1, text.size()});
    text.insert(0, width - text.size(), '0');
    if (decimals > 0) text.insert(text.size() - decimals, ".");
    if (negative) text.insert(0, "-");
    // Anything longer than ten characters, such as a sign with nine digits and a point, falls back
    // to stars.
    if (text.size() <= 10) {
      number = std::string(10 - text.size(), ' ') + text;
      shown = true;
    }
  }
  // A mark needs flags 0 and 3 set and flag 4 clear. The leading space means there is always a
  // position for '<' just before the number, giving for example "     <12.50  kg>".
  const bool marked = shown && flag(0) && flag(3) && !flag(4);
  std::string result = " " + number + " " + (unit_ < 16 ? kUnitTexts[unit_] : " ??") + (marked ? ">" : " ");
  if (marked) result[result.find_first_not_of(' ') - 1] = '<';
  return result;
}

std::string QuarnConverter::deviceErrorText(const std::vector<std::uint8_t>& answer) {
  std::string text;
  // The prefix is the first byte as a character followed by up to two bytes in hex: {'e', 0x05,
  // 0x07} gives "e 0x5 0x7: out of memory".
  if (!answer.empty()) text += static_cast<char>(answer[0]);
  for (std::size_t i = 1; i < 3 && i < answer.size(); ++i) text += printed(" 0x%x", static_cast<unsigned>(answer[i]));
  text += ": ";
  // Answers shorter than three bytes, or not starting with 'e', get only the prefix.
  if (answer.size() < 3 || answer[0] != 'e') return text;
  // A second byte of 0x06 marks a database status held in the third byte. A status beyond the
  // table adds no text: {'e', 6, 5} gives "e 0x6 0x5: DB: not found".
  if (answer[1] == 0x06) {
    if (answer[2] < std::size(kDbStatusTexts)) text += kDbStatusTexts[answer[2]];
    return text;
  }
  // A number missing from kDeviceErrors leaves nothing after the colon.
  const unsigned number = static_cast<unsigned>(answer[1]) << 8 | answer[2];
  for (const DeviceError& error : kDeviceErrors)
    if (error.number == number) text += error.text;
  return text;
}
