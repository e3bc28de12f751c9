// IniFile: the reading rules (nothing trimmed, section heads, merged
// sections, line ends), the lookups and their errors, decimal values, and
// writing: the exact text, the round trip, and the atomic replacement that
// leaves the old file whole when writing fails.
#include "base/ini_file.h"
#include "base/text_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A fresh directory for the test's files, removed afterwards.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ini_file_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string put(const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
};

// The content as "[name]key=value|key=value" per section, in order.
std::string dump(const IniFile& ini) {
  std::string text;
  for (int s = 0; s < ini.sectionCount(); ++s) {
    const std::string name = ini.sectionName(s);
    text += "[" + name + "]";
    for (int k = 0; k < ini.keyCount(name); ++k) {
      const std::string key = ini.keyName(name, k);
      text += (k ? "|" : "") + key + "=" + IniFile(ini).getValue(name, key);
    }
  }
  return text;
}

TEST(IniFileReading, FollowsTheLineRules) {
  const struct {
    const char* text;
    const char* content;
  } cases[] = {
      {"[A]\nCOMPORT = COM1\n", "[A]COMPORT = COM1"},  // nothing trimmed
      {"[[A]]\nk=v\n", "[A]k=v"},
      {"[[]]\nk=v\n", "[]k=v"},
      {"k=v\n[A]\nx=y\n", "[]k=v[A]x=y"},  // before the first head: section ""
      {"[A]\na=1\n[B]\nb=2\n[A]\na=3\nc=4\n", "[A]a=3|c=4[B]b=2"},  // merged, later values win
      {"[A]\r\nk=v\r\n\r\n[B]\r\n", "[A]k=v[B]"},  // CR LF; a head alone makes its section
      {"[A]\nk=v\r\r\n", "[A]k=v\r"},              // only the CR of the line end goes
      {"[A]\n\nno pair here\n[B\nk=a=b\n", "[A]k=a=b"},
      {"[A=B]\n[x]=y\n=\n", "[A=B][x]=y|="},
      {"[A]\nk=v", "[A]k=v"},  // last line without line end
      {"", ""},
  };
  for (const auto& c : cases) {
    IniFile ini;
    ini.readText(c.text);
    EXPECT_EQ(dump(ini), c.content) << c.text;
  }
}

TEST_F(IniFileTest, ReadAddsToTheContentAndReportsFiles) {
  IniFile ini(put("a.ini", "[A]\nk=1\n"));
  ini.setValue("A", "old", "x");
  EXPECT_TRUE(ini.read());
  EXPECT_EQ(dump(ini), "[A]old=x|k=1");
  EXPECT_FALSE(ini.hasError());

  IniFile missing((dir / "none.ini").string());
  EXPECT_FALSE(missing.read());
  EXPECT_FALSE(missing.hasError());

  IniFile unreadable(put("locked.ini", "[A]\nk=1\n"));
  std::filesystem::permissions(unreadable.getFileName(), std::filesystem::perms::none);
  if (::access(unreadable.getFileName().c_str(), R_OK) != 0) {  // root reads it all the same
    EXPECT_FALSE(unreadable.read());
    EXPECT_EQ(unreadable.getErrorText(), "Unable to open ini file.");
  }
}

// Only a regular file (also through a symbolic link) of at most 1 MiB is
// read, and opening never blocks: a path from outside cannot make the
// server wait on a FIFO or terminal, or read a device or endless file.
TEST_F(IniFileTest, ReadsOnlyRegularFilesOfBoundedSize) {
  const std::string fifo = (dir / "fifo.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string exact = put("exact.ini", "[A]\nk=1\n" + std::string(kMaxTextFileSize - 8, '\n'));
  const std::string over = put("over.ini", "[A]\nk=1\n" + std::string(kMaxTextFileSize - 7, '\n'));
  const std::string link = (dir / "link.ini").string();
  std::filesystem::create_symlink(exact, link);
  const struct {
    std::string path;
    bool read;
    const char* error;
  } cases[] = {
      {exact, true, ""},
      {link, true, ""},
      {over, false, "Unable to open ini file: larger than 1 MiB."},
      {fifo, false, "Unable to open ini file: not a regular file."},
      {dir.string(), false, "Unable to open ini file: not a regular file."},
      {"/dev/zero", false, "Unable to open ini file: not a regular file."},
      {"/dev/ptmx", false, "Unable to open ini file: not a regular file."},
  };
  for (const auto& c : cases) {
    IniFile ini(c.path);
    EXPECT_EQ(ini.read(), c.read) << c.path;
    EXPECT_EQ(ini.getErrorText(), c.error) << c.path;
    EXPECT_EQ(ini.getValue("A", "k"), c.read ? "1" : "") << c.path;
  }
}

TEST(IniFileLookup, ReportsMissingSectionsAndKeys) {
  IniFile ini;
  ini.readText("[A]\nk=v\nempty=\n");
  EXPECT_EQ(ini.getValue("A", "k"), "v");
  EXPECT_EQ(ini.getValue("A", "empty"), "");
  EXPECT_FALSE(ini.hasError());

  EXPECT_EQ(ini.getValue("a", "k"), "");  // names are case-sensitive
  EXPECT_TRUE(ini.hasError());
  EXPECT_EQ(ini.getErrorText(), "Unable to locate specified key.");
  EXPECT_EQ(ini.getValue("A", "K"), "");
  EXPECT_EQ(ini.getErrorText(), "Unable to locate specified value.");
  ini.clearError();
  EXPECT_FALSE(ini.hasError());

  EXPECT_EQ(ini.keyCount("B"), -1);
  EXPECT_EQ(ini.keyName("A", 2), "");
  EXPECT_EQ(ini.keyName("A", -1), "");
  EXPECT_EQ(ini.keyName("B", 0), "");
  EXPECT_EQ(ini.sectionName(1), "");
  EXPECT_EQ(ini.sectionName(-1), "");

  ini.clear();
  EXPECT_EQ(ini.sectionCount(), 0);
}

TEST(IniFileLookup, ReadsDecimalValues) {
  const struct {
    const char* value;
    int number;
  } cases[] = {
      {"19200", 19200}, {" -12", -12}, {"+7", 7},       {"50ms", 50}, {"x5", 0}, {"", 0}, {"-", 0},
      {"2147483647", INT_MAX},        {"2147483648", INT_MAX},       {"-2147483648", INT_MIN},
      {"-99999999999999999999", INT_MIN},
  };
  IniFile ini;
  for (const auto& c : cases) {
    ini.setValue("A", "k", c.value);
    EXPECT_EQ(ini.getValueInt("A", "k"), c.number) << c.value;
  }
  EXPECT_EQ(ini.getValueInt("A", "missing"), 0);
  ini.setValueInt("A", "n", -300);
  EXPECT_EQ(ini.getValue("A", "n"), "-300");
}

TEST_F(IniFileTest, WritesSectionsWithKeysInCreationOrder) {
  IniFile ini(put("Lumbra.cfg", "stale content"));
  ini.setValue("QUARN_OPCSERVER", "VERSION", "1, 0, 0, 3");
  ini.readText("[EMPTY]\n");
  ini.setValue("GROUP1", "BAUDRATE", "19200");
  ini.setValue("GROUP1", "COMPORT", "COM1");
  ini.setValue("GROUP1", "BAUDRATE", "9600");
  ini.setValue("", "top", "x");
  ASSERT_TRUE(ini.write()) << ini.getErrorText();
  EXPECT_EQ(contentOf(ini.getFileName()),
            "[QUARN_OPCSERVER]\r\nVERSION=1, 0, 0, 3\r\n\r\n"
            "[GROUP1]\r\nBAUDRATE=9600\r\nCOMPORT=COM1\r\n\r\n"
            "[]\r\ntop=x\r\n\r\n");

  IniFile again(ini.getFileName());
  ASSERT_TRUE(again.read());
  EXPECT_EQ(dump(again), "[QUARN_OPCSERVER]VERSION=1, 0, 0, 3[GROUP1]BAUDRATE=9600|COMPORT=COM1[]top=x");
  // Only the file itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(IniFileTest, WritingKeepsThePermissionsOfTheOldFile) {
  const std::string path = put("Lumbra.cfg", "[A]\r\nk=v\r\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  IniFile ini(path);
  ini.setValue("A", "k", "w");
  ASSERT_TRUE(ini.write());
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A file name that is a symbolic link stays a link: the file at the end of
// the chain (relative links read from their own directory) gets the
// content and keeps its permission bits, the new file is made beside it
// (nothing is left anywhere), and a dangling link creates the file it
// names. A chain of 40 links is followed, one of 41 (or a loop) is refused.
TEST_F(IniFileTest, WritingThroughSymbolicLinksKeepsTheLinks) {
  fs::create_directories(dir / "conf");
  fs::create_directories(dir / "real");
  const std::string target = put("real/Lumbra.cfg", "[A]\r\nk=v\r\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  fs::create_symlink(target, dir / "conf" / "second");     // absolute
  fs::create_symlink("conf/second", dir / "Lumbra.cfg");   // relative to dir
  IniFile ini((dir / "Lumbra.cfg").string());
  ini.setValue("A", "k", "new");
  ASSERT_TRUE(ini.write()) << ini.getErrorText();
  EXPECT_TRUE(fs::is_symlink(dir / "Lumbra.cfg"));
  EXPECT_EQ(fs::read_symlink(dir / "Lumbra.cfg"), "conf/second");
  EXPECT_TRUE(fs::is_symlink(dir / "conf" / "second"));
  EXPECT_EQ(contentOf(target), "[A]\r\nk=new\r\n\r\n");
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  for (const char* folder : {"", "conf", "real"}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / folder), fs::directory_iterator()), folder[0] ? 1 : 3)
        << "no temporary file left in " << folder;
  }

  // A dangling link: the file it names is made; its directory must exist.
  fs::create_symlink("real/made.cfg", dir / "dangling.cfg");
  IniFile dangling((dir / "dangling.cfg").string());
  dangling.setValue("A", "k", "v");
  ASSERT_TRUE(dangling.write()) << dangling.getErrorText();
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.cfg"));
  EXPECT_EQ(contentOf((dir / "real" / "made.cfg").string()), "[A]\r\nk=v\r\n\r\n");
  fs::create_symlink("missing/made.cfg", dir / "nowhere.cfg");
  IniFile nowhere((dir / "nowhere.cfg").string());
  nowhere.setValue("A", "k", "v");
  EXPECT_FALSE(nowhere.write());
  EXPECT_EQ(nowhere.getErrorText(), "Unable to write ini file: No such file or directory");

  // Chains at the limit and one past it, and a loop.
  fs::create_directories(dir / "chain");
  const std::string end = put("chain/end.cfg", "");
  std::string next = end;
  for (int n = 1; n <= 41; ++n) {
    const std::string link = (dir / "chain" / ("link" + std::to_string(n))).string();
    fs::create_symlink(next, link);
    next = link;
  }
  IniFile forty((dir / "chain" / "link40").string());
  forty.setValue("A", "k", "40");
  ASSERT_TRUE(forty.write()) << forty.getErrorText();
  EXPECT_EQ(contentOf(end), "[A]\r\nk=40\r\n\r\n");
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  for (const fs::path& refused : {dir / "chain" / "link41", dir / "loop1"}) {
    IniFile ini(refused.string());
    ini.setValue("A", "k", "41");
    EXPECT_FALSE(ini.write()) << refused;
    EXPECT_EQ(ini.getErrorText(), "Unable to write ini file: Too many levels of symbolic links");
    EXPECT_TRUE(fs::is_symlink(refused));
  }
  EXPECT_EQ(contentOf(end), "[A]\r\nk=40\r\n\r\n");
}

// A failing write reports it and leaves the old file as it was.
TEST_F(IniFileTest, AFailedWriteLeavesTheOldFile) {
  const std::string old = "[A]\r\nk=v\r\n\r\n";
  const std::string path = put("Lumbra.cfg", old);
  const struct {
    const char* section;
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      // Content that would read back as other keys or sections.
      {"A", "k", "COM1\n[B]", "Unable to write ini file: line feed in the key k of section A"},
      {"A\nB", "k", "v", "Unable to write ini file: line feed in the section name A\nB"},
      {"A", "a=b", "v", "Unable to write ini file: \"=\" in the key a=b of section A"},
  };
  for (const auto& c : cases) {
    IniFile ini(path);
    ini.setValue(c.section, c.key, c.value);
    EXPECT_FALSE(ini.write()) << c.error;
    EXPECT_TRUE(ini.hasError());
    EXPECT_EQ(ini.getErrorText(), c.error);
    EXPECT_EQ(contentOf(path), old);
  }
  // A full disk, as a file size limit: writing fails half-way.
  {
    IniFile ini(path);
    ini.setValue("A", "k", std::string(4096, 'x'));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = ini.write();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_EQ(ini.getErrorText(), "Unable to write ini file: File too large");
    EXPECT_EQ(contentOf(path), old);
  }
  // A file that cannot be made: the directory is missing.
  IniFile nowhere((dir / "missing" / "Lumbra.cfg").string());
  nowhere.setValue("A", "k", "v");
  EXPECT_FALSE(nowhere.write());
  EXPECT_EQ(nowhere.getErrorText(), "Unable to write ini file: No such file or directory");
  // A file that cannot be replaced: a directory of that name (rename fails).
  fs::create_directory(dir / "occupied");
  IniFile occupied((dir / "occupied").string());
  occupied.setValue("A", "k", "v");
  EXPECT_FALSE(occupied.write());
  EXPECT_TRUE(fs::is_directory(dir / "occupied"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no leftovers
}

}  // namespace
