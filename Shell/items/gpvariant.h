// GPvariant: the server's value holder, one VARIANT with a text buffer.
//
// Items keep their read and write values in it, the database converter
// derives from it, and table commands pass values in it. It owns what its
// VARIANT owns (a BSTR or a byte array): storing a new value frees the old
// one, copying duplicates it, so nothing leaks and nothing is freed twice.
//
// Typed setters and the VARIANT type they store:
//
//   set(bool)                     VT_BOOL  -1 for true, 0 for false
//   set(unsigned char)            VT_UI1   the byte
//   set(signed char)              VT_I2    sign-extended
//   set(short)                    VT_I2
//   set(unsigned short)           VT_I4    zero-extended (65535 stays 65535)
//   set(int)                      VT_I4
//   set(long)                     VT_I4    the low 32 bits (long is 32 bits
//                                          where the server's interfaces were
//                                          defined; callers pass 32-bit values)
//   set(unsigned int / long)      VT_I4    the bit pattern of the low 32 bits
//                                          (4294967295 is stored as -1)
//   setWide(uint32_t)             VT_R8    the unsigned value as a double,
//                                          exact (4294967295 stays positive)
//   set(float)                    VT_R4
//   set(double)                   VT_R8
//   set(const char*)              VT_BSTR  the UTF-8 text (null is "")
//   set(const std::string&)       VT_BSTR  all of it, NULs included
//   set(bytes, count)             VT_ARRAY | VT_UI1: a one-dimensional array,
//                                          lower bound 0, `count` elements,
//                                          a copy of the bytes
//   set(const VARIANT&)           a deep copy of the VARIANT
//
// A setter that cannot allocate its BSTR or array throws ComError with
// E_OUTOFMEMORY (0x8007000E) and leaves the previous value in place; the
// bytes setter throws ComError(E_POINTER) for null bytes with a count and
// ComError(E_INVALIDARG) for a count beyond 32 bits; set(const VARIANT&) also
// throws ComError(DISP_E_BADVARTYPE) for a type the value layer does not know.
//
// Thread safety: none of its own. A holder is used by one thread at a time;
// items guard theirs with the item lock.
#ifndef SHELL_ITEMS_GPVARIANT_H
#define SHELL_ITEMS_GPVARIANT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/oleauto.h"

class GPvariant {
 public:
  // Empty text, VT_EMPTY value.
  GPvariant();
  // A deep copy (strings and arrays duplicated). Throws ComError when out of
  // memory.
  GPvariant(const GPvariant& other);
  // Replaces the value with a deep copy of `other`'s; assigning a holder to
  // itself does nothing. Throws ComError when out of memory, the value then
  // being unchanged.
  GPvariant& operator=(const GPvariant& other);
  virtual ~GPvariant();

  void set(bool v);
  void set(unsigned char v);
  void set(signed char v);
  void set(short v);
  void set(unsigned short v);
  void set(int v);
  void set(long v);
  void set(unsigned int v);
  void set(unsigned long v);
  void setWide(uint32_t v);
  void set(float v);
  void set(double v);
  void set(const char* text);
  void set(const std::string& text);
  void set(const unsigned char* bytes, size_t count);
  void set(const VARIANT& v);

  // For a byte-array value: appends its elements from index 0 up to the upper
  // bound to `out`. Any other value appends nothing.
  void getBytes(std::vector<uint8_t>& out) const;

  // Converts the value to `type`. A value that already has `type` is left
  // untouched and the result is true. Otherwise the conversion of the value
  // layer is used: with `userLocale` the plain VariantChangeType, without it
  // VariantChangeTypeEx for English (United States) (1033); both read numbers
  // in text by the United States rules ("12.5" is twelve and a half, "12,5" is
  // 125). On success the old value is freed and replaced; on failure (no
  // number, out of range, no such conversion, out of memory) the value is
  // unchanged and the result is false.
  bool changeType(VARTYPE type, bool userLocale);

  // Renders the value into `text` and returns it: VT_I2, VT_UI2, VT_I4,
  // VT_UI4, VT_UI1 in decimal; VT_BOOL as its number (-1 or 0); VT_R4 and
  // VT_R8 in scientific notation with 30 digits after the point
  // ("1.500000000000000000000000000000e+00", always with a point); VT_BSTR as
  // its UTF-8 text; a byte array as each byte in upper-case hexadecimal
  // right-aligned in 3 characters ("  1 AB FF"); anything else "".
  std::string valueText();

  // Working buffer of valueText(); empty at construction.
  std::string text;
  // The value, VT_EMPTY at construction. Code that writes it directly must
  // clear it first (VariantClear) and leave it owning what it holds.
  VARIANT value;

 private:
  // Frees the old value and takes `fresh` (which then belongs to this holder).
  void replace(const VARIANT& fresh);
  void setText(std::string_view text);
};

#endif  // SHELL_ITEMS_GPVARIANT_H
