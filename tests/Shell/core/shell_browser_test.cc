// The address-space browser over a real callback and its tree of topics
// (no driver): the branch and leaf lists, moves, item IDs, filters, a topic
// deleted under a standing browser, and the locks held while the browser
// works in the tree.
#include "core/shell_browser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/shell_callback.h"
#include "core/topic.h"
#include "support/shell_test_support.h"

namespace {

using Names = std::vector<std::string>;

class ShellBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No driver is reachable under this namespace.
    setenv("QK_NAMESPACE", ("shell_browser_test" + std::to_string(getpid()) + ".").c_str(), 1);
    std::string pattern = ::testing::TempDir() + "/lumbra_home_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    callback = std::make_unique<CShellCallback>(home);
    // Configuration order, not alphabetical.
    addTopic("ZETA", 2);
    group1 = addTopic("GROUP1", 0);
    addTopic("ALPHA", 2);
    // An alias first, then an item a client asks for.
    const std::string aliases = home + "/group1.alias";
    std::ofstream(aliases) << "Counter=md5\n";
    group1->setAliasFileName(aliases);
    ASSERT_NE(callback->requestTag("GROUP1.md13", "", VT_EMPTY), nullptr);
    // A branch below the topic, and one below that.
    db = new Branch("DB");
    group1->addBranch(db);
    db->addBranch(new Branch("T1"));
    browser = std::make_unique<ShellBrowser>(callback.get());
  }
  void TearDown() override {
    browser.reset();
    callback.reset();
    std::filesystem::remove_all(home);
  }

  CTopic* addTopic(const std::string& name, int model) {
    auto* topic = new CTopic(name);
    topic->setDevType(model);
    callback->getRoot().addBranch(topic);
    return topic;
  }

  // Every name next() gives until the end of the list.
  Names drain() {
    Names names;
    for (std::string name = browser->next(); !name.empty(); name = browser->next()) names.push_back(name);
    return names;
  }
  // The list of `browseType` at the position, filtered by `filter`.
  Names list(int browseType, const std::string& filter = "") {
    EXPECT_EQ(browser->setFilter(browseType, filter, VT_EMPTY, 0), 0);
    return drain();
  }

  lumbra::test::CapturedLog log;
  std::string home;
  std::unique_ptr<CShellCallback> callback;
  CTopic* group1 = nullptr;
  Branch* db = nullptr;
  std::unique_ptr<COPCBrowser> browser;  // as the toolkit holds it
};

// The leaves of GROUP1 (model 0): the fixed status items, the weight items
// of family 2, the alias (by its alias name), the client's item.
const Names kGroup1Leaves = {
    "ST_COMM_OK", "ST_CYCLE_TIME", "ST_ACTIVE_POINTS", "ST_SPONT_ACTIVE", "ST_ACTIVE_BLOCKS",
    "ST_DEVICE_VERSION", "ST_SERVER_VERSION", "ST_EXECUTE", "ST_WGT_A", "ST_WPA", "ST_WGT_B", "ST_WPB",
    "ST_WGT_C", "ST_WPC", "ST_WGT_D", "ST_WPD", "Counter", "md13"};

TEST_F(ShellBrowserTest, TheCallbackHandsOutShellBrowsers) {
  std::unique_ptr<COPCBrowser> made(callback->createBrowser());
  ASSERT_NE(dynamic_cast<ShellBrowser*>(made.get()), nullptr);
  made->setFilter(COPCBrowser::kBranches, "", VT_EMPTY, 0);
  EXPECT_EQ(made->next(), "ZETA") << "over this callback's tree";
}

TEST_F(ShellBrowserTest, ListsBranchesAndLeavesInTreeOrder) {
  EXPECT_EQ(browser->getOrganization(), 1);
  EXPECT_EQ(browser->next(), "") << "no browse type chosen yet";
  EXPECT_EQ(list(COPCBrowser::kBranches), (Names{"ZETA", "GROUP1", "ALPHA"}));
  EXPECT_EQ(browser->next(), "") << "the end stays the end";
  EXPECT_EQ(list(COPCBrowser::kLeaves), Names{}) << "no item lives on the root";

  ASSERT_TRUE(browser->moveDown("GROUP1"));
  EXPECT_EQ(list(COPCBrowser::kLeaves), kGroup1Leaves);
  EXPECT_EQ(list(COPCBrowser::kBranches), Names{"DB"});
  browser->reset();
  EXPECT_EQ(drain(), Names{"DB"}) << "reset starts the list again";

  // An item made after the list was taken appears with the next rebuild.
  ASSERT_NE(callback->requestTag("GROUP1.md14", "", VT_EMPTY), nullptr);
  const Names now = list(COPCBrowser::kLeaves);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.back(), "md14");

  EXPECT_EQ(list(7), Names{}) << "an unknown browse type lists nothing";
  EXPECT_EQ(browser->reportOne(42), 1);
  EXPECT_EQ(browser->reportEmpty(), "");
}

TEST_F(ShellBrowserTest, MovesDownAndUpByExactNames) {
  EXPECT_FALSE(browser->moveUp()) << "at the root";
  list(COPCBrowser::kBranches);
  browser->reset();
  EXPECT_EQ(browser->next(), "ZETA");
  for (const char* missing : {"NOPE", "group1", "ROOT", "DB", "GROUP1.DB", "ST_COMM_OK"}) {
    EXPECT_FALSE(browser->moveDown(missing)) << missing;
  }
  EXPECT_EQ(browser->next(), "GROUP1") << "a failed move keeps the position, the list and the cursor";

  ASSERT_TRUE(browser->moveDown("GROUP1"));
  EXPECT_EQ(drain(), Names{"DB"}) << "the move rebuilt the list of the browse type";
  ASSERT_TRUE(browser->moveDown("DB"));
  EXPECT_EQ(drain(), Names{"T1"});
  ASSERT_TRUE(browser->moveDown("T1"));
  EXPECT_EQ(drain(), Names{});
  EXPECT_TRUE(browser->moveUp());
  EXPECT_TRUE(browser->moveUp());
  EXPECT_EQ(drain(), Names{"DB"}) << "back at GROUP1";
  EXPECT_EQ(browser->getItemId("ST_COMM_OK"), "GROUP1.ST_COMM_OK");

  ASSERT_TRUE(browser->moveDown("DB"));
  ASSERT_TRUE(browser->moveDown("")) << "an empty name moves to the root";
  EXPECT_EQ(drain(), (Names{"ZETA", "GROUP1", "ALPHA"}));
  EXPECT_FALSE(browser->moveUp());
  ASSERT_TRUE(browser->moveDown("GROUP1"));
  EXPECT_TRUE(browser->moveUp()) << "from a topic to the root";
  EXPECT_FALSE(browser->moveUp());
}

TEST_F(ShellBrowserTest, FlatBrowsingListsNothingAndGoesToTheRoot) {
  ASSERT_TRUE(browser->moveDown("GROUP1"));
  ASSERT_TRUE(browser->moveDown("DB"));
  EXPECT_EQ(list(COPCBrowser::kFlat), Names{});
  EXPECT_EQ(list(COPCBrowser::kFlat, "*"), Names{});
  EXPECT_FALSE(browser->moveUp()) << "the position is the root";
  EXPECT_EQ(list(COPCBrowser::kBranches), (Names{"ZETA", "GROUP1", "ALPHA"}));
}

TEST_F(ShellBrowserTest, ItemIdsOnlyForItemsOfThePosition) {
  const struct {
    std::vector<std::string> position;
    std::string name;
    std::string id;
  } cases[] = {
      {{"GROUP1"}, "ST_COMM_OK", "GROUP1.ST_COMM_OK"},
      {{"GROUP1"}, "md13", "GROUP1.md13"},
      {{"GROUP1"}, "Counter", "GROUP1.Counter"},
      {{"GROUP1"}, "md5", ""},      // the alias item's own name is not its name
      {{"GROUP1"}, "md14", ""},     // never asked for: not made by asking its ID
      {{"GROUP1"}, "DB", ""},       // a child branch is no item
      {{"GROUP1"}, "st_comm_ok", ""},
      {{"GROUP1"}, "", ""},
      {{"GROUP1", "DB"}, "T1", ""},
      {{"ZETA"}, "md13", ""},       // GROUP1's item, not ZETA's
      {{"ZETA"}, "ST_COMM_OK", "ZETA.ST_COMM_OK"},
      {{}, "GROUP1", ""},
      {{}, "ST_COMM_OK", ""},
      // A dotted name reaches an item below the position; at the root (whose
      // path is empty) the ID is that name itself, without a leading ".".
      {{}, "GROUP1.md13", "GROUP1.md13"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(browser->moveDown(""));
    for (const std::string& step : c.position) ASSERT_TRUE(browser->moveDown(step)) << step;
    EXPECT_EQ(browser->getItemId(c.name), c.id) << c.name;
    EXPECT_EQ(browser->getItemIdAgain(c.name), c.id) << c.name;
  }
  EXPECT_EQ(callback->getRoot().findTag("GROUP1.md14"), nullptr);
}

TEST_F(ShellBrowserTest, FiltersArePatterns) {
  ASSERT_TRUE(browser->moveDown("GROUP1"));
  const struct {
    std::string filter;
    Names names;
  } cases[] = {
      {"", kGroup1Leaves},
      {"*", kGroup1Leaves},
      {"ST_WP?", {"ST_WPA", "ST_WPB", "ST_WPC", "ST_WPD"}},
      {"md#", {}},
      {"md##", {"md13"}},
      {"Count*", {"Counter"}},
      {"count*", {}},  // case-sensitive
      {"*[!A-Z_]*", {"Counter", "md13"}},
      {"[", {}},       // malformed: matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(list(COPCBrowser::kLeaves, c.filter), c.names) << c.filter;
  std::vector<std::string> st;
  for (const std::string& name : kGroup1Leaves) {
    if (name.rfind("ST_", 0) == 0) st.push_back(name);
  }
  EXPECT_EQ(list(COPCBrowser::kLeaves, "ST_*"), st);

  ASSERT_TRUE(browser->moveDown(""));
  EXPECT_EQ(list(COPCBrowser::kBranches, "*A"), (Names{"ZETA", "ALPHA"}));
  EXPECT_EQ(list(COPCBrowser::kBranches, "GROUP#"), Names{"GROUP1"});
}

TEST_F(ShellBrowserTest, ATopicDeletedUnderTheBrowser) {
  ASSERT_TRUE(browser->moveDown("GROUP1"));
  ASSERT_TRUE(browser->moveDown("DB"));
  browser->setFilter(COPCBrowser::kLeaves, "", VT_EMPTY, 0);
  callback->getRoot().deleteBranch(group1);

  // The position is gone: every operation finds the root instead.
  EXPECT_EQ(browser->getItemId("ST_COMM_OK"), "");
  EXPECT_EQ(browser->next(), "");
  browser->reset();
  EXPECT_EQ(drain(), Names{});
  EXPECT_FALSE(browser->moveUp());
  EXPECT_FALSE(browser->moveDown("T1"));
  EXPECT_EQ(list(COPCBrowser::kBranches), (Names{"ZETA", "ALPHA"}));

  // Standing on a topic that goes away and comes again under its name: the
  // browser finds the new one.
  ASSERT_TRUE(browser->moveDown("ZETA"));
  list(COPCBrowser::kLeaves);
  callback->getRoot().deleteBranch(callback->getRoot().copyChildren().at(0));
  addTopic("ZETA", 0);
  browser->reset();
  const Names leaves = drain();
  EXPECT_EQ(leaves.size(), 16u) << "model 0's items, not model 2's seven";
  EXPECT_EQ(browser->getItemId("ST_WGT_A"), "ZETA.ST_WGT_A");
  EXPECT_TRUE(browser->moveUp());
}

// A branch that, when the browser asks it for an item, checks from another
// thread whether the callback lock and the tree lock are free.
class ProbeBranch : public Branch {
 public:
  ProbeBranch(CShellCallback* callback) : Branch("PROBE"), callback_(callback) {}
  CQKPoint* findTag(const std::string& name) override {
    std::thread other([this] {
      callbackLockFree = callback_->callbackLock.try_lock();
      if (callbackLockFree) callback_->callbackLock.unlock();
      treeLockFree = treeLock().try_lock();
      if (treeLockFree) treeLock().unlock();
    });
    other.join();
    probed = true;
    return Branch::findTag(name);
  }

  bool probed = false;
  bool callbackLockFree = true;
  bool treeLockFree = true;

 private:
  CShellCallback* callback_;
};

TEST_F(ShellBrowserTest, TheTreeIsUsedUnderBothLocks) {
  auto* probe = new ProbeBranch(callback.get());
  callback->getRoot().addBranch(probe);
  ASSERT_TRUE(browser->moveDown("PROBE"));
  EXPECT_EQ(browser->getItemId("x"), "");
  ASSERT_TRUE(probe->probed);
  EXPECT_FALSE(probe->callbackLockFree) << "the browser holds the callback lock";
  EXPECT_FALSE(probe->treeLockFree) << "the branch found for the position cannot go away meanwhile";
}

}  // namespace
