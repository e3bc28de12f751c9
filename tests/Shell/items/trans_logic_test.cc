// CTransLogic: logical item names translated through a group's INI file
// into type, logical address and flags, and the function-block list with
// MaxUnits, with each refusal and its log line.
#include "items/trans_logic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::repeated;
using lumbra::test::ForwardingController;

// A device group "GROUP1" whose INI reader holds `text` (none when null).
class Group : public TransLogicGroup {
 public:
  // A null text leaves hasReader false, so getIniReader returns nullptr and the code sees a group
  // without an INI file. The fixed file name lets tests match log lines exactly.
  explicit Group(const char* text) : hasReader(text != nullptr) {
    ini.setFileName("/cfg/group1.ini");
    if (text) ini.readText(text);
  }
  const std::string& getName() const override { return name; }
  IniFile* getIniReader() override { return hasReader ? &ini : nullptr; }
  DebugPrinter& printer() override { return printer_; }

  std::string name = "GROUP1";
  IniFile ini;
  bool hasReader;

 private:
  ForwardingController controller;
  // Declared after controller, so it is constructed after the controller it points to; members
  // initialize in declaration order.
  DebugPrinter printer_{"GROUP1", &controller};
};

// Values read "<letter><number>,<type code>,<number>", with odd spacing and separators mixed in to
// probe parsing. The section name and the "GROUP1!" prefix must match the group's name, which
// Renamed under OLDNAME does not.
constexpr const char* kItems =
    "[ItemList - GROUP1]\n"
    "GROUP1!Bool=U12,1,300\n"
    "GROUP1!Int=P12,2,300\n"
    "GROUP1!Int3=P1,3,2\n"
    "GROUP1!Real=R7,8,70000\n"
    "GROUP1!Code4=U12,4,300\n"
    "GROUP1!Code257=U12,257,300\n"
    "GROUP1!Negative=U-1,2,-2\n"
    "GROUP1!Blanks=U 12;2; 5\n"
    "GROUP1!TwoNumbers=U12,2\n"
    "GROUP1!Gap=U 12 ,2,5\n"
    "GROUP1!Empty=\n"
    "OLDNAME!Renamed=U1,1,1\n";

// getPhyName returns the raw INI value and names the item. It sets the canonical type from the
// type code: 1 gives VT_BOOL, 2 and 3 give VT_I4, 8 gives VT_R4. The 7-byte address holds the
// first number in bytes 0..1, the code in byte 2 and the last number in bytes 3..6, little-endian.
// For example, 300 = 0x12C gives 44,1,0,0, and 70000 = 0x11170 gives 0x70,0x11,0x01,0x00. Code 257
// keeps only 257 & 0xFF = 1.
TEST(TransLogicGetPhyName, TranslatesTypeAndAddress) {
  const struct {
    const char* name;
    VARTYPE type;
    CQKPoint::LogicalAddress address;
    char logicalType;
  } cases[] = {
      {"Bool", VT_BOOL, {12, 0, 1, 44, 1, 0, 0}, 'U'},
      {"Int", VT_I4, {12, 0, 2, 44, 1, 0, 0}, 'P'},
      {"Int3", VT_I4, {1, 0, 3, 2, 0, 0, 0}, 'P'},  // type code 3 is a 32-bit integer like 2
      {"Real", VT_R4, {7, 0, 8, 0x70, 0x11, 0x01, 0x00}, 'R'},
      {"Code257", VT_BOOL, {12, 0, 1, 44, 1, 0, 0}, 'U'},  // only the low 8 bits of the code
      {"Negative", VT_I4, {0xff, 0xff, 2, 0xfe, 0xff, 0xff, 0xff}, 'U'},
      {"Blanks", VT_I4, {12, 0, 2, 5, 0, 0, 0}, 'U'},  // "%d" skips blanks, separators are any character
  };
  Group group(kItems);
  for (const auto& c : cases) {
    CQKPoint item;
    // These flags are set first to show translation replaces the flags, leaving only itemLogical,
    // rather than adding to them.
    item.setFlag(CQKPoint::itemSpontaneous | CQKPoint::itemSpm);
    CTransLogic logic;
    const std::string value = logic.getPhyName(group, item, c.name);
    EXPECT_EQ(value, group.ini.getValue("ItemList - GROUP1", std::string("GROUP1!") + c.name)) << c.name;
    EXPECT_EQ(item.getName(), c.name);
    EXPECT_EQ(item.getCanonicalType(), c.type) << c.name;
    EXPECT_EQ(item.getLogicalAddress(), c.address) << c.name;
    EXPECT_EQ(item.getLogicalType(), c.logicalType) << c.name;
    EXPECT_EQ(item.getFlags(), CQKPoint::itemLogical) << c.name;
    // The translator also keeps the type and address of its last translation.
    EXPECT_EQ(logic.getDataType(), c.type);
    EXPECT_EQ(logic.getLogicalAddress(), c.address);
  }
}

// A refused name returns empty and leaves the item's name, flags and address untouched. Only a
// value that cannot be found is logged; a malformed value is refused silently.
TEST(TransLogicGetPhyName, RefusesNamesThatAreNoLogicalItems) {
  const struct {
    const char* name;
    bool logged;  // the "could not find" line
  } cases[] = {
      {"Code4", false},       // type code 4 is no item type
      {"TwoNumbers", false},  // too few numbers: its address would be partly another item's
      {"Gap", false},         // a second separator before the type code
      {"Empty", true},
      {"Missing", true},
      {"Renamed", true},  // written under another group name before "!"
  };
  Group group(kItems);
  CTransLogic logic;
  CQKPoint translated;
  // A successful translation comes first so the final check can show refusals leave the stored
  // VT_R4 in place.
  ASSERT_NE(logic.getPhyName(group, translated, "Real"), "");
  for (const auto& c : cases) {
    CapturedLog log;
    CQKPoint item;
    item.setName("before");
    EXPECT_EQ(logic.getPhyName(group, item, c.name), "") << c.name;
    EXPECT_EQ(item.getName(), "before") << c.name;
    EXPECT_FALSE(item.testFlag(CQKPoint::itemLogical)) << c.name;
    EXPECT_EQ(item.getLogicalAddress(), CQKPoint::LogicalAddress{}) << c.name;
    const std::string line = "GROUP1: CTransLogic::getPhyName: could not find GROUP1!" + std::string(c.name) +
                             " in .ini file /cfg/group1.ini";
    EXPECT_EQ(log.hasLineEndingWith(line), c.logged) << c.name;
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u) << c.name;
  }
  // The last successful translation is not disturbed by refusals.
  EXPECT_EQ(logic.getDataType(), VT_R4);
}

// Without an INI reader, getPhyName fails and logs nothing. With debugEnabled set, a successful
// lookup logs which file it used.
TEST(TransLogicGetPhyName, WithoutIniReaderIsSilentAndWithDebugNamesTheFile) {
  CapturedLog log;
  Group none(nullptr);
  CTransLogic logic;
  CQKPoint item;
  EXPECT_EQ(logic.getPhyName(none, item, "Bool"), "");
  EXPECT_TRUE(log.lines().empty());

  Group group(kItems);
  // debugEnabled is global, so it is reset right after to keep later tests quiet.
  debugEnabled.store(1);
  EXPECT_EQ(logic.getPhyName(group, item, "Bool"), "U12,1,300");
  debugEnabled.store(0);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CTranslogic::getPhyName: using ini file: /cfg/group1.ini"));
}

// Entries are "name=a/b", and '-' also separates the two numbers. Blocks keep file order. 70000 is
// stored as 4464, which is 70000 - 65536, the value kept in 16 bits, while -1 stays -1. A name is
// cut after 20 code points, never inside a multibyte sequence.
TEST(TransLogicGetFbList, ReadsBlocksInFileOrderAndMaxUnits) {
  // Names are cut to 20 characters (UTF-8 code points), never inside one.
  const std::string umlaut = "\xC3\xA4", euro = "\xE2\x82\xAC", smiley = "\xF0\x9F\x98\x80";
  const struct {
    std::string key;
    std::string name;
    int a, b;
  } expected[] = {
      {"Mix1=2500/7", "Mix1", 2500, 7},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY=1/2", "ABCDEFGHIJKLMNOPQRST", 1, 2},
      {"Dash=7-3", "Dash", 7, 3},
      {"Wide=70000/-1", "Wide", 4464, -1},
      {repeated("b", 20) + "=1/1", repeated("b", 20), 1, 1},
      {repeated("c", 21) + "=1/1", repeated("c", 20), 1, 1},
      {repeated(umlaut, 20) + "=1/1", repeated(umlaut, 20), 1, 1},  // 40 bytes
      {"x" + repeated(umlaut, 20) + "=1/1", "x" + repeated(umlaut, 19), 1, 1},
      {repeated("d", 19) + euro + "=1/1", repeated("d", 19) + euro, 1, 1},
      {repeated("e", 19) + euro + euro + "=1/1", repeated("e", 19) + euro, 1, 1},
      {repeated(smiley, 20) + "=1/1", repeated(smiley, 20), 1, 1},  // 80 bytes
      {repeated("f", 19) + smiley + smiley + "=1/1", repeated("f", 19) + smiley, 1, 1},
  };
  std::string text = "[FbList - GROUP1]\n";
  for (const auto& e : expected) text += e.key + "\n";
  // MaxUnits comes from the separate [Unit - GROUP1] section.
  text += "[Unit - GROUP1]\nMaxUnits=300\n";
  Group group(text.c_str());
  CTransLogic logic;
  ASSERT_TRUE(logic.getFbList(group));
  const std::vector<FbEntry>& entries = logic.getFbEntries();
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(entries[i].fbName, expected[i].name) << expected[i].key;
    EXPECT_EQ(entries[i].fbValueA, expected[i].a) << expected[i].key;
    EXPECT_EQ(entries[i].fbValueB, expected[i].b) << expected[i].key;
  }
  EXPECT_EQ(logic.getFbCount(), static_cast<int>(std::size(expected)));
  EXPECT_EQ(logic.getMaxUnits(), 300);
  // clear() empties the block list, so the count drops to 0.
  logic.clear();
  EXPECT_EQ(logic.getFbCount(), 0);
}

// Each case first loads nine blocks and MaxUnits 5, then reads a faulty group. Every failure
// returns false, logs exactly one line and keeps MaxUnits at 5. A missing FbList section leaves
// the nine blocks. Any other fault leaves only the blocks read before it: "=5/6" after A leaves 1,
// "C=" after A and B leaves 2, and "A=x/2" leaves 0.
TEST(TransLogicGetFbList, RefusalsLogAndKeepTheBlocksReadBefore) {
  const struct {
    const char* text;
    int blocks;  // left in the list
    const char* line;
  } cases[] = {
      {"[Unit - GROUP1]\nMaxUnits=1\n", 9,  // the earlier list stays
       "GROUP1: CTransLogic::getFbList: could not find FbList - GROUP1 in .ini file"},
      {"[FbList - GROUP1]\nA=1/2\n=5/6\n[Unit - GROUP1]\nMaxUnits=1\n", 1,
       "GROUP1: CTransLogic::getFbList:could not find FbList - GROUP1 in .ini file /cfg/group1.ini path?"},
      {"[FbList - GROUP1]\nA=1/2\nB=3/4\nC=\n[Unit - GROUP1]\nMaxUnits=1\n", 2,
       "GROUP1: CTransLogic::getFbList:could not find C in .ini file /cfg/group1.ini path?"},
      {"[FbList - GROUP1]\nA=1/2\nB=7\n", 1, "GROUP1: CTransLogic::getFbList:error in ini file (expected 2 values)"},
      {"[FbList - GROUP1]\nA=x/2\n", 0, "GROUP1: CTransLogic::getFbList:error in ini file (expected 2 values)"},
      {"[FbList - GROUP1]\nA=1/2\n", 1,
       "GROUP1: CTransLogic::getFbList:could not find MaxUnits in  read .ini file /cfg/group1.ini path?"},
      {"[FbList - GROUP1]\nA=1/2\n[Unit - GROUP1]\nMaxUnits=many\n", 1,
       "GROUP1: CTransLogic::getFbList:error in ini file ((MaxUnits) expected 1 values)"},
  };
  for (const auto& c : cases) {
    Group group(c.text);
    CTransLogic logic;
    Group nine("[FbList - GROUP1]\n1=1/1\n2=1/1\n3=1/1\n4=1/1\n5=1/1\n6=1/1\n7=1/1\n8=1/1\n9=1/1\n"
               "[Unit - GROUP1]\nMaxUnits=5\n");
    ASSERT_TRUE(logic.getFbList(nine));
    CapturedLog log;
    EXPECT_FALSE(logic.getFbList(group)) << c.text;
    EXPECT_EQ(logic.getFbCount(), c.blocks) << c.text;
    EXPECT_EQ(logic.getMaxUnits(), 5) << c.text;  // unchanged by a failure
    EXPECT_TRUE(log.hasLineEndingWith(c.line)) << c.text;
    EXPECT_EQ(log.lines().size(), 1u) << c.text;
  }
  // A group without an INI reader fails silently, with no log line.
  Group none(nullptr);
  CapturedLog log;
  EXPECT_FALSE(CTransLogic().getFbList(none));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
