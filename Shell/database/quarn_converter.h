// QuarnConverter: the value converter of database fields and weight records.
//
// Database fields travel between server and instrument as raw bytes whose
// layout depends on the field type (a number from the field description),
// the field size in bits and the device's protocol family; clients see and
// write them as variants and texts. The converter encodes a client text into
// field bytes (convertToDevice), decodes field bytes into its own value
// (fromDevice, the value then being in the GPvariant base), reads and writes
// the 12-byte weight record in its three layouts, formats the 16-character
// weight text of the weight items and renders instrument error answers.
//
// Field types ("bytes" on the wire, numbers big-endian):
//
//   type           item type  encoded from  wire
//   0              VT_EMPTY   -             not supported
//   1              VT_BOOL    VT_BOOL       1 byte, 1 / 0 (any non-zero is true)
//   2, 6           VT_UI1     VT_UI1        1 byte
//   3              VT_I2      VT_I4         2 bytes signed, -32768..32767
//   4              VT_I4      VT_I4         4 bytes
//   5, 9, 13       VT_EMPTY   -             not encoded; decoding skips 8 bytes
//                                           and leaves the value empty
//   7              VT_I4      VT_I4         2 bytes unsigned, 0..65535
//   8              VT_R8      VT_R8         4 bytes unsigned, 0..4294967295,
//                                           the fraction dropped
//   10             VT_I2      VT_I2         1 byte signed, -128..127
//   11             VT_I2      VT_I2         2 bytes
//   12             VT_I4      VT_I4         4 bytes
//   14             VT_R4      VT_R4         4 bytes IEEE single
//   15             VT_R8      VT_R8         8 bytes IEEE double
//   16             VT_R8      VT_R8         value x 1000 rounded, signed: 8 bytes
//                                           on family 3, 6 bytes on every
//                                           other family
//   17             VT_BSTR    VT_BSTR       date, BCD yyyy mm dd (4 bytes)
//   18             VT_BSTR    VT_BSTR       time, BCD hh mm ss hundredths (4)
//   19             VT_BSTR    VT_BSTR       date and time, BCD (8 bytes)
//   20, 256        VT_BSTR    VT_BSTR       length byte, then the characters
//   21             VT_BSTR    VT_BSTR       weight record (12 bytes)
//   bit 0x8000     VT_BSTR    VT_BSTR       ceil(size in bits / 8) bytes, shown
//                                           as lower-case hex digits
//   any other      VT_EMPTY   -             not supported
//
// Texts of types 20 and 256 are Latin-1 on the wire: each character is one
// byte (a character beyond U+00FF is sent as "?"), and each received byte is
// the character of that code, so every byte string survives a decode and an
// encode unchanged.
//
// Errors are std::invalid_argument exceptions whose what() is the text shown
// to the client (see each operation). A failed operation appends nothing to
// its output. A value that does not fit its field is refused, never cut,
// wrapped or scaled to another value.
//
// Thread safety: none of its own; one converter is used by one thread at a
// time (items guard theirs with the item lock). The static operations keep
// no state and may run in any thread.
#ifndef LUMBRA_SHELL_DATABASE_QUARN_CONVERTER_H
#define LUMBRA_SHELL_DATABASE_QUARN_CONVERTER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/device_type.h"
#include "base/oleauto.h"
#include "items/gpvariant.h"

class QuarnConverter : public GPvariant {
 public:
  // The three byte layouts of the weight record (bytes 5 to 11; bytes 0 to 3
  // are the mantissa, big-endian, byte 4 the exponent in all of them):
  //
  //   byte  A (family 2)               B (family 3)              C (family 3,
  //                                                                models 9, 10)
  //   5     unit << 4 | format low     unit                      unit
  //   6     unit2 << 4 | error number  unit2                     unit2
  //   7     status flags               status flags              flags 80, 01 only
  //   8     flags2 (see below)         flags2                    bit 0 only
  //   9     format high in bits 7..5   error << 4 | format low   error number
  //   10    0                          format high << 4          format low;
  //                                                              format high is 1
  //   11    letter                     letter                    letter
  //
  // Status flags: wire bit 0x80 is flags() bit 0 (standstill), 0x40 bit 1
  // (zero), 0x20 bit 2, 0x10 bit 3 (measured), 0x08 bit 4, 0x04 bit 5, 0x02
  // bit 6 (tared), 0x01 bit 7 (negative). Byte 8: its high nibble is the low
  // nibble of flags2(); its bits 3, 2, 1, 0 are flags2() bits 4, 5, 6, 7.
  enum class WeightLayout { A, B, C };

  // Size of a weight record on the wire.
  static constexpr std::size_t kWeightRecordSize = 12;

  // Field types with a name of their own.
  static constexpr std::uint16_t kTypeWeight = 21;
  static constexpr std::uint16_t kHexTypeBit = 0x8000;

  // Every number and record field 0, the value empty.
  QuarnConverter() = default;

  // Family 2 and every family but 3: A; family 3: C for models 9 and 10,
  // else B.
  static WeightLayout layoutFor(const DeviceType& type);

  // The item type (canonical type) of fields of `fieldType` (table above).
  static VARTYPE canonicalType(std::uint16_t fieldType);

  // Encodes the client text `text` as a field of `fieldType` and `sizeBits`
  // for an instrument of `type`. The text is first changed to the field's
  // encoding type by the United States number rules (GPvariant::changeType
  // without user locale), so the value base then holds the converted value.
  // Returns false, with nothing appended, when that change fails (no
  // number, out of range for the type). On success appends the field bytes
  // to `out`, keeps them in bytes() and returns true.
  //
  // Throws std::invalid_argument, with nothing appended, with:
  //   "data type is not supported"  types 0, 5, 9, 13 and types not in the table;
  //   "value too large" / "value too small"  types 3, 7, 8 and 10 out of
  //       their range; type 16 when value x 1000 leaves the signed range of
  //       its field (64 bits on family 3, 48 bits on the others);
  //   "should be 9999-99-99"  type 17 not "yyyy-mm-dd" (blanks or tabs may
  //       lead) or month above 12 or day above 31 (zeros pass);
  //   "should be 99:99:99[.99]"  type 18 not "h:m:s" with optional one
  //       separator character and up to two digits of hundredths, or hour
  //       above 23, minute or second above 59, or a single digit of
  //       hundredths (".5" would be read as 5 hundredths);
  //   "should be YYYY-MM-DD-HH:MM:SS[.xx]"  type 19 of another form;
  //   "YYYY-MM-DD-HH:MM:SS[.xx]"  type 19 of that form but out of range, or
  //       with a single digit of hundredths;
  //   "should be 01 3f 1b..."  hex types: after removing blanks an odd
  //       number of characters or one outside "0123456789abcdef" (upper case
  //       is refused); "to long ..."  more bytes than the field holds (fewer
  //       are padded with zero bytes at the end);
  //   weight (type 21): "[+|-]digits[any one character][digits] unit" with
  //       unit one of mg g kg t lb l s % "no Unit" (blanks or tabs may lead
  //       and stand before the unit), or "Error <digits>";
  //       "should be [+|-]xxxxx.xxxx [mg|g|kg|t|lb|l|s|%|no Unit|a1|u1|u2|u3|u4|u5] or Error XX"
  //         for any other text;
  //       "unknown weight unit"  for the names a1, u1 and u2;
  //       "value is too large"  when the digits together exceed 4294967295,
  //         when there are more than 128 decimals (the exponent is one
  //         signed byte), or for an error number above what the device's
  //         layout holds (15 in A and B, 255 in C).
  //   A weight text gives mantissa = the digits without the point, exponent
  //   = -(number of decimals), flag 4, and flag 7 for a leading "-"; an
  //   error text only the error number. Every other record field is 0. The record is
  //   written in the device's layout and then decoded again, so the record
  //   fields and rawRecord() describe exactly the bytes appended.
  // Texts of types 20 and 256: a length byte (the number of characters
  // modulo 256), then every character.
  bool convertToDevice(const std::string& text, std::vector<std::uint8_t>& out, std::uint16_t fieldType,
                       std::uint16_t sizeBits, const DeviceType& type);

  // Decodes the field of `fieldType` and `sizeBits` at data[position] for an
  // instrument of `type`, advances `position` past it and sets the value:
  // numbers as their item type (type 7 as VT_I4, 8 as VT_R8, 10 as VT_I2);
  // dates "y-mm-dd", times "hh:mm:ss.hh", date and time
  // "y-mm-dd-hh:mm:ss.hh" (the year without leading zeros); texts; hex
  // digits; a weight record as "Error <n>" when its error number is not 0,
  // else the weight with |exponent| decimals, a blank and the unit name
  // ("" for unit codes above 15), also setting the record fields and
  // rawRecord(). Types 5, 9 and 13 skip 8 bytes and leave the value empty.
  //
  // Never reads outside data[0 .. length). Throws std::invalid_argument,
  // with `position` unchanged, with:
  //   "data too short"  position is negative or the field does not lie
  //       wholly within `length` bytes (for texts: the length byte or the
  //       characters it announces);
  //   "data type is not supported"  types 0 and types not in the table;
  //   "invalid bcd data"  a date or time nibble that is no decimal digit;
  //   "wrong data"  a date (type 17) or time (type 18) out of range;
  //   "should be 9999-99-99"  a date and time (type 19) out of range.
  void fromDevice(const std::uint8_t* data, std::size_t length, int& position, std::uint16_t fieldType,
                  std::uint16_t sizeBits, const DeviceType& type);

  // Sets mantissa, exponent, unit, unit2, flags, flags2, errorNumber, format
  // and letter from the 12 bytes at `record` in `layout`, and keeps the
  // bytes in rawRecord(). The value base is not changed.
  // REQUIRES: record points at 12 readable bytes.
  void decodeWeightRecord(const std::uint8_t* record, WeightLayout layout);

  // The record fields written in `layout` (the inverse of
  // decodeWeightRecord for every field the layout holds; fields wider than
  // their place are cut to its bits).
  std::array<std::uint8_t, kWeightRecordSize> weightRecordBytes(WeightLayout layout) const;

  // mantissa x 10^exponent, negated when flag 7 is set.
  double weightValue() const;

  // rawRecord() as lower-case hex digits, two per byte, no separators (24
  // digits after a record was decoded, "" before).
  std::string rawText() const;

  // Decodes a record given as rawText() gives it, with layout A whatever the
  // device. Upper- and lower-case digits are read. Throws
  // std::invalid_argument("raw weight record should be 24 hex digits") for
  // a text that is not exactly 24 hex digits; the converter is then
  // unchanged.
  void decodeRawText(const std::string& text);

  // The 16-character weight text of the weight items, from the record
  // fields: a blank, then
  //   - an error number other than 0: "   Error%2d    " (15 characters in
  //     all for numbers below 100);
  //   - else the weight right-aligned in 10 characters with at least `digits`
  //     digits and -exponent decimals ("-" before the first digit when flag
  //     7 is set), positive exponents first turned into more digits while
  //     the mantissa stays below 999999999 and digits below 9, a negative
  //     weight of more than 8 digits cut (rounding on the last dropped digit)
  //     to 8; "**********" when the number still does not fit (mantissa
  //     above 999999999, exponent above 0, digits above 9, or a text longer
  //     than 10 characters); then a blank, the 3-character unit text and a
  //     blank, or ">" with "<" before the number when flags 0 and 3 are set
  //     and flag 4 is clear.
  std::string formatWeight(int digits) const;
  static std::string formatWeight(int digits, const QuarnConverter& record) { return record.formatWeight(digits); }

  // The text of an instrument's error answer: the first byte as a
  // character, a blank, the second and third bytes as "0x%x" separated by a
  // blank, ": ", and for an answer beginning with "e" the text of its status:
  // second byte 06: the database status text of the third byte (0 to 32);
  // otherwise the device error text of second x 256 + third when known.
  // Bytes an answer shorter than 3 bytes lacks are left out with their
  // blank ({'e', 6} gives "e 0x6: ", {} gives ": ") and no status text is
  // added.
  static std::string deviceErrorText(const std::vector<std::uint8_t>& answer);

  // The name of weight unit `code` ("no Unit", "mg", ... "%"); "" above 15.
  static std::string unitName(std::uint8_t code);

  std::uint16_t fieldType() const { return fieldType_; }
  // The field bytes of the last successful encoding.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::uint32_t mantissa() const { return mantissa_; }
  std::int8_t exponent() const { return exponent_; }
  std::uint8_t unit() const { return unit_; }
  std::uint8_t unit2() const { return unit2_; }
  // Bit k (value 1 << k) is status flag k.
  std::uint8_t flags() const { return flags_; }
  bool flag(int k) const { return k >= 0 && k < 8 && ((flags_ >> k) & 1) != 0; }
  std::uint8_t flags2() const { return flags2_; }
  std::uint32_t errorNumber() const { return errorNumber_; }
  // Low nibble: format low; high nibble: format high (digits).
  std::uint8_t format() const { return format_; }
  std::uint8_t formatLow() const { return format_ & 0x0F; }
  std::uint8_t formatHigh() const { return format_ >> 4; }
  std::uint8_t letter() const { return letter_; }
  // The 12 bytes of the last record decoded (also by an encoding of a
  // weight text).
  const std::vector<std::uint8_t>& rawRecord() const { return rawRecord_; }

 private:
  void encodeWeight(const std::string& text, std::vector<std::uint8_t>& field, const DeviceType& type);

  std::uint16_t fieldType_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t mantissa_ = 0;
  std::int8_t exponent_ = 0;
  std::uint8_t unit_ = 0;
  std::uint8_t unit2_ = 0;
  std::uint8_t flags_ = 0;
  std::uint8_t flags2_ = 0;
  std::uint32_t errorNumber_ = 0;
  std::uint8_t format_ = 0;
  std::uint8_t letter_ = 0;
  std::vector<std::uint8_t> rawRecord_;
};

#endif  // LUMBRA_SHELL_DATABASE_QUARN_CONVERTER_H
