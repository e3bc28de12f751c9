// AliasFile: the alias table read lazily from a real file, its order, the
// lines it skips, and the syntax error with the lines read before it.
#include "core/alias_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AliasFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "alias_file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string put(const std::string& content, const std::string& name = "aliases.txt") {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  fs::path dir;
};

TEST_F(AliasFileTest, ReadsTheTableInAscendingOrder) {
  AliasFile aliases;
  aliases.setFileName(put("; aliases for GROUP1\r\n"
                          "b=md2\r\n"
                          "\r\n"
                          "a=md1\r\n"
                          "Temp = md13\n"
                          "x=y=z\n"
                          "b=md3\n"
                          "none=\n"
                          "=md9\n"));
  std::vector<std::string> list = {"stale"};
  aliases.getAliases(list);
  EXPECT_EQ(list, (std::vector<std::string>{"", "Temp ", "a", "b", "none", "x"}));

  const struct {
    const char* name;
    bool found;
    const char* target;
  } cases[] = {
      {"a", true, "md1"},
      {"b", true, "md3"},         // a later line replaces an earlier one
      {"Temp ", true, " md13"},   // nothing trimmed
      {"Temp", false, ""},
      {"x", true, "y=z"},         // split at the first "="
      {"none", false, ""},        // an empty target is no alias
      {"A", false, ""},           // case-sensitive
      {"; aliases for GROUP1", false, ""},
  };
  for (const auto& c : cases) {
    std::string target = "stale";
    EXPECT_EQ(aliases.lookup(c.name, target), c.found) << c.name;
    EXPECT_EQ(target, c.target) << c.name;
  }
}

TEST_F(AliasFileTest, ReadsLazilyAndAgainAfterANewFileName) {
  const std::string path = put("a=md1\n");
  AliasFile aliases;
  aliases.setFileName(path);
  EXPECT_EQ(aliases.getFileName(), path);
  put("a=md5\n");  // changed before the first use: the first use reads it
  std::string target;
  ASSERT_TRUE(aliases.lookup("a", target));
  EXPECT_EQ(target, "md5");
  put("a=md6\n");  // the table is kept once read
  ASSERT_TRUE(aliases.lookup("a", target));
  EXPECT_EQ(target, "md5");
  aliases.setFileName(path);  // setting the name empties the table
  ASSERT_TRUE(aliases.lookup("a", target));
  EXPECT_EQ(target, "md6");
}

TEST_F(AliasFileTest, AFileWithoutAliasesIsReadAtEveryUse) {
  const std::string path = put("; nothing yet\n");
  AliasFile aliases;
  aliases.setFileName(path);
  std::string target;
  EXPECT_FALSE(aliases.lookup("a", target));
  put("a=md1\n");
  EXPECT_TRUE(aliases.lookup("a", target));
}

TEST_F(AliasFileTest, MissingFilesGiveNoAliases) {
  for (const std::string& name : {std::string(), (dir / "missing.txt").string(), dir.string()}) {
    AliasFile aliases;
    aliases.setFileName(name);
    std::vector<std::string> list = {"stale"};
    EXPECT_NO_THROW(aliases.getAliases(list)) << name;
    EXPECT_TRUE(list.empty()) << name;
    std::string target = "stale";
    EXPECT_FALSE(aliases.lookup("md1", target)) << name;
    EXPECT_EQ(target, "") << name;
  }
}

TEST_F(AliasFileTest, ALineWithoutEqualsIsASyntaxError) {
  const std::string path = put("a=md1\r\nb=md2\r\nbroken line\r\nc=md3\r\n");
  AliasFile aliases;
  aliases.setFileName(path);
  std::vector<std::string> list = {"stale"};
  try {
    aliases.getAliases(list);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "syntax error in alias file: " + path + " here:broken line");
  }
  EXPECT_TRUE(list.empty());  // the list is not taken
  // The lines before the error stay, so later uses do not read again.
  std::string target;
  EXPECT_TRUE(aliases.lookup("a", target));
  EXPECT_EQ(target, "md1");
  EXPECT_TRUE(aliases.lookup("b", target));
  EXPECT_FALSE(aliases.lookup("c", target));
  aliases.getAliases(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  AliasFile first;
  first.setFileName(put("oops\n", "first.txt"));
  EXPECT_THROW(first.lookup("a", target), std::invalid_argument);
  EXPECT_THROW(first.lookup("a", target), std::invalid_argument);  // still empty: read again
}

}  // namespace
