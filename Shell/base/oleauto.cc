/*
 * Implements a subset of OLE Automation on POSIX: UTF-16 BSTRs with a byte-count prefix,
 * one-dimensional byte SAFEARRAYs whose header and data share one block, and VARIANTs of twelve
 * types that can be copied, cleared and converted. It also converts between FILETIME ticks,
 * timespec, time_t, DATE and local time. Every BSTR and array block comes from allocate(), so
 * oleauto_testing can make the next allocations fail. VariantChangeTypeEx builds its result in a
 * local VARIANT through convert(), which dispatches to valueToText, textToValue or numberToNumber;
 * numbers travel in the Number record, text through normaliseNumber and from_chars. A destination
 * is cleared and overwritten only after the copy or conversion has succeeded, so a failure leaves
 * it as it was.
 */
#include "base/oleauto.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include "base/utf8.h"

namespace {

// How many of the next allocate() calls return null; 0 means none fail.
std::atomic<int> failingAllocations{0};

// Every string and array of this layer comes from here, so that tests can
// make allocations fail.
void* allocate(size_t bytes) {
  // The compare-exchange takes one pending failure at a time, so two threads never both consume
  // the last one. After a lost race, pending is reloaded and tested again.
  int pending = failingAllocations.load();
  while (pending > 0) {
    if (failingAllocations.compare_exchange_weak(pending, pending - 1)) return nullptr;
  }
  // These blocks are released with free() by SysFreeString and SafeArrayDestroy.
  return malloc(bytes);
}

// ------------------------------------------------------------------ BSTR

constexpr uint32_t kMaxBstrLength = 0x7FFFFFFE;

// The 32-bit byte count sits in the four bytes just before the first character. memcpy reads it
// without relying on its alignment.
uint32_t storedByteCount(const OLECHAR* text) {
  uint32_t bytes;
  memcpy(&bytes, reinterpret_cast<const char*>(text) - sizeof bytes, sizeof bytes);
  return bytes;
}

// Encodes one code point as 1 to 4 UTF-8 bytes, chosen by its size; for example, 0xE9 gives 0xC3
// 0xA9.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// ------------------------------------------------------------------ SAFEARRAY

// The array record and its element data are one allocation.
SAFEARRAY* newByteArray(int32_t lowerBound, uint32_t elements) {
  // The last index, lowerBound + elements - 1, is computed in 64 bits and must fit int32. Bound
  // 2147483647 with 2 elements is refused; zero elements always pass this test.
  if (static_cast<int64_t>(lowerBound) + elements - 1 > std::numeric_limits<int32_t>::max()) return nullptr;
  void* block = allocate(sizeof(SAFEARRAY) + elements);
  if (block == nullptr) return nullptr;
  SAFEARRAY* array = static_cast<SAFEARRAY*>(block);
  array->cDims = 1;
  array->fFeatures = 0;
  array->cbElements = 1;
  array->cLocks = 0;
  // An empty array has no data pointer, so callers test the element count before using pvData.
  array->pvData = elements == 0 ? nullptr : static_cast<char*>(block) + sizeof(SAFEARRAY);
  array->rgsabound[0].cElements = elements;
  array->rgsabound[0].lLbound = lowerBound;
  return array;
}

// ------------------------------------------------------------------ VARIANT

bool knownType(VARTYPE vt) {
  // The types that convert() and VariantCopy() accept; any other, including other array types,
  // gives DISP_E_BADVARTYPE.
  switch (vt) {
    case VT_EMPTY:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_ARRAY | VT_UI1:
      return true;
    default:
      return false;
  }
}

// Resets without freeing anything, so it is used on fresh VARIANTs or after VariantClear has
// released a BSTR or array.
void makeEmpty(VARIANT* v) {
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
  v->dblVal = 0;
  v->bstrVal = nullptr;  // the whole union is zero on every platform width
}

// A number taken from a non-text VARIANT: exact integers (including the
// booleans -1 and 0) or a floating value.
struct Number {
  // Set when real, rather than integer, holds the value.
  bool isFloat = false;
  // Marks a boolean so that numberToNumber can turn true into the all-ones value of an unsigned
  // type.
  bool isBool = false;
  int64_t integer = 0;
  double real = 0;
};

Number numberOf(const VARIANT& v) {
  Number n;
  switch (v.vt) {
    case VT_BOOL:
      n.isBool = true;
      // Any non-zero boolVal counts as true and becomes -1.
      n.integer = v.boolVal != 0 ? -1 : 0;
      break;
    case VT_I2: n.integer = v.iVal; break;
    case VT_I4: n.integer = v.lVal; break;
    case VT_UI1: n.integer = v.bVal; break;
    case VT_UI2: n.integer = v.uiVal; break;
    case VT_UI4: n.integer = v.ulVal; break;
    case VT_R4:
      n.isFloat = true;
      n.real = v.fltVal;
      break;
    case VT_R8:
    case VT_DATE:
      n.isFloat = true;
      n.real = v.dblVal;
      break;
    default:  // VT_EMPTY
      break;
  }
  return n;
}

// Rounds halves to the even neighbour: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2 (its floor -3
// is odd, so -3 + 1). Other fractions go to the nearer integer.
double roundHalfEven(double x) {
  const double below = std::floor(x);
  const double fraction = x - below;
  if (fraction > 0.5) return below + 1;
  if (fraction < 0.5) return below;
  return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

struct IntegerRange {
  int64_t low, high;
};

bool integerRange(VARTYPE vt, IntegerRange* range) {
  // False for every non-integer type, which sends numberToNumber on to its floating and boolean
  // cases.
  switch (vt) {
    case VT_I2: *range = {INT16_MIN, INT16_MAX}; return true;
    case VT_I4: *range = {INT32_MIN, INT32_MAX}; return true;
    case VT_UI1: *range = {0, UINT8_MAX}; return true;
    case VT_UI2: *range = {0, UINT16_MAX}; return true;
    case VT_UI4: *range = {0, UINT32_MAX}; return true;
    default: return false;
  }
}

void storeInteger(VARIANT* out, VARTYPE vt, int64_t value) {
  // Callers check the range first, so these narrowing casts never wrap.
  out->vt = vt;
  switch (vt) {
    case VT_I2: out->iVal = static_cast<int16_t>(value); break;
    case VT_I4: out->lVal = static_cast<int32_t>(value); break;
    case VT_UI1: out->bVal = static_cast<uint8_t>(value); break;
    case VT_UI2: out->uiVal = static_cast<uint16_t>(value); break;
    default: out->ulVal = static_cast<uint32_t>(value); break;
  }
}

// Valid DATE values: 0100-01-01 00:00 to 9999-12-31 23:59:59.999.
constexpr double kDateLow = -657435.0;   // exclusive
constexpr double kDateHigh = 2958466.0;  // exclusive

HRESULT numberToNumber(const Number& n, VARTYPE vt, VARIANT* out) {
  // For integer targets, floating values are rounded half to even and then range-checked, and
  // integers are range-checked directly. For example, 32767.5 to VT_I2 rounds to 32768 and gives
  // DISP_E_OVERFLOW, while 2.5 to VT_I4 gives 2.
  IntegerRange range;
  if (integerRange(vt, &range)) {
    int64_t value;
    // Only unsigned targets (low bound 0) take this path, so true becomes 255 for VT_UI1. A signed
    // target keeps -1.
    if (n.isBool && range.low == 0 && n.integer == -1) {
      value = range.high;  // a true boolean is all bits set
    } else if (n.isFloat) {
      // Comparisons with NaN are always false, so the range test below would not catch it.
      if (std::isnan(n.real)) return DISP_E_OVERFLOW;
      const double rounded = roundHalfEven(n.real);
      if (rounded < static_cast<double>(range.low) || rounded > static_cast<double>(range.high)) return DISP_E_OVERFLOW;
      value = static_cast<int64_t>(rounded);
    } else {
      if (n.integer < range.low || n.integer > range.high) return DISP_E_OVERFLOW;
      value = n.integer;
    }
    storeInteger(out, vt, value);
    return S_OK;
  }
  // Every integer a source type can hold is exact in a double.
  const double real = n.isFloat ? n.real : static_cast<double>(n.integer);
  switch (vt) {
    case VT_BOOL:
      out->vt = VT_BOOL;
      // Zero gives VARIANT_FALSE; anything else, NaN included, gives VARIANT_TRUE.
      out->boolVal = (n.isFloat ? n.real != 0 : n.integer != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case VT_R4: {
      const float single = static_cast<float>(real);
      // Overflow is reported only when a finite double becomes infinite as a float, for example
      // 1e39. An infinite double stays infinite, and a value too small for a float becomes zero or
      // a denormal without error.
      if (std::isinf(single) && !std::isinf(real)) return DISP_E_OVERFLOW;
      out->vt = VT_R4;
      out->fltVal = single;
      return S_OK;
    }
    case VT_R8:
      out->vt = VT_R8;
      out->dblVal = real;
      return S_OK;
    case VT_DATE:
      // Written as a negated range test so that NaN, which fails both comparisons, is refused.
      if (!(real > kDateLow && real < kDateHigh)) return DISP_E_OVERFLOW;
      out->vt = VT_DATE;
      out->date = real;
      return S_OK;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// ------------------------------------------------------------------ number text

bool isBlank(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }

std::u16string_view trimmed(std::u16string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Checks `text` against the United States number syntax (header comment) and
// writes it without blanks, "+" and separators as "[-]digits[.digits][e[-]digits]".
bool normaliseNumber(std::u16string_view text, std::string* out) {
  // Example: " +1,234.50E-3 " gives "1234.50e-3". A comma counts only after the first integer
  // digit, so ",5" fails while "1,,2" gives "12".
  text = trimmed(text);
  out->clear();
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') *out += '-';
    ++i;
  }
  size_t digits = 0;
  while (i < text.size() && (isDigit(text[i]) || (text[i] == ',' && digits > 0))) {
    if (text[i] != ',') {
      *out += static_cast<char>(text[i]);
      ++digits;
    }
    ++i;
  }
  if (i < text.size() && text[i] == '.') {
    *out += '.';
    ++i;
    while (i < text.size() && isDigit(text[i])) {
      *out += static_cast<char>(text[i]);
      ++digits;
      ++i;
    }
  }
  // A number needs a digit before or after the point, so ".", "+" and "e5" are no numbers.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    *out += 'e';
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      if (text[i] == '-') *out += '-';
      ++i;
    }
    size_t exponentDigits = 0;
    while (i < text.size() && isDigit(text[i])) {
      *out += static_cast<char>(text[i]);
      ++exponentDigits;
      ++i;
    }
    // An exponent mark needs digits: "1e" and "1e+" fail.
    if (exponentDigits == 0) return false;
  }
  // Any leftover character, such as in "12abc" or an inner blank, means the text is no number.
  return i == text.size();
}

// For a normalised number whose value is out of the double range: true when
// it is too large (rather than too small).
bool tooLarge(const std::string& number) {
  // Decides by decimal order of magnitude alone. magnitude counts integer digits from the first
  // non-zero one, or minus the zeros after the point that precede it; its sum with the exponent is
  // positive only for values of at least 1. For example, "123.4e306" gives 3 + 306, and
  // "0.001e-400" gives -2 - 400.
  size_t i = number[0] == '-' ? 1 : 0;
  int64_t magnitude = 0;  // decimal position of the first non-zero digit
  bool seen = false;
  for (; i < number.size() && number[i] != '.' && number[i] != 'e'; ++i) {
    if (number[i] != '0') seen = true;
    if (seen) ++magnitude;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && number[i] != 'e' && !seen; ++i) {
      if (number[i] != '0') seen = true;
      else --magnitude;
    }
    while (i < number.size() && number[i] != 'e') ++i;
  }
  int64_t exponent = 0;
  if (i < number.size()) {
    ++i;
    const bool negative = number[i] == '-';
    if (negative) ++i;
    for (; i < number.size(); ++i) {
      // Stops growing once it reaches a billion, far beyond any double exponent, so a long
      // exponent cannot overflow.
      if (exponent < 1000000000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// The value of a number text as a double. DISP_E_TYPEMISMATCH when it is no
// number; a value beyond the double range is DISP_E_OVERFLOW, one too small
// for it becomes 0.
HRESULT parseDouble(std::u16string_view text, double* value, std::string* normalised) {
  if (!normaliseNumber(text, normalised)) return DISP_E_TYPEMISMATCH;
  const char* first = normalised->data();
  const char* last = first + normalised->size();
  // from_chars accepts neither a leading "+" nor blanks nor commas, which is why it is given the
  // normalised form.
  const auto result = std::from_chars(first, last, *value);
  // On out of range, from_chars leaves *value unchanged, so the value is set here from the
  // direction tooLarge reports. For example, "-1e-400" becomes -0.0.
  if (result.ec == std::errc::result_out_of_range) {
    if (tooLarge(*normalised)) return DISP_E_OVERFLOW;
    *value = (*normalised)[0] == '-' ? -0.0 : 0.0;
    return S_OK;
  }
  // Every normalised character must be consumed.
  if (result.ec != std::errc() || result.ptr != last) return DISP_E_TYPEMISMATCH;
  return S_OK;
}

// Folds only ASCII A to Z in text, so word must be lower case. The lengths must match, so "truex"
// fails.
bool equalsIgnoringCase(std::u16string_view text, const char* word) {
  size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char16_t c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
    if (c != static_cast<char16_t>(word[i])) return false;
  }
  return i == text.size();
}

HRESULT textToValue(const OLECHAR* bstr, VARTYPE vt, VARIANT* out) {
  // A null BSTR is read as empty text, which every target refuses with DISP_E_TYPEMISMATCH.
  const std::u16string_view text(bstr == nullptr ? u"" : bstr, bstr == nullptr ? 0 : SysStringLen(bstr));
  std::string normalised;
  // Besides "true" and "false" in any case, surrounded by blanks, any number is accepted: "0" and
  // "-1e-999" are false, while "0.5" and "1e999" are true.
  if (vt == VT_BOOL) {
    const std::u16string_view word = trimmed(text);
    bool truth;
    if (equalsIgnoringCase(word, "true")) {
      truth = true;
    } else if (equalsIgnoringCase(word, "false")) {
      truth = false;
    } else {
      double value;
      const HRESULT hr = parseDouble(text, &value, &normalised);
      if (hr == DISP_E_OVERFLOW) {
        truth = true;  // a huge number is not zero
      } else if (FAILED(hr)) {
        return hr;
      } else {
        truth = value != 0;
      }
    }
    out->vt = VT_BOOL;
    out->boolVal = truth ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // Text never converts to a date.
  if (vt == VT_DATE) return DISP_E_TYPEMISMATCH;
  double value;
  const HRESULT hr = parseDouble(text, &value, &normalised);
  if (FAILED(hr)) return hr;
  if (vt == VT_R4) {
    // Parsed again as a single so that it is rounded once, not twice.
    float single;
    const char* last = normalised.data() + normalised.size();
    const auto result = std::from_chars(normalised.data(), last, single);
    // Example: "1e39" fits a double but not a float and gives DISP_E_OVERFLOW, while "1e-50" gives
    // a zero with the text's sign.
    if (result.ec == std::errc::result_out_of_range) {
      // Too large is an error; too small is a zero of the text's sign, as a
      // double too small for a single converts.
      if (std::fabs(value) >= 1) return DISP_E_OVERFLOW;
      single = normalised[0] == '-' ? -0.0f : 0.0f;
    } else if (result.ec != std::errc()) {
      return DISP_E_TYPEMISMATCH;
    }
    out->vt = VT_R4;
    out->fltVal = single;
    return S_OK;
  }
  // Other targets get the parsed double as a floating Number, so "1,000" becomes 1000 and "2.5" to
  // VT_I4 becomes 2.
  Number n;
  n.isFloat = true;
  n.real = value;
  return numberToNumber(n, vt, out);
}

std::string formatReal(double value, int significantDigits) {
  // General format with the given number of significant digits and an upper-case exponent letter:
  // 1e20 at 15 digits gives "1E+20".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, significantDigits);
  std::string text(buffer, result.ptr);
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return text;
}

HRESULT valueToText(const VARIANT& v, uint16_t flags, VARIANT* out) {
  // Reached only for a non-text source. VT_EMPTY gives an empty but allocated BSTR; booleans give
  // "-1" or "0", or "True" or "False" with VARIANT_ALPHABOOL; integers give their decimal digits.
  std::string text;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) text = v.boolVal ? "True" : "False";
      else text = v.boolVal ? "-1" : "0";
      break;
    case VT_R4: text = formatReal(v.fltVal, 7); break;
    case VT_R8: text = formatReal(v.dblVal, 15); break;
    case VT_DATE: return DISP_E_TYPEMISMATCH;
    default: text = std::to_string(numberOf(v).integer); break;
  }
  BSTR bstr = bstrFromUtf8(text);
  if (bstr == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = bstr;
  return S_OK;
}

// The converted value in *out (empty on entry); *out owns what it holds only
// on success.
HRESULT convert(const VARIANT& src, uint16_t flags, VARTYPE vt, VARIANT* out) {
  // The order of tests matters. Unknown types fail first; a same-type request is a copy, the only
  // way a byte array converts; other array requests and VT_EMPTY targets are mismatches; then come
  // text out, text in and number to number.
  if (!knownType(src.vt) || !knownType(vt)) return DISP_E_BADVARTYPE;
  if (src.vt == vt) return VariantCopy(out, &src);
  if ((src.vt & VT_ARRAY) || (vt & VT_ARRAY) || vt == VT_EMPTY) return DISP_E_TYPEMISMATCH;
  if (vt == VT_BSTR) return valueToText(src, flags, out);
  if (src.vt == VT_BSTR) return textToValue(src.bstrVal, vt, out);
  // A VT_EMPTY source arrives here as the number 0.
  return numberToNumber(numberOf(src), vt, out);
}

// ------------------------------------------------------------------ FILETIME

constexpr int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kDaysTo18991230 = 109205;  // 1601-01-01 to 1899-12-30
// The largest tick count the conversions below accept; larger ticks are refused.
constexpr int64_t kMaxFileTimeTicks = std::numeric_limits<int64_t>::max();

}  // namespace

// ==================================================================== ComError

ComError::ComError(HRESULT code) : hr(code) {
  // Writes the code as eight upper-case hex digits into message_, truncated to its size.
  snprintf(message_, sizeof message_, "COM error 0x%08X", static_cast<unsigned>(code));
}

// ==================================================================== BSTR

BSTR SysAllocString(const OLECHAR* text) {
  // Counts characters up to the terminator; a null text gives a null BSTR.
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  if (length > kMaxBstrLength) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(length));
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  if (length > kMaxBstrLength) return nullptr;
  // Cannot overflow: the largest length, kMaxBstrLength, needs 0xFFFFFFFC bytes.
  const uint32_t bytes = length * static_cast<uint32_t>(sizeof(OLECHAR));
  // One block holds the 4-byte count, the characters and a zero terminator; length 3 needs 4 + 6 +
  // 2 = 12 bytes. The returned pointer skips the count.
  char* block = static_cast<char*>(allocate(sizeof bytes + bytes + sizeof(OLECHAR)));
  if (block == nullptr) return nullptr;
  memcpy(block, &bytes, sizeof bytes);
  BSTR result = reinterpret_cast<BSTR>(block + sizeof bytes);
  // A null text gives `length` characters of value 0.
  if (text != nullptr) memcpy(result, text, bytes);
  else memset(result, 0, bytes);
  result[length] = 0;
  return result;
}

void SysFreeString(BSTR text) {
  // Frees the block from its start, four bytes before the characters; null is ignored.
  if (text != nullptr) free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

uint32_t SysStringLen(const OLECHAR* text) {
  // The stored byte count halved, so embedded zeros count and no scan is made.
  return text == nullptr ? 0 : storedByteCount(text) / static_cast<uint32_t>(sizeof(OLECHAR));
}

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // A stray byte comes back as the character of its own code (Latin-1).
    const Utf8Character character = utf8CharacterAt(text, i);
    uint32_t code = character.code;
    // Code points above 0xFFFF become a surrogate pair: U+1F600 gives 0xD83D 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (code >> 10));
      out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    i += character.length;
  }
  return out;
}

std::string utf8FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    // A high surrogate followed by a low one joins back into one code point: 0xD83D 0xDE00 gives
    // U+1F600.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      // A lone surrogate of either kind becomes U+FFFD.
      code = 0xFFFD;
    }
    appendUtf8(out, code);
  }
  return out;
}

BSTR bstrFromUtf8(std::string_view text) {
  // A failure to grow the u16string becomes the same null result as a failed allocation.
  try {
    const std::u16string wide = utf16FromUtf8(text);
    // Null also means the text is longer than a BSTR may be.
    if (wide.size() > kMaxBstrLength) return nullptr;
    return SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string utf8FromBstr(const OLECHAR* text) {
  if (text == nullptr) return std::string();
  // Uses the stored length, so characters after an embedded zero are kept.
  return utf8FromUtf16(std::u16string_view(text, SysStringLen(text)));
}

// ==================================================================== SAFEARRAY

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements) {
  // Only byte vectors exist in this layer. Any other element type gives null, as do a bound range
  // beyond int32 and a failed allocation.
  if (vt != VT_UI1) return nullptr;
  SAFEARRAY* array = newByteArray(lowerBound, elements);
  if (array != nullptr && elements != 0) memset(array->pvData, 0, elements);
  return array;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  // An array still open through SafeArrayAccessData is not freed.
  if (array->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  // One free() releases header and data, since newByteArray made them one block.
  free(array);
  return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** out) {
  if (array == nullptr || out == nullptr) return E_INVALIDARG;
  const uint32_t elements = array->rgsabound[0].cElements;
  SAFEARRAY* copy = newByteArray(array->rgsabound[0].lLbound, elements);
  *out = copy;
  if (copy == nullptr) return E_OUTOFMEMORY;
  // The copy starts with no locks, whatever the source's lock count.
  if (elements != 0) memcpy(copy->pvData, array->pvData, elements);
  return S_OK;
}

uint32_t SafeArrayGetDim(const SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }

HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  // Only dimension 1 exists.
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = static_cast<int32_t>(static_cast<int64_t>(array->rgsabound[0].lLbound) + array->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  // Each access adds a lock that SafeArrayUnaccessData must remove before SafeArrayDestroy or
  // VariantClear will free the array.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  // Unbalanced calls are refused instead of letting the count wrap.
  if (array->cLocks == 0) return E_FAIL;
  --array->cLocks;
  return S_OK;
}

// ==================================================================== VARIANT

void VariantInit(VARIANT* v) { makeEmpty(v); }

HRESULT VariantClear(VARIANT* v) {
  if (v == nullptr) return E_INVALIDARG;
  // A VARIANT owns its BSTR or array; the other types hold plain values and only need resetting.
  if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt & VT_ARRAY) {
    const HRESULT hr = SafeArrayDestroy(v->parray);
    // A locked array is left in place, and the VARIANT, unchanged, still owns it.
    if (FAILED(hr)) return hr;
  }
  makeEmpty(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  // Copying onto itself changes nothing and allocates nothing.
  if (dest == src) return S_OK;
  if (!knownType(src->vt)) return DISP_E_BADVARTYPE;
  // The deep copy is made before dest is touched, so an allocation failure leaves dest as it was.
  // A null BSTR or array is copied as null.
  VARIANT copy = *src;
  if (src->vt == VT_BSTR && src->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((src->vt & VT_ARRAY) && src->parray != nullptr) {
    const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
    if (FAILED(hr)) return hr;
  }
  const HRESULT hr = VariantClear(dest);
  // If dest cannot be cleared because it holds a locked array, the new copy is released and dest
  // keeps its value.
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt) {
  // The locale is never used; number text always follows normaliseNumber's syntax.
  return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID, uint16_t flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  VARIANT result;
  VariantInit(&result);
  // src is read in full before dest is cleared, so dest and src may be the same VARIANT.
  HRESULT hr = convert(*src, flags, vt, &result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

// ==================================================================== FILETIME

uint64_t fileTimeTicks(const FILETIME& time) {
  // FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC, split into two 32-bit halves.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME fileTimeFromTicks(uint64_t ticks) {
  return FILETIME{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

FILETIME fileTimeNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  FILETIME result{0, 0};
  // If the clock lies outside the accepted tick range, the result stays zero.
  fileTimeFromTimespec(now, &result);
  return result;
}

bool fileTimeFromTimespec(const timespec& time, FILETIME* out) {
  // 128-bit arithmetic cannot overflow for any time_t. 1970-01-01 gives 11644473600 × 10^7 ticks,
  // and nanoseconds are truncated to whole ticks.
  const __int128 ticks = (static_cast<__int128>(time.tv_sec) + kUnixEpochSeconds) * 10000000 + time.tv_nsec / 100;
  // Times before 1601 or beyond kMaxFileTimeTicks are refused, and *out is left unchanged.
  if (ticks < 0 || ticks > kMaxFileTimeTicks) return false;
  *out = fileTimeFromTicks(static_cast<uint64_t>(ticks));
  return true;
}

timespec timespecFromFileTime(const FILETIME& time) {
  const uint64_t ticks = fileTimeTicks(time);
  timespec result;
  // Splits the ticks into whole seconds shifted to the Unix epoch, with the remainder converted to
  // nanoseconds.
  result.tv_sec = static_cast<time_t>(static_cast<int64_t>(ticks / kFileTimeTicksPerSecond) - kUnixEpochSeconds);
  result.tv_nsec = static_cast<long>(ticks % kFileTimeTicksPerSecond) * 100;
  return result;
}

bool fileTimeFromTimeT(time_t time, FILETIME* out) {
  const timespec spec{time, 0};
  return fileTimeFromTimespec(spec, out);
}

time_t timeTFromFileTime(const FILETIME& time) { return timespecFromFileTime(time).tv_sec; }

bool variantTimeFromFileTime(const FILETIME& time, DATE* out) {
  const uint64_t ticks = fileTimeTicks(time);
  if (ticks > static_cast<uint64_t>(kMaxFileTimeTicks)) return false;
  // Ticks are rounded to the nearest millisecond, then counted from 1899-12-30, the DATE origin.
  const int64_t ms = static_cast<int64_t>((ticks + 5000) / 10000) - kDaysTo18991230 * kMsPerDay;
  int64_t day = ms / kMsPerDay;
  int64_t msOfDay = ms % kMsPerDay;
  // Floor division: 1899-12-29 06:00 is -64800000 ms, which truncates to day 0 with a negative
  // remainder. This is corrected to day -1 at 21600000 ms, so the fraction is 0.25 and the result
  // is -1.25.
  if (msOfDay < 0) {
    msOfDay += kMsPerDay;
    --day;
  }
  if (day >= static_cast<int64_t>(kDateHigh)) return false;
  const double fraction = static_cast<double>(msOfDay) / kMsPerDay;
  // Before 1899-12-30 the day counts backwards and the time forwards.
  *out = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
  return true;
}

bool fileTimeFromVariantTime(DATE date, FILETIME* out) {
  // The negated range test also refuses NaN.
  if (!(date > kDateLow && date < kDateHigh)) return false;
  const double day = std::trunc(date);
  // The time of day is the absolute fraction, matching the backward day count. -1.25 gives day -1
  // and 21600000 ms, so ms is -64800000 from the DATE origin, which is 1899-12-29 06:00 again.
  const int64_t msOfDay = std::llround(std::fabs(date - day) * kMsPerDay);
  const int64_t ms = static_cast<int64_t>(day) * kMsPerDay + msOfDay + kDaysTo18991230 * kMsPerDay;
  if (ms < 0) return false;  // before 1601
  *out = fileTimeFromTicks(static_cast<uint64_t>(ms) * 10000);
  return true;
}

bool localFileTimeFromFileTime(const FILETIME& utc, FILETIME* local) {
  if (fileTimeTicks(utc) > static_cast<uint64_t>(kMaxFileTimeTicks)) return false;
  const time_t seconds = timeTFromFileTime(utc);
  tm parts;
  // tm_gmtoff is the offset east of UTC for that very instant, so daylight saving follows the date
  // being converted.
  if (localtime_r(&seconds, &parts) == nullptr) return false;
  // Adds the offset in ticks, for example 36000000000 ticks for +3600 seconds; a result outside
  // the tick range is refused.
  const __int128 ticks =
      static_cast<__int128>(fileTimeTicks(utc)) + static_cast<__int128>(parts.tm_gmtoff) * 10000000;
  if (ticks < 0 || ticks > kMaxFileTimeTicks) return false;
  *local = fileTimeFromTicks(static_cast<uint64_t>(ticks));
  return true;
}

// ==================================================================== testing

namespace oleauto_testing {
// A negative count means none. Each later allocate() call consumes one until the count reaches
// zero.
void failNextAllocations(int count) { failingAllocations.store(count < 0 ? 0 : count); }
}  // namespace oleauto_testing
