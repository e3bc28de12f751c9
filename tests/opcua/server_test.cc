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
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua/namespace0.h"
#include "opcua/user_file.h"
#include "support/opcua_raw_client.h"
#include "support/opcua_test_space.h"

namespace opcua {
namespace {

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
    if (server) server->stop();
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
  bool logged(const std::string& part) {
    std::lock_guard<std::mutex> hold(logMutex);
    for (const std::string& line : logLines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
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
  const std::string path = ::testing::TempDir() + "/users" + std::to_string(getpid());
  std::ofstream(path) << "# users\noperator:" << *UserFile::hash("s3cret") << "\n";
  UserFile users;
  std::string error;
  ASSERT_TRUE(users.load(path, &error)) << error;
  bool allow = true;
  start([&](ServerConfig& c) {
    c.users = &users;
    c.allowPasswordWithoutEncryption = allow;
  });
  auto token = [](const std::string& user, const std::string& password) {
    UserNameIdentityToken t;
    t.policyId = "username";
    t.userName = user;
    t.password = ByteString{password};
    return toExtensionObject(t);
  };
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
    EXPECT_EQ(client.openSession(token(c.user, c.password)), c.result) << c.user << " " << c.password;
  }
  EXPECT_TRUE(logged("wrong user name or password for user operator"));
  std::lock_guard<std::mutex> hold(logMutex);
  for (const std::string& line : logLines) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << "never a password: " << line;
  }
  std::filesystem::remove(path);
}

TEST_F(ServerTest, APasswordWithoutEncryptionIsRefusedUnlessAllowed) {
  UserFile users;
  start([&](ServerConfig& c) { c.users = &users; });
  UserNameIdentityToken t;
  t.policyId = "username";
  t.userName = "operator";
  t.password = ByteString{"s3cret"};
  RawOpcClient client;
  ASSERT_TRUE(client.connect(server->port()));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.openChannel());
  EXPECT_EQ(client.openSession(toExtensionObject(t)), kBadIdentityTokenRejected);
  EXPECT_TRUE(logged("passwords without encryption are not allowed"));
}

// ---------------------------------------------------------------------------
// Subscriptions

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

}  // namespace
}  // namespace opcua
