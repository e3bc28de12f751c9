// ItemSpace against a scripted callback: how item qualities become OPC UA
// status codes, how writes are answered, when items are asked for and given
// back; through a real endpoint and two raw clients, that a Read waiting for
// a first value holds up no other client; and over the server's real
// callback and item tree, with the real driver and simulated instruments,
// what every kind of item looks like as a node.
//
// Instrument addresses: 127.0.0.230 and 127.0.0.231.
#include "toolkit/item_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/shell_callback.h"
#include "core/start_up.h"
#include "core/topic.h"
#include "opcua/log_text.h"
#include "opcua/server.h"
#include "opcua/status_codes.h"
#include "support/driver_fixture.h"
#include "support/opcua_raw_client.h"
#include "support/shell_test_support.h"
#include "support/simulated_instrument.h"

namespace {

using namespace std::chrono_literals;
using opcua::AttributeId;
using opcua::NodeId;

// The server side as the space sees it: named tags with settable values,
// and a record of what the space asked for.
class ScriptedCallback : public COPCCallback {
 public:
  CTag& add(const std::string& name, VARTYPE type, uint16_t rights) {
    auto& tag = items_[name];
    tag = std::make_unique<CTag>();
    tag->canonicalType = type;
    tag->accessRights = rights;
    return *tag;
  }
  // Sets an item's value and quality as the server's polling would.
  void set(const std::string& name, int32_t value, uint16_t quality) {
    std::lock_guard<std::recursive_mutex> lock(callbackLock);
    CTag& tag = *items_.at(name);
    tag.value.vt = VT_I4;
    tag.value.lVal = value;
    tag.quality = quality;
    tag.timeStamp = fileTimeNow();
  }

  CTag* requestTag(const std::string& name, const std::string&, VARTYPE) override {
    std::lock_guard<std::recursive_mutex> lock(callbackLock);
    requested.push_back(name);
    auto found = items_.find(name);
    return found == items_.end() ? nullptr : found->second.get();
  }
  HRESULT Remove(uint32_t count, CTag** tags) override {
    std::lock_guard<std::recursive_mutex> lock(callbackLock);
    HRESULT result = S_OK;
    for (uint32_t i = 0; i < count; ++i) {
      if (tags[i]->InUse() != 0) {
        result = E_FAIL;
        continue;
      }
      for (auto& [name, tag] : items_) {
        if (tag.get() == tags[i]) removed.push_back(name);
      }
    }
    return result;
  }
  HRESULT ReadTag(CTag*) override { return S_OK; }
  HRESULT WriteTag(CTag*, VARIANT* value) override {
    writtenType = value->vt;
    return writeResult;
  }
  HRESULT validateTag(CTag* record, const std::string& name, const std::string&, VARTYPE) override {
    auto found = items_.find(name);
    if (found == items_.end()) return OPC_E_UNKNOWNITEMID;
    record->canonicalType = found->second->canonicalType;
    record->accessRights = found->second->accessRights;
    return S_OK;
  }
  bool isCommunicating(CTag*) override { return communicating; }
  std::chrono::milliseconds freshFor(CTag*) override { return fresh; }
  // Makes the time stamp of an item's value `age` old.
  void age(const std::string& name, std::chrono::seconds age) {
    std::lock_guard<std::recursive_mutex> lock(callbackLock);
    items_.at(name)->timeStamp = fileTimeFromTicks(fileTimeTicks(fileTimeNow()) - age.count() * 10000000ull);
  }

  std::vector<std::string> requested, removed;
  std::atomic<bool> communicating{true};
  std::chrono::milliseconds fresh{0};
  HRESULT writeResult = S_OK;
  VARTYPE writtenType = VT_EMPTY;

 private:
  std::map<std::string, std::unique_ptr<CTag>> items_;
};

constexpr std::uint16_t kNs = 2;
NodeId item(const std::string& name) { return NodeId(kNs, name); }

class ItemSpaceTest : public ::testing::Test {
 protected:
  ItemSpaceTest() : space(kNs, settings()) {
    callback.add("G.md1", VT_I4, OPC_READABLE | OPC_WRITEABLE);
    callback.add("G.ST_COMM_OK", VT_BOOL, OPC_READABLE);
    space.setCallback(&callback);
  }
  ~ItemSpaceTest() override { space.setCallback(nullptr); }

  static ItemSpace::Settings settings() {
    ItemSpace::Settings s;
    s.idleRelease = 60s;
    s.firstValueWait = 5s;
    s.log = [](const std::string& line) { lines().push_back(line); };
    return s;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }

  std::uint32_t status(const NodeId& node) {
    const opcua::DataValue v = space.read(node, AttributeId::kValue);
    return v.status ? v.status->code : opcua::kGood;
  }

  ScriptedCallback callback;
  ItemSpace space;
};

TEST_F(ItemSpaceTest, QualitiesBecomeStatusCodes) {
  // Before any value, whether or not the group communicates yet.
  callback.communicating = false;
  EXPECT_EQ(status(item("G.md1")), opcua::kBadNoCommunication);
  callback.communicating = true;
  EXPECT_EQ(status(item("G.md1")), opcua::kBadWaitingForInitialData);

  callback.set("G.md1", 42, OPC_QUALITY_GOOD);
  const opcua::DataValue good = space.read(item("G.md1"), AttributeId::kValue);
  EXPECT_FALSE(good.status.has_value());
  ASSERT_TRUE(good.value.has_value());
  EXPECT_EQ(std::get<std::int32_t>(good.value->scalar), 42);
  EXPECT_TRUE(good.sourceTimestamp.has_value());

  callback.set("G.md1", 43, 0x40);  // uncertain: the value goes with it
  const opcua::DataValue uncertain = space.read(item("G.md1"), AttributeId::kValue);
  EXPECT_EQ(uncertain.status->code, 0x40000000u);
  EXPECT_EQ(std::get<std::int32_t>(uncertain.value->scalar), 43);

  callback.set("G.md1", 44, OPC_QUALITY_BAD);  // bad after a value: no longer "waiting"
  EXPECT_EQ(status(item("G.md1")), 0x80000000u);
  callback.communicating = false;
  EXPECT_EQ(status(item("G.md1")), opcua::kBadNoCommunication);
  EXPECT_FALSE(space.read(item("G.md1"), AttributeId::kValue).value.has_value());

  EXPECT_EQ(status(item("G.nosuch")), opcua::kBadNodeIdUnknown);
  EXPECT_EQ(status(NodeId(kNs + 1, "G.md1")), opcua::kBadNodeIdUnknown);
}

// A good value older than the callback's bound goes out as the last usable
// value, with its value and time stamp; without a bound it stays Good.
TEST_F(ItemSpaceTest, ALateValueIsTheLastUsableValue) {
  const struct {
    std::chrono::milliseconds fresh;
    std::chrono::seconds age;
    std::uint32_t expected;
  } cases[] = {
      {10000ms, 9s, opcua::kGood},
      {10000ms, 11s, 0x40900000},  // Uncertain_LastUsableValue
      {0ms, 3600s, opcua::kGood},
  };
  for (const auto& c : cases) {
    callback.fresh = c.fresh;
    callback.set("G.md1", 5, OPC_QUALITY_GOOD);
    callback.age("G.md1", c.age);
    const opcua::DataValue v = space.read(item("G.md1"), AttributeId::kValue);
    EXPECT_EQ(v.status ? v.status->code : opcua::kGood, c.expected) << c.age.count() << " s old";
    ASSERT_TRUE(v.value.has_value());
    EXPECT_EQ(std::get<std::int32_t>(v.value->scalar), 5);
  }
}

// A session makes the space ask for at most its share of new items; items
// that are there already, or that another session made, do not count, and
// items given back free the share again.
TEST_F(ItemSpaceTest, EachSessionAsksForAtMostItsShareOfNewItems) {
  for (const char* name : {"G.m1", "G.m2", "G.m3", "G.m4"}) {
    callback.add(name, VT_I4, OPC_READABLE);
    callback.set(name, 1, OPC_QUALITY_GOOD);
  }
  ItemSpace::Settings s = settings();
  s.maxItemsPerSession = 2;
  ItemSpace bounded(kNs, s);
  bounded.setCallback(&callback);
  const auto status = [&](std::uint32_t session, const char* name) {
    bounded.serving(session);
    const opcua::DataValue v = bounded.read(item(name), AttributeId::kValue);
    bounded.serving(0);
    return v.status ? v.status->code : opcua::kGood;
  };
  EXPECT_EQ(status(1, "G.m1"), opcua::kGood);
  EXPECT_EQ(status(1, "G.m2"), opcua::kGood) << "exactly the share";
  EXPECT_EQ(status(1, "G.m3"), opcua::kBadResourceUnavailable) << "one past it";
  EXPECT_EQ(status(1, "G.m1"), opcua::kGood) << "its own items stay";
  EXPECT_EQ(status(2, "G.m3"), opcua::kGood) << "another session has its own share";
  EXPECT_EQ(status(1, "G.m3"), opcua::kGood) << "an item another session made";
  bounded.housekeeping(std::chrono::steady_clock::now() + 1h);  // nothing holds them: given back
  EXPECT_EQ(status(1, "G.m4"), opcua::kGood);
  EXPECT_EQ(status(1, "G.m1"), opcua::kGood);
  EXPECT_EQ(status(1, "G.m2"), opcua::kBadResourceUnavailable);
  bounded.setCallback(nullptr);
}

TEST_F(ItemSpaceTest, TypeAndAccessLevelFollowTheItem) {
  const auto attribute = [&](const char* name, AttributeId id) { return *space.read(item(name), id).value; };
  EXPECT_EQ(std::get<NodeId>(attribute("G.md1", AttributeId::kDataType).scalar), NodeId::numeric(6));  // Int32
  EXPECT_EQ(std::get<NodeId>(attribute("G.ST_COMM_OK", AttributeId::kDataType).scalar), NodeId::numeric(1));
  EXPECT_EQ(std::get<std::uint8_t>(attribute("G.md1", AttributeId::kAccessLevel).scalar), 3);
  EXPECT_EQ(std::get<std::uint8_t>(attribute("G.ST_COMM_OK", AttributeId::kAccessLevel).scalar), 1);
  EXPECT_EQ(std::get<opcua::QualifiedName>(attribute("G.md1", AttributeId::kBrowseName).scalar).name, "md1");
}

TEST_F(ItemSpaceTest, WritesAnswerTheCallbacksResult) {
  const auto write = [&](const char* name, opcua::Variant value) {
    opcua::DataValue v;
    v.value = std::move(value);
    return space.write(item(name), AttributeId::kValue, v);
  };
  struct Case {
    const char* name;
    opcua::Variant value;
    HRESULT result;
    std::uint32_t expected;
    VARTYPE sent;
  };
  const Case cases[] = {
      {"G.md1", opcua::Variant::of(std::int32_t{7}), S_OK, opcua::kGood, VT_I4},
      {"G.md1", opcua::Variant::of(2.5), S_OK, opcua::kGood, VT_R8},
      {"G.md1", opcua::Variant::of(std::uint16_t{9}), S_OK, opcua::kGood, VT_UI2},
      {"G.md1", opcua::Variant::of(std::string("abc")), OPC_E_BADTYPE, opcua::kBadTypeMismatch, VT_BSTR},
      {"G.md1", opcua::Variant::of(std::int32_t{7}), E_FAIL, opcua::kBadInternalError, VT_I4},
      {"G.md1", opcua::Variant::arrayOf(opcua::BuiltinType::kInt32, {std::int32_t{1}}), S_OK,
       opcua::kBadTypeMismatch, VT_EMPTY},
      {"G.ST_COMM_OK", opcua::Variant::of(true), S_OK, opcua::kBadNotWritable, VT_EMPTY},
      {"G.nosuch", opcua::Variant::of(true), S_OK, opcua::kBadNodeIdUnknown, VT_EMPTY},
  };
  for (const Case& c : cases) {
    callback.writeResult = c.result;
    callback.writtenType = VT_EMPTY;
    EXPECT_EQ(write(c.name, c.value), c.expected) << c.name << " " << std::hex << c.result;
    EXPECT_EQ(callback.writtenType, c.sent) << c.name;
  }
  EXPECT_EQ(lines().back(), "OPC UA write of G.md1 failed");
}

TEST_F(ItemSpaceTest, HeldItemsAreInUseAndGivenBackWhenIdle) {
  const auto now = std::chrono::steady_clock::now();
  space.acquire(item("G.md1"));
  space.acquire(item("G.md1"));
  space.acquire(item("G.nosuch"));  // unknown: nothing held
  EXPECT_EQ(callback.requested, (std::vector<std::string>{"G.md1", "G.nosuch"}));
  CTag* md1 = callback.requestTag("G.md1", "", VT_EMPTY);
  EXPECT_NE(md1->InUse(), 0);
  space.release(item("G.md1"));
  space.housekeeping(now + 1h);
  EXPECT_TRUE(callback.removed.empty()) << "still monitored";
  space.release(item("G.md1"));
  EXPECT_EQ(md1->InUse(), 0);
  space.housekeeping(now + 1h);
  EXPECT_EQ(callback.removed, std::vector<std::string>{"G.md1"}) << "monitored only: given back at once";
  EXPECT_EQ(space.heldItems(), 0u);
}

TEST_F(ItemSpaceTest, AReadKeepsTheItemForTheIdleTime) {
  callback.set("G.ST_COMM_OK", 1, OPC_QUALITY_GOOD);
  EXPECT_EQ(space.valueWait(item("G.ST_COMM_OK")), 0ms) << "it has a value";
  const auto readAt = std::chrono::steady_clock::now();
  CTag* item = callback.requestTag("G.ST_COMM_OK", "", VT_EMPTY);
  EXPECT_NE(item->InUse(), 0) << "in use, so that its group keeps it fresh";
  space.housekeeping(readAt + 59s);
  EXPECT_TRUE(callback.removed.empty());
  space.housekeeping(readAt + 61s);
  EXPECT_EQ(callback.removed, std::vector<std::string>{"G.ST_COMM_OK"});
  EXPECT_EQ(item->InUse(), 0);
}

TEST_F(ItemSpaceTest, ANewItemWaitsForItsFirstValueAtMostTheBound) {
  const std::chrono::milliseconds wait = space.valueWait(item("G.md1"));
  EXPECT_GT(wait, 0ms);
  EXPECT_LE(wait, 5000ms);
  callback.set("G.md1", 1, OPC_QUALITY_GOOD);
  EXPECT_EQ(space.valueWait(item("G.md1")), 0ms);
  EXPECT_EQ(space.valueWait(item("G.nosuch")), 0ms);  // answered at once: unknown
}

TEST_F(ItemSpaceTest, ANewCallbackGetsNothingOfTheOldOnesItems) {
  space.acquire(item("G.md1"));
  ScriptedCallback other;
  other.add("G.md1", VT_I4, OPC_READABLE);
  CTag* old = callback.requestTag("G.md1", "", VT_EMPTY);
  old->removeGroupUse();  // as the stopped endpoint would have released it
  space.setCallback(&other);
  EXPECT_EQ(callback.removed, std::vector<std::string>{"G.md1"});
  EXPECT_EQ(space.heldItems(), 0u);
  space.setCallback(&callback);
}

// A client that reads new item names makes the server ask for at most its
// session's share of them, also where its Read waited for a first value and
// is answered later; another client has a share of its own.
TEST(ItemSpaceEndpoint, ASessionReadsAtMostItsShareOfNewItems) {
  ScriptedCallback callback;
  for (const char* name : {"G.m1", "G.m2", "G.m3"}) callback.add(name, VT_I4, OPC_READABLE);
  callback.set("G.m2", 2, OPC_QUALITY_GOOD);
  callback.set("G.m3", 3, OPC_QUALITY_GOOD);
  opcua::ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  opcua::Server server(config);
  const std::uint16_t ns = server.addNamespace("urn:lumbra:items");
  ItemSpace::Settings settings;
  settings.firstValueWait = 200ms;  // G.m1 has no value: the Read is answered after the wait
  settings.maxItemsPerSession = 2;
  ItemSpace space(ns, settings);
  space.setCallback(&callback);
  server.addAddressSpace(ns, &space);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  const auto readRequest = [&](std::vector<const char*> names) {
    opcua::ReadRequest read;
    for (const char* name : names) {
      opcua::ReadValueId id;
      id.nodeId = NodeId(ns, name);
      id.attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
      read.nodesToRead.push_back(id);
    }
    return read;
  };
  const auto status = [](const opcua::DataValue& v) { return v.status ? v.status->code : opcua::kGood; };
  lumbra::test::RawOpcClient greedy, other;
  for (auto* client : {&greedy, &other}) {
    ASSERT_TRUE(client->connect(server.port()));
    ASSERT_TRUE(client->handshake());
    ASSERT_TRUE(client->openChannel());
    ASSERT_EQ(client->openSession(), opcua::kGood);
  }
  opcua::ReadResponse values;
  ASSERT_TRUE(greedy.call(readRequest({"G.m1", "G.m2", "G.m3"}), values));
  ASSERT_EQ(values.results.size(), 3u);
  EXPECT_EQ(status(values.results[0]), opcua::kBadWaitingForInitialData);
  EXPECT_EQ(status(values.results[1]), opcua::kGood);
  EXPECT_EQ(status(values.results[2]), opcua::kBadResourceUnavailable);
  ASSERT_TRUE(other.call(readRequest({"G.m3"}), values));
  ASSERT_EQ(values.results.size(), 1u);
  EXPECT_EQ(status(values.results[0]), opcua::kGood);
  server.stop();
  space.setCallback(nullptr);
}

// A Read of an item without a value waits, on the endpoint's one thread,
// while another client's requests are answered; the value then completes it.
TEST(ItemSpaceEndpoint, AWaitingReadHoldsUpNoOtherClient) {
  ScriptedCallback callback;
  callback.add("G.md1", VT_I4, OPC_READABLE | OPC_WRITEABLE);
  callback.add("G.md2", VT_I4, OPC_READABLE | OPC_WRITEABLE);
  callback.set("G.md2", 2, OPC_QUALITY_GOOD);
  opcua::ServerConfig config;
  config.listenAddress = "127.0.0.1";
  config.port = 0;
  opcua::Server server(config);
  const std::uint16_t ns = server.addNamespace("urn:lumbra:items");
  ItemSpace::Settings settings;
  settings.firstValueWait = 60s;  // only the value ends the wait
  settings.idleRelease = 0s;      // a Read's item is given back by the next sweep
  ItemSpace space(ns, settings);
  space.setCallback(&callback);
  server.addAddressSpace(ns, &space);
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;

  const auto readRequest = [&](const char* name) {
    opcua::ReadRequest read;
    opcua::ReadValueId id;
    id.nodeId = NodeId(ns, name);
    id.attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
    read.nodesToRead = {id};
    return read;
  };
  lumbra::test::RawOpcClient waiting, other;
  for (auto* client : {&waiting, &other}) {
    ASSERT_TRUE(client->connect(server.port()));
    ASSERT_TRUE(client->handshake());
    ASSERT_TRUE(client->openChannel());
    ASSERT_EQ(client->openSession(), opcua::kGood);
  }
  std::atomic<bool> answered{false};
  opcua::ReadResponse first;
  std::thread reader([&] {
    EXPECT_TRUE(waiting.call(readRequest("G.md1"), first));
    answered = true;
  });
  // The Read has arrived once it holds its item.
  CTag* md1 = callback.requestTag("G.md1", "", VT_EMPTY);
  for (int i = 0; i < 500 && md1->InUse() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(md1->InUse(), 0) << "held while the Read waits";
  opcua::ReadResponse second;
  ASSERT_TRUE(other.call(readRequest("G.md2"), second));
  EXPECT_EQ(std::get<std::int32_t>(second.results.at(0).value->scalar), 2);
  EXPECT_FALSE(answered.load()) << "the first Read has no value to answer with yet";
  callback.set("G.md1", 11, OPC_QUALITY_GOOD);
  reader.join();
  ASSERT_EQ(first.results.size(), 1u);
  EXPECT_EQ(std::get<std::int32_t>(first.results[0].value->scalar), 11);
  for (int i = 0; i < 500 && md1->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(md1->InUse(), 0) << "given back once the Read was answered";

  // A client that goes away while its Read waits, and a server that stops
  // while another one waits: neither leaves its item in use.
  callback.add("G.md3", VT_I4, OPC_READABLE | OPC_WRITEABLE);
  callback.add("G.md4", VT_I4, OPC_READABLE | OPC_WRITEABLE);
  CTag* md3 = callback.requestTag("G.md3", "", VT_EMPTY);
  CTag* md4 = callback.requestTag("G.md4", "", VT_EMPTY);
  auto leaving = std::make_unique<lumbra::test::RawOpcClient>();
  ASSERT_TRUE(leaving->connect(server.port()));
  ASSERT_TRUE(leaving->handshake());
  ASSERT_TRUE(leaving->openChannel());
  ASSERT_EQ(leaving->openSession(), opcua::kGood);
  const auto sendRead = [&](lumbra::test::RawOpcClient& client, const char* name) {
    return client.sendRaw(client.chunk('F', client.body(readRequest(name)), client.takeRequestId()));
  };
  ASSERT_TRUE(sendRead(*leaving, "G.md3"));
  ASSERT_TRUE(sendRead(other, "G.md4"));
  for (int i = 0; i < 500 && (md3->InUse() == 0 || md4->InUse() == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(md3->InUse(), 0);
  ASSERT_NE(md4->InUse(), 0);
  opcua::ReadResponse third;
  ASSERT_TRUE(other.call(readRequest("G.md2"), third)) << "answered while two Reads wait";
  leaving.reset();
  callback.set("G.md3", 3, OPC_QUALITY_GOOD);
  for (int i = 0; i < 500 && md3->InUse() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(md3->InUse(), 0) << "the Read was finished for nobody";
  server.stop();
  // With the network thread gone, a sweep here gives back what no Read
  // holds any more.
  space.housekeeping(std::chrono::steady_clock::now() + 1h);
  EXPECT_EQ(md4->InUse(), 0) << "the stop ended the waiting Read";
  space.setCallback(nullptr);
}


// ---------------------------------------------------------------------------
// The server's own items

// Two groups of the real tree, each with a simulated instrument on the
// network: GROUP1 a KM4405 (family 2, with logical items from an INI file),
// GROUP3 a Z3 (family 3: the weight item with its flags). The space works
// on the real callback, as the endpoint does.
class ItemSpaceTreeTest : public lumbra::test::DriverTest {
 protected:
  void TearDown() override {
    if (space) space->setCallback(nullptr);
    space.reset();
    callback.reset();  // the ticker stops, the groups close their devices
    family2.stop();
    family3.stop();
    DriverTest::TearDown();
  }

  // Starts both instruments, writes "Lumbra.cfg" and the INI file (its
  // ItemList section `items`), and starts the callback as the program does.
  void start(const std::string& items) {
    std::string error;
    ASSERT_TRUE(family2.startNetwork("127.0.0.230", &error)) << error;
    ASSERT_TRUE(family3.startNetwork("127.0.0.231", &error)) << error;
    const std::string home = workDir() + "/home";
    std::filesystem::create_directories(home);
    const std::string ini = home + "/items.ini";
    std::ofstream(ini, std::ios::binary) << "[ItemList - GROUP1]\r\n" << items;
    std::ofstream(home + "/Lumbra.cfg", std::ios::binary)
        << "[GROUP1]\r\nCOMPORT=" << family2.comPort() << "\r\nDEVTYPE=0\r\nINIFILEPATH=" << ini
        << "\r\nMESSAGETIMEOUT=5000\r\n[GROUP3]\r\nCOMPORT=" << family3.comPort()
        << "\r\nDEVTYPE=6\r\nMESSAGETIMEOUT=5000\r\n";
    callback = std::make_unique<CShellCallback>(home);
    ::startDriver();
    ASSERT_EQ(checkVersions(), 0);
    callback->loadConfiguration();
    callback->startTicker();
    ItemSpace::Settings settings;
    space = std::make_unique<ItemSpace>(kNs, settings);
    space->setCallback(callback.get());
  }

  // The callback with one group GROUP1 (a KM4405) and no instrument, no
  // configuration file and no ticker.
  void startOffline() {
    callback = std::make_unique<CShellCallback>(workDir());
    group = new CTopic("GROUP1");
    group->setDevType(0);
    callback->getRoot().addBranch(group);
    space = std::make_unique<ItemSpace>(kNs, ItemSpace::Settings{});
    space->setCallback(callback.get());
  }

  lumbra::test::SimulatedInstrument family2{"4405"};
  lumbra::test::SimulatedInstrument family3{"6603"};
  std::unique_ptr<CShellCallback> callback;
  std::unique_ptr<ItemSpace> space;
  CTopic* group = nullptr;  // startOffline's; owned by the tree
};

// Every kind of item delivers its value in the type its DataType attribute
// advertises, whatever type the value arrived in (a word arrives as a 32-bit
// number, the flags of a family-3 weight record as bytes). Sampling for
// monitored items reads the same way.
TEST_F(ItemSpaceTreeTest, EveryItemDeliversTheTypeItAdvertises) {
  using opcua::BuiltinType;
  using opcua::Variant;
  family2->setBit(5, true);
  family2->setByte(20, 200);
  family2->setWord(3, 65000);
  family2->setDword(13, static_cast<std::uint32_t>(-5));
  family2->setReal(4, 1.5f);
  family2->setText(100, "hello");
  const std::uint8_t bytes[] = {1, 2, 0, 255};
  family2->setBytes(200, bytes);
  std::string error;
  for (const char* logical : {"12,1,30=bool:1", "12,2,32=int32:-7", "12,3,33=int16:-300",
                              "12,8,34=real:2.5"}) {
    ASSERT_TRUE(family2->applyLogicalSetting(logical, &error)) << error;
  }
  start(
      "GROUP1!Flag=I12,1,30\r\nGROUP1!Count=I12,2,32\r\n"
      "GROUP1!Small=I12,3,33\r\nGROUP1!Rate=I12,8,34\r\nGROUP1!Start=U12,1,35\r\n");

  struct Case {
    const char* item;
    BuiltinType type;
    std::optional<Variant> value;  // when it is known
  };
  const auto text = [](const char* t) { return Variant::of(std::string(t)); };
  const Case cases[] = {
      {"GROUP1.mx5", BuiltinType::kBoolean, Variant::of(true)},
      {"GROUP1.mb20", BuiltinType::kByte, Variant::of(std::uint8_t{200})},
      {"GROUP1.mw3", BuiltinType::kUInt16, Variant::of(std::uint16_t{65000})},
      {"GROUP1.md13", BuiltinType::kInt32, Variant::of(std::int32_t{-5})},
      {"GROUP1.mr4", BuiltinType::kFloat, Variant::of(1.5f)},
      {"GROUP1.mb100l5", BuiltinType::kString, text("hello")},
      {"GROUP1.ma200l4", BuiltinType::kByteString, Variant::of(opcua::ByteString{std::string("\x01\x02\x00\xff", 4)})},
      {"GROUP1.Flag", BuiltinType::kBoolean, Variant::of(true)},
      {"GROUP1.Count", BuiltinType::kInt32, Variant::of(std::int32_t{-7})},
      {"GROUP1.Small", BuiltinType::kInt32, Variant::of(std::int32_t{-300})},
      {"GROUP1.Rate", BuiltinType::kFloat, Variant::of(2.5f)},
      {"GROUP1.Start", BuiltinType::kBoolean, Variant::of(false)},
      {"GROUP1.ST_COMM_OK", BuiltinType::kBoolean, Variant::of(true)},
      {"GROUP1.ST_CYCLE_TIME", BuiltinType::kInt32, std::nullopt},
      {"GROUP1.ST_ACTIVE_POINTS", BuiltinType::kInt32, std::nullopt},
      {"GROUP1.ST_SPONT_ACTIVE", BuiltinType::kInt32, std::nullopt},
      {"GROUP1.ST_ACTIVE_BLOCKS", BuiltinType::kInt32, std::nullopt},
      {"GROUP1.ST_DEVICE_VERSION", BuiltinType::kString, std::nullopt},
      {"GROUP1.ST_SERVER_VERSION", BuiltinType::kString, std::nullopt},
      {"GROUP1.ST_WGT_A", BuiltinType::kString, std::nullopt},
      {"GROUP1.ST_WPA", BuiltinType::kInt32, std::nullopt},
      {"GROUP3.ST_WGT_A", BuiltinType::kString, std::nullopt},
      {"GROUP3.ST_WGT_A_GROSS_FORMATTED", BuiltinType::kString, std::nullopt},
      {"GROUP3.ST_WGT_A_GROSS_MEASURED", BuiltinType::kBoolean, std::nullopt},
      {"GROUP3.ST_WGT_A_GROSS_STANDSTILL", BuiltinType::kBoolean, std::nullopt},
      {"GROUP3.ST_WGT_A_GROSS_TARED", BuiltinType::kBoolean, std::nullopt},
      {"GROUP3.ST_WGT_A_GROSS_INZSR", BuiltinType::kBoolean, std::nullopt},
      {"GROUP3.ST_WGT_A_GROSS_ZERO", BuiltinType::kBoolean, std::nullopt},
      {"GROUP3.ST_WGT_A_NET_FORMATTED", BuiltinType::kString, std::nullopt},
  };
  // Held as monitored items are, so that their groups keep them fresh.
  for (const Case& c : cases) space->acquire(item(c.item));
  for (const Case& c : cases) {
    const opcua::DataValue type = space->read(item(c.item), AttributeId::kDataType);
    ASSERT_TRUE(type.value.has_value()) << c.item;
    EXPECT_EQ(std::get<NodeId>(type.value->scalar), NodeId::numeric(static_cast<std::uint32_t>(c.type))) << c.item;
    opcua::DataValue value;
    EXPECT_TRUE(lumbra::test::eventually([&] {
      value = space->read(item(c.item), AttributeId::kValue);
      return !value.status && value.value && (!c.value || *value.value == *c.value);
    })) << c.item << ": status " << std::hex << (value.status ? value.status->code : 0u);
    ASSERT_TRUE(value.value.has_value()) << c.item;
    EXPECT_FALSE(value.value->isArray) << c.item;
    EXPECT_EQ(value.value->type(), c.type) << c.item;
  }
  for (const Case& c : cases) space->release(item(c.item));

  // ST_EXECUTE has no value before its first command: a read says so (its
  // quality is good) instead of giving an empty text.
  const NodeId execute = item("GROUP1.ST_EXECUTE");
  space->acquire(execute);
  EXPECT_EQ(space->read(execute, AttributeId::kDataType).value,
            Variant::of(NodeId::numeric(static_cast<std::uint32_t>(BuiltinType::kString))));
  const opcua::DataValue nothingYet = space->read(execute, AttributeId::kValue);
  EXPECT_EQ(nothingYet.status, opcua::StatusCode{opcua::kBadWaitingForInitialData});
  EXPECT_FALSE(nothingYet.value.has_value());
  space->release(execute);
}

// The Description and Unit properties of an item are nodes whenever the
// item's node is one, also while nobody uses the item: found, browsed and
// read on their own; reading them keeps the item no longer than reading
// the item would.
TEST_F(ItemSpaceTreeTest, ThePropertiesOfAnUnusedItemAreNodes) {
  startOffline();
  std::vector<opcua::Reference> references;
  ASSERT_EQ(space->references(item("GROUP1.md13"), references), opcua::kGood);
  std::map<std::string, NodeId> properties;
  for (const opcua::Reference& reference : references) {
    if (reference.referenceTypeId != NodeId::numeric(opcua::ids::kHasProperty)) continue;
    const NodeId& node = reference.target.nodeId;
    const opcua::DataValue name = space->read(node, AttributeId::kBrowseName);
    ASSERT_TRUE(name.value.has_value());
    properties[std::get<opcua::QualifiedName>(name.value->scalar).name] = node;
  }
  ASSERT_EQ(properties.size(), 2u);
  // Each sweep an hour after the last: every item idle by then is given back.
  auto sweep = std::chrono::steady_clock::now();
  const auto sweepLater = [&] { space->housekeeping(sweep += 1h); };
  sweepLater();
  ASSERT_EQ(space->heldItems(), 0u);
  ASSERT_EQ(callback->getRoot().findTag("GROUP1.md13"), nullptr) << "the item is unused again";

  for (const auto& [name, node] : properties) {
    EXPECT_TRUE(space->exists(node)) << name;
    const opcua::DataValue value = space->read(node, AttributeId::kValue);
    EXPECT_FALSE(value.status.has_value()) << name << ": " << std::hex << value.status->code;
    ASSERT_TRUE(value.value.has_value()) << name;
    EXPECT_EQ(value.value->type(), opcua::BuiltinType::kString) << name;
    std::vector<opcua::Reference> back;
    EXPECT_EQ(space->references(node, back), opcua::kGood) << name;
    sweepLater();
    EXPECT_EQ(space->heldItems(), 0u) << name;
  }
  // Properties of what is no item, and a property an item does not have.
  const auto property = [](const std::string& id) {
    NodeId node;
    node.namespaceIndex = kNs;
    node.identifier = opcua::ByteString{id};
    return node;
  };
  for (const char* id : {"101|GROUP1.nosuch", "101|GROUP1", "102|GROUP1.md13", "101|"}) {
    EXPECT_FALSE(space->exists(property(id))) << id;
    EXPECT_EQ(space->read(property(id), AttributeId::kValue).status->code, opcua::kBadNodeIdUnknown) << id;
  }
}

// A written value the item cannot hold is refused as a whole with
// Bad_OutOfRange: a number beyond the item's type (each bound exactly and
// one past it), a text or byte string longer than the item. Nothing reaches
// the group's write queue, nothing is cut. A value that does not convert at
// all stays Bad_TypeMismatch.
TEST_F(ItemSpaceTreeTest, AWriteBeyondTheItemIsOutOfRange) {
  using opcua::Variant;
  lumbra::test::CapturedLog log;
  startOffline();
  const auto bytes = [](std::size_t count) { return Variant::of(opcua::ByteString{std::string(count, '\x7f')}); };
  const auto text = [](const char* t) { return Variant::of(std::string(t)); };
  const struct {
    const char* item;
    Variant value;
    std::uint32_t status;
  } cases[] = {
      {"GROUP1.mw3", Variant::of(std::uint32_t{65535}), opcua::kGood},
      {"GROUP1.mw3", Variant::of(std::uint32_t{65536}), opcua::kBadOutOfRange},
      {"GROUP1.mw3", Variant::of(std::uint32_t{70000}), opcua::kBadOutOfRange},
      {"GROUP1.mw3", Variant::of(std::int32_t{0}), opcua::kGood},
      {"GROUP1.mw3", Variant::of(std::int32_t{-1}), opcua::kBadOutOfRange},
      {"GROUP1.mw3", text("70000"), opcua::kBadOutOfRange},
      {"GROUP1.mb20", Variant::of(std::int32_t{255}), opcua::kGood},
      {"GROUP1.mb20", Variant::of(std::int32_t{256}), opcua::kBadOutOfRange},
      {"GROUP1.mb20", Variant::of(std::int32_t{-1}), opcua::kBadOutOfRange},
      {"GROUP1.md13", Variant::of(std::int64_t{2147483647}), opcua::kGood},
      {"GROUP1.md13", Variant::of(std::int64_t{2147483648}), opcua::kBadOutOfRange},
      {"GROUP1.md13", Variant::of(std::int64_t{-2147483648LL - 1}), opcua::kBadOutOfRange},
      {"GROUP1.mr4", Variant::of(3.4e38), opcua::kGood},
      {"GROUP1.mr4", Variant::of(3e38 * 10), opcua::kBadOutOfRange},
      {"GROUP1.mr4", Variant::of(-3e38 * 10), opcua::kBadOutOfRange},
      {"GROUP1.mb100l5", text("hello"), opcua::kGood},
      {"GROUP1.mb100l5", text("hello!"), opcua::kBadOutOfRange},
      {"GROUP1.mb100l5", Variant::of(std::int32_t{12345}), opcua::kGood},
      {"GROUP1.mb100l5", Variant::of(std::int32_t{123456}), opcua::kBadOutOfRange},
      {"GROUP1.ma200l4", bytes(4), opcua::kGood},
      {"GROUP1.ma200l4", bytes(5), opcua::kBadOutOfRange},
      {"GROUP1.md13", text("abc"), opcua::kBadTypeMismatch},
      {"GROUP1.ma200l4", text("abc"), opcua::kBadTypeMismatch},
  };
  std::size_t queued = 0;
  for (const auto& c : cases) {
    opcua::DataValue value;
    value.value = c.value;
    EXPECT_EQ(space->write(item(c.item), AttributeId::kValue, value), c.status) << c.item << " " << queued;
    if (c.status == opcua::kGood) ++queued;
    EXPECT_EQ(group->updateManager().pokeQueueSize(), queued) << c.item << ": only good writes are queued";
  }
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::WriteTag: mw3 value out of range"));
  EXPECT_TRUE(log.hasLineEndingWith("CShellCallback::WriteTag: md13 wrong data type"));
  // The item's write value is the last good one: nothing of the long text.
  const GPvariant written = callback->getRoot().findTag("GROUP1.mb100l5")->getWriteValue();
  EXPECT_EQ(utf8FromBstr(written.value.bstrVal), "12345");
}

// Item names a client chooses reach the log escaped and cut, and a flood of
// unknown names gives a few lines of each kind and then lines that count
// the rest, not two lines for every name.
TEST_F(ItemSpaceTreeTest, UnknownItemNamesCannotForgeOrFloodTheLog) {
  lumbra::test::CapturedLog log;
  startOffline();
  group->setRefusalLineLimit(3, 1s);
  const std::string forged = "Lumbra OPC Server stopping";  // a name has at most 32 characters
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"x\n" + forged, "CTopic::createPoint: unrecognized item x\\n" + forged + " rejected"},
      {std::string(100000, 'y'),
       "CTopic::AddTag could not create item " + std::string(opcua::kLogTextLength, 'y') + "...(100000 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(space->exists(item("GROUP1." + c.name)));
    EXPECT_TRUE(log.hasLineEndingWith(c.shown)) << c.shown;
  }
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    EXPECT_LT(line.size(), 250u) << line;
  }

  constexpr int kNames = 200;
  for (int i = 0; i < kNames; ++i) EXPECT_FALSE(space->exists(item("GROUP1.nosuch" + std::to_string(i))));
  // Per kind: the refusal lines, the count lines, and the refusals they
  // account for (once the last interval is over and a tick reported it).
  struct Tally {
    int lines = 0, countLines = 0, accounted = 0;
  };
  std::map<std::string, Tally> tally;
  const std::regex count(R"((CTopic::\w+): (\d+) more like this in the last 1 s$)");
  const auto accountedFor = [&] {
    group->timerTick(0);
    tally.clear();
    for (const std::string& line : log.lines()) {
      std::smatch match;
      if (std::regex_search(line, match, count)) {
        Tally& t = tally[match[1]];
        ++t.countLines;
        t.accounted += std::stoi(match[2]);
      } else if (line.find("CTopic::AddTag could not create") != std::string::npos ||
                 line.find("CTopic::createPoint") != std::string::npos) {
        Tally& t = tally[line.find("CTopic::AddTag") != std::string::npos ? "CTopic::AddTag" : "CTopic::createPoint"];
        ++t.lines;
        ++t.accounted;
      }
    }
    return tally["CTopic::AddTag"].accounted == kNames + 2 && tally["CTopic::createPoint"].accounted == kNames + 2;
  };
  EXPECT_TRUE(lumbra::test::eventually(accountedFor));
  for (const auto& [kind, t] : tally) {
    EXPECT_GE(t.countLines, 1) << kind;
    EXPECT_LE(t.lines, 3 * (t.countLines + 1)) << kind << ": at most the limit in each interval";
  }
  // Nor does the idle group log anything else for each name (it has
  // nothing to close).
  EXPECT_LE(log.lines().size(), 30u);
}

}  // namespace
