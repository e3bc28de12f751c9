// The OPC UA server on loopback, spoken to by a bare opc.tcp client (real
// sockets, real bytes): a session from GetEndpoints to CloseSession,
// requests and responses in many chunks, every rule of the transport and
// the secure channel broken once, a conversation cut at every byte, an
// oversized request, slow and silent clients, the connection limit, token
// renewal and expiry, UserName logins, and a subscription's data changes
// and keep-alives.
#include "opcua/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opcua/log_text.h"
#include "opcua/namespace0.h"
#include "opcua/user_file.h"
#include "support/driver_fixture.h"
#include "support/opcua_raw_client.h"
#include "support/opcua_test_space.h"

namespace opcua {
namespace {

using lumbra::test::eventually;
using lumbra::test::RawOpcClient;
using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  // Starts the server with the test space under Objects; `adjust` changes
  // the configuration first.
  void start(const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig config;
    config.listenAddress = "127.0.0.1";
    config.port = 0;
    config.hostName = "testhost";
    // Short enough for the silent client's test, long enough for the slow
    // one's Hello (about 60 bytes 2 ms apart) on a loaded machine.
    config.transport.helloTimeout = 1500ms;
    config.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> hold(logMutex);
      logLines.push_back(line);
    };
    if (adjust) adjust(config);
    server = std::make_unique<Server>(config);
    const std::uint16_t ns = server->addNamespace("urn:lumbra:test");
    space = std::make_unique<test::TestSpace>(ns);
    server->addAddressSpace(ns, space.get());
    server->namespace0().addReference(ids::kObjectsFolder, space->reference());
    std::string error;
    ASSERT_TRUE(server->start(&error)) << error;
  }
  void TearDown() override {
    if (space) space->resumeCounter();  // a test that failed may have left it paused
    if (server) server->stop();
  }

  // A client with a channel (from the loopback address `from` when given)
  // and no session yet.
  std::unique_ptr<RawOpcClient> withChannel(const char* from = nullptr) {
    auto client = std::make_unique<RawOpcClient>();
    EXPECT_TRUE(client->connect(server->port(), from));
    EXPECT_TRUE(client->handshake());
    EXPECT_TRUE(client->openChannel());
    return client;
  }

  // A client with a channel and an anonymous session.
  std::unique_ptr<RawOpcClient> connected(std::uint32_t receiveBuffer = 65535) {
    auto client = std::make_unique<RawOpcClient>();
    EXPECT_TRUE(client->connect(server->port()));
    EXPECT_TRUE(client->handshake(receiveBuffer));
    EXPECT_TRUE(client->openChannel());
    EXPECT_EQ(client->openSession(), kGood);
    return client;
  }

  static ReadValueId valueOf(const NodeId& node) {
    ReadValueId item;
    item.nodeId = node;
    item.attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
    return item;
  }
  static WriteValue writeOf(const NodeId& node, Variant value) {
    WriteValue item;
    item.nodeId = node;
    item.attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
    item.value.value = std::move(value);
    return item;
  }
  static ExtensionObject userToken(const std::string& user, const std::string& password) {
    UserNameIdentityToken t;
    t.policyId = "username";
    t.userName = user;
    t.password = ByteString{password};
    return toExtensionObject(t);
  }
  // Loads `users` from a file of the lines "name:hash" of `passwords` (name,
  // password pairs) in a temporary folder.
  static void loadUsers(UserFile& users, const std::vector<std::pair<std::string, std::string>>& passwords) {
    const std::string path = ::testing::TempDir() + "/users" + std::to_string(getpid());
    {
      std::ofstream file(path);
      file << "# users\n";
      for (const auto& [name, password] : passwords) file << name << ":" << *UserFile::hash(password) << "\n";
    }
    std::string error;
    ASSERT_TRUE(users.load(path, &error)) << error;
    std::filesystem::remove(path);
  }
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> hold(logMutex);
    for (const std::string& line : logLines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // The process's peak resident memory in KiB (the server runs in it).
  static long peakMemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
      if (key == "VmHWM:" && status >> value) return value;
      status.ignore(1 << 16, '\n');
    }
    return 0;
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<test::TestSpace> space;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

// ---------------------------------------------------------------------------
// A session's services

TEST_F(ServerTest, ASessionFindsReadsBrowsesWritesAndCloses) {
  start();
  RawOpcClient client;
  ASSERT_TRUE(client.connect(server->port()));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.openChannel());

  GetEndpointsRequest getEndpoints;
  getEndpoints.endpointUrl = "opc.tcp://plant-pc:4840";
  GetEndpointsResponse endpoints;
  ASSERT_TRUE(client.call(getEndpoints, endpoints));
  ASSERT_EQ(endpoints.endpoints.size(), 1u);
  EXPECT_EQ(endpoints.endpoints[0].endpointUrl, "opc.tcp://plant-pc:4840") << "the host the client used";
  EXPECT_EQ(endpoints.endpoints[0].server.applicationUri, "urn:testhost:lumbra");
  EXPECT_EQ(endpoints.endpoints[0].securityPolicyUri, kSecurityPolicyNone);
  ASSERT_EQ(endpoints.endpoints[0].userIdentityTokens.size(), 1u) << "no user file: anonymous only";

  ReadRequest early;
  early.nodesToRead = {valueOf(NodeId::numeric(2259))};
  ReadResponse refused;
  std::uint32_t fault = kGood;
  EXPECT_FALSE(client.call(early, refused, &fault));
  EXPECT_EQ(fault, kBadSessionIdInvalid) << "no session yet";

  ASSERT_EQ(client.openSession(), kGood);
  EXPECT_EQ(server->sessionCount(), 1);

  ReadRequest read;
  read.timestampsToReturn = TimestampsToReturn::kBoth;
  read.nodesToRead = {valueOf(NodeId::numeric(2259)), valueOf(NodeId::numeric(2255)), valueOf(space->id("Test.Int32")),
                      valueOf(NodeId(space->namespaceIndex(), "Test.Nothing")), valueOf(space->id("Test.StringArray"))};
  read.nodesToRead.back().indexRange = "1";
  ReadValueId badAttribute = valueOf(NodeId::numeric(85));
  badAttribute.attributeId = 99;
  read.nodesToRead.push_back(badAttribute);
  ReadResponse values;
  ASSERT_TRUE(client.call(read, values));
  ASSERT_EQ(values.results.size(), 6u);
  EXPECT_EQ(values.results[0].value, Variant::of(std::int32_t{0})) << "ServerState Running";
  EXPECT_TRUE(values.results[0].serverTimestamp.has_value());
  ASSERT_TRUE(values.results[1].value && values.results[1].value->isArray);
  EXPECT_EQ(values.results[1].value->array.back(), Scalar(std::string("urn:lumbra:test")));
  EXPECT_EQ(values.results[2].value, Variant::of(std::int32_t{-32}));
  EXPECT_EQ(values.results[3].status, StatusCode{kBadNodeIdUnknown});
  EXPECT_EQ(values.results[4].value, Variant::arrayOf(BuiltinType::kString, {std::string("b")}));
  EXPECT_EQ(values.results[5].status, StatusCode{kBadAttributeIdInvalid});

  BrowseRequest browse;
  BrowseDescription objects;
  objects.nodeId = NodeId::numeric(ids::kObjectsFolder);
  objects.referenceTypeId = NodeId::numeric(ids::kHierarchicalReferences);
  objects.includeSubtypes = true;
  objects.resultMask = BrowseResultMask::kAll;
  browse.nodesToBrowse = {objects};
  BrowseResponse browsed;
  ASSERT_TRUE(client.call(browse, browsed));
  ASSERT_EQ(browsed.results.size(), 1u);
  std::vector<std::string> names;
  for (const ReferenceDescription& r : browsed.results[0].references) names.push_back(r.browseName.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "Server"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Test"), names.end());

  WriteRequest write;
  write.nodesToWrite = {writeOf(space->id("Test.Int32"), Variant::of(std::int32_t{7})),
                        writeOf(space->id("Test.ReadOnly"), Variant::of(std::int32_t{1})),
                        writeOf(space->id("Test.Int32"), Variant::of(2.5)),
                        writeOf(NodeId::numeric(2259), Variant::of(std::int32_t{1}))};
  write.nodesToWrite.push_back(writeOf(space->id("Test.Int32Array"), Variant::of(std::int32_t{1})));
  write.nodesToWrite.back().indexRange = "0";
  WriteResponse written;
  ASSERT_TRUE(client.call(write, written));
  const std::vector<StatusCode> expected = {StatusCode{kGood}, StatusCode{kBadNotWritable}, StatusCode{kBadTypeMismatch},
                                            StatusCode{kBadNotWritable}, StatusCode{kBadWriteNotSupported}};
  EXPECT_EQ(written.results, expected);
  read.nodesToRead = {valueOf(space->id("Test.Int32"))};
  ASSERT_TRUE(client.call(read, values));
  EXPECT_EQ(values.results[0].value, Variant::of(std::int32_t{7}));

  {
    // A service outside the profile (Call, encoding id 712) gets a fault.
    std::string body;
    Encoder e(&body);
    e.write(NodeId::numeric(712));
    RequestHeader header;
    header.authenticationToken = client.authenticationToken();
    encode(e, header);
    ASSERT_TRUE(client.sendRaw(client.chunk('F', body, client.takeRequestId())));
    ReadResponse none;
    EXPECT_FALSE(client.readResponse(none, &fault));
    EXPECT_EQ(fault, kBadServiceUnsupported);
  }

  CloseSessionRequest close;
  close.deleteSubscriptions = true;
  CloseSessionResponse closed;
  ASSERT_TRUE(client.call(close, closed));
  EXPECT_EQ(server->sessionCount(), 0);
  EXPECT_FALSE(client.call(read, values, &fault));
  EXPECT_EQ(fault, kBadSessionIdInvalid);
}

// A request in many chunks and a response in many chunks, each within the
// other side's buffer.
// A Write whose work goes on (the provider's writeWait) is answered when
// the work is done, holding its node meanwhile, while other requests are
// answered; at most maxWaitingWrites wait at a time, and one more is
// answered at once.
TEST_F(ServerTest, WritesWaitForTheirWorkWithinABound) {
  start([](ServerConfig& config) { config.limits.maxWaitingWrites = 3; });
  const NodeId node = space->id("Test.Int32");
  space->setWriteWait("Test.Int32", 1h);
  auto client = connected();
  WriteRequest write;
  write.nodesToWrite = {writeOf(node, Variant::of(std::int32_t{5}))};
  std::vector<std::uint32_t> handles;
  for (int i = 0; i < 4; ++i) {
    const std::string body = client->body(write);
    Decoder d(body);
    NodeId type;
    d.read(type);
    RequestHeader header;
    decode(d, header);
    handles.push_back(header.requestHandle);
    ASSERT_TRUE(client->sendRaw(client->chunk('F', body, client->takeRequestId())));
  }
  WriteResponse answered;
  ASSERT_TRUE(client->readResponse(answered));
  EXPECT_EQ(answered.responseHeader.requestHandle, handles[3]) << "the fourth is answered at once";
  ASSERT_EQ(answered.results.size(), 1u);
  EXPECT_EQ(answered.results[0].code, kGood);
  ReadRequest read;
  read.nodesToRead = {valueOf(node)};
  ReadResponse value;
  ASSERT_TRUE(client->call(read, value)) << "other requests are answered meanwhile";
  EXPECT_EQ(space->acquireCount(node) - space->releaseCount(node), 3);

  space->setWriteWait("Test.Int32", 0ms);
  std::vector<std::uint32_t> later;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client->readResponse(answered));
    later.push_back(answered.responseHeader.requestHandle);
    EXPECT_EQ(answered.results.at(0).code, kGood);
  }
  EXPECT_EQ(later, (std::vector<std::uint32_t>{handles[0], handles[1], handles[2]}));
  EXPECT_EQ(space->acquireCount(node), space->releaseCount(node));
}

// A request whose decoded values would take far more memory than its
// bytes (an array of empty DataValues: one byte each on the wire, hundreds
// in memory) is answered Bad_EncodingLimitsExceeded before it is built; a
// large request of ordinary values still goes through, and the session
// stays usable.
TEST_F(ServerTest, ARequestThatWouldDecodeIntoTooMuchMemoryIsRefused) {
  start();
  auto client = connected();
  WriteRequest bomb;
  std::vector<Scalar> empties;
  for (int i = 0; i < 60000; ++i) empties.emplace_back(Box<DataValue>(DataValue{}));
  bomb.nodesToWrite = {writeOf(space->id("Test.Int32"), Variant::arrayOf(BuiltinType::kDataValue, std::move(empties)))};
  WriteResponse refused;
  std::uint32_t fault = kGood;
  EXPECT_FALSE(client->call(bomb, refused, &fault));
  EXPECT_EQ(fault, kBadEncodingLimitsExceeded);

  WriteRequest large;
  large.nodesToWrite.assign(10000, writeOf(space->id("Test.Int32"), Variant::of(std::int32_t{7})));
  WriteResponse written;
  ASSERT_TRUE(client->call(large, written));
  ASSERT_EQ(written.results.size(), 10000u);
  EXPECT_EQ(written.results.back().code, kGood);
}

TEST_F(ServerTest, ChunksBothWays) {
  start();
  auto client = connected(8192);
  ReadRequest read;
  for (int i = 0; i < 600; ++i) read.nodesToRead.push_back(valueOf(space->id("Test.String")));
  ReadResponse values;
  ASSERT_TRUE(client->call(read, values, nullptr, 1000));
  ASSERT_EQ(values.results.size(), 600u);
  for (const DataValue& v : values.results) ASSERT_EQ(v.value, Variant::of(std::string("text")));
  EXPECT_GT(client->responseChunks(), 2) << "the response is larger than the client's 8192-byte buffer";
}

// ---------------------------------------------------------------------------
// Faults of the transport and the secure channel

TEST_F(ServerTest, EachBrokenRuleEndsTheConnectionWithItsError) {
  start([](ServerConfig& c) { c.transport.receiveBufferSize = 16384; });
  const struct {
    const char* name;
    std::function<std::string(RawOpcClient&)> bytes;  // after what `prepare` did
    int prepare;  // 0 nothing, 1 Hello, 2 Hello and channel
    std::uint32_t error;
  } cases[] = {
      {"a message before Hello", [](RawOpcClient& c) { return c.chunk('F', "x", 1); }, 0, kBadTcpMessageTypeInvalid},
      {"buffers below 8192", [](RawOpcClient&) { return RawOpcClient::hello(4096, 4096); }, 0, kBadTcpNotEnoughResources},
      {"a chunk above the buffer", [](RawOpcClient& c) { return c.chunk('F', std::string(20000, 'x'), 1); }, 2,
       kBadTcpMessageTooLarge},
      {"an unknown message type", [](RawOpcClient&) { return std::string("XYZF\x08\0\0\0", 8); }, 1,
       kBadTcpMessageTypeInvalid},
      {"another security policy",
       [](RawOpcClient& c) {
         std::string open = c.openRequest(SecurityTokenRequestType::kIssue, 60000, 1);
         const std::string none = kSecurityPolicyNone;
         open.replace(open.find(none), none.size(), none.substr(0, none.size() - 4) + "Nono");
         return open;
       },
       1, kBadSecurityPolicyRejected},
      {"a message before OpenSecureChannel", [](RawOpcClient& c) { return c.chunk('F', "x", 1); }, 1,
       kBadSecureChannelIdInvalid},
      {"a skipped sequence number", [](RawOpcClient& c) { return c.chunk('F', "x", 1, c.nextSequence() + 1); }, 2,
       kBadSequenceNumberInvalid},
      {"a second OpenSecureChannel Issue",
       [](RawOpcClient& c) { return c.openRequest(SecurityTokenRequestType::kIssue, 60000, c.nextSequence()); }, 2,
       kBadSecureChannelIdInvalid},
  };
  for (const auto& c : cases) {
    RawOpcClient client;
    ASSERT_TRUE(client.connect(server->port())) << c.name;
    if (c.prepare >= 1) {
      ASSERT_TRUE(client.handshake()) << c.name;
    }
    if (c.prepare >= 2) {
      ASSERT_TRUE(client.openChannel()) << c.name;
    }
    ASSERT_TRUE(client.sendRaw(c.bytes(client))) << c.name;
    auto error = client.receive();
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->type, "ERR") << c.name;
    Decoder d(error->body);
    EXPECT_EQ(d.uint32(), c.error) << c.name << ": " << statusName(c.error);
    EXPECT_TRUE(client.closedByServer()) << c.name;
  }
  // The server still serves.
  auto client = connected();
  EXPECT_EQ(server->sessionCount(), 1);
}

// Faults inside a request are answered; the channel stays.
TEST_F(ServerTest, AMalformedOrOversizedRequestIsAnsweredAndTheChannelStays) {
  start([](ServerConfig& c) { c.transport.maxMessageSize = 20000; });
  auto client = connected();
  std::uint32_t fault = kGood;
  ReadResponse none;
  ASSERT_TRUE(client->sendRaw(client->chunk('F', std::string("\x01\x00\x77\x02garbage", 11), client->takeRequestId())));
  EXPECT_FALSE(client->readResponse(none, &fault));
  EXPECT_EQ(fault, kBadDecodingError);

  ReadRequest huge;
  for (int i = 0; i < 2000; ++i) huge.nodesToRead.push_back(valueOf(space->id("Test.String")));
  EXPECT_FALSE(client->call(huge, none, &fault, 4000));
  EXPECT_EQ(fault, kBadRequestTooLarge);

  ReadRequest small;
  small.nodesToRead = {valueOf(space->id("Test.Int32"))};
  ReadResponse values;
  EXPECT_TRUE(client->call(small, values));
}

// A conversation cut after every byte: the server drops each connection and
// goes on serving.
TEST_F(ServerTest, AConversationCutAtEveryByte) {
  RawOpcClient recorder;
  std::string conversation = RawOpcClient::hello() + recorder.openRequest(SecurityTokenRequestType::kIssue, 60000, 1);
  CreateSessionRequest create;
  conversation += recorder.chunk('F', recorder.body(create), 2, 2);
  // The server may accept every cut connection before it reads their ends:
  // room for all of them and the last client, which a loaded machine would
  // otherwise see refused as too many connections.
  start([&](ServerConfig& c) { c.transport.maxConnections = static_cast<int>(conversation.size()) + 1; });
  for (std::size_t cut = 1; cut < conversation.size(); ++cut) {
    RawOpcClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.sendRaw(conversation.substr(0, cut)));
  }
  auto client = connected();
  EXPECT_EQ(server->sessionCount(), 1);
}

TEST_F(ServerTest, SlowAndSilentClients) {
  start();
  RawOpcClient slow;
  ASSERT_TRUE(slow.connect(server->port()));
  for (char byte : RawOpcClient::hello()) {
    ASSERT_TRUE(slow.sendRaw(std::string(1, byte)));
    std::this_thread::sleep_for(2ms);
  }
  auto ack = slow.receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->type, "ACK");

  RawOpcClient silent;
  ASSERT_TRUE(silent.connect(server->port()));
  EXPECT_TRUE(silent.closedByServer()) << "no Hello within the time-out";
}

// A connection that stops halfway (after its Hello, after its channel,
// after its session, inside a chunk) is closed after its time; one that
// carries a session has no time limit.
TEST_F(ServerTest, ConnectionsThatStopHalfwayAreClosed) {
  start([](ServerConfig& c) {
    c.channel.openTimeout = 1000ms;
    c.channel.sessionlessTimeout = 1000ms;
    c.transport.chunkTimeout = 1000ms;
  });
  auto quiet = connected();
  enum Prepare { kHello, kChannel, kSession };
  const struct {
    const char* name;
    Prepare prepare;
    std::function<void(RawOpcClient&)> then;
    const char* reason;
  } cases[] = {
      {"only a Hello", kHello, [](RawOpcClient&) {}, "no secure channel opened within 1000 ms"},
      {"a channel without a session", kChannel, [](RawOpcClient&) {}, "no session within 1000 ms"},
      {"a channel whose session closed", kSession,
       [](RawOpcClient& c) {
         CloseSessionRequest close;
         CloseSessionResponse closed;
         EXPECT_TRUE(c.call(close, closed));
       },
       "no session within 1000 ms"},
      {"half a chunk", kSession,
       [](RawOpcClient& c) {
         const std::string chunk = c.chunk('F', std::string(200, 'x'), c.takeRequestId());
         EXPECT_TRUE(c.sendRaw(chunk.substr(0, chunk.size() / 2)));
       },
       "chunk not completed within 1000 ms"},
  };
  std::vector<std::unique_ptr<RawOpcClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawOpcClient>());
    RawOpcClient& client = *clients.back();
    ASSERT_TRUE(client.connect(server->port())) << c.name;
    ASSERT_TRUE(client.handshake()) << c.name;
    if (c.prepare >= kChannel) {
      ASSERT_TRUE(client.openChannel()) << c.name;
    }
    if (c.prepare >= kSession) {
      ASSERT_EQ(client.openSession(), kGood) << c.name;
    }
    c.then(client);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto error = clients[i]->receive();
    ASSERT_TRUE(error.has_value()) << cases[i].name;
    EXPECT_EQ(error->type, "ERR") << cases[i].name;
    Decoder d(error->body);
    EXPECT_EQ(d.uint32(), kBadTimeout) << cases[i].name;
    EXPECT_EQ(d.string(), cases[i].reason) << cases[i].name;
    EXPECT_TRUE(clients[i]->closedByServer()) << cases[i].name;
  }
  ReadRequest read;
  read.nodesToRead = {valueOf(space->id("Test.Int32"))};
  ReadResponse values;
  EXPECT_TRUE(quiet->call(read, values)) << "quiet for longer than every time-out, but with a session";
}

// At the connection limit every connection is served; one more closes the
// oldest connection without a session, and is refused only when every
// connection carries one.
TEST_F(ServerTest, AFullServerClosesTheOldestConnectionWithoutASession) {
  start([](ServerConfig& c) { c.transport.maxConnections = 3; });
  auto withSession = connected();
  RawOpcClient helloOnly, channelOnly;
  ASSERT_TRUE(helloOnly.connect(server->port()));
  ASSERT_TRUE(helloOnly.handshake());
  ASSERT_TRUE(channelOnly.connect(server->port()));
  ASSERT_TRUE(channelOnly.handshake());
  ASSERT_TRUE(channelOnly.openChannel());

  auto expectClosedAs = [](RawOpcClient& client, std::uint32_t status, const char* who) {
    auto error = client.receive();
    ASSERT_TRUE(error.has_value()) << who;
    EXPECT_EQ(error->type, "ERR") << who;
    Decoder d(error->body);
    EXPECT_EQ(d.uint32(), status) << who;
    EXPECT_TRUE(client.closedByServer()) << who;
  };
  RawOpcClient fourth, fifth;
  ASSERT_TRUE(fourth.connect(server->port()));
  ASSERT_TRUE(fourth.handshake()) << "served: the oldest without a session made room";
  expectClosedAs(helloOnly, kBadTcpServerTooBusy, "the connection with only a Hello");
  ASSERT_TRUE(fifth.connect(server->port()));
  ASSERT_TRUE(fifth.handshake());
  expectClosedAs(channelOnly, kBadTcpServerTooBusy, "the channel without a session");

  for (RawOpcClient* client : {&fourth, &fifth}) {
    ASSERT_TRUE(client->openChannel());
    ASSERT_EQ(client->openSession(), kGood);
  }
  RawOpcClient sixth;
  ASSERT_TRUE(sixth.connect(server->port()));
  expectClosedAs(sixth, kBadTcpServerTooBusy, "one past three connections with sessions");
  ReadRequest read;
  read.nodesToRead = {valueOf(space->id("Test.Int32"))};
  ReadResponse values;
  for (RawOpcClient* client : {withSession.get(), &fourth, &fifth}) {
    EXPECT_TRUE(client->call(read, values));
  }
}

// Requests that wait in one connection are served one a round beside the
// others': a client that sends many at once holds up another client's
// request for one of its own at most.
TEST_F(ServerTest, ABusyConnectionHoldsUpOthersForOneRequestAtMost) {
  start();
  auto busy = connected();
  auto other = connected();
  ReadRequest read;
  read.nodesToRead = {valueOf(space->id("Test.Counter"))};  // one more on every read
  constexpr int kBusyRequests = 50;
  std::string batch;
  for (int i = 0; i < kBusyRequests; ++i) batch += busy->chunk('F', busy->body(read), busy->takeRequestId());
  // The network thread stops in the busy client's first request (all of
  // them have come) while the other client's request comes.
  space->pauseCounter();
  ASSERT_TRUE(busy->sendRaw(batch));
  ASSERT_TRUE(lumbra::test::eventually([&] { return space->counterReadsWaiting() == 1; }));
  ASSERT_TRUE(other->sendRaw(other->chunk('F', other->body(read), other->takeRequestId())));
  space->resumeCounter();
  ReadResponse value;
  ASSERT_TRUE(other->readResponse(value));
  ASSERT_EQ(value.results.size(), 1u);
  ASSERT_TRUE(value.results[0].value.has_value());
  // The busy client's request in progress when the other one's came, one
  // more in the round that read it, then the other client's own.
  EXPECT_LE(std::get<std::uint32_t>(value.results[0].value->scalar), 3u);
  for (int i = 0; i < kBusyRequests; ++i) {
    ASSERT_TRUE(busy->readResponse(value)) << "every request of the busy client is answered";
  }
}

// A client that keeps its socket full is read only as fast as its chunks
// are processed (chunks of exactly one receive buffer, the most the server
// holds unprocessed): the server's memory stays flat.
TEST_F(ServerTest, AFloodingClientIsReadOnlyAsFastAsItIsServed) {
  start([](ServerConfig& c) { c.transport.maxMessageSize = 1 << 20; });
  auto flooder = connected();
  const std::uint32_t requestId = flooder->takeRequestId();
  const std::size_t chunkSize = flooder->serverReceiveBuffer();
  constexpr int kChunksPerBatch = 16;
  std::string batch;  // built once: the loop only numbers its chunks
  for (int i = 0; i < kChunksPerBatch; ++i) batch += flooder->chunk('C', std::string(chunkSize - 24, 'x'), requestId, 0);
  ASSERT_EQ(batch.size(), kChunksPerBatch * chunkSize);
  std::uint32_t sequence = flooder->nextSequence();
  const long before = peakMemoryKb();
  constexpr int kBatches = 128;  // 128 MiB
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kChunksPerBatch; ++i) {
      const std::uint32_t number = htole32(sequence++);
      std::memcpy(batch.data() + i * chunkSize + 16, &number, 4);  // the chunk's sequence number
    }
    ASSERT_TRUE(flooder->sendRaw(batch));
  }
  ASSERT_TRUE(flooder->sendRaw(flooder->chunk('F', "", requestId, sequence)));
  ReadResponse none;
  std::uint32_t fault = kGood;
  EXPECT_FALSE(flooder->readResponse(none, &fault));
  EXPECT_EQ(fault, kBadRequestTooLarge) << "every chunk was served, in order";
  EXPECT_LT(peakMemoryKb() - before, 32 * 1024) << "KiB more at the peak";
}

// Requests being joined from their chunks count against one budget for all
// connections: at exactly the budget every connection stays; one byte more
// drops the connection that holds most, and the others are served on.
TEST_F(ServerTest, UnfinishedRequestsOfAllConnectionsHaveOneBudget) {
  constexpr std::size_t kBudget = 256 * 1024;
  start([](ServerConfig& c) {
    c.transport.maxHeldBytes = kBudget;
    c.transport.maxMessageSize = 1 << 20;
  });
  auto big = connected();
  auto small = connected();
  // The chunks of one unfinished request of exactly `bytes`.
  const auto unfinished = [](RawOpcClient& client, std::uint32_t requestId, std::size_t bytes) {
    const std::size_t part = client.serverReceiveBuffer() - 24;
    std::string chunks;
    for (std::size_t at = 0; at < bytes; at += part) chunks += client.chunk('C', std::string(std::min(part, bytes - at), 'x'), requestId);
    return chunks;
  };

  std::uint32_t requestId = big->takeRequestId();
  ASSERT_TRUE(big->sendRaw(unfinished(*big, requestId, kBudget)));
  ASSERT_TRUE(big->sendRaw(big->chunk('F', "", requestId)));
  auto answer = big->receive();
  ASSERT_TRUE(answer.has_value()) << "served (its body is no request) with exactly the budget held";
  EXPECT_EQ(answer->type, "MSG");

  requestId = big->takeRequestId();
  ASSERT_TRUE(big->sendRaw(unfinished(*big, requestId, kBudget)));
  ReadRequest read;
  read.nodesToRead = {valueOf(space->id("Test.Int32"))};
  const std::string whole = small->body(read);
  const std::uint32_t smallRequest = small->takeRequestId();
  ASSERT_TRUE(small->sendRaw(small->chunk('C', whole.substr(0, 1), smallRequest)));  // one byte more
  auto error = big->receive();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "ERR");
  Decoder d(error->body);
  EXPECT_EQ(d.uint32(), kBadTcpNotEnoughResources);
  EXPECT_TRUE(big->closedByServer());

  ASSERT_TRUE(small->sendRaw(small->chunk('F', whole.substr(1), smallRequest)));
  ReadResponse values;
  ASSERT_TRUE(small->readResponse(values));
  ASSERT_EQ(values.results.size(), 1u);
  EXPECT_FALSE(values.results[0].status.has_value()) << "Good";
}

// Responses queued for a peer that reads none of them count against the
// same budget: that peer goes when it holds too much, while a client that
// reads responses as large is served.
TEST_F(ServerTest, APeerThatReadsNothingIsDroppedAtTheBudget) {
  start([](ServerConfig& c) { c.transport.maxHeldBytes = 2 * 1024 * 1024; });
  auto reader = connected();
  auto sluggard = connected();
  WriteRequest write;
  write.nodesToWrite = {writeOf(space->id("Test.String"), Variant::of(std::string(50000, 's')))};
  WriteResponse written;
  ASSERT_TRUE(reader->call(write, written));
  ReadRequest read;  // about 500 kB to answer
  read.nodesToRead.assign(10, valueOf(space->id("Test.String")));
  ReadResponse values;
  for (int i = 0; i < 32; ++i) {  // 16 MB of responses, a few of them taken by the sockets
    if (!sluggard->sendRaw(sluggard->chunk('F', sluggard->body(read), sluggard->takeRequestId()))) break;
    ASSERT_TRUE(reader->call(read, values)) << "request " << i;
  }
  EXPECT_TRUE(sluggard->closedByServer());
  ASSERT_TRUE(reader->call(read, values));
  EXPECT_EQ(values.results.size(), 10u);
}

// A renewed token: the old one stays good until the client uses the new
// one; a token that is not renewed ends the channel.
TEST_F(ServerTest, TokensAreRenewedAndExpire) {
  start();
  auto client = connected();
  const std::uint32_t oldToken = client->tokenId();
  ASSERT_TRUE(client->openChannel(1000, SecurityTokenRequestType::kRenew));
  EXPECT_EQ(client->tokenId(), oldToken + 1);
  EXPECT_EQ(client->revisedLifetime(), 1000u);
  ReadRequest read;
  read.nodesToRead = {valueOf(space->id("Test.Int32"))};
  ReadResponse values;
  EXPECT_TRUE(client->call(read, values)) << "with the new token";

  // Not renewed again: gone after its lifetime and the grace period.
  EXPECT_TRUE(client->closedByServer(5s));
}

TEST_F(ServerTest, UserNameLogins) {
  UserFile users;
  loadUsers(users, {{"operator", "s3cret"}});
  start([&](ServerConfig& c) {
    c.users = &users;
    c.allowPasswordWithoutEncryption = true;
  });
  const struct {
    const char* user;
    const char* password;
    std::uint32_t result;
  } cases[] = {{"operator", "s3cret", kGood}, {"operator", "wrong", kBadUserAccessDenied}, {"nobody", "s3cret", kBadUserAccessDenied}};
  for (const auto& c : cases) {
    RawOpcClient client;
    ASSERT_TRUE(client.connect(server->port()));
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.openChannel());
    EXPECT_EQ(client.openSession(userToken(c.user, c.password)), c.result) << c.user << " " << c.password;
  }
  EXPECT_TRUE(logged("wrong user name or password for user operator"));
  std::lock_guard<std::mutex> hold(logMutex);
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << "never a password: " << line;
  }
}

TEST_F(ServerTest, APasswordWithoutEncryptionIsRefusedUnlessAllowed) {
  UserFile users;
  start([&](ServerConfig& c) { c.users = &users; });
  RawOpcClient client;
  ASSERT_TRUE(client.connect(server->port()));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.openChannel());
  EXPECT_EQ(client.openSession(userToken("operator", "s3cret")), kBadIdentityTokenRejected);
  EXPECT_TRUE(logged("passwords without encryption are not allowed"));
}

// A user name reaches the log as one line: a line feed cannot start a line
// of its own, and a long name is cut.
TEST_F(ServerTest, ClientTextsReachTheLogEscapedAndCut) {
  UserFile users;
  start([&](ServerConfig& c) {
    c.users = &users;
    c.allowPasswordWithoutEncryption = true;
  });
  const std::string forged = "2026-12-17-11:00:00.000 Lumbra OPC Server stopping";
  const struct {
    std::string user;
    std::string shown;
  } cases[] = {
      {"intruder\n" + forged + "\r\n", "user intruder\\n" + forged + "\\r\\n"},
      {std::string(50000, 'x'), "user " + std::string(kLogTextLength, 'x') + "...(50000 bytes)"},
  };
  auto client = withChannel();
  ASSERT_EQ(client->createSession(), kGood);
  for (const auto& c : cases) {
    EXPECT_EQ(client->activateSession(userToken(c.user, "wrong")), kBadUserAccessDenied);
    EXPECT_TRUE(logged(c.shown)) << c.shown;
  }
  std::lock_guard<std::mutex> hold(logMutex);
  ASSERT_EQ(logLines.size(), 2u);
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos) << line;
    EXPECT_LT(line.size(), 200u) << line;
  }
}

// A client that repeats a refusal gets a few log lines, then lines that
// count what was left out; every refusal is in one or the other.
TEST_F(ServerTest, RepeatedRefusalsAreCountedNotLogged) {
  UserFile users;
  start([&](ServerConfig& c) {
    c.users = &users;
    c.allowPasswordWithoutEncryption = true;
    c.limits.maxRefusalLinesPerInterval = 3;
    c.limits.refusalLogIntervalMs = 1000;
  });
  auto client = withChannel();
  ASSERT_EQ(client->createSession(), kGood);
  constexpr int kRefusals = 40;
  for (int i = 0; i < kRefusals; ++i) {
    ASSERT_EQ(client->activateSession(userToken("nobody" + std::to_string(i), "wrong")), kBadUserAccessDenied);
  }
  // Refusal lines and the counts of the lines left out, once the last
  // interval is over.
  auto tally = [&](int& lines, int& countLines) {
    std::lock_guard<std::mutex> hold(logMutex);
    lines = countLines = 0;
    int leftOut = 0;
    for (const std::string& line : logLines) {
      const std::string count = "ActivateSession: ";
      if (line.find("wrong user name or password for user nobody") != std::string::npos) {
        ++lines;
      } else if (line.rfind(count, 0) == 0 && line.find(" more like this in the last 1 s") != std::string::npos) {
        ++countLines;
        leftOut += std::stoi(line.substr(count.size()));
      } else {
        ADD_FAILURE() << line;
      }
    }
    return lines + leftOut;
  };
  int lines = 0, countLines = 0;
  EXPECT_TRUE(eventually([&] { return tally(lines, countLines) == kRefusals; }));
  EXPECT_GE(countLines, 1);
  EXPECT_LE(lines, 3 * (countLines + 1)) << "at most the limit in each interval";
}

// ---------------------------------------------------------------------------
// Sessions' limits and life

// Clients that create sessions and never activate them cannot lock others
// out: at the limit the oldest session never activated gives way to a new
// one; with every session activated, one more is refused.
TEST_F(ServerTest, SessionsNeverActivatedGiveWayToNewOnes) {
  start([](ServerConfig& c) { c.limits.maxSessions = 3; });
  std::vector<std::unique_ptr<RawOpcClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(withChannel());
    ASSERT_EQ(idle.back()->createSession("idle" + std::to_string(i)), kGood);
  }
  auto newcomer = withChannel();
  EXPECT_EQ(newcomer->openSession(), kGood);
  EXPECT_EQ(server->sessionCount(), 3);
  EXPECT_TRUE(logged("closed session idle0, never activated"));
  EXPECT_EQ(idle[0]->activateSession(), kBadSessionIdInvalid);
  EXPECT_EQ(idle[1]->activateSession(), kGood);
  EXPECT_EQ(idle[2]->activateSession(), kGood);

  auto refused = withChannel();
  EXPECT_EQ(refused->createSession(), kBadTooManySessions) << "three activated sessions: the limit";
  EXPECT_EQ(server->sessionCount(), 3);
  ReadRequest read;
  read.nodesToRead = {valueOf(NodeId::numeric(2259))};
  ReadResponse values;
  EXPECT_TRUE(newcomer->call(read, values));
}

// One client address holds at most its share of the sessions; among its
// own, the oldest never activated gives way; other addresses are served.
TEST_F(ServerTest, OneClientAddressHoldsAtMostItsShareOfSessions) {
  start([](ServerConfig& c) { c.limits.maxSessionsPerClientAddress = 2; });
  auto first = withChannel("127.0.0.2");
  ASSERT_EQ(first->openSession(), kGood);
  auto idle = withChannel("127.0.0.2");
  ASSERT_EQ(idle->createSession("idle"), kGood);
  auto second = withChannel("127.0.0.2");
  EXPECT_EQ(second->openSession(), kGood) << "the address's session never activated gives way";
  EXPECT_EQ(idle->activateSession(), kBadSessionIdInvalid);

  auto third = withChannel("127.0.0.2");
  EXPECT_EQ(third->createSession(), kBadTooManySessions) << "two activated sessions from 127.0.0.2: its limit";
  EXPECT_TRUE(logged("CreateSession refused: 2 sessions open from 127.0.0.2"));
  auto other = withChannel("127.0.0.3");
  EXPECT_EQ(other->openSession(), kGood);
  EXPECT_EQ(server->sessionCount(), 3);
}

// A session not activated ends after its short life, while an activated
// one with a long timeout stays.
TEST_F(ServerTest, ASessionNotActivatedEndsSoon) {
  start([](ServerConfig& c) { c.limits.unactivatedSessionTimeoutMs = 200; });
  auto active = connected();
  auto idle = withChannel();
  ASSERT_EQ(idle->createSession("idle"), kGood);
  EXPECT_TRUE(eventually([&] { return server->sessionCount() == 1; }));
  EXPECT_TRUE(logged("session idle was not activated in time"));
  EXPECT_EQ(idle->activateSession(), kBadSessionIdInvalid);
  ReadRequest read;
  read.nodesToRead = {valueOf(NodeId::numeric(2259))};
  ReadResponse values;
  EXPECT_TRUE(active->call(read, values));
}

// A session is activated first on the channel that created it; moved to
// another channel later, it keeps its user: another identity there is
// refused and leaves the session where it was.
TEST_F(ServerTest, ASessionMovesToAnotherChannelOnlyWithItsUser) {
  UserFile users;
  loadUsers(users, {{"operator", "s3cret"}, {"observer", "look"}});
  start([&](ServerConfig& c) {
    c.users = &users;
    c.allowPasswordWithoutEncryption = true;
  });
  ReadRequest read;
  read.nodesToRead = {valueOf(NodeId::numeric(2259))};
  ReadResponse values;
  std::uint32_t fault = kGood;

  auto owner = withChannel();
  ASSERT_EQ(owner->createSession("owned"), kGood);
  auto other = withChannel();
  other->useSession(owner->authenticationToken());
  EXPECT_EQ(other->activateSession(), kBadSessionIdInvalid) << "a first activation on another channel";
  ASSERT_EQ(owner->activateSession(userToken("operator", "s3cret")), kGood);

  const struct {
    const char* name;
    ExtensionObject identity;
    std::uint32_t result;
  } cases[] = {
      {"anonymous", {}, kBadIdentityChangeNotSupported},
      {"another user", userToken("observer", "look"), kBadIdentityChangeNotSupported},
      {"the user with a wrong password", userToken("operator", "wrong"), kBadUserAccessDenied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other->activateSession(c.identity), c.result) << c.name;
    EXPECT_TRUE(owner->call(read, values)) << c.name << ": the session stays with its client";
    EXPECT_FALSE(other->call(read, values, &fault)) << c.name;
    EXPECT_EQ(fault, kBadSessionIdInvalid) << c.name;
  }
  EXPECT_TRUE(logged("session owned cannot move to another channel with another user"));

  EXPECT_EQ(other->activateSession(userToken("operator", "s3cret")), kGood) << "the same user moves it";
  EXPECT_TRUE(other->call(read, values));
  EXPECT_FALSE(owner->call(read, values, &fault));
  EXPECT_EQ(fault, kBadSessionIdInvalid) << "no longer on the old channel";
}

// A session never activated can only be activated on its own channel: it
// ends with that channel, without waiting for its time-out.
TEST_F(ServerTest, ASessionNeverActivatedEndsWithItsChannel) {
  start([](ServerConfig& c) { c.limits.unactivatedSessionTimeoutMs = 3600000; });
  auto active = connected();
  auto idle = withChannel();
  ASSERT_EQ(idle->createSession(), kGood);
  EXPECT_EQ(server->sessionCount(), 2);
  idle.reset();
  EXPECT_TRUE(eventually([&] { return server->sessionCount() == 1; }));
}

// A session holds at most maxRegisteredNodesPerSession registrations: up
// to it each registration holds its node once, one more is refused as a
// whole; UnregisterNodes gives back one registration per entry, the end of
// the session the rest.
TEST_F(ServerTest, RegisteredNodesHaveABound) {
  start([](ServerConfig& c) { c.limits.maxRegisteredNodesPerSession = 3; });
  auto client = connected();
  const NodeId node = space->id("Test.Int32");
  const NodeId other = space->id("Test.String");
  RegisterNodesRequest three;
  three.nodesToRegister = {node, node, other};
  RegisterNodesResponse registered;
  ASSERT_TRUE(client->call(three, registered));
  EXPECT_EQ(registered.registeredNodeIds, three.nodesToRegister);
  EXPECT_EQ(space->acquireCount(node), 2);

  RegisterNodesRequest one;
  one.nodesToRegister = {other};
  std::uint32_t fault = kGood;
  EXPECT_FALSE(client->call(one, registered, &fault));
  EXPECT_EQ(fault, kBadTooManyOperations) << "one past the bound";
  EXPECT_EQ(space->acquireCount(other), 1);

  UnregisterNodesRequest unregister;
  unregister.nodesToUnregister = {node, NodeId(space->namespaceIndex(), "Test.Nothing")};
  UnregisterNodesResponse unregistered;
  ASSERT_TRUE(client->call(unregister, unregistered));
  EXPECT_EQ(space->releaseCount(node), 1) << "one of its two registrations";
  EXPECT_TRUE(client->call(one, registered)) << "room for one again";
  EXPECT_EQ(space->acquireCount(other), 2);

  CloseSessionRequest close;
  CloseSessionResponse closed;
  ASSERT_TRUE(client->call(close, closed));
  EXPECT_EQ(space->releaseCount(node), 2);
  EXPECT_EQ(space->releaseCount(other), 2);
}

// ---------------------------------------------------------------------------
// Subscriptions

// The data change filter as the standard has it: a deadband makes the
// Status/Value/Timestamp trigger act as Status/Value (a constant value with
// new time stamps reports nothing), a value that becomes NaN is reported
// once, with or without a deadband, and a NaN that stays is not; a
// deadband on a variable that holds no number is refused.
TEST_F(ServerTest, DataChangeFiltersFollowTheStandard) {
  start();
  auto client = connected();
  CreateSubscriptionRequest create;
  create.requestedPublishingInterval = 50;
  create.requestedMaxKeepAliveCount = 2;
  create.requestedLifetimeCount = 100;
  create.publishingEnabled = true;
  CreateSubscriptionResponse subscription;
  ASSERT_TRUE(client->call(create, subscription));

  CreateMonitoredItemsRequest items;
  items.subscriptionId = subscription.subscriptionId;
  items.timestampsToReturn = TimestampsToReturn::kBoth;
  auto monitor = [&](const char* name, std::uint32_t handle, DataChangeTrigger trigger, DeadbandType deadband) {
    MonitoredItemCreateRequest& item = items.itemsToCreate.emplace_back();
    item.itemToMonitor = valueOf(space->id(name));
    item.monitoringMode = MonitoringMode::kReporting;
    item.requestedParameters.clientHandle = handle;
    item.requestedParameters.samplingInterval = 50;
    item.requestedParameters.queueSize = 10;
    item.requestedParameters.filter =
        toExtensionObject(DataChangeFilter{trigger, static_cast<std::uint32_t>(deadband), 1.0});
  };
  monitor("Test.Double", 1, DataChangeTrigger::kStatusValueTimestamp, DeadbandType::kAbsolute);
  monitor("Test.Float", 2, DataChangeTrigger::kStatusValue, DeadbandType::kNone);
  monitor("Test.String", 3, DataChangeTrigger::kStatusValue, DeadbandType::kAbsolute);
  monitor("Test.Int32Array", 4, DataChangeTrigger::kStatusValue, DeadbandType::kAbsolute);
  CreateMonitoredItemsResponse created;
  ASSERT_TRUE(client->call(items, created));
  ASSERT_EQ(created.results.size(), 4u);
  EXPECT_EQ(created.results[0].statusCode, StatusCode{kGood});
  EXPECT_EQ(created.results[1].statusCode, StatusCode{kGood});
  EXPECT_EQ(created.results[2].statusCode, StatusCode{kBadFilterNotAllowed}) << "a deadband on a String";
  EXPECT_EQ(created.results[3].statusCode, StatusCode{kGood}) << "an Int32 array is numeric";

  // The handles reported by the next Publish.
  auto reported = [&] {
    PublishRequest publish;
    PublishResponse response;
    EXPECT_TRUE(client->call(publish, response));
    std::vector<std::uint32_t> handles;
    for (const ExtensionObject& o : response.notificationMessage.notificationData) {
      DataChangeNotification data;
      if (!fromExtensionObject(o, data)) continue;
      for (const auto& n : data.monitoredItems) handles.push_back(n.clientHandle);
    }
    return handles;
  };
  EXPECT_EQ(reported(), (std::vector<std::uint32_t>{1, 2, 4})) << "the initial values";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    double value;  // Test.Double, and as a float Test.Float
    std::vector<std::uint32_t> handles;
  } steps[] = {
      {"the same value with a new time stamp (the float's first change, from 1.5)", 2.25, {2}},
      {"a change within the deadband", 3.0, {2}},
      {"a change beyond it", 4.5, {1, 2}},
      {"NaN", nan, {1, 2}},
      {"NaN again", nan, {}},
      {"a number again", 4.5, {1, 2}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(space->setValue("Test.Double", Variant::of(step.value)));
    ASSERT_TRUE(space->setValue("Test.Float", Variant::of(static_cast<float>(step.value))));
    EXPECT_EQ(reported(), step.handles) << step.what;
  }
}

// A subscription of `client` that publishes every second.
std::uint32_t subscribe(RawOpcClient& client) {
  CreateSubscriptionRequest create;
  create.requestedPublishingInterval = 1000;
  create.requestedMaxKeepAliveCount = 10;
  create.requestedLifetimeCount = 100;
  CreateSubscriptionResponse created;
  EXPECT_TRUE(client.call(create, created));
  return created.subscriptionId;
}

// Creates `count` monitored items of `node` asking for queues of 4 values;
// the response.
CreateMonitoredItemsResponse monitor(RawOpcClient& client, std::uint32_t subscription, const NodeId& node,
                                     int count) {
  CreateMonitoredItemsRequest items;
  items.subscriptionId = subscription;
  for (int i = 0; i < count; ++i) {
    MonitoredItemCreateRequest& item = items.itemsToCreate.emplace_back();
    item.itemToMonitor.nodeId = node;
    item.itemToMonitor.attributeId = static_cast<std::uint32_t>(AttributeId::kValue);
    item.monitoringMode = MonitoringMode::kReporting;
    item.requestedParameters.samplingInterval = 1000;
    item.requestedParameters.queueSize = 4;
  }
  CreateMonitoredItemsResponse created;
  EXPECT_TRUE(client.call(items, created));
  return created;
}

// Each result's status code and revised queue size.
std::vector<std::pair<std::uint32_t, std::uint32_t>> outcomes(const CreateMonitoredItemsResponse& created) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> results;
  for (const auto& r : created.results) results.emplace_back(r.statusCode.code, r.revisedQueueSize);
  return results;
}

using Outcomes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Monitored items have a budget per session and in the whole server: items
// at exactly a limit are taken, one past it is refused.
TEST_F(ServerTest, MonitoredItemsHaveBudgetsPerSessionAndServer) {
  start([](ServerConfig& config) {
    config.limits.maxMonitoredItemsPerSession = 3;
    config.limits.maxMonitoredItems = 4;
  });
  const NodeId node = space->id("Test.Int32");
  auto first = connected();
  EXPECT_EQ(outcomes(monitor(*first, subscribe(*first), node, 4)),
            (Outcomes{{kGood, 4}, {kGood, 4}, {kGood, 4}, {kBadTooManyMonitoredItems, 0}}));
  auto second = connected();
  EXPECT_EQ(outcomes(monitor(*second, subscribe(*second), node, 2)),
            (Outcomes{{kGood, 4}, {kBadTooManyMonitoredItems, 0}}));
}

// The values monitored items may queue have a budget per session and in the
// whole server: a queue is revised down to what is left once one value is
// set aside for each item the session and the server may still take (so
// long queues of the first items never leave later ones without any), and
// deleting an item gives its share back.
TEST_F(ServerTest, QueuedValuesHaveBudgetsPerSessionAndServer) {
  start([](ServerConfig& config) {
    config.limits.maxMonitoredItemsPerSession = 4;
    config.limits.maxMonitoredItems = 6;
    config.limits.maxQueuedValuesPerSession = 10;
    config.limits.maxQueuedValues = 14;
  });
  const NodeId node = space->id("Test.Int32");
  auto first = connected();
  const std::uint32_t firstSubscription = subscribe(*first);
  const CreateMonitoredItemsResponse firstItems = monitor(*first, firstSubscription, node, 5);
  EXPECT_EQ(outcomes(firstItems), (Outcomes{{kGood, 4}, {kGood, 4}, {kGood, 1}, {kGood, 1}, {kBadTooManyMonitoredItems, 0}}))
      << "the session's 10 values: 4 + 4, then one each for the last two items it may have";
  auto second = connected();
  const std::uint32_t secondSubscription = subscribe(*second);
  EXPECT_EQ(outcomes(monitor(*second, secondSubscription, node, 3)),
            (Outcomes{{kGood, 3}, {kGood, 1}, {kBadTooManyMonitoredItems, 0}}))
      << "the server's last 4 values: 3, and one for its last item";

  DeleteMonitoredItemsRequest remove;
  remove.subscriptionId = firstSubscription;
  remove.monitoredItemIds = {firstItems.results[0].monitoredItemId};
  DeleteMonitoredItemsResponse removed;
  ASSERT_TRUE(first->call(remove, removed));
  EXPECT_EQ(outcomes(monitor(*second, secondSubscription, node, 1)), (Outcomes{{kGood, 4}})) << "its share is back";
}

// A budget of values smaller than the number of items allowed: items get
// one value while any is left, then Bad_OutOfMemory.
TEST_F(ServerTest, AnItemWithoutAnyValueLeftIsRefused) {
  start([](ServerConfig& config) {
    config.limits.maxMonitoredItemsPerSession = 3;
    config.limits.maxQueuedValuesPerSession = 2;
  });
  auto client = connected();
  EXPECT_EQ(outcomes(monitor(*client, subscribe(*client), space->id("Test.Int32"), 3)),
            (Outcomes{{kGood, 1}, {kGood, 1}, {kBadOutOfMemory, 0}}));
}

// Messages kept for Republish have a server-wide budget of notifications:
// beyond it the oldest kept messages go, the newest always stays.
TEST_F(ServerTest, KeptNotificationsHaveABudget) {
  start([](ServerConfig& config) { config.limits.maxRetainedNotifications = 3; });
  auto client = connected();
  CreateSubscriptionRequest create;
  create.requestedPublishingInterval = 50;
  create.requestedMaxKeepAliveCount = 100;
  create.requestedLifetimeCount = 1000;
  create.publishingEnabled = true;
  CreateSubscriptionResponse subscription;
  ASSERT_TRUE(client->call(create, subscription));
  CreateMonitoredItemsRequest items;
  items.subscriptionId = subscription.subscriptionId;
  MonitoredItemCreateRequest& item = items.itemsToCreate.emplace_back();
  item.itemToMonitor = valueOf(space->id("Test.Int32"));
  item.monitoringMode = MonitoringMode::kReporting;
  item.requestedParameters.samplingInterval = 50;
  item.requestedParameters.queueSize = 1;
  CreateMonitoredItemsResponse created;
  ASSERT_TRUE(client->call(items, created));
  std::size_t kept = 0;
  for (std::int32_t value = 1; value <= 5; ++value) {
    PublishRequest publish;  // never acknowledges
    PublishResponse response;
    ASSERT_TRUE(client->call(publish, response));
    kept = response.availableSequenceNumbers.size();
    EXPECT_LE(kept, 3u) << value;
    ASSERT_TRUE(space->setValue("Test.Int32", Variant::of(value)));
  }
  EXPECT_EQ(kept, 3u) << "one notification each: three kept";
}

TEST_F(ServerTest, ASubscriptionDeliversChangesAndKeepAlives) {
  start();
  auto client = connected();
  CreateSubscriptionRequest create;
  create.requestedPublishingInterval = 50;
  create.requestedMaxKeepAliveCount = 3;
  create.requestedLifetimeCount = 100;
  create.publishingEnabled = true;
  CreateSubscriptionResponse subscription;
  ASSERT_TRUE(client->call(create, subscription));
  EXPECT_EQ(subscription.revisedPublishingInterval, 50);

  CreateMonitoredItemsRequest items;
  items.subscriptionId = subscription.subscriptionId;
  items.timestampsToReturn = TimestampsToReturn::kBoth;
  MonitoredItemCreateRequest item;
  item.itemToMonitor = valueOf(space->id("Test.Int32"));
  item.monitoringMode = MonitoringMode::kReporting;
  item.requestedParameters.clientHandle = 77;
  item.requestedParameters.samplingInterval = 1;  // revised up to the minimum
  item.requestedParameters.queueSize = 10;
  items.itemsToCreate = {item};
  item.itemToMonitor = valueOf(NodeId(space->namespaceIndex(), "Test.Nothing"));
  items.itemsToCreate.push_back(item);
  CreateMonitoredItemsResponse created;
  ASSERT_TRUE(client->call(items, created));
  ASSERT_EQ(created.results.size(), 2u);
  EXPECT_EQ(created.results[0].statusCode, StatusCode{kGood});
  EXPECT_EQ(created.results[0].revisedSamplingInterval, 50);
  EXPECT_EQ(created.results[1].statusCode, StatusCode{kBadNodeIdUnknown});
  EXPECT_EQ(space->acquireCount(space->id("Test.Int32")), 1) << "the node is in use";

  auto nextPublish = [&](std::vector<SubscriptionAcknowledgement> acks = {}) {
    PublishRequest publish;
    publish.subscriptionAcknowledgements = std::move(acks);
    PublishResponse response;
    EXPECT_TRUE(client->call(publish, response));
    return response;
  };
  auto changesOf = [](const PublishResponse& r) {
    std::vector<DataValue> values;
    for (const ExtensionObject& o : r.notificationMessage.notificationData) {
      DataChangeNotification data;
      if (fromExtensionObject(o, data)) {
        for (const auto& n : data.monitoredItems) {
          EXPECT_EQ(n.clientHandle, 77u);
          values.push_back(n.value);
        }
      }
    }
    return values;
  };
  PublishResponse first = nextPublish();
  std::vector<DataValue> initial = changesOf(first);
  ASSERT_EQ(initial.size(), 1u) << "the initial value at once";
  EXPECT_EQ(initial[0].value, Variant::of(std::int32_t{-32}));
  EXPECT_TRUE(initial[0].serverTimestamp.has_value());
  EXPECT_EQ(first.availableSequenceNumbers, std::vector<std::uint32_t>{first.notificationMessage.sequenceNumber});

  ASSERT_TRUE(space->setValue("Test.Int32", Variant::of(std::int32_t{5})));
  PublishResponse second = nextPublish({{subscription.subscriptionId, first.notificationMessage.sequenceNumber}});
  std::vector<DataValue> change = changesOf(second);
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].value, Variant::of(std::int32_t{5}));
  EXPECT_EQ(second.results, std::vector<StatusCode>{StatusCode{kGood}}) << "the acknowledgement";
  EXPECT_EQ(second.notificationMessage.sequenceNumber, first.notificationMessage.sequenceNumber + 1);

  // Nothing changes: a keep-alive (no notifications, the next sequence
  // number not used up).
  PublishResponse keepAlive = nextPublish();
  EXPECT_TRUE(keepAlive.notificationMessage.notificationData.empty());
  EXPECT_EQ(keepAlive.notificationMessage.sequenceNumber, second.notificationMessage.sequenceNumber + 1);

  RepublishRequest republish;
  republish.subscriptionId = subscription.subscriptionId;
  republish.retransmitSequenceNumber = second.notificationMessage.sequenceNumber;
  RepublishResponse again;
  ASSERT_TRUE(client->call(republish, again));
  EXPECT_EQ(again.notificationMessage, second.notificationMessage);

  DeleteSubscriptionsRequest remove;
  remove.subscriptionIds = {subscription.subscriptionId, 999};
  DeleteSubscriptionsResponse removed;
  ASSERT_TRUE(client->call(remove, removed));
  EXPECT_EQ(removed.results, (std::vector<StatusCode>{StatusCode{kGood}, StatusCode{kBadSubscriptionIdInvalid}}));
  EXPECT_EQ(space->releaseCount(space->id("Test.Int32")), 1) << "released with its subscription";
}

// ---------------------------------------------------------------------------
// What a crawling client reads

// Every variable below Root (the Server object with its diagnostics, the
// test space, the properties of the types), found and read as a client that
// crawls the address space finds and reads them: none answers a Null value
// with a Good status.
// A variable whose provider has no value to give reads
// Bad_WaitingForInitialData, through Read and through a monitored item.
TEST_F(ServerTest, NoVariableReadsNullWithAGoodStatus) {
  start();
  ASSERT_TRUE(space->setValue("Test.ReadOnly", Variant{}));
  auto client = connected();
  std::vector<NodeId> variables;
  std::set<NodeId> seen{NodeId::numeric(ids::kRootFolder)};
  std::vector<NodeId> toBrowse{NodeId::numeric(ids::kRootFolder)};
  auto take = [&](const BrowseResult& result) {
    EXPECT_EQ(result.statusCode, StatusCode{kGood});
    for (const ReferenceDescription& r : result.references) {
      if (r.nodeId.serverIndex != 0 || !seen.insert(r.nodeId.nodeId).second) continue;
      if (r.nodeClass == NodeClass::kVariable) variables.push_back(r.nodeId.nodeId);
      toBrowse.push_back(r.nodeId.nodeId);
    }
  };
  while (!toBrowse.empty()) {
    BrowseRequest browse;
    BrowseDescription d;
    d.nodeId = toBrowse.back();
    toBrowse.pop_back();
    d.referenceTypeId = NodeId::numeric(ids::kHierarchicalReferences);
    d.includeSubtypes = true;
    d.resultMask = BrowseResultMask::kNodeClass;
    browse.nodesToBrowse = {d};
    BrowseResponse browsed;
    ASSERT_TRUE(client->call(browse, browsed));
    ASSERT_EQ(browsed.results.size(), 1u);
    take(browsed.results[0]);
    for (ByteString next = browsed.results[0].continuationPoint; !next.bytes.empty();) {
      BrowseNextRequest more;
      more.continuationPoints = {next};
      BrowseNextResponse answer;
      ASSERT_TRUE(client->call(more, answer));
      ASSERT_EQ(answer.results.size(), 1u);
      take(answer.results[0]);
      next = answer.results[0].continuationPoint;
    }
  }
  ReadRequest read;
  for (const NodeId& v : variables) read.nodesToRead.push_back(valueOf(v));
  ReadResponse values;
  ASSERT_TRUE(client->call(read, values));
  ASSERT_EQ(values.results.size(), variables.size());
  std::vector<std::string> nullAndGood;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const DataValue& v = values.results[i];
    if (!(v.status && v.status->isBad()) && (!v.value || v.value->isNull())) nullAndGood.push_back(variables[i].toString());
  }
  EXPECT_GT(variables.size(), 100u) << "the Server object's variables, the test space's and the types' properties";
  EXPECT_EQ(nullAndGood, std::vector<std::string>{});
  const auto readOnly = std::find(variables.begin(), variables.end(), space->id("Test.ReadOnly"));
  ASSERT_NE(readOnly, variables.end());
  EXPECT_EQ(values.results[readOnly - variables.begin()].status, StatusCode{kBadWaitingForInitialData});

  CreateSubscriptionRequest create;
  create.requestedPublishingInterval = 50;
  create.requestedMaxKeepAliveCount = 3;
  create.requestedLifetimeCount = 100;
  create.publishingEnabled = true;
  CreateSubscriptionResponse subscription;
  ASSERT_TRUE(client->call(create, subscription));
  CreateMonitoredItemsRequest items;
  items.subscriptionId = subscription.subscriptionId;
  MonitoredItemCreateRequest item;
  item.itemToMonitor = valueOf(space->id("Test.ReadOnly"));
  item.monitoringMode = MonitoringMode::kReporting;
  items.itemsToCreate = {item};
  CreateMonitoredItemsResponse created;
  ASSERT_TRUE(client->call(items, created));
  ASSERT_EQ(created.results.size(), 1u);
  PublishRequest publish;
  PublishResponse published;
  ASSERT_TRUE(client->call(publish, published));
  ASSERT_EQ(published.notificationMessage.notificationData.size(), 1u);
  DataChangeNotification change;
  ASSERT_TRUE(fromExtensionObject(published.notificationMessage.notificationData[0], change));
  ASSERT_EQ(change.monitoredItems.size(), 1u);
  EXPECT_EQ(change.monitoredItems[0].value.status, StatusCode{kBadWaitingForInitialData});
}

// The diagnostics summary counts what clients do: sessions opened and
// closed, refused, and ended by their channel, requests refused,
// subscriptions created and deleted; the summary structure agrees with its
// variables.
TEST_F(ServerTest, DiagnosticsCountersFollowSessionsAndSubscriptions) {
  start([](ServerConfig& c) { c.limits.unactivatedSessionTimeoutMs = 3600000; });
  auto observer = connected();
  constexpr std::uint32_t kSummary = 2275;
  struct Counter {
    const char* name;
    std::uint32_t id;
    std::uint32_t ServerDiagnosticsSummaryDataType::*field;
  };
  using S = ServerDiagnosticsSummaryDataType;
  const Counter counters[] = {
      {"ServerViewCount", 2276, &S::serverViewCount},
      {"CurrentSessionCount", 2277, &S::currentSessionCount},
      {"CumulatedSessionCount", 2278, &S::cumulatedSessionCount},
      {"SecurityRejectedSessionCount", 2279, &S::securityRejectedSessionCount},
      {"RejectedSessionCount", 3705, &S::rejectedSessionCount},
      {"SessionTimeoutCount", 2281, &S::sessionTimeoutCount},
      {"SessionAbortCount", 2282, &S::sessionAbortCount},
      {"PublishingIntervalCount", 2284, &S::publishingIntervalCount},
      {"CurrentSubscriptionCount", 2285, &S::currentSubscriptionCount},
      {"CumulatedSubscriptionCount", 2286, &S::cumulatedSubscriptionCount},
      {"SecurityRejectedRequestsCount", 2287, &S::securityRejectedRequestsCount},
      {"RejectedRequestsCount", 2288, &S::rejectedRequestsCount},
  };
  // The summary as its structure, checked against its variables.
  auto summary = [&] {
    ReadRequest read;
    read.nodesToRead = {valueOf(NodeId::numeric(kSummary))};
    for (const Counter& c : counters) read.nodesToRead.push_back(valueOf(NodeId::numeric(c.id)));
    ReadResponse values;
    S whole;
    EXPECT_TRUE(observer->call(read, values));
    const ExtensionObject* encoded =
        values.results.size() == read.nodesToRead.size() && values.results[0].value
            ? std::get_if<ExtensionObject>(&values.results[0].value->scalar)
            : nullptr;
    if (encoded == nullptr) {
      ADD_FAILURE() << "no summary";
      return whole;
    }
    EXPECT_TRUE(fromExtensionObject(*encoded, whole));
    for (std::size_t i = 0; i < std::size(counters); ++i) {
      EXPECT_EQ(values.results[i + 1].value, Variant::of(whole.*counters[i].field)) << counters[i].name;
    }
    return whole;
  };
  const S before = summary();
  EXPECT_EQ(before.currentSessionCount, 1u);
  EXPECT_EQ(before.cumulatedSessionCount, 1u);

  {
    auto passing = connected();
    EXPECT_EQ(summary().currentSessionCount, 2u);
    CloseSessionRequest close;
    CloseSessionResponse closed;
    ASSERT_TRUE(passing->call(close, closed));
  }
  auto refused = withChannel();
  ASSERT_EQ(refused->createSession(), kGood);
  EXPECT_EQ(refused->activateSession(userToken("user", "password")), kBadIdentityTokenInvalid)
      << "no user file: anonymous only";
  refused.reset();
  EXPECT_TRUE(eventually([&] { return server->sessionCount() == 1; }));
  S after = summary();
  EXPECT_EQ(after.currentSessionCount, 1u);
  EXPECT_EQ(after.cumulatedSessionCount, 3u);
  EXPECT_EQ(after.rejectedSessionCount, 1u);
  EXPECT_EQ(after.securityRejectedSessionCount, 1u);
  EXPECT_EQ(after.sessionAbortCount, 1u) << "the session never activated ended with its channel";
  EXPECT_EQ(after.rejectedRequestsCount, before.rejectedRequestsCount + 1);
  EXPECT_EQ(after.securityRejectedRequestsCount, before.securityRejectedRequestsCount + 1);
  EXPECT_EQ(after.sessionTimeoutCount, 0u);
  EXPECT_EQ(after.serverViewCount, 0u) << "the server has no views";

  std::vector<std::uint32_t> ids;
  for (const double interval : {100.0, 100.0, 200.0}) {
    CreateSubscriptionRequest create;
    create.requestedPublishingInterval = interval;
    create.requestedMaxKeepAliveCount = 10;
    create.requestedLifetimeCount = 100;
    CreateSubscriptionResponse created;
    ASSERT_TRUE(observer->call(create, created));
    ids.push_back(created.subscriptionId);
  }
  after = summary();
  EXPECT_EQ(after.currentSubscriptionCount, 3u);
  EXPECT_EQ(after.cumulatedSubscriptionCount, 3u);
  EXPECT_EQ(after.publishingIntervalCount, 2u) << "100 ms and 200 ms";
  DeleteSubscriptionsRequest remove;
  remove.subscriptionIds = {ids[0], ids[2]};
  DeleteSubscriptionsResponse removed;
  ASSERT_TRUE(observer->call(remove, removed));
  after = summary();
  EXPECT_EQ(after.currentSubscriptionCount, 1u);
  EXPECT_EQ(after.cumulatedSubscriptionCount, 3u);
  EXPECT_EQ(after.publishingIntervalCount, 1u);
}

}  // namespace
}  // namespace opcua
