// The regular expression wrapper: the classic syntax the server's patterns
// use, group texts, texts it refuses to see only in part, long texts and
// copies that share one compiled expression.
#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(RegexSyntax, MatchesTheClassicForms) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"abc", "xxabcxx", true},  // a match may start anywhere
      {"^abc", "xxabc", false},
      {"^abc", "abcxx", true},
      {"abc$", "abcx", false},
      {"^a.c$", "a\nc", true},  // "." matches any character, a newline too
      {"^[0-9][0-9]$", "42", true},
      {"^[0-9][0-9]$", "4a", false},
      {"^[^a-z]+$", "A1-", true},
      {"^[^a-z]+$", "A1b", false},
      {"^[+|-]?1$", "|1", true},  // "|" and "-" are plain inside brackets
      {"^[+|-]?1$", "-1", true},
      {"^[\t ]*x$", "\t \tx", true},
      {"^ab*c$", "ac", true},
      {"^ab+c$", "ac", false},
      {"^ab?c$", "abbc", false},
      {"^(mg|g|kg)$", "kg", true},
      {"^(mg|g|kg)$", "gk", false},
      {"^Error ([0-9]+)", "Error 12 and more", true},
      {"^(!=|>=|<=|[=><]|\\*?)(.*)$", ">=100", true},
  };
  for (const auto& c : cases) {
    const Regex regex(c.pattern);
    ASSERT_TRUE(regex.ok()) << c.pattern << ": " << regex.error();
    EXPECT_EQ(regex.search(c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

TEST(RegexGroups, AreNumberedByTheirOpeningParenthesis) {
  const struct {
    const char* pattern;
    const char* text;
    std::vector<std::string> groups;
  } cases[] = {
      {"^((a)(b))(c)?$", "ab", {"ab", "ab", "a", "b", ""}},  // group 4 takes no part
      {"^((a)(b))(c)?$", "abc", {"abc", "ab", "a", "b", "c"}},
      {"([0-9]+)-([0-9]+)", "x 12-345 y", {"12-345", "12", "345"}},
      // Weight texts: the digits before the point are taken first, so any one
      // character between the two digit runs separates them.
      {"^[\t ]*([+|-]?[0-9]+).?([0-9]*)?[\t ]*(kg|g)$", "12.50 kg", {"12.50 kg", "12", "50", "kg"}},
      {"^[\t ]*([+|-]?[0-9]+).?([0-9]*)?[\t ]*(kg|g)$", "-0,5 g", {"-0,5 g", "-0", "5", "g"}},
      // As in a classic backtracking matcher, the optional "." takes the k
      // before the unit can.
      {"^[\t ]*([+|-]?[0-9]+).?([0-9]*)?[\t ]*(kg|g)$", "1250kg", {"1250kg", "1250", "", "g"}},
      {"^[\t ]*([+|-]?[0-9]+).?([0-9]*)?[\t ]*(kg|g)$", "1250 kg", {"1250 kg", "1250", "", "kg"}},
      {"^(!=|>=|<=|[=><]|\\*?)(.*)$", ">=100", {">=100", ">=", "100"}},
      {"^(!=|>=|<=|[=><]|\\*?)(.*)$", "100", {"100", "", "100"}},
  };
  for (const auto& c : cases) {
    const Regex regex(c.pattern);
    ASSERT_TRUE(regex.ok()) << c.pattern;
    EXPECT_EQ(regex.groupCount() + 1, c.groups.size()) << c.pattern;
    std::vector<std::string> groups;
    ASSERT_TRUE(regex.search(c.text, &groups)) << c.pattern << " on " << c.text;
    EXPECT_EQ(groups, c.groups) << c.pattern << " on " << c.text;
  }
}

TEST(RegexGroups, AreLeftAloneWithoutAMatch) {
  const Regex regex("^(a)$");
  std::vector<std::string> groups = {"kept"};
  EXPECT_FALSE(regex.search("b", &groups));
  EXPECT_EQ(groups, std::vector<std::string>{"kept"});
}

TEST(RegexErrors, ABadPatternNeverMatches) {
  const std::string patterns[] = {"(abc", "a[b", "*a{", std::string("a\0b", 3)};
  for (const std::string& pattern : patterns) {
    const Regex regex(pattern);
    EXPECT_FALSE(regex.ok()) << pattern;
    EXPECT_FALSE(regex.error().empty()) << pattern;
    std::vector<std::string> groups;
    EXPECT_FALSE(regex.search("abc", &groups)) << pattern;
    EXPECT_FALSE(regex.search("", nullptr)) << pattern;
  }
}

TEST(RegexErrors, ATextWithANulNeverMatches) {
  // The C library would see only "12"; the whole text is not a number.
  const Regex regex("^[0-9]+$");
  EXPECT_TRUE(regex.search("12"));
  EXPECT_FALSE(regex.search(std::string("12\0x", 4)));
  EXPECT_FALSE(regex.search(std::string("12\0", 3)));
  const Regex anywhere("x");
  EXPECT_FALSE(anywhere.search(std::string("\0x", 2)));
}

TEST(RegexLongTexts, AreMatchedWhole) {
  const std::string digits(1 << 20, '7');
  const Regex weight("^[\t ]*([+|-]?[0-9]+).?([0-9]*)?[\t ]*(mg|g|kg)$");
  std::vector<std::string> groups;
  ASSERT_TRUE(weight.search(digits + ".5 kg", &groups));
  EXPECT_EQ(groups[1], digits);
  EXPECT_EQ(groups[2], "5");
  EXPECT_FALSE(weight.search(digits + "x"));
  // The end of a long text is reached.
  EXPECT_TRUE(Regex("needle$").search(std::string(1 << 20, 'a') + "needle"));
}

TEST(RegexCopies, ShareTheCompiledExpressionSafely) {
  std::vector<Regex> copies;
  {
    const Regex original("^(a+)b$");
    for (int i = 0; i < 4; ++i) copies.push_back(original);
    Regex assigned("x");
    assigned = original;
    copies.push_back(assigned);
  }  // the original is gone; the copies still work (the sanitizer build checks the freeing)
  std::vector<std::thread> threads;
  std::vector<int> results(copies.size(), 0);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> groups;
      for (int round = 0; round < 200; ++round)
        if (copies[i].search("aaab", &groups) && groups[1] == "aaa") ++results[i];
    });
  }
  for (auto& thread : threads) thread.join();
  for (int result : results) EXPECT_EQ(result, 200);
}

}  // namespace
