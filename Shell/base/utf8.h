// Characters of the server's UTF-8 texts: the one rule by which the server
// decodes its 8-bit texts into wide text and by which it counts and cuts
// names in characters (code points), never in bytes.
//
// A character is a well-formed UTF-8 sequence: the shortest form of a code
// point up to U+10FFFF that is not a surrogate (U+D800..U+DFFF), 1 to 4
// bytes. Every byte that begins no such sequence (a stray continuation byte,
// a lead byte whose sequence is cut short or broken, an overlong form, the
// bytes C0, C1 and F5..FF) is one character of its own, the one with that
// byte's code (U+0080..U+00FF, as in Latin-1). So every byte string is a
// sequence of characters: none is refused, no byte is lost, and a cut at a
// character boundary never splits a well-formed sequence. The count is the
// number of characters a client sees in the text (bstrFromUtf8 uses the same
// rule; a character above U+FFFF is one character, though two UTF-16 units).
//
// Plain functions without state; any thread may call them.
#ifndef LUMBRA_SHELL_BASE_UTF8_H
#define LUMBRA_SHELL_BASE_UTF8_H

#include <cstddef>
#include <string_view>

struct Utf8Character {
  char32_t code;       // the code point, or the byte's own code for a stray byte
  std::size_t length;  // bytes it takes: 1 to 4
};

// The character that begins at text[position].
// REQUIRES: position < text.size().
Utf8Character utf8CharacterAt(std::string_view text, std::size_t position);

// The number of characters of `text`.
std::size_t utf8CharacterCount(std::string_view text);

// The first `maxCharacters` characters of `text`, or all of it when it has
// no more; always a whole number of characters.
std::string_view utf8Prefix(std::string_view text, std::size_t maxCharacters);

#endif  // LUMBRA_SHELL_BASE_UTF8_H
