/*
 * Holds one VARIANT and a cached text. Every setter builds a fresh VARIANT and passes it to
 * replace(), which clears the old value first and takes the fresh one only when that succeeds,
 * freeing it otherwise. Copies go through VariantCopy; changeType converts in place; valueText
 * renders the current value into the cached text and returns it.
 */
#include "items/gpvariant.h"

#include <stdio.h>

#include <algorithm>
#include <charconv>

namespace {

// Only the type is set; the caller fills the union member.
VARIANT scalar(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}

std::string scientific(double value) {
  char buffer[64];
  // Thirty digits after the point: 1.5 gives "1.500000000000000000000000000000e+00".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 30);
  return std::string(buffer, result.ptr);
}

}  // namespace

GPvariant::GPvariant() { VariantInit(&value); }

GPvariant::GPvariant(const GPvariant& other) : text(other.text) {
  // The value starts empty so VariantCopy has a valid destination.
  VariantInit(&value);
  const HRESULT hr = VariantCopy(&value, &other.value);
  if (FAILED(hr)) throw ComError(hr);
}

GPvariant& GPvariant::operator=(const GPvariant& other) {
  if (this == &other) return *this;
  set(other.value);
  text = other.text;
  return *this;
}

GPvariant::~GPvariant() { VariantClear(&value); }

void GPvariant::replace(const VARIANT& fresh) {
  const HRESULT hr = VariantClear(&value);
  if (FAILED(hr)) {  // the old array's data is still being accessed
    VARIANT unused = fresh;
    VariantClear(&unused);
    throw ComError(hr);
  }
  // A plain copy: the fresh VARIANT's contents now belong to this object.
  value = fresh;
}

void GPvariant::set(bool v) {
  VARIANT fresh = scalar(VT_BOOL);
  fresh.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  replace(fresh);
}

void GPvariant::set(unsigned char v) {
  VARIANT fresh = scalar(VT_UI1);
  fresh.bVal = v;
  replace(fresh);
}

// A signed char is stored as VT_I2.
void GPvariant::set(signed char v) { set(static_cast<short>(v)); }

void GPvariant::set(short v) {
  VARIANT fresh = scalar(VT_I2);
  fresh.iVal = v;
  replace(fresh);
}

// Stored as VT_I4, so 65535 keeps its value.
void GPvariant::set(unsigned short v) { set(static_cast<int>(v)); }

void GPvariant::set(int v) {
  VARIANT fresh = scalar(VT_I4);
  fresh.lVal = v;
  replace(fresh);
}

// Only the low 32 bits are kept: 0x100000001 gives 1.
void GPvariant::set(long v) { set(static_cast<int>(static_cast<uint32_t>(v))); }

// Values above 2147483647 turn negative: 4294967295 gives -1.
void GPvariant::set(unsigned int v) { set(static_cast<int>(v)); }

void GPvariant::set(unsigned long v) { set(static_cast<int>(static_cast<uint32_t>(v))); }

// Stored as VT_R8, so every value up to 4294967295 keeps its sign and size.
void GPvariant::setWide(uint32_t v) { set(static_cast<double>(v)); }

void GPvariant::set(float v) {
  VARIANT fresh = scalar(VT_R4);
  fresh.fltVal = v;
  replace(fresh);
}

void GPvariant::set(double v) {
  VARIANT fresh = scalar(VT_R8);
  fresh.dblVal = v;
  replace(fresh);
}

void GPvariant::setText(std::string_view utf8) {
  VARIANT fresh = scalar(VT_BSTR);
  fresh.bstrVal = bstrFromUtf8(utf8);
  // A null text is reported as out of memory, and the old value stays.
  if (fresh.bstrVal == nullptr) throw ComError(E_OUTOFMEMORY);
  replace(fresh);
}

void GPvariant::set(const char* text) { setText(text == nullptr ? std::string_view() : std::string_view(text)); }

void GPvariant::set(const std::string& text) { setText(text); }

void GPvariant::set(const unsigned char* bytes, size_t count) {
  // A null pointer with count 0 gives an empty byte array.
  if (bytes == nullptr && count != 0) throw ComError(E_POINTER);
  if (count > UINT32_MAX) throw ComError(E_INVALIDARG);
  VARIANT fresh = scalar(VT_ARRAY | VT_UI1);
  fresh.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(count));
  if (fresh.parray == nullptr) throw ComError(E_OUTOFMEMORY);
  if (count != 0) std::copy(bytes, bytes + count, static_cast<unsigned char*>(fresh.parray->pvData));
  replace(fresh);
}

void GPvariant::set(const VARIANT& v) {
  // Setting the variant to itself leaves it as it is.
  if (&v == &value) return;
  VARIANT fresh;
  VariantInit(&fresh);
  const HRESULT hr = VariantCopy(&fresh, &v);
  if (FAILED(hr)) throw ComError(hr);
  replace(fresh);
}

void GPvariant::getBytes(std::vector<uint8_t>& out) const {
  // Other types append nothing; `out` is appended to, never cleared.
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return;
  const SAFEARRAY& array = *value.parray;
  const int64_t lower = array.rgsabound[0].lLbound;
  const int64_t upper = lower + array.rgsabound[0].cElements - 1;
  // Only indexes that exist: an array that starts above 0 has no element 0.
  const auto* data = static_cast<const uint8_t*>(array.pvData);
  // Bound 2 with 3 elements reads data[0..2]; bound -1 with 3 elements skips index -1 and reads
  // data[1] and data[2].
  for (int64_t index = std::max<int64_t>(lower, 0); index <= upper; ++index) out.push_back(data[index - lower]);
}

bool GPvariant::changeType(VARTYPE type, bool userLocale) {
  if (value.vt == type) return true;
  VARIANT fresh;
  VariantInit(&fresh);
  // Without the user locale, texts are read by the United States rules, so "1.5" is one and a
  // half.
  const HRESULT hr = userLocale ? VariantChangeType(&fresh, &value, 0, type)
                                : VariantChangeTypeEx(&fresh, &value, LOCALE_ENGLISH_US, 0, type);
  if (FAILED(hr)) return false;
  try {
    replace(fresh);
  } catch (const ComError&) {
    return false;
  }
  return true;
}

std::string GPvariant::valueText() {
  switch (value.vt) {
    case VT_I2: text = std::to_string(value.iVal); break;
    case VT_UI2: text = std::to_string(value.uiVal); break;
    case VT_I4: text = std::to_string(value.lVal); break;
    case VT_UI4: text = std::to_string(value.ulVal); break;
    case VT_UI1: text = std::to_string(value.bVal); break;
    // VARIANT_TRUE is -1, so true renders as "-1".
    case VT_BOOL: text = std::to_string(value.boolVal); break;
    case VT_R4: text = scientific(value.fltVal); break;
    case VT_R8: text = scientific(value.dblVal); break;
    case VT_BSTR: text = utf8FromBstr(value.bstrVal); break;
    case VT_ARRAY | VT_UI1: {
      std::vector<uint8_t> bytes;
      getBytes(bytes);
      text.clear();
      for (uint8_t byte : bytes) {
        char field[8];
        // Each byte becomes three characters, upper-case hex right-aligned: {0x0A, 0xFF} gives "
        // A FF".
        snprintf(field, sizeof field, "%3X", static_cast<unsigned>(byte));
        text += field;
      }
      break;
    }
    default: text.clear(); break;
  }
  return text;
}
