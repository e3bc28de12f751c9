// Regex: a regular expression in the classic syntax, over the POSIX extended
// regular expressions of the C library (regcomp / regexec with REG_EXTENDED).
//
// Syntax: ordinary characters, "." (any character), bracket expressions with
// ranges and negation ("[0-9]", "[^a-z]", "[+|-]"), "*", "+", "?",
// alternation "|", groups "(...)" numbered by their opening parenthesis from
// 1, and the anchors "^" and "$" at the start and end of the whole text (a
// newline is an ordinary character). A match may start anywhere in the text
// unless the pattern begins with "^". Where several matches are possible the
// leftmost, then the longest is taken, and each group in turn takes the
// longest text that still allows the overall match.
//
// Texts the C library cannot see whole are never matched: a text that
// contains a NUL byte (regexec would stop at it and see only the part before)
// and a text longer than INT_MAX bytes (beyond the library's offsets). Both
// give false from search(), so a check "text matches the pattern" refuses
// them. Matching takes time and memory roughly linear in the length of the
// text for the patterns of this server (no back-references exist in this
// syntax), so long texts from clients are safe.
//
// Copies share the compiled expression, which is freed once, with the last
// copy. Thread safety: a Regex is immutable after construction; search() may
// run in several threads at once on the same object (the C library guards
// its compiled expression itself).
#ifndef LUMBRA_SHELL_BASE_REGEX_H
#define LUMBRA_SHELL_BASE_REGEX_H

#include <memory>
#include <string>
#include <vector>

#include <regex.h>

class Regex {
 public:
  // Compiles `pattern`. A pattern that does not compile (for example an
  // unbalanced parenthesis) gives an object whose ok() is false, whose
  // error() tells why and whose search() is always false.
  explicit Regex(const std::string& pattern);

  bool ok() const { return compiled_ != nullptr; }
  // The C library's text for a failed compilation; "" when ok().
  const std::string& error() const { return error_; }
  const std::string& pattern() const { return pattern_; }
  // Number of groups of the pattern (0 when !ok()).
  std::size_t groupCount() const;

  // True when `text` contains a match (see above for texts that never
  // match). When `groups` is given and the text matches, *groups is
  // replaced by groupCount() + 1 texts: [0] the whole match, [i] the text of
  // group i, "" for a group that took no part in the match. Without a match
  // *groups is left as it was.
  bool search(const std::string& text, std::vector<std::string>* groups = nullptr) const;

 private:
  std::string pattern_;
  std::string error_;
  // Null when the pattern did not compile. regfree runs when the last copy
  // goes.
  std::shared_ptr<const regex_t> compiled_;
};

#endif  // LUMBRA_SHELL_BASE_REGEX_H
