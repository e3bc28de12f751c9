// The value layer: BSTR texts, byte arrays, ownership in copy and clear,
// the conversions between value types (United States number rules whatever
// the process locale) and the file time conversions.
#include "base/oleauto.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

#include "support/decimal_comma_locale.h"

namespace {

using lumbra::test::useDecimalCommaLocale;

// A null name from useDecimalCommaLocale means no decimal-comma locale could be set. The note goes
// to standard output, so a run shows whether locale independence was really exercised.
void noteLocale(const char* name) {
  if (name == nullptr) {
    std::cout << "note: no locale with a decimal comma is installed; the conversions are checked under the C locale\n";
  } else {
    std::cout << "note: process locale " << name << " (decimal comma)\n";
  }
}

// A VARIANT that frees what it holds at the end of the test.
struct Value : VARIANT {
  // VariantInit makes the value empty first, so the destructor's VariantClear has nothing to free
  // when the test never stores anything.
  Value() { VariantInit(this); }
  ~Value() { VariantClear(this); }
  // A copy would hold the same BSTR or array pointer, and both destructors would clear it.
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
};

// Clearing first frees a text the value already held before the pointer is overwritten; the new
// BSTR is then owned by the VARIANT.
void setText(VARIANT* v, const char* text) {
  VariantClear(v);
  v->vt = VT_BSTR;
  v->bstrVal = bstrFromUtf8(text);
}

// Reads bstrVal whatever vt says, so it is only used on values known to hold text.
std::string textOf(const VARIANT& v) { return utf8FromBstr(v.bstrVal); }

// The numeric content of a VARIANT as a double, for the tables.
double numberOf(const VARIANT& v) {
  // Each member is read according to the type tag. True comes out as -1, as the tables expect. A
  // type without a case, VT_BSTR among them, gives NaN, so any comparison with an expected number
  // fails.
  switch (v.vt) {
    case VT_I2: return v.iVal;
    case VT_I4: return v.lVal;
    case VT_UI1: return v.bVal;
    case VT_UI2: return v.uiVal;
    case VT_UI4: return v.ulVal;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    case VT_DATE: return v.date;
    case VT_BOOL: return v.boolVal;
    default: return NAN;
  }
}

// ---------------------------------------------------------------- BSTR

TEST(Bstr, HoldsLengthAndEmbeddedNulls) {
  // The array holds six units, including the terminator. SysAllocStringLen copies five, so the
  // null at index 2 is kept, and it adds its own terminator at index 5.
  const char16_t source[] = u"ab\0cd";
  BSTR s = SysAllocStringLen(source, 5);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 5u);
  EXPECT_EQ(s[2], u'\0');
  EXPECT_EQ(s[5], u'\0');
  EXPECT_EQ(std::u16string(s, 5), std::u16string(source, 5));

  // A null source with a length gives that many zero units.
  BSTR zeroed = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(std::u16string(zeroed, 3), std::u16string(3, u'\0'));

  BSTR copy = SysAllocString(u"xyz");
  EXPECT_EQ(SysStringLen(copy), 3u);
  // A null BSTR counts as an empty text of length 0, both for SysStringLen and for utf8FromBstr.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(utf8FromBstr(nullptr), "");
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  // A length of 0x7FFFFFFF units is refused with a null result.
  EXPECT_EQ(SysAllocStringLen(u"", 0x7FFFFFFF), nullptr);
  SysFreeString(s);
  SysFreeString(zeroed);
  SysFreeString(copy);
  // Freeing a null BSTR does nothing.
  SysFreeString(nullptr);
}

// Each case gives the UTF-8 input, the UTF-16 it must become and the UTF-8 returned. Bytes that
// are not well-formed UTF-8 map one by one to Latin-1 code points, so the way back differs from
// the input. For example, byte E4 becomes U+00E4 and returns as C3 A4.
TEST(Bstr, Utf8TextsConvertBothWays) {
  const struct {
    const char* utf8;
    std::u16string wide;
    const char* back;  // utf8 again
  } cases[] = {
      {"plain ASCII", u"plain ASCII", "plain ASCII"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", u"Gr\u00FC\u00DFe \u20AC", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600", "\xF0\x9F\x98\x80"},  // outside the basic plane: a surrogate pair
      // Bytes that are no UTF-8 stand for the Latin-1 character of that code.
      {"\xE4\x62\xFF", u"\u00E4b\u00FF", "\xC3\xA4" "b\xC3\xBF"},
      {"\xC0\xAF", u"\u00C0\u00AF", "\xC3\x80\xC2\xAF"},  // overlong form
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080", "\xC3\xAD\xC2\xA0\xC2\x80"},  // encoded surrogate
      {"\xE2\x82", u"\u00E2\u0082", "\xC3\xA2\xC2\x82"},  // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    BSTR s = bstrFromUtf8(c.utf8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(s, SysStringLen(s)), c.wide);
    EXPECT_EQ(utf8FromBstr(s), c.back);
    SysFreeString(s);
  }
  // A lone high surrogate cannot be encoded, so it comes out as U+FFFD, the three bytes EF BF BD,
  // between the untouched neighbours.
  EXPECT_EQ(utf8FromUtf16(u"a\xD800z"), "a\xEF\xBF\xBDz");  // unpaired surrogate
  // Here the length comes from the string_view, and the embedded NUL survives both directions.
  BSTR withNul = bstrFromUtf8(std::string_view("a\0b", 3));
  EXPECT_EQ(utf8FromBstr(withNul), std::string("a\0b", 3));
  SysFreeString(withNul);
}

// ---------------------------------------------------------------- SAFEARRAY

TEST(SafeArray, ByteVectorBoundsAndData) {
  // A vector of 4 bytes from lower bound 0 has upper bound 3, which is lower + count - 1. The
  // preset 7s show that both getters write their outputs, and dimension 2 of a one-dimensional
  // array is DISP_E_BADINDEX.
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(SafeArrayGetDim(array), 1u);
  int32_t lower = 7, upper = 7;
  EXPECT_EQ(SafeArrayGetLBound(array, 1, &lower), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(array, 1, &upper), S_OK);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 3);
  EXPECT_EQ(SafeArrayGetUBound(array, 2, &upper), DISP_E_BADINDEX);
  void* data = nullptr;
  // Accessing the data locks the array, so destroying it fails with DISP_E_ARRAYISLOCKED. One
  // unaccess releases the lock; a second finds none and gives E_FAIL.
  ASSERT_EQ(SafeArrayAccessData(array, &data), S_OK);
  EXPECT_EQ(memcmp(data, "\0\0\0\0", 4), 0);  // zeroed
  memcpy(data, "\x01\x02\x03\x04", 4);
  EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(array), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(array), E_FAIL);

  // The copy gets its own data block with the same four bytes, so the two arrays are destroyed
  // separately.
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(array, &copy), S_OK);
  ASSERT_NE(copy, array);
  EXPECT_EQ(memcmp(copy->pvData, "\x01\x02\x03\x04", 4), 0);
  EXPECT_NE(copy->pvData, array->pvData);
  EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

  // An empty vector has upper bound -1, which is 0 + 0 - 1.
  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &upper), S_OK);
  EXPECT_EQ(upper, -1);
  EXPECT_EQ(SafeArrayDestroy(empty), S_OK);

  // Any element type other than VT_UI1 is refused with null.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, 0, 4), nullptr);  // only bytes
}

// ---------------------------------------------------------------- copy and clear

TEST(VariantOwnership, CopyDuplicatesStringsAndArrays) {
  Value text, array, dest;
  setText(&text, "original");
  array.vt = VT_ARRAY | VT_UI1;
  array.parray = SafeArrayCreateVector(VT_UI1, 0, 2);

  // Copying over a value that owns a string frees that string (a leak
  // otherwise shows under the address sanitizer).
  setText(&dest, "to be replaced");
  ASSERT_EQ(VariantCopy(&dest, &text), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  // Writing into the copy leaves the original text as it was, so VariantCopy duplicated the
  // characters rather than the pointer.
  EXPECT_NE(dest.bstrVal, text.bstrVal);
  dest.bstrVal[0] = u'O';
  EXPECT_EQ(textOf(text), "original");

  // The same holds for arrays: the copy's first byte becomes 9 while the source keeps the zero it
  // was created with.
  ASSERT_EQ(VariantCopy(&dest, &array), S_OK);
  EXPECT_NE(dest.parray, array.parray);
  static_cast<uint8_t*>(dest.parray->pvData)[0] = 9;
  EXPECT_EQ(static_cast<uint8_t*>(array.parray->pvData)[0], 0);

  // The array still holds the 9, so dest was not cleared before being read as the source.
  ASSERT_EQ(VariantCopy(&dest, &dest), S_OK);  // onto itself: nothing freed
  EXPECT_EQ(static_cast<uint8_t*>(dest.parray->pvData)[0], 9);

  Value nullText;
  nullText.vt = VT_BSTR;  // a null BSTR is an empty text
  // A null BSTR is copied as a null BSTR, not as a freshly allocated empty string.
  ASSERT_EQ(VariantCopy(&dest, &nullText), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_EQ(dest.bstrVal, nullptr);

  // Clearing sets vt to VT_EMPTY, which is why the second clear finds nothing to free.
  ASSERT_EQ(VariantClear(&dest), S_OK);
  EXPECT_EQ(dest.vt, VT_EMPTY);
  ASSERT_EQ(VariantClear(&dest), S_OK);  // clearing twice frees nothing twice
}

TEST(VariantOwnership, FailedCopyOrConversionLeavesTheDestination) {
  Value text, dest;
  setText(&text, "12");
  setText(&dest, "kept");
  const BSTR kept = dest.bstrVal;

  // failNextAllocations(1) makes the next allocation fail. Both the copy and the conversion must
  // report E_OUTOFMEMORY with dest still holding the same BSTR, so the old text is only replaced
  // once the new value exists.
  oleauto_testing::failNextAllocations(1);
  EXPECT_EQ(VariantCopy(&dest, &text), E_OUTOFMEMORY);
  EXPECT_EQ(dest.bstrVal, kept);

  Value number;
  number.vt = VT_I4;
  number.lVal = 5;
  oleauto_testing::failNextAllocations(1);
  EXPECT_EQ(VariantChangeType(&dest, &number, 0, VT_BSTR), E_OUTOFMEMORY);
  EXPECT_EQ(dest.bstrVal, kept);

  // A type tag the layer does not know, whether in the source or as the target, gives
  // DISP_E_BADVARTYPE and leaves dest's text.
  Value unknown;
  unknown.vt = 99;
  EXPECT_EQ(VariantCopy(&dest, &unknown), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&dest, &unknown, 0, VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&dest, &text, 0, 99), DISP_E_BADVARTYPE);
  EXPECT_EQ(textOf(dest), "kept");

  // An array whose data is being accessed is not freed under its user.
  Value array;
  array.vt = VT_ARRAY | VT_UI1;
  array.parray = SafeArrayCreateVector(VT_UI1, 0, 1);
  void* data;
  SafeArrayAccessData(array.parray, &data);
  // Both clearing the locked array and copying over it fail, and vt stays an array. Unlocking
  // afterwards lets the destructor free it.
  EXPECT_EQ(VariantClear(&array), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(VariantCopy(&array, &text), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(array.vt, VT_ARRAY | VT_UI1);
  SafeArrayUnaccessData(array.parray);
}

// ---------------------------------------------------------------- conversions

struct TextCase {
  // One row of the text table: the source text, the target type, the expected HRESULT and, on
  // success, the value as numberOf reads it.
  const char* text;
  VARTYPE vt;
  HRESULT hr;
  double expected;
};

// Numbers in text follow the United States rules; the table runs under a
// process locale with a decimal comma when one is installed.
TEST(VariantChangeType, TextToNumbersUsesUnitedStatesRules) {
  // useDecimalCommaLocale returns the name of the locale it set, or null.
  noteLocale(useDecimalCommaLocale());
  const TextCase cases[] = {
      {"12.5", VT_R8, S_OK, 12.5},
      {"12,5", VT_R8, S_OK, 125},  // the comma separates thousands
      {"1,000.5", VT_R8, S_OK, 1000.5},
      {"  -0.25\t", VT_R8, S_OK, -0.25},
      {".5", VT_R8, S_OK, 0.5},
      {"4294967295", VT_R8, S_OK, 4294967295.0},
      {"1e-400", VT_R8, S_OK, 0},
      {"1e400", VT_R8, DISP_E_OVERFLOW, 0},
      {"0.1", VT_R4, S_OK, static_cast<double>(0.1f)},
      {"3.4e38", VT_R4, S_OK, static_cast<double>(3.4e38f)},
      {"1e39", VT_R4, DISP_E_OVERFLOW, 0},
      {"-1e39", VT_R4, DISP_E_OVERFLOW, 0},
      // Too small for a single: zero of the text's sign, as a double's
      // underflow is and as a double too small for a single converts;
      // only a value too large is an error.
      {"1e-50", VT_R4, S_OK, 0},
      {"-1e-50", VT_R4, S_OK, -0.0},
      {"1e-400", VT_R4, S_OK, 0},
      {"1e-40", VT_R4, S_OK, static_cast<double>(1e-40f)},  // a subnormal single is kept
      {"+7", VT_I4, S_OK, 7},
      {"1e3", VT_I4, S_OK, 1000},
      {"2.5", VT_I4, S_OK, 2},  // half to even
      {"3.5", VT_I4, S_OK, 4},
      {"-2.5", VT_I4, S_OK, -2},
      {"2147483647", VT_I4, S_OK, 2147483647},
      {"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {"-2147483648", VT_I4, S_OK, -2147483648.0},
      {"-32768", VT_I2, S_OK, -32768},
      {"32768", VT_I2, DISP_E_OVERFLOW, 0},
      {"255", VT_UI1, S_OK, 255},
      {"256", VT_UI1, DISP_E_OVERFLOW, 0},
      {"-1", VT_UI1, DISP_E_OVERFLOW, 0},
      {"65535", VT_UI2, S_OK, 65535},
      {"65536", VT_UI2, DISP_E_OVERFLOW, 0},
      {"4294967295", VT_UI4, S_OK, 4294967295.0},
      {"True", VT_BOOL, S_OK, -1},
      {" FALSE ", VT_BOOL, S_OK, 0},
      {"0", VT_BOOL, S_OK, 0},
      {"0.5", VT_BOOL, S_OK, -1},
      {"yes", VT_BOOL, DISP_E_TYPEMISMATCH, 0},
      {"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"   ", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {"abc", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"1.2.3", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {"1.5,3", VT_R8, DISP_E_TYPEMISMATCH, 0},  // no separator after the point
      {",5", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {"1e", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {"- 5", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"0x10", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {"12.5", VT_DATE, DISP_E_TYPEMISMATCH, 0},  // texts are no dates here
  };
  // Each case runs through both VariantChangeType and VariantChangeTypeEx with 1033, which must
  // agree. The signbit check separates -0.0 from 0, which EXPECT_EQ alone treats as equal;
  // "-1e-50" to VT_R4 must give -0.0.
  for (const TextCase& c : cases) {
    for (bool withLocale : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + " to " + std::to_string(c.vt) + (withLocale ? " (1033)" : ""));
      Value source, dest;
      setText(&source, c.text);
      setText(&dest, "unchanged");
      const HRESULT hr = withLocale ? VariantChangeTypeEx(&dest, &source, 1033, 0, c.vt)
                                    : VariantChangeType(&dest, &source, 0, c.vt);
      ASSERT_EQ(hr, c.hr);
      if (SUCCEEDED(hr)) {
        EXPECT_EQ(dest.vt, c.vt);
        EXPECT_EQ(numberOf(dest), c.expected);
        EXPECT_EQ(std::signbit(numberOf(dest)), std::signbit(c.expected));
      } else {
        // A failed conversion leaves dest with its "unchanged" text rather than a cleared value.
        EXPECT_EQ(dest.vt, VT_BSTR);
        EXPECT_EQ(textOf(dest), "unchanged");
      }
      // The source text is never altered by a conversion.
      EXPECT_EQ(textOf(source), c.text);
    }
  }
}

TEST(VariantChangeType, NumbersToNumbersCheckTheRange) {
  const struct {
    VARTYPE from;
    double value;
    VARTYPE to;
    HRESULT hr;
    double expected;
  } cases[] = {
      {VT_I4, 70000, VT_I2, DISP_E_OVERFLOW, 0},
      {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW, 0},
      {VT_I4, 255, VT_UI1, S_OK, 255},
      {VT_UI4, 4294967295.0, VT_R8, S_OK, 4294967295.0},
      {VT_UI4, 4294967295.0, VT_I4, DISP_E_OVERFLOW, 0},
      {VT_R8, 2.5, VT_I4, S_OK, 2},
      {VT_R8, -0.5, VT_UI1, S_OK, 0},
      {VT_R8, 255.5, VT_UI1, DISP_E_OVERFLOW, 0},
      {VT_R8, NAN, VT_I4, DISP_E_OVERFLOW, 0},
      {VT_R8, 1e39, VT_R4, DISP_E_OVERFLOW, 0},
      {VT_R8, -1e-50, VT_R4, S_OK, -0.0},  // too small for a single
      {VT_R4, 1.5, VT_R8, S_OK, 1.5},
      {VT_R8, 3e6, VT_DATE, DISP_E_OVERFLOW, 0},
      {VT_I4, 25569, VT_DATE, S_OK, 25569},
      {VT_DATE, 1.75, VT_I4, S_OK, 2},
      {VT_BOOL, -1, VT_I4, S_OK, -1},
      {VT_BOOL, -1, VT_UI1, S_OK, 255},  // true is all bits set
      {VT_BOOL, -1, VT_UI2, S_OK, 65535},
      {VT_BOOL, 0, VT_UI4, S_OK, 0},
      {VT_BOOL, -1, VT_R8, S_OK, -1},
      {VT_I4, 5, VT_BOOL, S_OK, -1},
      {VT_R8, 0, VT_BOOL, S_OK, 0},
      {VT_EMPTY, 0, VT_I4, S_OK, 0},
      {VT_EMPTY, 0, VT_BOOL, S_OK, 0},
  };
  // The default arm stores the value in dblVal for the VT_R8 and VT_DATE rows. Rounding is half to
  // even before the range check: -0.5 rounds to 0 and fits VT_UI1, while 255.5 rounds to 256 and
  // overflows.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.value) + " to " + std::to_string(c.to));
    Value source, dest;
    source.vt = c.from;
    switch (c.from) {
      case VT_I4: source.lVal = static_cast<int32_t>(c.value); break;
      case VT_UI4: source.ulVal = static_cast<uint32_t>(c.value); break;
      case VT_R4: source.fltVal = static_cast<float>(c.value); break;
      case VT_BOOL: source.boolVal = static_cast<VARIANT_BOOL>(c.value); break;
      case VT_EMPTY: break;
      default: source.dblVal = c.value; break;
    }
    // dest starts as VT_I2 holding 1234, so a failed conversion can be seen to leave it untouched.
    dest.vt = VT_I2;
    dest.iVal = 1234;
    ASSERT_EQ(VariantChangeType(&dest, &source, 0, c.to), c.hr);
    if (SUCCEEDED(c.hr)) {
      EXPECT_EQ(dest.vt, c.to);
      EXPECT_EQ(numberOf(dest), c.expected);
      EXPECT_EQ(std::signbit(numberOf(dest)), std::signbit(c.expected));
    } else {
      EXPECT_EQ(dest.vt, VT_I2);
      EXPECT_EQ(dest.iVal, 1234);
    }
  }
}

// Under a decimal-comma locale, 12.5 must still print with a point. Doubles print with up to 15
// significant digits (1/3 gives 0.333333333333333) and switch to E notation for 1e20.
// VARIANT_ALPHABOOL turns the bool texts from -1 and 0 into True and False.
TEST(VariantChangeType, ValuesToText) {
  noteLocale(useDecimalCommaLocale());
  const struct {
    VARTYPE from;
    double value;
    uint16_t flags;
    const char* expected;
  } cases[] = {
      {VT_I4, -42, 0, "-42"},
      {VT_UI1, 255, 0, "255"},
      {VT_UI4, 4294967295.0, 0, "4294967295"},
      {VT_R8, 12.5, 0, "12.5"},
      {VT_R8, 0.1, 0, "0.1"},
      {VT_R8, 1e20, 0, "1E+20"},
      {VT_R8, 1.0 / 3, 0, "0.333333333333333"},
      {VT_R4, 0.1, 0, "0.1"},
      {VT_BOOL, -1, 0, "-1"},
      {VT_BOOL, 0, 0, "0"},
      {VT_BOOL, -1, VARIANT_ALPHABOOL, "True"},
      {VT_BOOL, 0, VARIANT_ALPHABOOL, "False"},
      {VT_EMPTY, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Value source, dest;
    source.vt = c.from;
    switch (c.from) {
      case VT_I4: source.lVal = static_cast<int32_t>(c.value); break;
      case VT_UI1: source.bVal = static_cast<uint8_t>(c.value); break;
      case VT_UI4: source.ulVal = static_cast<uint32_t>(c.value); break;
      case VT_R4: source.fltVal = static_cast<float>(c.value); break;
      case VT_BOOL: source.boolVal = static_cast<VARIANT_BOOL>(c.value); break;
      case VT_EMPTY: break;
      default: source.dblVal = c.value; break;
    }
    ASSERT_EQ(VariantChangeType(&dest, &source, c.flags, VT_BSTR), S_OK);
    EXPECT_EQ(textOf(dest), c.expected);
  }
}

// Converting in place parses "1,234" with the comma as a thousands separator, so the result is
// 1234. The text is freed as v becomes VT_I4, and the way back to text has no separator.
TEST(VariantChangeType, InPlaceAndPairsWithoutConversion) {
  Value v;
  setText(&v, "1,234");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the text is freed
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 1234);
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(textOf(v), "1234");

  // A byte array converts only to its own type, which makes a copy. Array to text, text to array
  // and anything to VT_EMPTY are type mismatches.
  Value array, dest;
  array.vt = VT_ARRAY | VT_UI1;
  array.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
  EXPECT_EQ(VariantChangeType(&dest, &array, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_ARRAY | VT_UI1), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dest, &v, 0, VT_EMPTY), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeType(&dest, &array, 0, VT_ARRAY | VT_UI1), S_OK);  // a copy
  EXPECT_NE(dest.parray, array.parray);
  EXPECT_EQ(dest.parray->rgsabound[0].cElements, 2u);

  Value date;
  date.vt = VT_DATE;
  date.date = 1;
  // A date does not convert to text here, and the failure leaves dest with the array copy from the
  // call before.
  EXPECT_EQ(VariantChangeType(&dest, &date, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dest.vt, VT_ARRAY | VT_UI1);
}

// ---------------------------------------------------------------- FILETIME

TEST(FileTime, UnixClockConversions) {
  // The preset {1,1} shows that both halves are overwritten. Time 0 gives the tick count of the
  // Unix epoch, split into its high and low 32-bit words.
  FILETIME ft{1, 1};
  ASSERT_TRUE(fileTimeFromTimeT(0, &ft));
  EXPECT_EQ(fileTimeTicks(ft), kFileTimeUnixEpoch);
  EXPECT_EQ(ft.dwHighDateTime, static_cast<uint32_t>(kFileTimeUnixEpoch >> 32));
  EXPECT_EQ(ft.dwLowDateTime, static_cast<uint32_t>(kFileTimeUnixEpoch));

  // Every tv_nsec here is a multiple of 100 ns, one tick, so the round trip is exact. {-1,
  // 999999900} lies just before the epoch, and -11644473600 is tick 0, the earliest second
  // accepted.
  const timespec times[] = {{0, 0}, {1700000000, 123456700}, {-1, 999999900}, {-11644473600, 0}, {4102444800, 100}};
  for (const timespec& t : times) {
    SCOPED_TRACE(t.tv_sec);
    ASSERT_TRUE(fileTimeFromTimespec(t, &ft));
    const timespec back = timespecFromFileTime(ft);
    EXPECT_EQ(back.tv_sec, t.tv_sec);
    EXPECT_EQ(back.tv_nsec, t.tv_nsec);
    EXPECT_EQ(timeTFromFileTime(ft), t.tv_sec);
  }
  // fileTimeFromTicks and fileTimeTicks undo each other for a full 64-bit count.
  EXPECT_EQ(fileTimeTicks(fileTimeFromTicks(0x0123456789ABCDEFull)), 0x0123456789ABCDEFull);

  const FILETIME kept = ft;
  // One second before tick 0 is refused, and ft keeps its previous ticks.
  EXPECT_FALSE(fileTimeFromTimeT(-11644473601, &ft));  // before 1601
  EXPECT_EQ(fileTimeTicks(ft), fileTimeTicks(kept));

  // fileTimeNow is read between two time() calls, so its seconds must lie between them.
  const time_t before = time(nullptr);
  const FILETIME now = fileTimeNow();
  const time_t after = time(nullptr);
  EXPECT_GE(timeTFromFileTime(now), before);
  EXPECT_LE(timeTFromFileTime(now), after);
}

TEST(FileTime, VariantDates) {
  // One day is 86400 s of 100 ns ticks, and a DATE counts days from dateZero, 25569 days before
  // the Unix epoch. For example, the epoch plus a quarter day plus 10000 ticks (1 ms) gives
  // 25569.25 + 1/86400000.
  const int64_t day = 864000000000;  // ticks
  const uint64_t dateZero = kFileTimeUnixEpoch - 25569 * day;  // 1899-12-30
  const struct {
    uint64_t ticks;
    double date;
  } cases[] = {
      {dateZero, 0.0},
      {kFileTimeUnixEpoch, 25569.0},
      {kFileTimeUnixEpoch + day / 4 + 10000, 25569.25 + 1.0 / 86400000},  // 06:00:00.001
      {dateZero + day / 2, 0.5},
      {dateZero - day + day / 4, -1.25},  // 1899-12-29 06:00: the day backwards, the time forwards
      {dateZero - day / 2, -1.5},         // 1899-12-29 12:00
      {0, -109205.0},                     // 1601-01-01
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    DATE date = 99;
    ASSERT_TRUE(variantTimeFromFileTime(fileTimeFromTicks(c.ticks), &date));
    EXPECT_DOUBLE_EQ(date, c.date);
    FILETIME back{0, 0};
    ASSERT_TRUE(fileTimeFromVariantTime(c.date, &back));
    EXPECT_EQ(fileTimeTicks(back), c.ticks);
  }
  // Rounded to the millisecond.
  DATE date;
  // 4999 ticks is 0.4999 ms, under half a millisecond, so the date rounds down to exactly 25569.0.
  ASSERT_TRUE(variantTimeFromFileTime(fileTimeFromTicks(kFileTimeUnixEpoch + 4999), &date));
  EXPECT_EQ(date, 25569.0);

  FILETIME ft{7, 7};
  // Dates below tick 0, above the last accepted day, or NaN fail and leave ft as it was given.
  // 2958465.5 still converts both ways, but one day later the conversion to a DATE fails.
  EXPECT_FALSE(fileTimeFromVariantTime(-109206.0, &ft));   // before 1601
  EXPECT_FALSE(fileTimeFromVariantTime(2958466.0, &ft));   // after 9999-12-31
  EXPECT_FALSE(fileTimeFromVariantTime(NAN, &ft));
  EXPECT_EQ(ft.dwLowDateTime, 7u);
  ASSERT_TRUE(fileTimeFromVariantTime(2958465.5, &ft));
  ASSERT_TRUE(variantTimeFromFileTime(ft, &date));
  EXPECT_EQ(date, 2958465.5);
  EXPECT_FALSE(variantTimeFromFileTime(fileTimeFromTicks(fileTimeTicks(ft) + day), &date));
}

TEST(FileTime, LocalTimeUsesTheZoneOffset) {
  // tzset makes the C library reread TZ, so the local FILETIME comes out as the UTC one plus 7200
  // s.
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  FILETIME utc, local;
  ASSERT_TRUE(fileTimeFromTimeT(1700000000, &utc));
  ASSERT_TRUE(localFileTimeFromFileTime(utc, &local));
  EXPECT_EQ(timeTFromFileTime(local), 1700000000 + 7200);
}

}  // namespace
