// The item tree without a driver: dotted names through the root and a
// topic, item creation from memory names, aliases and logical names, the
// status and weight items per model, removal, and the start and stop of a
// topic's ticks with its active items.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/branch.h"
#include "core/topic.h"
#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::repeated;
using lumbra::test::ForwardingController;

class TopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No driver is reachable under this namespace.
    setenv("QK_NAMESPACE", ("topic_test" + std::to_string(getpid()) + ".").c_str(), 1);
    root.setController(&controller);
  }

  CTopic* addTopic(const std::string& name, int model) {
    auto* topic = new CTopic(name);
    topic->setDevType(model);
    root.addBranch(topic);
    return topic;
  }

  std::string writeFile(const std::string& leaf, const std::string& content) {
    const std::string path = ::testing::TempDir() + "/" + leaf + std::to_string(getpid());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  CapturedLog log;
  ForwardingController controller;
  RootBranch root;
};

TEST_F(TopicTest, MemoryNamesMakeTheirItems) {
  CTopic* family1 = addTopic("F1", 2);
  CTopic* family3 = addTopic("F3", 5);
  const struct {
    CTopic* topic;
    const char* name;
    bool made;
    VARTYPE type;
    int element;
    int sizeBits;
    int maxLength;
    bool blockable;
  } cases[] = {
      {family3, "md13", true, VT_I4, 13, 32, 0, true},
      {family3, "MX7", true, VT_BOOL, 7, 1, 0, true},
      {family3, "mb12l10", true, VT_BSTR, 12, 80, 10, false},
      {family3, "ma0l224", true, VT_ARRAY | VT_UI1, 0, 1792, 224, false},
      {family3, "mw12x", true, VT_UI2, 12, 16, 0, true},
      {family3, "mr2", true, VT_R4, 2, 32, 0, true},
      {family3, "mb3l0", false, 0, 0, 0, 0, false},
      {family3, "mb3l225", false, 0, 0, 0, 0, false},
      {family3, "mq5", false, 0, 0, 0, 0, false},
      {family3, "mz12", false, 0, 0, 0, 0, false},
      {family3, "mx65535", true, VT_BOOL, 65535, 1, 0, true},
      {family3, "mx65536", false, 0, 0, 0, 0, false},
      {family3, "md2047", true, VT_I4, 2047, 32, 0, true},
      {family3, "md2048", false, 0, 0, 0, 0, false},
      {family1, "mx1023", true, VT_BOOL, 1023, 1, 0, true},
      {family1, "mx1024", false, 0, 0, 0, 0, false},
      {family1, "md31", true, VT_I4, 31, 32, 0, true},
      {family1, "md32", false, 0, 0, 0, 0, false},
      {family1, "mb0l129", false, 0, 0, 0, 0, false},
      {family3, "ab", false, 0, 0, 0, 0, false},
      {family3, "md1234567890123456789012345678901", false, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<CQKPoint> item(c.topic->createPoint(c.name));
    ASSERT_EQ(item != nullptr, c.made) << c.name;
    if (!item) continue;
    EXPECT_EQ(item->getCanonicalType(), c.type) << c.name;
    EXPECT_EQ(item->getElementIndex(), c.element) << c.name;
    EXPECT_EQ(static_cast<int>(item->getSizeBits()), c.sizeBits) << c.name;
    EXPECT_EQ(item->getMaxStringLength(), c.maxLength) << c.name;
    EXPECT_EQ(item->testFlag(CQKPoint::itemBlockable), c.blockable) << c.name;
    EXPECT_TRUE(item->testFlag(CQKPoint::itemSpm)) << c.name;
    EXPECT_EQ(item->getOwner(), c.topic) << c.name;
  }
  EXPECT_TRUE(log.hasLineEndingWith("F3: CTopic::createPoint_SPM: invalid string length in item name: mb3l225"));
  EXPECT_TRUE(log.hasLineEndingWith("F3: CTopic::createPoint: unrecognized item mb3l225 rejected"));
  EXPECT_TRUE(log.hasLineEndingWith("F1: CTopic::createPoint_SPM: address 1024 of item mx1024 too large, rejected"));
  EXPECT_TRUE(log.hasLineEndingWith("F3: CTopic::createPoint: item name is too short or too long: ab"));
}

TEST_F(TopicTest, StatusAndWeightItemsPerModel) {
  const struct {
    int model;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    int weightItems;
  } cases[] = {
      {0, {"ST_EXECUTE", "ST_WGT_A", "ST_WGT_D", "ST_WPA", "ST_WPD"}, {"ST_WGT_E", "ST_WGT_A_GROSS_ZERO"}, 8},
      {5, {"ST_WGT_A", "ST_WGT_D_NET_FORMATTED", "ST_WGT_B_GROSS_INZSR"}, {"ST_EXECUTE", "ST_WPA"}, 32},
      {8, {}, {"ST_WGT_A", "ST_EXECUTE"}, 0},
      {2, {}, {"ST_WGT_A", "ST_EXECUTE"}, 0},
  };
  for (const auto& c : cases) {
    CTopic* topic = addTopic("M" + std::to_string(c.model), c.model);
    for (const char* fixed : {"ST_COMM_OK", "ST_CYCLE_TIME", "ST_ACTIVE_POINTS", "ST_SPONT_ACTIVE",
                              "ST_ACTIVE_BLOCKS", "ST_DEVICE_VERSION", "ST_SERVER_VERSION"}) {
      EXPECT_NE(topic->findNamedItem(fixed), nullptr) << c.model << " " << fixed;
    }
    for (const std::string& name : c.present) EXPECT_NE(topic->findTag(name), nullptr) << c.model << " " << name;
    for (const std::string& name : c.absent) EXPECT_EQ(topic->findTag(name), nullptr) << c.model << " " << name;
    std::vector<std::string> names;
    topic->listItemNames(names);
    int weights = 0;
    for (const std::string& name : names) weights += name.rfind("ST_WGT_", 0) == 0 || name.rfind("ST_WP", 0) == 0;
    EXPECT_EQ(weights, c.weightItems) << c.model;
    topic->setDevType(c.model);  // the current model: nothing more is made
    names.clear();
    topic->listItemNames(names);
    EXPECT_EQ(static_cast<int>(names.size()), 7 + c.weightItems + (c.model == 0 ? 1 : 0)) << c.model;
  }
  CTopic* tarima = static_cast<CTopic*>(root.copyChildren()[1]);
  CQKPoint* master = tarima->findTag("ST_WGT_A");
  EXPECT_EQ(master->getDependents().size(), 31u) << "ST_WGT_A is the master of every other weight item";
  EXPECT_EQ(tarima->findTag("ST_WGT_C_GROSS_TARED")->getMaster(), master);
  EXPECT_EQ(GPvariant(tarima->findTag("ST_COMM_OK")->getReadValue()).valueText(), "0");
}

TEST_F(TopicTest, DottedNamesReachOnlyTheirTopic) {
  CTopic* group1 = addTopic("GROUP1", 2);
  addTopic("GROUP10", 2);
  EXPECT_EQ(root.AddTag("md13", "", VT_EMPTY, false), nullptr);
  EXPECT_EQ(root.AddTag("ROOT", "", VT_EMPTY, false), nullptr);
  EXPECT_EQ(root.AddTag("GROUP2.md13", "", VT_EMPTY, false), nullptr);
  CQKPoint* item = root.AddTag("GROUP1.md13", "", VT_EMPTY, false);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getOwner(), group1);
  EXPECT_EQ(root.AddTag("GROUP1.md13", "", VT_EMPTY, false), item) << "asked twice: the same item";
  EXPECT_EQ(root.findTag("GROUP1.md13"), item);
  EXPECT_EQ(root.findTag("GROUP10.md13"), nullptr) << "findTag never creates";
  EXPECT_EQ(root.AddTag("GROUP1.nosuch", "", VT_EMPTY, false), nullptr);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CTopic::AddTag could not create item nosuch"));
}

TEST_F(TopicTest, LastActiveItemStopsTheTopicAndTheNextStartsIt) {
  CTopic* topic = addTopic("GROUP1", 2);
  CQKPoint* item = root.AddTag("GROUP1.md13", "", VT_EMPTY, true);
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(topic->isItemsActive());
  EXPECT_EQ(topic->countActiveItems(), 1);
  EXPECT_TRUE(topic->RemoveTag(item));  // deleted: made for a client
  EXPECT_FALSE(topic->isItemsActive());
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: UpdateMngr::closeDeviceAndCleanup: closing communication"));
  EXPECT_EQ(root.findTag("GROUP1.md13"), nullptr);
  EXPECT_NE(root.AddTag("GROUP1.md14", "", VT_EMPTY, true), nullptr);
  EXPECT_TRUE(topic->isItemsActive());
  EXPECT_FALSE(topic->RemoveTag(reinterpret_cast<CQKPoint*>(&root))) << "not on this topic";
}

TEST_F(TopicTest, AliasItemsAreMadeAtOnceAndKeptOnRemoval) {
  CTopic* topic = addTopic("GROUP1", 0);
  topic->setAliasFileName(writeFile("aliases", "Counter=md5\n"));
  CQKPoint* alias = topic->findTag("Counter");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->getName(), "md5");
  EXPECT_EQ(alias->getAlias(), "Counter");
  EXPECT_EQ(alias->getCanonicalType(), VT_I4);
  EXPECT_EQ(root.AddTag("GROUP1.Counter", "", VT_EMPTY, true), alias);
  EXPECT_TRUE(topic->RemoveTag(alias));
  EXPECT_EQ(topic->findTag("Counter"), alias) << "an alias item stays, deactivated";
  EXPECT_FALSE(alias->isActive());
  EXPECT_EQ(root.AddTag("GROUP1.Counter", "", VT_EMPTY, true), alias) << "found, not made again";
  EXPECT_TRUE(alias->isActive()) << "asked for again with activation";
  EXPECT_TRUE(topic->isItemsActive());
}

TEST_F(TopicTest, BranchesBelowATopicTakeItsPathAndPrinter) {
  CTopic* topic = addTopic("GROUP1", 8);
  CQKPoint stranger;
  EXPECT_TRUE(root.RemoveTag(&stranger)) << "the root reports true for an item it does not hold";
  EXPECT_FALSE(topic->RemoveTag(&stranger));

  auto* below = new Branch("DB");
  topic->addBranch(below);
  EXPECT_EQ(below->getPath(), "GROUP1.DB");
  EXPECT_EQ(below->getParent(), topic);
  EXPECT_EQ(below->getPrinterName(), "GROUP1");
  EXPECT_EQ(below->getController(), &controller);
  below->print("a line from below");
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: a line from below"));
  EXPECT_EQ(root.findTag("GROUP1.DB.nothing"), nullptr);

  topic->deleteBranch(&root);  // not a child: nothing happens
  topic->deleteBranch(below);
  EXPECT_TRUE(topic->copyChildren().empty());
}

TEST_F(TopicTest, LogicalItemsComeFromTheIniFile) {
  CTopic* topic = addTopic("GROUP1", 0);
  const std::string ini = writeFile("group.ini",
                                    "[ItemList - GROUP1]\nGROUP1!Setpoint=U12,1,300\nGROUP1!Flow=I7,8,2\n"
                                    "GROUP1!Bad=I7,4,2\n[FbList - GROUP1]\nDOSE=7/3\n[Unit - GROUP1]\nMaxUnits=2\n");
  EXPECT_TRUE(topic->setIniFileName(ini, false));
  EXPECT_TRUE(topic->loadFbList());
  std::unique_ptr<CQKPoint> setpoint(topic->createPoint("Setpoint"));
  ASSERT_NE(setpoint, nullptr);
  EXPECT_TRUE(setpoint->testFlag(CQKPoint::itemLogical));
  EXPECT_EQ(setpoint->getCanonicalType(), VT_BOOL);
  EXPECT_EQ(setpoint->getLogicalType(), 'U');
  std::unique_ptr<CQKPoint> flow(topic->createPoint("Flow"));
  ASSERT_NE(flow, nullptr);
  EXPECT_EQ(flow->getCanonicalType(), VT_R4);
  EXPECT_EQ(topic->createPoint("Bad"), nullptr) << "type code 4 is no item";
  EXPECT_FALSE(topic->setIniFileName(ini + ".missing", false));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CTopic::setIniFileName: Couldn't find INI file <" + ini + ".missing>"));
}

TEST_F(TopicTest, ItemNamesHaveThreeToThirtyTwoCharactersNotBytes) {
  const std::string umlaut = "\xC3\xA4", euro = "\xE2\x82\xAC", smiley = "\xF0\x9F\x98\x80";
  const struct {
    std::string name;
    bool made;
  } cases[] = {
      {"ab", false},
      {"abc", true},
      {repeated("a", 32), true},
      {repeated("a", 33), false},
      {"\xC3\x96l", false},  // "Öl": two characters in three bytes
      {"\xC3\x96le", true},
      {repeated(umlaut, 31), true},  // 62 bytes
      {repeated(umlaut, 32), true},
      {repeated(umlaut, 33), false},
      {repeated(euro, 2), false},
      {repeated(euro, 3), true},
      {repeated(euro, 32), true},
      {repeated(euro, 33), false},
      {repeated(smiley, 2), false},
      {repeated(smiley, 3), true},
      {repeated(smiley, 32), true},  // 128 bytes
      {repeated(smiley, 33), false},
  };
  // Every name is a logical item of the INI file, so only the length decides.
  std::string ini = "[ItemList - GROUP1]\n";
  for (const auto& c : cases) ini += "GROUP1!" + c.name + "=I7,2,1\n";
  CTopic* topic = addTopic("GROUP1", 0);
  ASSERT_TRUE(topic->setIniFileName(writeFile("names.ini", ini), false));
  for (const auto& c : cases) {
    std::unique_ptr<CQKPoint> item(topic->createPoint(c.name));
    EXPECT_EQ(item != nullptr, c.made) << c.name << " (" << c.name.size() << " bytes)";
    const bool refused = log.hasLineEndingWith("GROUP1: CTopic::createPoint: item name is too short or too long: " + c.name);
    EXPECT_EQ(refused, !c.made) << c.name;
  }
  // Memory names count the same way: the characters after "mw12" are ignored.
  EXPECT_NE(std::unique_ptr<CQKPoint>(topic->createPoint("mw12" + repeated(umlaut, 28))), nullptr);
  EXPECT_EQ(std::unique_ptr<CQKPoint>(topic->createPoint("mw12" + repeated(umlaut, 29))), nullptr);
}

TEST_F(TopicTest, StatisticsTextNamesTheTopic) {
  CTopic* topic = addTopic("GROUP1", 2);
  UpdateStatistics record;
  record.stdPollRate = 12.34;
  record.avgActiveBlocks = 2;
  const std::string text = topic->getStatisticsText(record);
  EXPECT_EQ(text.rfind("Statistics for GROUP1\nStd. Poll Messages\t[1/s]: 12.3\n", 0), 0u) << text;
  EXPECT_NE(text.find("Active Blocks .....\t: 2.0\nMax update time [ms] .. \t: 0   Item: \n"), std::string::npos)
      << text;
}

}  // namespace
