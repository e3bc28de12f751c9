// ItemSpace against a scripted callback: how item qualities become OPC UA
// status codes, how writes are answered, when items are asked for and given
// back; and, through a real endpoint and two raw clients, that a Read
// waiting for a first value holds up no other client.
#include "toolkit/item_space.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "opcua/server.h"
#include "opcua/status_codes.h"
#include "support/opcua_raw_client.h"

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

  std::vector<std::string> requested, removed;
  std::atomic<bool> communicating{true};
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

}  // namespace
