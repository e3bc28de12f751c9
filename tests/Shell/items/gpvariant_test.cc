// The value holder: stored types of the setters, text rendering, byte arrays,
// ownership in copy and assignment, type conversion and out-of-memory errors.
#include "items/gpvariant.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/decimal_comma_locale.h"

namespace {

using lumbra::test::useDecimalCommaLocale;

// Each case first stores a text, so every setter must replace an owned BSTR, then checks the
// stored type and rendering. Widening rules from the table: signed char goes to VT_I2, and
// unsigned short goes to VT_I4 so 65535 fits. unsigned long and unsigned int also land in VT_I4
// and wrap, so 4294967295 renders as -1. setWide stores VT_R8. Floating values render with 31
// significant digits in exponent form, which shows the binary error of -0.1.
TEST(GPvariantSetters, StoreTheTypeOfTheTable) {
  const struct {
    const char* name;
    std::function<void(GPvariant&)> set;
    VARTYPE vt;
    // Expected valueText(); the loop also requires the cached text field to equal it, so every
    // setter must refresh that field.
    std::string text;  // valueText()
  } cases[] = {
      {"bool true", [](GPvariant& v) { v.set(true); }, VT_BOOL, "-1"},
      {"bool false", [](GPvariant& v) { v.set(false); }, VT_BOOL, "0"},
      {"unsigned char", [](GPvariant& v) { v.set(static_cast<unsigned char>(200)); }, VT_UI1, "200"},
      {"signed char", [](GPvariant& v) { v.set(static_cast<signed char>(-5)); }, VT_I2, "-5"},
      {"short", [](GPvariant& v) { v.set(static_cast<short>(-32768)); }, VT_I2, "-32768"},
      {"unsigned short", [](GPvariant& v) { v.set(static_cast<unsigned short>(65535)); }, VT_I4, "65535"},
      {"int", [](GPvariant& v) { v.set(-7); }, VT_I4, "-7"},
      {"long", [](GPvariant& v) { v.set(-2147483647L - 1); }, VT_I4, "-2147483648"},
      {"unsigned long", [](GPvariant& v) { v.set(4294967295UL); }, VT_I4, "-1"},
      {"unsigned int", [](GPvariant& v) { v.set(2147483648U); }, VT_I4, "-2147483648"},
      {"wide", [](GPvariant& v) { v.setWide(4294967295U); }, VT_R8, "4.294967295000000000000000000000e+09"},
      {"float", [](GPvariant& v) { v.set(1.5f); }, VT_R4, "1.500000000000000000000000000000e+00"},
      {"double", [](GPvariant& v) { v.set(-0.1); }, VT_R8, "-1.000000000000000055511151231258e-01"},
      {"text", [](GPvariant& v) { v.set("Gr\xC3\xBC\xC3\x9F" "e"); }, VT_BSTR, "Gr\xC3\xBC\xC3\x9F" "e"},
      {"null text", [](GPvariant& v) { v.set(static_cast<const char*>(nullptr)); }, VT_BSTR, ""},
      {"string", [](GPvariant& v) { v.set(std::string("a\0b", 3)); }, VT_BSTR, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GPvariant v;
    v.set("previous text");  // replaced without a leak
    c.set(v);
    EXPECT_EQ(v.value.vt, c.vt);
    EXPECT_EQ(v.valueText(), c.text);
    EXPECT_EQ(v.text, v.valueText());
  }
  // A default-constructed holder is VT_EMPTY and renders as empty text.
  GPvariant v;
  EXPECT_EQ(v.value.vt, VT_EMPTY);
  EXPECT_EQ(v.valueText(), "");
  // Reads the union directly: the widened unsigned short keeps 65535 in lVal, true is stored as
  // -1, and setWide keeps the whole 32-bit value exactly as a double.
  v.set(static_cast<unsigned short>(65535));
  EXPECT_EQ(v.value.lVal, 65535);
  v.set(true);
  EXPECT_EQ(v.value.boolVal, -1);
  v.setWide(4294967295U);
  EXPECT_EQ(v.value.dblVal, 4294967295.0);
}

// VT_UI2 and VT_UI4 are put in by hand because no setter makes them. They render unsigned, so
// 4294967295 stays 4294967295 here instead of -1. VT_DATE has no rendering and gives empty text.
TEST(GPvariantSetters, RenderUnsignedAndOtherTypes) {
  GPvariant v;
  v.value.vt = VT_UI2;
  v.value.uiVal = 65535;
  EXPECT_EQ(v.valueText(), "65535");
  v.value.vt = VT_UI4;
  v.value.ulVal = 4294967295U;
  EXPECT_EQ(v.valueText(), "4294967295");
  v.value.vt = VT_DATE;
  v.value.date = 1;
  EXPECT_EQ(v.valueText(), "");
}

// set(bytes, n) builds a one-dimensional VT_UI1 safe array with lower bound 0, so 3 bytes give
// bounds 0..2. The pvData check shows the bytes were copied, not referenced.
TEST(GPvariantBytes, RoundTripAndRenderAsRightAlignedHex) {
  const unsigned char bytes[] = {0x01, 0xAB, 0xFF};
  GPvariant v;
  v.set(bytes, 3);
  ASSERT_EQ(v.value.vt, VT_ARRAY | VT_UI1);
  int32_t lower = -1, upper = -1;
  SafeArrayGetLBound(v.value.parray, 1, &lower);
  SafeArrayGetUBound(v.value.parray, 1, &upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 2);
  EXPECT_NE(v.value.parray->pvData, static_cast<const void*>(bytes));

  // Pre-filled with 0x55 to show that getBytes appends after what is already there.
  std::vector<uint8_t> out = {0x55};
  v.getBytes(out);  // appends
  EXPECT_EQ(out, (std::vector<uint8_t>{0x55, 0x01, 0xAB, 0xFF}));
  // Each byte becomes uppercase hex right-aligned in three columns: 0x01 is "  1", 0xAB is " AB",
  // giving "  1 AB FF".
  EXPECT_EQ(v.valueText(), "  1 AB FF");

  // A zero-length array yields no bytes and empty text.
  v.set(bytes, 0);
  out.clear();
  v.getBytes(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(v.valueText(), "");

  v.set(5);
  v.getBytes(out);  // not an array: nothing
  EXPECT_TRUE(out.empty());

  // An array that does not start at 0 gives only the elements it has.
  VARIANT shifted;
  // SafeArrayCreateVector(VT_UI1, 2, 2) gives lower bound 2 and bounds 2..3. The expected {7, 8}
  // shows the element count is taken as upper minus lower plus one, here 3 - 2 + 1 = 2.
  VariantInit(&shifted);
  shifted.vt = VT_ARRAY | VT_UI1;
  shifted.parray = SafeArrayCreateVector(VT_UI1, 2, 2);
  static_cast<uint8_t*>(shifted.parray->pvData)[0] = 7;
  static_cast<uint8_t*>(shifted.parray->pvData)[1] = 8;
  // The copy must be deep: the source is cleared on the next line, and v must still yield both
  // bytes.
  v.set(shifted);
  VariantClear(&shifted);
  v.getBytes(out);
  EXPECT_EQ(out, (std::vector<uint8_t>{7, 8}));
}

// Copy construction, assignment and set(VARIANT) each get their own BSTR or safe array. Writing
// through the copy's pointer must not change what the source renders.
TEST(GPvariantOwnership, CopiesAreIndependent) {
  const unsigned char bytes[] = {1, 2};
  GPvariant text;
  text.set("first");
  GPvariant array;
  array.set(bytes, 2);

  GPvariant copy(text);
  ASSERT_EQ(copy.value.vt, VT_BSTR);
  EXPECT_NE(copy.value.bstrVal, text.value.bstrVal);
  copy.value.bstrVal[0] = u'F';
  EXPECT_EQ(text.valueText(), "first");

  copy = array;  // the copied text is freed
  ASSERT_EQ(copy.value.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(copy.value.parray, array.value.parray);
  static_cast<uint8_t*>(copy.value.parray->pvData)[0] = 9;
  EXPECT_EQ(array.valueText(), "  1  2");

  // Self-assignment and setting from its own VARIANT must not release the data before copying it.
  // The 9 written through the copy surviving both steps shows the array was kept.
  GPvariant& same = copy;
  copy = same;  // self-assignment keeps the array
  EXPECT_EQ(copy.valueText(), "  9  2");
  copy.set(copy.value);  // and so does setting its own VARIANT
  EXPECT_EQ(copy.valueText(), "  9  2");

  GPvariant fromVariant;
  fromVariant.set(text.value);
  EXPECT_NE(fromVariant.value.bstrVal, text.value.bstrVal);
  EXPECT_EQ(fromVariant.valueText(), "first");
}

// Converting to the type already held returns true without reallocating, as the unchanged BSTR
// pointer shows.
TEST(GPvariantChangeType, SameTypeLeavesTheValueUntouched) {
  GPvariant v;
  v.set("12.5");
  const BSTR before = v.value.bstrVal;
  EXPECT_TRUE(v.changeType(VT_BSTR, false));
  EXPECT_EQ(v.value.bstrVal, before);
  v.set(-1);
  EXPECT_TRUE(v.changeType(VT_I4, true));
  EXPECT_EQ(v.value.lVal, -1);
}

// Texts from clients convert by the United States rules on any machine: under
// a process locale with a decimal comma too, when one is installed.
TEST(GPvariantChangeType, NumberTextsUseUnitedStatesRules) {
  // Returns null when no decimal-comma locale is installed; the checks then run only under the C
  // locale.
  const char* locale = useDecimalCommaLocale();
  if (locale == nullptr) std::cout << "note: no locale with a decimal comma is installed; checking under the C locale\n";
  // Both values of the user-locale flag must agree. "12.5" gives 12.5, and "12,5" gives 125
  // because the comma is not taken as a decimal point.
  for (bool userLocale : {false, true}) {
    SCOPED_TRACE(userLocale);
    GPvariant v;
    v.set("12.5");
    ASSERT_TRUE(v.changeType(VT_R8, userLocale));
    EXPECT_EQ(v.value.vt, VT_R8);
    EXPECT_EQ(v.value.dblVal, 12.5);
    EXPECT_EQ(v.valueText(), "1.250000000000000000000000000000e+01");

    v.set("12,5");
    ASSERT_TRUE(v.changeType(VT_R8, userLocale));
    EXPECT_EQ(v.value.dblVal, 125.0);

    // "-1" converts to VARIANT_TRUE and back to the text "-1".
    v.set("-1");
    ASSERT_TRUE(v.changeType(VT_BOOL, userLocale));
    EXPECT_EQ(v.value.boolVal, VARIANT_TRUE);
    ASSERT_TRUE(v.changeType(VT_BSTR, userLocale));
    EXPECT_EQ(v.valueText(), "-1");
  }
}

// Each conversion fails and returns false with the BSTR untouched. "twelve" is no number, "70000"
// exceeds the VT_I2 maximum of 32767, and "1.5,0" is refused as a double.
TEST(GPvariantChangeType, FailureKeepsTheValue) {
  GPvariant v;
  for (const char* text : {"twelve", "70000", "1.5,0"}) {
    SCOPED_TRACE(text);
    v.set(text);
    const VARTYPE target = strcmp(text, "70000") == 0 ? VT_I2 : VT_R8;
    EXPECT_FALSE(v.changeType(target, false));
    EXPECT_EQ(v.value.vt, VT_BSTR);
    EXPECT_EQ(v.valueText(), text);
  }
  // A byte array does not convert to text, and its rendering stays.
  const unsigned char bytes[] = {1};
  v.set(bytes, 1);
  EXPECT_FALSE(v.changeType(VT_BSTR, false));
  EXPECT_EQ(v.valueText(), "  1");

  // The next allocation fails, so the BSTR for 7 cannot be made; the VT_I4 value 7 must remain.
  v.set(7);
  oleauto_testing::failNextAllocations(1);
  EXPECT_FALSE(v.changeType(VT_BSTR, false));
  EXPECT_EQ(v.value.vt, VT_I4);
  EXPECT_EQ(v.value.lVal, 7);
}

// Each setter that allocates throws ComError carrying 0x8007000E when the armed failure hits. The
// holder keeps 42, so its value is replaced only after the allocation succeeds.
TEST(GPvariantErrors, OutOfMemoryThrowsAndKeepsThePreviousValue) {
  GPvariant v;
  v.set(42);
  const unsigned char bytes[] = {1, 2, 3};
  const std::function<void()> failing[] = {
      [&] { v.set("text"); },
      [&] { v.set(std::string("text")); },
      [&] { v.set(bytes, 3); },
  };
  for (const auto& call : failing) {
    oleauto_testing::failNextAllocations(1);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const ComError& e) {
      EXPECT_EQ(static_cast<uint32_t>(e.hr), 0x8007000Eu);
    }
    EXPECT_EQ(v.value.vt, VT_I4);
    EXPECT_EQ(v.value.lVal, 42);
  }

  // Copy construction and assignment throw as well, and the failed assignment leaves v at 42.
  GPvariant text;
  text.set("abc");
  oleauto_testing::failNextAllocations(1);
  EXPECT_THROW(GPvariant copy(text), ComError);
  oleauto_testing::failNextAllocations(1);
  EXPECT_THROW(v = text, ComError);
  EXPECT_EQ(v.value.lVal, 42);

  // A null byte pointer with a nonzero length throws without any armed allocation failure, and v
  // still keeps 42.
  EXPECT_THROW(v.set(static_cast<const unsigned char*>(nullptr), 2), ComError);
  EXPECT_EQ(v.value.lVal, 42);
}

}  // namespace
