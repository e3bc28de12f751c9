// opcwatch as a user runs it, against the stack's test server
// (opcua_test_server, namespace "urn:lumbra:test") on loopback, and the
// client library it is built on (opcua/client.h) where the program does not
// reach: Browse, a Publish left waiting while other requests go on.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/client.h"
#include "support/driver_fixture.h"

namespace lumbra::test {
namespace {

constexpr char kTestNamespace[] = "urn:lumbra:test";

class OpcwatchTest : public NoDriverTest {
 protected:
  // Starts the test server with `args`; false (with a failure) when it does
  // not listen.
  bool startServer(const std::vector<std::string>& args = {}) {
    if (!server_.start(binDir() + "/opcua_test_server", args, {}, workDir() + "/server.out")) return false;
    if (!server_.waitForOutput("port ")) {
      ADD_FAILURE() << "the test server did not start: " << server_.output();
      return false;
    }
    const std::string output = server_.output();
    endpoint_ = "opc.tcp://127.0.0.1:" + std::to_string(std::stoi(output.substr(output.find("port ") + 5)));
    return true;
  }

  void TearDown() override {
    if (server_.running()) {
      kill(server_.pid(), SIGTERM);
      EXPECT_TRUE(server_.waitForExit());
      EXPECT_EQ(server_.exitCode(), 0) << server_.output();
    }
    NoDriverTest::TearDown();
  }

  std::unique_ptr<ChildProcess> startWatch(const std::vector<std::string>& items) {
    std::vector<std::string> args = {"--endpoint", endpoint_, "--namespace", kTestNamespace, "--interval", "50"};
    args.insert(args.end(), items.begin(), items.end());
    auto watch = std::make_unique<ChildProcess>();
    watch->start(binDir() + "/opcwatch", args, {}, workDir() + "/opcwatch" + std::to_string(++watches_) + ".out");
    return watch;
  }

  // A connected client, or a failure.
  std::unique_ptr<opcua::Client> connectClient() {
    auto client = std::make_unique<opcua::Client>();
    const opcua::ClientStatus status = client->connect(endpoint_);
    EXPECT_TRUE(status.ok()) << status.toString();
    return client;
  }

  ChildProcess server_;
  std::string endpoint_;
  int watches_ = 0;
};

// A TCP port on loopback that nothing listens on (bound, then closed).
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  socklen_t length = sizeof where;
  getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  close(fd);
  return ntohs(where.sin_port);
}

// The initial values and the unknown item come as lines; a value written by
// another client arrives as a line; SIGINT ends the program with 0 after it
// closed its session: with two sessions allowed, the writer's and a new one
// fit only when opcwatch's is gone.
TEST_F(OpcwatchTest, PrintsChangesAndClosesItsSessionOnSigint) {
  ASSERT_TRUE(startServer({"--max-sessions", "2"}));
  auto watch = startWatch({"Test.Int32", "Test.Missing", "ns=0;i=2262"});
  EXPECT_TRUE(watch->waitForOutput("  Test.Int32    -32  Good\n")) << watch->output();
  EXPECT_TRUE(watch->waitForOutput("  Test.Missing  -  BadNodeIdUnknown\n")) << watch->output();
  EXPECT_TRUE(watch->waitForOutput("  ns=0;i=2262   \"urn:")) << watch->output();

  auto writer = connectClient();
  std::uint16_t ns = 0;
  ASSERT_TRUE(writer->namespaceIndex(kTestNamespace, &ns).ok());
  std::uint32_t written = opcua::kBadUnexpectedError;
  ASSERT_TRUE(
      writer->writeValue(opcua::NodeId(ns, "Test.Int32"), opcua::Variant::of(std::int32_t{4711}), &written).ok());
  EXPECT_EQ(written, opcua::kGood);
  EXPECT_TRUE(watch->waitForOutput("  Test.Int32    4711  Good\n")) << watch->output();

  opcua::Client third;
  EXPECT_EQ(third.connect(endpoint_).code, opcua::kBadTooManySessions);

  ASSERT_EQ(kill(watch->pid(), SIGINT), 0);
  ASSERT_TRUE(watch->waitForExit());
  EXPECT_EQ(watch->exitCode(), 0) << watch->output();
  opcua::Client another;
  const opcua::ClientStatus connected = another.connect(endpoint_);
  EXPECT_TRUE(connected.ok()) << connected.toString();
  EXPECT_TRUE(another.disconnect().ok());
  EXPECT_TRUE(writer->disconnect().ok());
}

TEST_F(OpcwatchTest, ReportsWhatItCannotDo) {
  ASSERT_TRUE(startServer());
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string text;
  };
  const std::string refused = "opc.tcp://127.0.0.1:" + std::to_string(closedPort());
  const std::vector<Case> cases = {
      {{"--endpoint", refused, "GROUP1.md13"}, 1, "cannot connect to 127.0.0.1:"},
      {{"--endpoint", "localhost:4840", "GROUP1.md13"}, 1, "not an endpoint URL"},
      // The test server has no item namespace.
      {{"--endpoint", endpoint_, "GROUP1.md13"}, 1, "the server has no namespace urn:lumbra:items"},
      {{"--endpoint", endpoint_, "ns=0;s=Nothing"}, 1, "none of the items can be watched"},
      {{"--interval", "0", "GROUP1.md13"}, 2, "bad interval"},
      {{}, 2, "no items to watch"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RunResult result =
        runProgram(binDir() + "/opcwatch", c.args, {}, workDir() + "/run" + std::to_string(++run) + ".out");
    EXPECT_EQ(result.exit_code, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.text), std::string::npos) << result.output;
  }
}

// The client's other services; responses matched to their requests by
// request id (the server answers in order, the client collects in reverse);
// a Publish wait ended by the interrupt descriptor and collected later.
TEST_F(OpcwatchTest, ClientMatchesResponsesToRequestsAndResumesAnInterruptedPublish) {
  ASSERT_TRUE(startServer());
  auto client = connectClient();
  std::uint16_t ns = 0;
  ASSERT_TRUE(client->namespaceIndex(kTestNamespace, &ns).ok());

  opcua::BrowseDescription objects;
  objects.nodeId = opcua::NodeId::numeric(opcua::ids::kObjectsFolder);
  objects.referenceTypeId = opcua::NodeId::numeric(opcua::ids::kOrganizes);
  objects.resultMask = opcua::BrowseResultMask::kAll;
  std::vector<opcua::BrowseResult> browsed;
  ASSERT_TRUE(client->browse({objects}, &browsed).ok());
  bool foundTest = false;
  for (const auto& reference : browsed[0].references) foundTest |= reference.browseName.name == "Test";
  EXPECT_TRUE(foundTest);

  std::vector<opcua::DataValue> values;
  ASSERT_TRUE(
      client->readValues({opcua::NodeId(ns, "Test.ReadOnly"), opcua::NodeId(ns, "Test.Nothing")}, &values).ok());
  EXPECT_EQ(values[0].value, opcua::Variant::of(std::int32_t{42}));
  EXPECT_EQ(values[1].status, opcua::StatusCode{opcua::kBadNodeIdUnknown});
  opcua::ReadRequest first;
  first.nodesToRead.resize(1);
  first.nodesToRead[0].nodeId = opcua::NodeId(ns, "Test.ReadOnly");
  first.nodesToRead[0].attributeId = static_cast<std::uint32_t>(opcua::AttributeId::kValue);
  opcua::ReadRequest second = first;
  second.nodesToRead[0].attributeId = static_cast<std::uint32_t>(opcua::AttributeId::kBrowseName);
  std::uint32_t firstId = 0;
  std::uint32_t secondId = 0;
  ASSERT_TRUE(client->send(first, &firstId).ok());
  ASSERT_TRUE(client->send(second, &secondId).ok());
  opcua::ReadResponse secondRead;
  opcua::ReadResponse firstRead;
  ASSERT_TRUE(client->receive(secondId, &secondRead, std::chrono::seconds(10)).ok());
  ASSERT_TRUE(client->receive(firstId, &firstRead, std::chrono::seconds(10)).ok());
  EXPECT_EQ(secondRead.results.at(0).value, opcua::Variant::of(opcua::QualifiedName{ns, "ReadOnly"}));
  EXPECT_EQ(firstRead.results.at(0).value, opcua::Variant::of(std::int32_t{42}));

  std::uint32_t written = opcua::kGood;
  ASSERT_TRUE(
      client->writeValue(opcua::NodeId(ns, "Test.ReadOnly"), opcua::Variant::of(std::int32_t{1}), &written).ok());
  EXPECT_EQ(written, opcua::kBadNotWritable);

  opcua::SubscriptionParameters parameters;
  parameters.publishingIntervalMs = 50;
  parameters.maxKeepAliveCount = 10000;  // no keep-alive answers while the test runs
  opcua::CreateSubscriptionResponse subscription;
  ASSERT_TRUE(client->createSubscription(parameters, &subscription).ok());
  std::uint32_t publishId = 0;
  ASSERT_TRUE(client->sendPublish({}, &publishId).ok());

  int interrupt[2];
  ASSERT_EQ(pipe(interrupt), 0);
  ASSERT_EQ(write(interrupt[1], "x", 1), 1);
  client->setInterruptFd(interrupt[0]);
  opcua::PublishResponse published;
  EXPECT_EQ(client->receivePublish(publishId, &published, std::chrono::seconds(10)).code,
            opcua::kBadRequestInterrupted);
  client->setInterruptFd(-1);
  close(interrupt[0]);
  close(interrupt[1]);

  // A value to publish; the interrupted Publish request takes it.
  opcua::MonitoredItemCreateRequest item;
  item.itemToMonitor.nodeId = opcua::NodeId(ns, "Test.ReadOnly");
  item.itemToMonitor.attributeId = static_cast<std::uint32_t>(opcua::AttributeId::kValue);
  item.monitoringMode = opcua::MonitoringMode::kReporting;
  item.requestedParameters.clientHandle = 7;
  item.requestedParameters.samplingInterval = 50;
  item.requestedParameters.queueSize = 1;
  std::vector<opcua::MonitoredItemCreateResult> created;
  ASSERT_TRUE(client->createMonitoredItems(subscription.subscriptionId, {item}, &created).ok());
  ASSERT_EQ(created[0].statusCode, opcua::StatusCode{opcua::kGood});
  ASSERT_TRUE(client->receivePublish(publishId, &published, std::chrono::seconds(10)).ok());
  const auto changes = opcua::Client::dataChanges(published.notificationMessage);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].clientHandle, 7u);
  EXPECT_EQ(changes[0].value.value, opcua::Variant::of(std::int32_t{42}));

  std::vector<opcua::StatusCode> deleted;
  ASSERT_TRUE(client->deleteMonitoredItems(subscription.subscriptionId, {created[0].monitoredItemId}, &deleted).ok());
  EXPECT_EQ(deleted[0], opcua::StatusCode{opcua::kGood});
  EXPECT_TRUE(client->disconnect().ok());
}

}  // namespace
}  // namespace lumbra::test
