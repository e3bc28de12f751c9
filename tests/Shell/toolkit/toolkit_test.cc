// The toolkit replacement: the browse filter language, the item, callback and
// browser base classes, and the in-process server behind the toolkit
// functions (also used from several threads at once).
#include "toolkit/toolkit.h"

#include <gtest/gtest.h>

#include "opcua/status_codes.h"
#include "support/opcua_raw_client.h"
#include "toolkit/build_info.h"

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr GUID kClassId = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kFixedId = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};

// Each row gives text, pattern, the ignore-case flag and the expected result. The rows show the
// rules. `*` takes any run, including none. `?` takes one character, and a two-byte UTF-8
// character counts as one. `#` takes one digit. `[...]` takes one character from a set, with
// ranges and `!` to negate. A `-` at either end of a set, or a `]` right after the opening
// bracket, is taken literally. A null text behaves like an empty one, and a null pattern matches
// nothing.
TEST(MatchPattern, FilterLanguage) {
  const struct {
    const char* text;
    const char* pattern;
    int ignoreCase;
    int expected;
  } cases[] = {
      {"md13", "md13", 0, 1},
      {"md13", "MD13", 0, 0},  // case-sensitive
      {"md13", "MD13", 1, 1},
      {"md13", "md1", 0, 0},  // the whole text must match
      {"", "", 0, 1},
      {"", "*", 0, 1},
      {"x", "", 0, 0},
      {"ST_WGT_A", "ST_*", 0, 1},
      {"ST_WGT_A", "*_A", 0, 1},
      {"ST_WGT_A", "*WGT*", 0, 1},
      {"ST_WGT_A", "*WGT", 0, 0},
      {"abcabd", "*ab?", 0, 1},  // the star must give back characters
      {"md7", "md?", 0, 1},
      {"md", "md?", 0, 0},
      {"md17", "md#", 0, 0},
      {"md17", "md##", 0, 1},
      {"mdx7", "md#7", 0, 0},
      {"mb3", "m[bdw]3", 0, 1},
      {"mr3", "m[bdw]3", 0, 0},
      {"mr3", "m[!bdw]3", 0, 1},
      {"k", "[a-z]", 0, 1},
      {"K", "[a-z]", 0, 0},
      {"K", "[a-z]", 1, 1},
      {"k", "[A-Z]", 1, 1},
      {"5", "[!0-9]", 0, 0},
      {"-", "[a-]", 0, 1},
      {"-", "[-a]", 0, 1},
      {"]", "[]a]", 0, 1},
      {"a*b", "a[*]b", 0, 1},
      {"axb", "a[*]b", 0, 0},
      {"a?", "a[?]", 0, 1},
      {"#1", "[#]#", 0, 1},
      {"[x", "[[]x", 0, 1},
      {"\xC3\xBC", "?", 0, 1},          // one character of two bytes
      {"\xC3\xBC", "[\xC3\xA4-\xC3\xBF]", 0, 1},
      {"abc", "a[bc", 0, 0},            // unclosed set
      {"b", "[z-a]", 0, 0},             // range from high to low
      {"abc", nullptr, 0, 0},
      {nullptr, "*", 0, 1},
  };
  for (const auto& c : cases) {
    // std::string cannot be built from a null pointer, so nulls are printed as "(null)" in the
    // failure label.
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " / " + (c.pattern ? c.pattern : "(null)"));
    EXPECT_EQ(matchPattern(c.text, c.pattern, c.ignoreCase), c.expected);
  }
}

TEST(MatchPattern, LongInputsDoNotBacktrackExponentially) {
  // A backtracking matcher needs astronomically many steps for these; the
  // iterative one needs at most text length x pattern length.
  const std::string text(20000, 'a');
  // Thirty `*a` pairs give the matcher many ways to split 20000 `a`s.
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  // The text has no `b`, so every way of spreading the stars must fail before the result is 0.
  EXPECT_EQ(matchPattern(text.c_str(), (pattern + "*b").c_str(), 0), 0);
  EXPECT_EQ(matchPattern(text.c_str(), (pattern + "*").c_str(), 0), 1);
  // The trailing `?` must take the final `b`, while the thirty `*a` pairs share the `a`s in front
  // of it.
  EXPECT_EQ(matchPattern((text + "b").c_str(), (pattern + "?").c_str(), 0), 1);
}

TEST(CTagBase, CountsAndOwnedValue) {
  CTag tag;
  EXPECT_EQ(tag.canonicalType, VT_EMPTY);
  EXPECT_EQ(tag.value.vt, VT_EMPTY);
  EXPECT_EQ(tag.quality, OPC_QUALITY_BAD);
  EXPECT_EQ(tag.accessRights, OPC_READABLE | OPC_WRITEABLE);
  EXPECT_EQ(fileTimeTicks(tag.timeStamp), 0u);

  // AddRef and Release return the count after the change, starting from 0 on a new tag.
  EXPECT_EQ(tag.AddRef(), 1u);
  EXPECT_EQ(tag.AddRef(), 2u);
  EXPECT_EQ(tag.Release(), 1u);
  EXPECT_EQ(tag.Release(), 0u);
  // The tag lives on the stack, so a Release that deleted it would free memory it does not own.
  EXPECT_EQ(tag.Release(), 0u);  // never below 0, never deleted

  // The group-use count is separate from the reference count: InUse only reports group uses, and
  // an extra removeGroupUse leaves it at 0.
  EXPECT_EQ(tag.InUse(), 0);
  tag.addGroupUse();
  tag.addGroupUse();
  EXPECT_NE(tag.InUse(), 0);
  tag.removeGroupUse();
  EXPECT_NE(tag.InUse(), 0);
  tag.removeGroupUse();
  EXPECT_EQ(tag.InUse(), 0);
  tag.removeGroupUse();
  EXPECT_EQ(tag.InUse(), 0);

  // The value is owned: a copy duplicates the text, both free their own.
  tag.canonicalType = VT_BSTR;
  tag.value.vt = VT_BSTR;
  tag.value.bstrVal = bstrFromUtf8("weight");
  tag.quality = OPC_QUALITY_GOOD;
  tag.accessRights = OPC_READABLE | OPC_WRITEABLE;
  tag.timeStamp = fileTimeFromTicks(42);
  // A group use and a reference are set up before the copy so the checks below can show the copy
  // starts with neither.
  tag.addGroupUse();
  tag.AddRef();
  CTag copy(tag);
  // Different pointers show the text was duplicated, so each tag frees its own string.
  EXPECT_NE(copy.value.bstrVal, tag.value.bstrVal);
  EXPECT_EQ(utf8FromBstr(copy.value.bstrVal), "weight");
  EXPECT_EQ(copy.canonicalType, VT_BSTR);
  EXPECT_EQ(copy.quality, OPC_QUALITY_GOOD);
  EXPECT_EQ(copy.accessRights, 3);
  EXPECT_EQ(fileTimeTicks(copy.timeStamp), 42u);
  EXPECT_EQ(copy.InUse(), 0);  // a new item
  EXPECT_EQ(copy.AddRef(), 1u);

  CTag other;
  other = tag;
  EXPECT_EQ(utf8FromBstr(other.value.bstrVal), "weight");
  // Self-assignment must not free the string before copying it, or the check below would read
  // freed memory.
  other = other;
  EXPECT_EQ(utf8FromBstr(other.value.bstrVal), "weight");
}

TEST(COPCCallbackBase, LockIsReentrantAndStringsAreWide) {
  COPCCallback callback;
  std::lock_guard<std::recursive_mutex> outer(callback.callbackLock);
  EXPECT_TRUE(callback.callbackLock.try_lock());  // the same thread again
  callback.callbackLock.unlock();

  // The three-byte UTF-8 sequence at the end becomes the single UTF-16 unit compared on the next
  // line.
  OLECHAR* text = COPCCallback::AllocString("Item Description \xE2\x82\xAC");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"Item Description \u20AC");
  COPCCallback::FreeString(text);
  // A null input still yields an allocated empty string, which must be freed like any other.
  OLECHAR* empty = COPCCallback::AllocString(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], u'\0');
  COPCCallback::FreeString(empty);
  // Freeing null is accepted and does nothing.
  COPCCallback::FreeString(nullptr);
}

// A callback that reports its destruction.
class TrackedCallback : public COPCCallback {
 public:
  // The counter is owned by the test and must outlive the callback.
  explicit TrackedCallback(int* deleted) : deleted_(deleted) {}
  ~TrackedCallback() override { ++*deleted_; }

 private:
  int* deleted_;
};

class TrackedBrowser : public COPCBrowser {
 public:
  explicit TrackedBrowser(int* deleted) : deleted_(deleted) {}
  ~TrackedBrowser() override { ++*deleted_; }

 private:
  int* deleted_;
};

// The count reaches 1 only if deleting through a COPCBrowser pointer runs the derived destructor.
TEST(COPCBrowserBase, DerivedBrowserIsDeletedThroughTheBase) {
  int deleted = 0;
  COPCBrowser* browser = new TrackedBrowser(&deleted);
  delete browser;
  EXPECT_EQ(deleted, 1);
}

TEST(ToolkitServer, StartConnectShutdown) {
  // The server is a process-wide singleton, so its state carries over between tests. Each test
  // that starts it ends with shutdownServer.
  ToolkitServer& server = ToolkitServer::instance();
  EXPECT_FALSE(server.started());
  EXPECT_EQ(clientsConnected(), 0);
  ToolkitServer::Endpoint endpoint;
  endpoint.listenAddress = "127.0.0.1";
  // Port 0 lets the system pick a free port, and server.port() reports the one actually bound.
  endpoint.port = 0;
  server.setEndpoint(endpoint);

  // Without a class id the start is refused: it returns 0 and leaves the server stopped.
  EXPECT_EQ(startServer(nullptr, nullptr, kFixedId), 0);
  EXPECT_FALSE(server.started());
  EXPECT_NE(startServer(nullptr, &kClassId, kFixedId), 0);
  EXPECT_TRUE(server.started());
  EXPECT_EQ(server.classId(), kClassId);
  EXPECT_EQ(server.fixedId(), kFixedId);
  // The second start reports success but keeps the first start's identifiers.
  EXPECT_NE(startServer(nullptr, &kFixedId, kClassId), 0);  // already running: kept
  EXPECT_EQ(server.classId(), kClassId);
  EXPECT_GE(registerServer(), 0);
  EXPECT_GE(unregisterServer(), 0);

  int deleted = 0;
  auto* first = new TrackedCallback(&deleted);
  auto* second = new TrackedCallback(&deleted);
  // After registration the toolkit owns the callback and deletes it when it is replaced or at
  // shutdown.
  registerCallback(first);
  EXPECT_EQ(server.callback(), first);
  registerCallback(first);  // the same object again: kept
  EXPECT_EQ(deleted, 0);
  registerCallback(second);  // replaces and deletes the first
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(server.callback(), second);
  // A null callback is ignored, so the current one stays.
  registerCallback(nullptr);
  EXPECT_EQ(server.callback(), second);

  // Sessions of OPC UA clients are the connected clients.
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.endpointUrl().rfind("opc.tcp://", 0), 0u);
  lumbra::test::RawOpcClient one, two;
  // Each client must get through connect, handshake, secure channel and session before it is
  // counted.
  for (auto* client : {&one, &two}) {
    ASSERT_TRUE(client->connect(server.port()));
    ASSERT_TRUE(client->handshake());
    ASSERT_TRUE(client->openChannel());
    ASSERT_EQ(client->openSession(), opcua::kGood);
  }
  EXPECT_EQ(clientsConnected(), 2);

  shutdownServer();  // deletes the callback the toolkit owns
  EXPECT_EQ(deleted, 2);
  EXPECT_FALSE(server.started());
  EXPECT_EQ(server.callback(), nullptr);
  EXPECT_EQ(clientsConnected(), 0);
  EXPECT_TRUE(one.closedByServer());  // the endpoint has stopped
  shutdownServer();  // twice: nothing left to do
  EXPECT_EQ(deleted, 2);

  EXPECT_NE(startServer(nullptr, &kFixedId, kClassId), 0);  // a new start takes new identifiers
  EXPECT_EQ(server.classId(), kFixedId);
  // The singleton is left stopped, as the next test expects.
  shutdownServer();
}

// The endpoint reports the build's version and date in BuildInfo, as a
// structure and as its own variables.
TEST(ToolkitServer, BuildInfoNamesTheVersionAndDateOfTheBuild) {
  ToolkitServer::Endpoint endpoint;
  endpoint.listenAddress = "127.0.0.1";
  endpoint.port = 0;
  ToolkitServer::instance().setEndpoint(endpoint);
  ASSERT_NE(startServer(nullptr, &kClassId, kFixedId), 0);
  lumbra::test::RawOpcClient client;
  ASSERT_TRUE(client.connect(ToolkitServer::instance().port()));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.openChannel());
  ASSERT_EQ(client.openSession(), opcua::kGood);

  opcua::ReadRequest read;
  for (std::uint32_t node : {2260u, 2264u, 2265u, 2266u}) {  // BuildInfo, SoftwareVersion, BuildNumber, BuildDate
    opcua::ReadValueId item;
    item.nodeId = opcua::NodeId::numeric(node);
    item.attributeId = static_cast<std::uint32_t>(opcua::AttributeId::kValue);
    read.nodesToRead.push_back(item);
  }
  opcua::ReadResponse values;
  ASSERT_TRUE(client.call(read, values));
  ASSERT_EQ(values.results.size(), 4u);
  // FILETIME ticks from 1601: the Unix-epoch offset plus the build's seconds times ticks per
  // second. With LUMBRA_BUILD_EPOCH 0 this gives exactly kFileTimeUnixEpoch.
  const opcua::DateTime buildDate{static_cast<std::int64_t>(kFileTimeUnixEpoch + kFileTimeTicksPerSecond * LUMBRA_BUILD_EPOCH)};
  ASSERT_TRUE(values.results[0].value.has_value());
  const auto* structure = std::get_if<opcua::ExtensionObject>(&values.results[0].value->scalar);
  opcua::BuildInfo build;
  ASSERT_TRUE(structure != nullptr && opcua::fromExtensionObject(*structure, build));
  // The version is split into two fields, which joined with a dot must give the whole project
  // version.
  EXPECT_EQ(build.softwareVersion + "." + build.buildNumber, LUMBRA_PROJECT_VERSION);
  EXPECT_EQ(build.buildDate, buildDate);
  // Each separate variable must equal the matching field of the structure read from node 2260.
  EXPECT_EQ(values.results[1].value, opcua::Variant::of(build.softwareVersion));
  EXPECT_EQ(values.results[2].value, opcua::Variant::of(build.buildNumber));
  EXPECT_EQ(values.results[3].value, opcua::Variant::of(buildDate));
  shutdownServer();
}

// Items are referenced and used from several threads at once.
TEST(ToolkitServer, ReferencesFromSeveralThreads) {
  // One tag is shared by reference among four threads doing 2000 balanced rounds each. Any lost
  // update in either counter would leave InUse or the reference count off zero.
  CTag tag;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        tag.AddRef();
        tag.addGroupUse();
        tag.removeGroupUse();
        tag.Release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(tag.InUse(), 0);
  // A return of 1 shows the reference count was back at 0 after all threads finished.
  EXPECT_EQ(tag.AddRef(), 1u);
}

}  // namespace
