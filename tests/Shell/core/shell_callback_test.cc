// The server callback without a driver: the toolkit operations on a tree of
// topics, the configuration file "Lumbra.cfg" in a temporary home, and the
// ticker thread with the interleavings that matter (a save from inside a
// tick against a save from another thread, destruction during a tick).
#include "core/shell_callback.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/start_up.h"
#include "core/topic.h"
#include "logging/log.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using namespace std::chrono_literals;

// Waits until `condition` holds, at most `limit`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  // Checks the condition before each 1 ms sleep, so a condition that already holds returns true at
  // once. Once the deadline has passed it returns false instead of hanging the test, so a failing
  // wait costs at most `limit` plus one poll.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reads in binary mode so the "\r\n" line ends of the configuration file reach the comparisons
// byte for byte.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's text without the general section (VERSION and DATE change).
std::string topicSections(const std::string& text) {
  // `rfind(head, 0) == 0` is a starts-with test. Only a text that begins with the general section
  // and holds a blank line is cut after the first "\r\n\r\n"; any other text comes back whole.
  // Example: "[QUARN_OPCSERVER]\r\nVERSION=1\r\nDATE=x\r\n\r\n[A]\r\n" gives "[A]\r\n", because
  // `end + 4` skips the blank line.
  const std::size_t end = text.find("\r\n\r\n");
  return text.rfind("[QUARN_OPCSERVER]\r\n", 0) == 0 && end != std::string::npos ? text.substr(end + 4) : text;
}

// Keeps the message boxes shown while it lives.
class CapturedBoxes {
 public:
  // The handler can run on the ticker thread, so every access to `texts` goes through `mutex`.
  CapturedBoxes() {
    setMessageBox([this](const std::string& text) {
      std::lock_guard<std::mutex> hold(mutex);
      texts.push_back(text);
    });
  }
  // Removes the handler so no later box reaches a destroyed object. An instance must therefore be
  // declared before anything whose thread can still show a box, so that it is destroyed after it.
  ~CapturedBoxes() { setMessageBox(nullptr); }
  // Returns a copy taken under the lock, so a test can poll it while another thread appends.
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> hold(mutex);
    return texts;
  }

 private:
  std::mutex mutex;
  std::vector<std::string> texts;
};

class ShellCallbackTest : public ::testing::Test {
 protected:
  // The namespace carries the process id, so parallel runs do not share it. mkdtemp replaces the
  // XXXXXX in place. The callback is built only after `home` exists, so its config path points
  // into the fresh directory.
  void SetUp() override {
    // No driver is reachable under this namespace.
    setenv("QK_NAMESPACE", ("shell_callback_test" + std::to_string(getpid()) + ".").c_str(), 1);
    std::string pattern = ::testing::TempDir() + "/lumbra_home_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home = pattern;
    callback = std::make_unique<CShellCallback>(home);
  }
  // The callback goes first: its destructor ends the ticker before the directory it saves into is
  // removed. `debugEnabled` is global, so a test that set it must not leak it into the next one.
  void TearDown() override {
    callback.reset();
    debugEnabled.store(0);
    std::filesystem::remove_all(home);
  }

  // The tree takes the new topic; the returned pointer is valid only while `callback` lives.
  CTopic* addTopic(const std::string& name, int model) {
    auto* topic = new CTopic(name);
    topic->setDevType(model);
    callback->getRoot().addBranch(topic);
    return topic;
  }
  // Looks an item up by its dotted "GROUP.item" name; null means absent, which the removal tests
  // rely on.
  CQKPoint* item(const std::string& name) { return callback->getRoot().findTag(name); }
  std::string configPath() const { return home + "/Lumbra.cfg"; }
  void writeConfig(const std::string& text) { std::ofstream(configPath(), std::ios::binary) << text; }
  // Works on a snapshot of the children. `at` throws on a bad index, and `dynamic_cast` yields
  // null for a branch that is not a topic.
  CTopic* topic(int index) { return dynamic_cast<CTopic*>(callback->getRoot().copyChildren().at(index)); }
  std::size_t topicCount() { return callback->getRoot().copyChildren().size(); }

  // As the first member, `log` already exists when SetUp builds the callback, so it also sees the
  // lines the constructor writes.
  CapturedLog log;
  std::string home;
  std::unique_ptr<CShellCallback> callback;
};

// ---------------------------------------------------------------------------
// Toolkit operations

TEST_F(ShellCallbackTest, ConstructionNamesTheConfigFile) {
  // The path is `home` plus "/Lumbra.cfg". The two extra cases show that an empty home gives the
  // bare name and that a trailing slash is not doubled.
  EXPECT_EQ(callback->configFilePath(), configPath());
  EXPECT_TRUE(log.hasLineEndingWith("Config file is  : " + configPath()));
  EXPECT_EQ(CShellCallback("").configFilePath(), "Lumbra.cfg");
  EXPECT_EQ(CShellCallback("/opt/x/").configFilePath(), "/opt/x/Lumbra.cfg");
}

TEST_F(ShellCallbackTest, UnknownNamesAreRefusedEverywhere) {
  addTopic("GROUP1", 5);
  // The names cover an unknown topic, an unknown item in a known topic, a topic alone, an item
  // without a topic, and the empty name.
  for (const char* name : {"NOPE.md13", "GROUP1.nonsense", "GROUP1", "md13", ""}) {
    EXPECT_EQ(callback->requestTag(name, "", VT_I4), nullptr) << name;
    CTag record;
    EXPECT_EQ(callback->validateTag(&record, name, "", VT_I4), OPC_E_UNKNOWNITEMID) << name;
    uint32_t count = 99;
    CTag* found = nullptr;
    EXPECT_EQ(callback->queryPropertyCount(name, &count, &found), OPC_E_UNKNOWNITEMID) << name;
    // A refused query leaves its output untouched, so the seeded 99 must survive.
    EXPECT_EQ(count, 99u) << name;
    uint32_t id = 1;
    VARIANT value;
    HRESULT error;
    EXPECT_EQ(callback->getItemProperties(name, 1, &id, &value, &error), OPC_E_UNKNOWNITEMID) << name;
  }
}

TEST_F(ShellCallbackTest, ValidateTagReportsTheItemsOwnType) {
  addTopic("GROUP1", 5);
  CTag* md = callback->requestTag("GROUP1.md13", "", VT_BSTR);
  ASSERT_NE(md, nullptr);
  // Debug output is on, so a type mismatch is logged. The log is cumulative, so the VT_I4 case
  // must run before the VT_BSTR case for the `false` expectation to mean anything.
  debugEnabled.store(1);
  const struct {
    VARTYPE requested;
    bool logged;
  } cases[] = {{VT_I4, false}, {VT_BSTR, true}};
  for (const auto& c : cases) {
    CTag record;
    // The record is seeded with other values so that the checks prove validateTag fills it in.
    record.canonicalType = VT_EMPTY;
    record.accessRights = 0;
    EXPECT_EQ(callback->validateTag(&record, "GROUP1.md13", "", c.requested), S_OK);
    // The item's own type is reported whatever type was requested.
    EXPECT_EQ(record.canonicalType, VT_I4);
    EXPECT_EQ(record.accessRights, static_cast<CQKPoint*>(md)->getAccessRights());
    EXPECT_EQ(log.hasLineEndingWith("CShellCallback::requested type != native type  GROUP1.md13:"), c.logged);
  }
}

TEST_F(ShellCallbackTest, WriteTagConvertsTheValueOrRefusesIt) {
  CTopic* group = addTopic("GROUP1", 5);
  auto* md = static_cast<CQKPoint*>(callback->requestTag("GROUP1.md13", "", VT_I4));
  ASSERT_NE(md, nullptr);
  const struct {
    const char* text;
    HRESULT result;
    std::size_t queued;
  } cases[] = {{"abc", OPC_E_BADTYPE, 0}, {"1234", S_OK, 1}, {"12.5x", OPC_E_BADTYPE, 1}};
  for (const auto& c : cases) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    // bstrFromUtf8 allocates the string; the VariantClear at the end of each round frees it.
    value.bstrVal = bstrFromUtf8(c.text);
    EXPECT_EQ(callback->WriteTag(md, &value), c.result) << c.text;
    EXPECT_EQ(group->updateManager().pokeQueueSize(), c.queued) << c.text;
    VariantClear(&value);
  }
  // Both refused writes left the stored write value alone: it is still the 1234 from the only
  // accepted write.
  const GPvariant written = md->getWriteValue();
  EXPECT_EQ(written.value.vt, VT_I4);
  EXPECT_EQ(written.value.lVal, 1234);
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::WriteTag: md13 wrong data type"));
}

TEST_F(ShellCallbackTest, ReadTagWhileTheConnectionIsDown) {
  addTopic("GROUP1", 5);
  auto* md = static_cast<CQKPoint*>(callback->requestTag("GROUP1.md13", "", VT_I4));
  ASSERT_NE(md, nullptr);
  {
    // setValue is called with the tree lock held, as the update manager does.
    std::lock_guard<std::recursive_mutex> tree(treeLock());  // as the update manager stores values
    md->setValue(7L);  // a value from earlier: quality good
  }
  ASSERT_EQ(md->getQuality(), 0xC0);
  // With no communication, ReadTag still returns S_OK but marks the item bad and drops the earlier
  // value.
  EXPECT_EQ(callback->ReadTag(md), S_OK);
  EXPECT_EQ(md->getQuality(), 0) << "bad while the group has no communication";
  EXPECT_EQ(md->value.vt, VT_EMPTY) << "no value delivered";

  // ST_COMM_OK is the exception. It stays good and reports VARIANT_FALSE, because the group has no
  // communication, stamped with the item's update time.
  CQKPoint* commOk = item("GROUP1.ST_COMM_OK");
  ASSERT_NE(commOk, nullptr);
  EXPECT_EQ(callback->ReadTag(commOk), S_OK);
  EXPECT_EQ(commOk->getQuality(), 0xC0) << "ST_COMM_OK keeps its quality";
  EXPECT_EQ(commOk->value.vt, VT_BOOL);
  EXPECT_EQ(commOk->value.boolVal, VARIANT_FALSE);
  EXPECT_EQ(fileTimeTicks(commOk->timeStamp), fileTimeTicks(commOk->getUpdateTime()));
}

// Only what the group polls has to be refreshed: a value older than twice
// the group's message time-out is late; the rest has no such bound.
TEST_F(ShellCallbackTest, ItemsTheGroupPollsStayFreshForTwiceTheMessageTimeOut) {
  CTopic* group = addTopic("GROUP1", 5);
  // A message time-out of 3000 gives the polled memory item a bound of 2 × 3000 = 6000 ms.
  group->setMessageTimeout(3000);
  const struct {
    const char* name;
    std::chrono::milliseconds fresh;
  } cases[] = {
      {"GROUP1.md13", 6000ms},        // a memory item: polled
      {"GROUP1.ST_COMM_OK", 0ms},     // a status item: made by the server
      {"GROUP1.nosuch", 0ms},         // no item
  };
  for (const auto& c : cases) {
    // For "GROUP1.nosuch", requestTag returns null, and freshFor of that null gives 0 ms.
    CTag* tag = callback->requestTag(c.name, "", VT_EMPTY);
    EXPECT_EQ(callback->freshFor(tag), c.fresh) << c.name;
  }
  CQKPoint* md = item("GROUP1.md13");
  ASSERT_NE(md, nullptr);
  // Once the item is marked spontaneous, it is no longer polled and has no freshness bound.
  md->setFlag(CQKPoint::itemSpontaneous);  // pushed by the instrument from now on
  EXPECT_EQ(callback->freshFor(md), 0ms);
}

TEST_F(ShellCallbackTest, TagsThatAreNoItemsFail) {
  // A plain CTag is no item: reading, writing, naming, property queries and removal all refuse it.
  CTag plain;
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(callback->ReadTag(&plain), E_FAIL);
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::ReadTag: invalid Item ...."));
  EXPECT_EQ(callback->WriteTag(&plain, &value), E_FAIL);
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::WriteTag: invalid item"));
  EXPECT_EQ(callback->getTagName(&plain), "");
  EXPECT_EQ(callback->queryProperties("x", 7, &plain, nullptr, nullptr, nullptr), OPC_E_UNKNOWNITEMID);
  CTag* tags[] = {&plain};
  EXPECT_EQ(callback->Remove(1, tags), E_FAIL);
}

TEST_F(ShellCallbackTest, RemoveTakesEachTagOnceAndLeavesItemsInUse) {
  addTopic("GROUP1", 5);
  CTag* md13 = callback->requestTag("GROUP1.md13", "", VT_I4);
  CTag* md14 = callback->requestTag("GROUP1.md14", "", VT_I4);
  CTag* md15 = callback->requestTag("GROUP1.md15", "", VT_I4);
  ASSERT_TRUE(md13 && md14 && md15);
  // Debug output is on, so that the ignored duplicate is logged.
  debugEnabled.store(1);

  // The same tag twice in one call is removed once; the second entry is logged and ignored, and
  // the call still succeeds.
  CTag* twice[] = {md13, md13};
  EXPECT_EQ(callback->Remove(2, twice), S_OK);
  EXPECT_EQ(item("GROUP1.md13"), nullptr);
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::Remove: found double item - ignored: md13:"));

  // The group use keeps md14 in place. The call reports E_FAIL, yet md15 in the same array is
  // removed.
  md14->addGroupUse();
  CTag* mixed[] = {md14, md15};
  EXPECT_EQ(callback->Remove(2, mixed), E_FAIL);
  EXPECT_EQ(item("GROUP1.md14"), md14);
  EXPECT_EQ(item("GROUP1.md15"), nullptr) << "the others are removed all the same";
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::remove: Item still in use md14"));
}

TEST_F(ShellCallbackTest, PropertiesOfAnItem) {
  addTopic("GROUP1", 5);
  auto* md = static_cast<CQKPoint*>(callback->requestTag("GROUP1.md13", "", VT_I4));
  {
    std::lock_guard<std::recursive_mutex> tree(treeLock());  // as the update manager stores values
    md->setValue(42L);
  }
  md->setUnit("kg");

  uint32_t count = 0;
  CTag* found = nullptr;
  ASSERT_EQ(callback->queryPropertyCount("GROUP1.md13", &count, &found), S_OK);
  // Seven properties are reported, and `found` hands back the item itself for the later calls.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(found, md);

  uint32_t ids[3];
  OLECHAR* descriptions[3];
  VARTYPE types[3];
  // The first three ids are 1, 2 and 3. types[1] is the type of property 2, the value (VT_I4).
  // Each returned description must be released with FreeString.
  ASSERT_EQ(callback->queryProperties("GROUP1.md13", 3, found, ids, descriptions, types), S_OK);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[2], 3u);
  EXPECT_EQ(types[1], VT_I4);
  EXPECT_EQ(utf8FromUtf16(descriptions[0]), "Item Canonical DataType");
  EXPECT_EQ(utf8FromUtf16(descriptions[2]), "Item Quality");
  for (OLECHAR* text : descriptions) CShellCallback::FreeString(text);

  // Ids 1, 2, 3 and 5 are the type, value, quality and access rights; 100 is the unit. The unknown
  // id 999 still gets S_OK, but with an empty value.
  const uint32_t wanted[] = {1, 2, 3, 5, 100, 999};
  VARIANT values[6];
  HRESULT errors[6];
  ASSERT_EQ(callback->getItemProperties("GROUP1.md13", 6, wanted, values, errors), S_OK);
  for (HRESULT error : errors) EXPECT_EQ(error, S_OK);
  // The canonical type comes back as a VT_I2 that holds the number VT_I4.
  EXPECT_EQ(values[0].vt, VT_I2);
  EXPECT_EQ(values[0].iVal, VT_I4);
  EXPECT_EQ(values[1].vt, VT_I4);
  EXPECT_EQ(values[1].lVal, 42);
  EXPECT_EQ(values[2].vt, VT_I2);
  EXPECT_EQ(values[3].vt, VT_I4);
  EXPECT_EQ(values[3].lVal, md->getAccessRights());
  EXPECT_EQ(values[4].vt, VT_BSTR);
  EXPECT_EQ(utf8FromBstr(values[4].bstrVal), "kg");
  EXPECT_EQ(values[5].vt, VT_EMPTY);
  for (VARIANT& value : values) VariantClear(&value);
}

TEST_F(ShellCallbackTest, FixedAnswers) {
  addTopic("GROUP1", 5);
  // The rate query answers 50 whatever rate was asked for.
  EXPECT_EQ(callback->rateQuery(1000), 50u);
  EXPECT_EQ(callback->textQuery(nullptr, nullptr), " ");
  EXPECT_EQ(callback->getVendorInfo(), "Quarn Instruments");
  EXPECT_EQ(callback->tagQuery(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(callback->getTagName(callback->requestTag("GROUP1.md13", "", VT_I4)), "md13");
}

// ---------------------------------------------------------------------------
// Configuration file

TEST_F(ShellCallbackTest, AMissingFileGivesNoTopics) {
  // Loading without a file creates no topics and does not create the file.
  callback->loadConfiguration();
  EXPECT_EQ(topicCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(configPath()));
}

TEST_F(ShellCallbackTest, SectionsBecomeTopics) {
  const struct {
    const char* file;
    std::vector<std::string> names;
    int model, baud, timeout, slave;
    const char* port;
  } cases[] = {
      {"[QUARN_OPCSERVER]\r\nVERSION=1\r\nDATE=x\r\n", {}, 0, 0, 0, 0, ""},
      {"[A]\r\n", {"A"}, 0, 0, 0, 0, ""},
      {"[G]\r\nCOMPORT = COM1\r\nBAUDRATE=9600\r\n", {"G"}, 0, 9600, 0, 0, ""},
      {"[[A]]\r\nDEVTYPE=5\r\nMESSAGETIMEOUT=300\r\n", {"A"}, 5, 0, 300, 0, ""},
      {"[A]\r\nBAUDRATE=1\r\nCOMPORT=COM1\r\n[A]\r\nBAUDRATE=2\r\n", {"A"}, 0, 2, 0, 0, "COM1"},
      {"garbage\n[B]\nSLAVEADDRESS=7x\nPhStateWatch=1\nno pair here\n", {"B"}, 0, 0, 0, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh callback for each case, so topics from the previous file do not pile up.
    callback = std::make_unique<CShellCallback>(home);
    writeConfig(c.file);
    callback->loadConfiguration();
    std::vector<std::string> names;
    callback->getRoot().listChildNames(names);
    ASSERT_EQ(names, c.names);
    if (names.empty()) continue;
    // Only the last topic is checked, which in the repeated-section case is the merged "A".
    CTopic* last = topic(static_cast<int>(names.size()) - 1);
    EXPECT_EQ(last->getDeviceType().getModel(), c.model);
    EXPECT_EQ(last->getBaudRate(), c.baud);
    EXPECT_EQ(last->getMessageTimeout(), c.timeout);
    EXPECT_EQ(last->getSlaveAddress(), c.slave);
    EXPECT_EQ(last->getComPort(), c.port);
    EXPECT_EQ(last->getUpdateInterval(), 0);
    EXPECT_EQ(last->getController(), callback.get());
  }
  // Model 0: four weighing points.
  callback = std::make_unique<CShellCallback>(home);
  writeConfig("[A]\r\n");
  callback->loadConfiguration();
  // A model-0 topic gets its weighing points on load, such as ST_WGT_D.
  EXPECT_NE(item("A.ST_WGT_D"), nullptr);
}

TEST_F(ShellCallbackTest, SaveWritesEveryKeyInOrder) {
  writeConfig("[QUARN_OPCSERVER]\r\nVERSION=0\r\n[A]\r\nOLDKEY=1\r\n");
  callback->loadConfiguration();
  // The save rewrites the general section with the server's version and a new date, writes every
  // topic key in a fixed order, and drops the unknown OLDKEY.
  ASSERT_TRUE(callback->saveConfiguration());
  const std::string text = readFile(configPath());
  const std::string head = std::string("[QUARN_OPCSERVER]\r\nVERSION=") + serverVersion() + "\r\nDATE=";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // DATE: the C locale's "%c" in UTC, e.g. "Wed Dec 16 16:16:05 2026".
  const std::string date = text.substr(head.size(), text.find("\r\n", head.size()) - head.size());
  std::tm parsed{};
  const char* end = strptime(date.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
  // `*end == '\0'` demands that the whole date matches the format, not just a leading part.
  ASSERT_TRUE(end != nullptr && *end == '\0') << date;
  // timegm reads the parsed fields as UTC. A gap of at most 120 s allows for a slow run.
  EXPECT_LE(std::abs(std::difftime(timegm(&parsed), std::time(nullptr))), 120.0) << date;
  EXPECT_EQ(topicSections(text),
            "[A]\r\nBAUDRATE=0\r\nUPDATEINTERVAL=0\r\nMESSAGETIMEOUT=0\r\nCOMPORT=\r\nSLAVEADDRESS=0\r\n"
            "DEVTYPE=0\r\nCONFIGID=0\r\nINIFILEPATH=\r\nALIASFILE=\r\n\r\n");
}

TEST_F(ShellCallbackTest, AFileWrittenByTheServerReadsBackEqual) {
  const std::string aliases = home + "/group2.alias";
  // The alias file defines "weight", so GROUP2 gets an item of that name on load.
  std::ofstream(aliases) << "weight=md5\n";
  const std::string ini = home + "/group2.ini";
  std::ofstream(ini) << "[FB]\n";
  const std::string sections =
      "[GROUP1]\r\nBAUDRATE=19200\r\nUPDATEINTERVAL=50\r\nMESSAGETIMEOUT=5000\r\nCOMPORT=COM1\r\n"
      "SLAVEADDRESS=1\r\nDEVTYPE=0\r\nCONFIGID=0\r\nINIFILEPATH=\r\nALIASFILE=\r\n\r\n"
      "[GROUP2]\r\nBAUDRATE=9600\r\nUPDATEINTERVAL=100\r\nMESSAGETIMEOUT=300\r\nCOMPORT=127.0.0.5\r\n"
      "SLAVEADDRESS=0\r\nDEVTYPE=5\r\nCONFIGID=1700000000\r\nINIFILEPATH=" +
      ini + "\r\nALIASFILE=" + aliases + "\r\n\r\n";
  writeConfig("[QUARN_OPCSERVER]\r\nVERSION=1, 0, 0, 3\r\nDATE=x\r\n\r\n" + sections);
  callback->loadConfiguration();
  EXPECT_NE(item("GROUP2.weight"), nullptr);
  ASSERT_TRUE(callback->saveConfiguration());
  // Every section the server itself wrote, paths and a large CONFIGID included, reads back and
  // saves byte for byte.
  EXPECT_EQ(topicSections(readFile(configPath())), sections);
}

// What the user configured survives a save even where it cannot be used
// now: an INI file missing at start keeps its path, an unknown device type
// its number (with a line saying it is unknown), and a group whose name
// holds "." (none of its items could be named) is refused with a line
// naming it and written back as it was.
TEST_F(ShellCallbackTest, SettingsThatCannotBeUsedNowSurviveASave) {
  const std::string missingIni = home + "/not-yet.ini";
  const std::string sections =
      "[GROUP1]\r\nBAUDRATE=19200\r\nUPDATEINTERVAL=50\r\nMESSAGETIMEOUT=5000\r\nCOMPORT=COM1\r\n"
      "SLAVEADDRESS=1\r\nDEVTYPE=11\r\nCONFIGID=7\r\nINIFILEPATH=" +
      missingIni + "\r\nALIASFILE=\r\n\r\n";
  const std::string dotted = "[LINE.2]\r\nCOMPORT=COM2\r\nDEVTYPE=3\r\n\r\n";
  writeConfig("[QUARN_OPCSERVER]\r\nVERSION=1\r\nDATE=x\r\n\r\n" + sections + dotted);
  callback->loadConfiguration();
  // Only GROUP1 is loaded: LINE.2 is refused, yet its text is kept for the save.
  ASSERT_EQ(topicCount(), 1u);
  CTopic* group = topic(0);
  EXPECT_EQ(group->getDeviceType().getModel(), DeviceType::kUnknownModel) << "runs as a device of no listed model";
  EXPECT_EQ(group->getIniFileName(), missingIni);
  // The INI file does not exist, so there is no reader, but the path is kept.
  EXPECT_EQ(group->getIniReader(), nullptr);
  EXPECT_TRUE(log.hasLineEndingWith(
      "GROUP1: CTopic::setDevType: unknown device type 11, the group is run as a device of no listed model"));
  EXPECT_TRUE(log.hasLineEndingWith(
      "CShellCallback::loadConfiguration: group \"LINE.2\" not loaded: a group name must not contain \".\""));
  EXPECT_EQ(item("LINE.2.md13"), nullptr);

  ASSERT_TRUE(callback->saveConfiguration());
  EXPECT_EQ(topicSections(readFile(configPath())), sections + dotted);
}

TEST_F(ShellCallbackTest, AFailingSectionDoesNotStopTheOthers) {
  const std::string aliases = home + "/bad.alias";
  std::ofstream(aliases) << "no equals sign\n";
  // The alias file of BAD has a line without "=", which fails that section's alias setting.
  writeConfig("[BAD]\r\nALIASFILE=" + aliases + "\r\n[GOOD]\r\nBAUDRATE=4800\r\n");
  callback->loadConfiguration();
  // Both topics exist, BAD included, and GOOD's settings after it are still read.
  ASSERT_EQ(topicCount(), 2u);
  EXPECT_EQ(topic(1)->getBaudRate(), 4800);
  EXPECT_TRUE(log.hasLineEndingWith("CTopic::setAliasFileName: syntax error in alias file: " + aliases +
                                    " here:no equals sign"));
}

TEST_F(ShellCallbackTest, AFailedSaveKeepsTheOldFile) {
  CapturedBoxes boxes;
  writeConfig("[A]\r\nBAUDRATE=1\r\n");
  callback->loadConfiguration();
  // The newline in the name cannot be written as a section head, so the save fails.
  addTopic("bad\nname", 0);  // cannot be written as a section head
  EXPECT_FALSE(callback->saveConfiguration());
  // The file on disk keeps its earlier bytes exactly, rather than a partly written file.
  EXPECT_EQ(readFile(configPath()), "[A]\r\nBAUDRATE=1\r\n");
  const std::string text = "Could not write configuration file: " + configPath();
  EXPECT_EQ(boxes.shown(), std::vector<std::string>{text});
  EXPECT_TRUE(log.hasLineEndingWith(text));
  EXPECT_EQ(topicCount(), 2u) << "the topics in memory stay";
}

TEST_F(ShellCallbackTest, SaveSkipsABranchThatIsNoTopic) {
  CapturedBoxes boxes;
  // A plain Branch is no topic: the save shows a box for it, skips it, and still succeeds.
  callback->getRoot().addBranch(new Branch("PLAIN"));
  addTopic("A", 0);
  EXPECT_TRUE(callback->saveConfiguration());
  EXPECT_EQ(boxes.shown(), std::vector<std::string>{"CallBack:Saveconfiguration: invalid branch catched"});
  // With the plain branch skipped, topic A is the first section after the general one.
  EXPECT_EQ(topicSections(readFile(configPath())).rfind("[A]\r\n", 0), 0u);
}

TEST_F(ShellCallbackTest, ATopicAsksForTheSave) {
  writeConfig("[A]\r\n");
  callback->loadConfiguration();
  // touchConfigId gives the topic a new, positive id and saves the file; the new id must appear in
  // it.
  ASSERT_TRUE(topic(0)->touchConfigId());
  const std::string text = readFile(configPath());
  EXPECT_NE(text.find("CONFIGID=" + std::to_string(topic(0)->getConfigId())), std::string::npos) << text;
  EXPECT_GT(topic(0)->getConfigId(), 0);
}

// ---------------------------------------------------------------------------
// Ticker

// Shared with a test branch, which the tree deletes.
struct Probe {
  // Fields shared between the ticker thread and the test, hence atomic.
  std::atomic<int> ticks{0};
  std::atomic<bool> inTick{false};
  std::atomic<bool> tickerAliveAtDeletion{false};
  // Read by the ticker thread without a lock, so it must be set before startTicker.
  std::function<void(Probe&)> onTick;         // set before the ticker starts
  // Replaced in tests that need the ticker's state at the moment the tree deletes the branch.
  std::function<bool()> tickerAlive = [] { return false; };
};

class ProbeBranch : public Branch {
 public:
  ProbeBranch(std::string name, std::shared_ptr<Probe> probe) : Branch(name), probe(std::move(probe)) {}
  // Records whether the ticker was still alive when the tree deleted this branch.
  ~ProbeBranch() override { probe->tickerAliveAtDeletion.store(probe->tickerAlive()); }
  // If onTick throws, inTick stays true and Branch::timerTick is skipped; the exception goes to
  // the caller of this tick.
  void timerTick(int ms) override {
    probe->inTick.store(true);
    ++probe->ticks;
    if (probe->onTick) probe->onTick(*probe);
    probe->inTick.store(false);
    Branch::timerTick(ms);
  }

 private:
  std::shared_ptr<Probe> probe;
};

TEST_F(ShellCallbackTest, TheTickerTicksTheTreeUntilStopped) {
  auto probe = std::make_shared<Probe>();
  callback->getRoot().addBranch(new ProbeBranch("P", probe));
  callback->startTicker();
  // The second start is ignored; the checks after stopTicker show that no second ticker was left
  // running.
  callback->startTicker();  // a second start changes nothing
  EXPECT_TRUE(eventually([&] { return probe->ticks.load() >= 3; }));
  EXPECT_TRUE(callback->isTickerAlive());
  // After stopTicker, the ticker is neither alive nor running.
  callback->stopTicker();
  EXPECT_FALSE(callback->isTickerAlive());
  EXPECT_FALSE(callback->isTickerRunning());
}

TEST_F(ShellCallbackTest, DestructionWaitsForATickInProgress) {
  auto probe = std::make_shared<Probe>();
  CShellCallback* subject = callback.get();
  // The tick runs on until the destructor has asked the ticker to stop.
  probe->onTick = [subject](Probe&) { eventually([subject] { return !subject->isTickerRunning(); }); };
  probe->tickerAlive = [subject] { return subject->isTickerAlive(); };
  subject->getRoot().addBranch(new ProbeBranch("P", probe));
  subject->startTicker();
  ASSERT_TRUE(eventually([&] { return probe->inTick.load(); }));
  callback.reset();
  // The branch is deleted with the tree. Since it saw the ticker dead, the destructor waited for
  // the tick and the thread before dropping the tree.
  EXPECT_FALSE(probe->tickerAliveAtDeletion.load()) << "the tree went away while the ticker still ran";
  EXPECT_GE(probe->ticks.load(), 1);
}

TEST_F(ShellCallbackTest, AnExceptionInABranchTickKeepsTheTickerRunning) {
  auto probe = std::make_shared<Probe>();
  // Only the first tick throws. The log line shows that a parent branch caught it, and ticking
  // goes on.
  probe->onTick = [](Probe& p) {
    if (p.ticks.load() == 1) throw std::runtime_error("broken branch");
  };
  callback->getRoot().addBranch(new ProbeBranch("P", probe));
  callback->startTicker();
  EXPECT_TRUE(eventually([&] { return probe->ticks.load() >= 3; }));
  EXPECT_TRUE(callback->isTickerAlive());
  EXPECT_TRUE(log.hasLineEndingWith("Branch::timerTick: catched exception... "));
}

// A tick that throws past the root.
class ThrowingCallback : public CShellCallback {
 public:
  using CShellCallback::CShellCallback;
  // The ticker calls this class's tickOnce, so it is stopped here, while the derived part still
  // exists.
  ~ThrowingCallback() override { stopTicker(); }

 protected:
  // Every tick throws past the root, which reaches the ticker loop itself.
  void tickOnce() override { throw std::runtime_error("tick"); }
};

TEST_F(ShellCallbackTest, AnExceptionEscapingATickEndsTheTicker) {
  CapturedBoxes boxes;
  ThrowingCallback throwing(home);
  throwing.startTicker();
  // The error is shown once as a box and ends the ticker thread.
  EXPECT_TRUE(eventually([&] { return !boxes.shown().empty(); }));
  EXPECT_TRUE(eventually([&] { return !throwing.isTickerAlive(); }));
  EXPECT_EQ(boxes.shown(), std::vector<std::string>{"Catched error in TimerTicker"});
}

TEST_F(ShellCallbackTest, ASaveFromATickMeetsASaveFromAnotherThread) {
  writeConfig("[A]\r\n");
  callback->loadConfiguration();
  auto probe = std::make_shared<Probe>();
  std::atomic<bool> userSaving{false};
  std::atomic<int> tickSaves{0};
  CShellCallback* subject = callback.get();
  // As touchConfigId does: a save on the ticker thread with the tree lock
  // held, once the other thread is on its way into its own save.
  probe->onTick = [&, subject](Probe&) {
    // The tick waits at most 2 s for the main thread to be on its way into a save, then saves from
    // the ticker thread. This repeats on each later tick.
    if (!eventually([&] { return userSaving.load(); }, 2s)) return;
    if (subject->saveConfiguration()) ++tickSaves;
  };
  // Added under topic A, so the probe is ticked through its topic.
  topic(0)->addBranch(new ProbeBranch("P", probe));  // ticked by its topic
  subject->startTicker();
  ASSERT_TRUE(eventually([&] { return probe->inTick.load(); }));
  // Twenty saves on the main thread race the tick's saves. Each must succeed and neither thread
  // may block the other for good.
  for (int round = 0; round < 20; ++round) {
    userSaving.store(true);
    EXPECT_TRUE(subject->saveConfiguration());
  }
  EXPECT_TRUE(eventually([&] { return tickSaves.load() >= 1; }));
  subject->stopTicker();
  // After the concurrent saves, the file still begins with a complete section A.
  EXPECT_EQ(topicSections(readFile(configPath())).rfind("[A]\r\nBAUDRATE=0\r\n", 0), 0u);
}

}  // namespace
