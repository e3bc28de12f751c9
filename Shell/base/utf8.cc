/*
 * Decodes one UTF-8 character at a byte position and falls back to a one-byte character with the
 * byte's own code whenever the bytes there are not a valid shortest sequence. Counting and cutting
 * both step through the text by the lengths it returns, so they agree on where characters begin.
 */
#include "base/utf8.h"

Utf8Character utf8CharacterAt(std::string_view text, std::size_t position) {
  const unsigned char lead = static_cast<unsigned char>(text[position]);
  const Utf8Character stray{lead, 1};
  if (lead < 0x80) return stray;
  std::size_t length = 0;
  char32_t code = 0, lowest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, lowest = 0x10000;
  } else {
    return stray;  // a continuation byte, or F8..FF
  }
  // Compared against the remaining bytes, which position < size keeps from wrapping; lead E2 with
  // two bytes left gives 3 > 2, so stray.
  if (length > text.size() - position) return stray;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[position + k]);
    if ((next & 0xC0) != 0x80) return stray;
    // C3 A9: code 0x03, shifted to 0xC0, or 0x29, gives U+00E9.
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and codes beyond Unicode are no characters.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return stray;
  return {code, length};
}

std::size_t utf8CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8CharacterAt(text, i).length) ++count;
  return count;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxCharacters) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < maxCharacters && end < text.size(); ++count)
    end += utf8CharacterAt(text, end).length;
  return text.substr(0, end);
}
