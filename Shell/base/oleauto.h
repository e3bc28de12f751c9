// The server's small OLE automation value layer: VARIANT with its type codes,
// BSTR, one-dimensional byte SAFEARRAYs, HRESULT codes, FILETIME and the
// variant operations (init, clear, copy, type conversion) with the platform's
// well-known names, so that item and callback code reads as the server's
// values are described.
//
// Text. A BSTR holds UTF-16 code units (OLECHAR is char16_t, two bytes as on
// the original platform, so lengths in characters match what clients see).
// The server's 8-bit texts are UTF-8; bytes that are not part of a valid UTF-8
// sequence (for example Latin-1 text from an instrument) stand for the
// character with that code (U+0080..U+00FF), so no byte is ever lost or
// rejected on the way into a BSTR.
//
// Numbers in text. Every conversion between text and numbers uses the
// English (United States) rules, whatever the process locale
// (LC_NUMERIC is never consulted):
//   - optional blanks (space, tab, CR, LF, VT, FF) before and after;
//   - an optional leading "+" or "-";
//   - decimal digits; a "," after the first digit of the integer part is a
//     thousands separator and is ignored wherever it stands ("12,5" is 125,
//     "1,000.5" is 1000.5);
//   - an optional "." with more digits;
//   - an optional exponent "e" or "E", optional sign, digits.
//   Anything else (empty text, letters, a comma after the point, hexadecimal
//   forms, currency signs) is DISP_E_TYPEMISMATCH. Integer targets round half
//   to even (2.5 is 2, 3.5 is 4) and report DISP_E_OVERFLOW out of range.
//   VT_R4 and VT_R8 report DISP_E_OVERFLOW for a magnitude beyond their
//   largest value; one too small to round to their smallest subnormal
//   becomes a zero of the number's sign, from a text as from a wider
//   number.
//   The plain VariantChangeType (the "user default locale") uses the same
//   rules: a Linux server often runs with the C locale, and values written by
//   clients must not change meaning with the machine's settings.
//
// Ownership. A VARIANT owns its BSTR or SAFEARRAY: VariantClear frees it,
// VariantCopy duplicates it. A failed VariantCopy or VariantChangeType leaves
// the destination untouched.
//
// Thread safety: the functions keep no shared state (apart from the test
// hook below); a VARIANT, BSTR or SAFEARRAY must not be changed by one thread
// while another uses it.
#ifndef SHELL_BASE_OLEAUTO_H
#define SHELL_BASE_OLEAUTO_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <exception>
#include <string>
#include <string_view>

// ---------------------------------------------------------------- result codes

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = static_cast<HRESULT>(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = static_cast<HRESULT>(0x8002000Du);
constexpr HRESULT OPC_E_BADTYPE = static_cast<HRESULT>(0xC0040004u);
constexpr HRESULT OPC_E_UNKNOWNITEMID = static_cast<HRESULT>(0xC0040007u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// OPC item quality codes.
constexpr uint16_t OPC_QUALITY_BAD = 0x00;
constexpr uint16_t OPC_QUALITY_GOOD = 0xC0;

// A failure of the value layer where no result code can be returned (a
// constructor, a setter): carries the HRESULT, e.g. E_OUTOFMEMORY. Callers
// print `hr` as an unsigned number.
class ComError : public std::exception {
 public:
  explicit ComError(HRESULT code);
  const char* what() const noexcept override { return message_; }
  HRESULT hr;

 private:
  char message_[32];
};

// ---------------------------------------------------------------- type codes

using VARTYPE = uint16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R4 = 4;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_DATE = 7;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_ARRAY = 0x2000;

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Days since 1899-12-30 00:00; the fraction is the time of day. Before that
// day the integer part counts backwards while the fraction still counts
// forwards (-1.25 is 1899-12-29 06:00), as the platform defines it.
using DATE = double;

// Locale identifiers. Every identifier selects the United States number
// rules described above; the constants name the ones the server passes.
using LCID = uint32_t;
constexpr LCID LOCALE_ENGLISH_US = 1033;
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

// VariantChangeType flags. VARIANT_ALPHABOOL renders a VT_BOOL as "True" or
// "False"; without it a VT_BOOL becomes "-1" or "0".
constexpr uint16_t VARIANT_ALPHABOOL = 0x02;

// ---------------------------------------------------------------- BSTR

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A BSTR points at NUL-terminated UTF-16 text preceded by a 32-bit byte count,
// so it may hold NULs of its own. A null BSTR is the empty text everywhere.
// Allocation failures return null.

// A copy of the NUL-terminated `text` (null gives null).
BSTR SysAllocString(const OLECHAR* text);
// `length` characters copied from `text`, or zero-filled when `text` is null.
// Null when out of memory or when `length` exceeds 0x7FFFFFFE characters.
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// Frees a BSTR made by this layer; null is ignored.
void SysFreeString(BSTR text);
// Length in characters (0 for null).
uint32_t SysStringLen(const OLECHAR* text);

// The UTF-8 text `text` as a BSTR (see "Text" above). Null when out of memory.
BSTR bstrFromUtf8(std::string_view text);
// The BSTR's text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8FromBstr(const OLECHAR* text);
// The same conversions for plain wide strings (used for texts handed to
// clients and for pattern matching).
std::u16string utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::u16string_view text);

// ---------------------------------------------------------------- SAFEARRAY

struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

// A one-dimensional array. Only VT_UI1 elements can be made; the element data
// is owned by the array and freed with it.
struct SAFEARRAY {
  uint16_t cDims;       // always 1
  uint16_t fFeatures;   // unused, 0
  uint32_t cbElements;  // element size in bytes (1)
  uint32_t cLocks;      // SafeArrayAccessData nesting
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// A new array of `elements` zeroed elements from index `lowerBound`. Null for
// element types other than VT_UI1 or when out of memory.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements);
// Frees the array and its data. S_OK (also for null); DISP_E_ARRAYISLOCKED
// while SafeArrayAccessData is outstanding (nothing is freed).
HRESULT SafeArrayDestroy(SAFEARRAY* array);
// An independent copy in *out. E_INVALIDARG for null arguments,
// E_OUTOFMEMORY (then *out is null).
HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** out);
// Number of dimensions: 1, or 0 for null.
uint32_t SafeArrayGetDim(const SAFEARRAY* array);
// Bounds of dimension `dim` (only 1 exists). The upper bound of an empty
// array is lower bound - 1. E_INVALIDARG for null, DISP_E_BADINDEX for
// another dimension.
HRESULT SafeArrayGetLBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound);
HRESULT SafeArrayGetUBound(const SAFEARRAY* array, uint32_t dim, int32_t* bound);
// The element data (null for an empty array); pair each call with
// SafeArrayUnaccessData. E_INVALIDARG for null arguments; Unaccess without
// Access is E_FAIL.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);

// ---------------------------------------------------------------- VARIANT

// vt is one of the VT_ codes above or VT_ARRAY | VT_UI1; the union member
// that vt names holds the value.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1, wReserved2, wReserved3;
  union {
    VARIANT_BOOL boolVal;
    uint8_t bVal;
    int16_t iVal;
    uint16_t uiVal;
    int32_t lVal;
    uint32_t ulVal;
    float fltVal;
    double dblVal;
    DATE date;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};

// Makes *v empty (VT_EMPTY) without looking at what it held.
void VariantInit(VARIANT* v);
// Frees what *v owns and makes it empty. S_OK; E_INVALIDARG for null;
// DISP_E_ARRAYISLOCKED for an array whose data is accessed (nothing changes).
HRESULT VariantClear(VARIANT* v);
// Makes *dest a deep copy of *src (strings and arrays duplicated), after
// freeing what *dest held. Copying onto itself does nothing. E_INVALIDARG for
// null arguments, DISP_E_BADVARTYPE for a type this layer does not know,
// E_OUTOFMEMORY; on failure *dest is unchanged.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Converts *src to type `vt` into *dest (which may be src itself), freeing
// what *dest held. Conversions: among VT_EMPTY (as 0, false or ""), VT_I2,
// VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_R4, VT_R8, VT_DATE (as its day number)
// and VT_BOOL (true is -1; to an unsigned type its bit pattern, all ones; any
// non-zero number is true); numbers to text (integers in decimal, VT_R4 with
// 7 and VT_R8 with 15 significant digits, "1E+20" for large ones); text to
// numbers by the rules above; text to VT_BOOL from "True" or "False" (any
// case) or from a number; text to text; VT_ARRAY | VT_UI1 only to itself.
// Results:
//   S_OK;
//   DISP_E_TYPEMISMATCH: the text is no number, or the pair of types has no
//     conversion (dates and texts, arrays and anything else, to VT_EMPTY);
//   DISP_E_OVERFLOW: the value does not fit the target type;
//   DISP_E_BADVARTYPE: a type this layer does not know;
//   E_OUTOFMEMORY; E_INVALIDARG for null arguments.
// On failure *dest is unchanged.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, uint16_t flags, VARTYPE vt);
// The same with a locale identifier; every identifier uses the United States
// rules (see "Numbers in text").
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, uint16_t flags, VARTYPE vt);

// ---------------------------------------------------------------- FILETIME

// 100-nanosecond ticks since 1601-01-01 00:00 UTC, in two 32-bit halves.
struct FILETIME {
  uint32_t dwLowDateTime;
  uint32_t dwHighDateTime;
};

constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
// Ticks from 1601-01-01 to the Unix epoch 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000;

uint64_t fileTimeTicks(const FILETIME& time);
FILETIME fileTimeFromTicks(uint64_t ticks);
// The current UTC time (the real-time clock).
FILETIME fileTimeNow();

// Conversions with the Unix clock. The FILETIME forms fail (false) for times
// before 1601 or beyond its range; sub-tick nanoseconds are dropped.
bool fileTimeFromTimespec(const timespec& time, FILETIME* out);
timespec timespecFromFileTime(const FILETIME& time);
bool fileTimeFromTimeT(time_t time, FILETIME* out);
time_t timeTFromFileTime(const FILETIME& time);  // whole seconds, rounded down

// VT_DATE values, rounded to the millisecond. The DATE range is the
// platform's: 0100-01-01 to 9999-12-31; outside it, false.
bool variantTimeFromFileTime(const FILETIME& time, DATE* out);
bool fileTimeFromVariantTime(DATE date, FILETIME* out);

// The UTC time `utc` moved to local time by the time zone's offset at that
// moment (including daylight saving). False when it cannot be converted.
bool localFileTimeFromFileTime(const FILETIME& utc, FILETIME* local);

// ---------------------------------------------------------------- testing

namespace oleauto_testing {
// Makes the next `count` allocations of strings and arrays in this layer fail
// as if memory were exhausted (0 ends it). For tests of out-of-memory paths;
// safe to call from any thread.
void failNextAllocations(int count);
}  // namespace oleauto_testing

#endif  // SHELL_BASE_OLEAUTO_H
