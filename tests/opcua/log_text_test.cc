// Client texts made safe for one log line, and the limit on repeated lines
// (its clock set by the test).
#include "opcua/log_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opcua {
namespace {

using namespace std::chrono_literals;

TEST(LoggableText, EscapesWhatCouldBreakOrDisguiseALine) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"GROUP1.md13", "GROUP1.md13"},
      {"x\n2026-12-17-11:00:00.000 Lumbra OPC Server stopping",
       "x\\n2026-12-17-11:00:00.000 Lumbra OPC Server stopping"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"back\\slash", "back\\\\slash"},               // an escape written by the client stays apart from ours
      {"\xc3\x96l \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\x96l \xe2\x82\xac \xf0\x9f\x98\x80"},  // valid UTF-8 kept
      {"\xc2\x85\xc2\x9b\xc2\xa0", "\\u0085\\u009b\xc2\xa0"},  // C1 controls, then a no-break space
      {"\xff\xc0\xaf\xed\xa0\x80", "\\xff\\xc0\\xaf\\xed\\xa0\\x80"},  // no UTF-8, overlong, surrogate
      {"\xe2\x82", "\\xe2\\x82"},                     // a sequence cut short
  };
  for (const auto& c : cases) EXPECT_EQ(loggableText(c.text), c.shown) << c.text;
}

TEST(LoggableText, CutsAfterItsLengthWithTheFullLength) {
  const std::string limit(kLogTextLength, 'a');
  EXPECT_EQ(loggableText(limit), limit);
  EXPECT_EQ(loggableText(limit + "b"), limit + "...(65 bytes)");
  // Characters are counted, not bytes: escapes and multi-byte characters
  // are one each, and a cut never splits them.
  EXPECT_EQ(loggableText("\n\n\n", 2), "\\n\\n...(3 bytes)");
  EXPECT_EQ(loggableText("\xc3\x96\xc3\x96\xc3\x96", 2), "\xc3\x96\xc3\x96...(6 bytes)");
  EXPECT_EQ(loggableText(std::string(1 << 20, '\n')).size(),
            2 * kLogTextLength + std::string("...(1048576 bytes)").size());
}

class LogLineLimitTest : public ::testing::Test {
 protected:
  LogLineLimit::Sink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  LogLineLimit limit{3, 10s};
  LogLineLimit::Clock::time_point t0{};
  std::vector<std::string> lines;
};

TEST_F(LogLineLimitTest, TheFirstLinesOfABurstPassAndTheRestAreCounted) {
  for (int i = 0; i < 3; ++i) limit.log("Refusal", "refused " + std::to_string(i), t0 + i * 1s, sink());
  EXPECT_EQ(lines, (std::vector<std::string>{"refused 0", "refused 1", "refused 2"})) << "up to the limit";
  for (int i = 3; i < 1000; ++i) limit.log("Refusal", "refused " + std::to_string(i), t0 + 9999ms, sink());
  limit.log("Other", "another kind", t0 + 9999ms, sink());
  limit.flush(t0 + 9999ms, sink());
  EXPECT_EQ(lines.size(), 4u) << "one past the limit is left out; other kinds have their own";
  EXPECT_EQ(lines.back(), "another kind");

  limit.flush(t0 + 10s, sink());
  EXPECT_EQ(lines.back(), "Refusal: 997 more like this in the last 10 s");
  limit.flush(t0 + 20s, sink());
  EXPECT_EQ(lines.size(), 5u) << "counted once; nothing left out of the other kind";
}

TEST_F(LogLineLimitTest, TheNextLineAfterTheIntervalReportsTheCountFirst) {
  for (int i = 0; i < 5; ++i) limit.log("Refusal", "refused", t0, sink());
  limit.log("Refusal", "again", t0 + 10s, sink());
  EXPECT_EQ(lines, (std::vector<std::string>{"refused", "refused", "refused",
                                             "Refusal: 2 more like this in the last 10 s", "again"}));
  for (int i = 0; i < 2; ++i) limit.log("Refusal", "again", t0 + 10s, sink());
  EXPECT_EQ(lines.size(), 7u) << "a new interval with its own lines";
  LogLineLimit quick(1, 250ms);
  quick.log("Refusal", "refused", t0, sink());
  quick.log("Refusal", "refused", t0, sink());
  quick.flush(t0 + 250ms, sink());
  EXPECT_EQ(lines.back(), "Refusal: 1 more like this in the last 250 ms");
}

}  // namespace
}  // namespace opcua
