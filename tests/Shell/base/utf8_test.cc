// Characters of UTF-8 texts: counted and cut by code point, one character
// per byte that begins no well-formed sequence.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 2, 3 and 4 bytes: U+00E4, U+20AC, U+1F600.
const std::string kUmlaut = "\xC3\xA4", kEuro = "\xE2\x82\xAC", kSmiley = "\xF0\x9F\x98\x80";

TEST(Utf8, CountsCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t characters;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xC3\x96l", 2},  // "Öl": three bytes, two characters
      {kUmlaut + kEuro + kSmiley, 3},
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 2},  // U+FFFF and U+10FFFF, the last of each length
      // Bytes that begin no well-formed sequence are one character each.
      {"\x80", 1},                  // a continuation byte alone
      {"\xC3", 1},                  // a sequence cut short by the end
      {"\xE2\x82", 2},              // ... after one of its continuation bytes
      {"\xC3" "A", 2},              // a lead byte followed by no continuation byte
      {"\xC0\x80", 2},              // overlong form of U+0000
      {"\xE0\x9F\xBF", 3},          // overlong form of U+07FF
      {"\xED\xA0\x80", 3},          // a surrogate
      {"\xF4\x90\x80\x80", 4},      // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 5},  // no lead byte of any length
      {"\xFF" "a" + kUmlaut, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8CharacterCount(c.text), c.characters) << c.text;
}

TEST(Utf8, DecodesCharacterAndLength) {
  const struct {
    std::string text;
    std::size_t position;
    char32_t code;
    std::size_t length;
  } cases[] = {
      {"a", 0, U'a', 1},
      {"x" + kUmlaut, 1, U'\u00E4', 2},
      {kEuro, 0, U'\u20AC', 3},
      {kSmiley, 0, U'\U0001F600', 4},
      {"\xC3" "A", 0, 0xC3, 1},  // a stray byte stands for its own code
      {kSmiley, 1, 0x9F, 1},     // so does a continuation byte reached on its own
      {kSmiley.substr(0, 3), 0, 0xF0, 1},
  };
  for (const auto& c : cases) {
    const Utf8Character character = utf8CharacterAt(c.text, c.position);
    EXPECT_EQ(character.code, c.code) << c.text;
    EXPECT_EQ(character.length, c.length) << c.text;
  }
}

TEST(Utf8, CutsAfterWholeCharacters) {
  // Each text of exactly 3 characters stays whole; one more character is
  // cut off whole, whatever its length.
  const struct {
    std::string text;
    std::string kept;  // the first 3 characters
  } cases[] = {
      {"abc", "abc"},
      {"abcd", "abc"},
      {"a" + kUmlaut + kUmlaut, "a" + kUmlaut + kUmlaut},
      {"a" + kUmlaut + kUmlaut + kUmlaut, "a" + kUmlaut + kUmlaut},
      {"a" + kEuro + kEuro, "a" + kEuro + kEuro},
      {"a" + kEuro + kEuro + kEuro, "a" + kEuro + kEuro},
      {"a" + kSmiley + kSmiley, "a" + kSmiley + kSmiley},
      {"a" + kSmiley + kSmiley + kSmiley, "a" + kSmiley + kSmiley},
      {"ab" + kSmiley.substr(0, 3), "ab\xF0"},  // a broken sequence: its bytes are characters
      {"a\xC3\xC3\xA4", "a\xC3\xC3\xA4"},  // a stray C3, then U+00E4 kept whole
      {"a\x80\x80\x80", "a\x80\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(utf8Prefix(c.text, 3)), c.kept) << c.text;
  EXPECT_EQ(utf8Prefix(kSmiley, 0), "");
  EXPECT_EQ(utf8Prefix(kSmiley, 1), kSmiley);
}

}  // namespace
