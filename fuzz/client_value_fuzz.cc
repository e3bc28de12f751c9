// Values that OPC clients send, as the server parses them: a text converted
// to each number, boolean and date type by the United States rules, and a
// browse filter pattern matched against a text. No input may crash, read or
// write outside its buffers, leak, or take more than text x pattern steps; a
// number that parses converts back to a text that parses to the same number
// (reals: to the precision of their text, 7 or 15 significant digits).
//
// Input: [type selector byte] then the text; for the pattern matcher the text
// is split at its first NUL into the text and the pattern.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <string_view>

#include "base/oleauto.h"
#include "toolkit/toolkit.h"

namespace {

constexpr VARTYPE kTargets[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_BOOL, VT_UI1, VT_UI2, VT_UI4, VT_DATE};

void convertText(VARTYPE target, std::string_view text) {
  VARIANT source;
  VariantInit(&source);
  source.vt = VT_BSTR;
  source.bstrVal = bstrFromUtf8(text);
  VARIANT number;
  VariantInit(&number);
  if (SUCCEEDED(VariantChangeTypeEx(&number, &source, LOCALE_ENGLISH_US, 0, target))) {
    if (number.vt != target) abort();
    // The number's own text parses back to the same number.
    VARIANT again_text, again;
    VariantInit(&again_text);
    VariantInit(&again);
    if (target != VT_DATE && SUCCEEDED(VariantChangeTypeEx(&again_text, &number, LOCALE_ENGLISH_US, 0, VT_BSTR))) {
      if (FAILED(VariantChangeTypeEx(&again, &again_text, LOCALE_ENGLISH_US, 0, target))) abort();
      if (target == VT_R4 || target == VT_R8) {
        const double a = target == VT_R4 ? again.fltVal : again.dblVal;
        const double b = target == VT_R4 ? number.fltVal : number.dblVal;
        if (std::fabs(a - b) > std::fabs(b) * (target == VT_R4 ? 1e-6 : 1e-14)) abort();
      } else if (memcmp(&again.lVal, &number.lVal, 4) != 0) {
        abort();
      }
    }
    VariantClear(&again_text);
    VariantClear(&again);
  }
  VariantClear(&number);
  VariantClear(&source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t selector = data[0] % (std::size(kTargets) + 1);
  if (selector < std::size(kTargets)) {
    convertText(kTargets[selector], text);
  } else {
    const size_t split = text.find('\0');
    const std::string subject(text.substr(0, split));
    const std::string pattern(split == std::string_view::npos ? "" : text.substr(split + 1));
    matchPattern(subject.c_str(), pattern.c_str(), 0);
  }
  return 0;
}
