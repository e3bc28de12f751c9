// The server's state and the service families' entry points, shared by the
// server's .cc files (server.cc: dispatch, sessions' life, responses;
// services_discovery.cc, services_session.cc, services_attribute.cc,
// services_view.cc, services_subscription.cc). Internal to the stack.
//
// Thread safety: everything here lives on the network thread.
#ifndef LUMBRA_OPCUA_SERVER_INTERNAL_H
#define LUMBRA_OPCUA_SERVER_INTERNAL_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "opcua/codec.h"
#include "opcua/log_text.h"
#include "opcua/namespace0.h"
#include "opcua/server.h"
#include "opcua/services.h"
#include "opcua/status_codes.h"

namespace opcua {

using Clock = std::chrono::steady_clock;

// The references left over from a Browse, waiting for BrowseNext.
struct BrowseContinuation {
  std::vector<ReferenceDescription> remaining;
  std::uint32_t maxReferences = 0;
};

struct PendingPublish {
  RequestContext context;
  std::uint32_t requestHandle = 0;
  Clock::time_point deadline;  // from the request's timeout hint; max() for none
  std::vector<StatusCode> results;  // of the request's acknowledgements
};

struct MonitoredItem {
  std::uint32_t id = 0;
  ReadValueId item;
  TimestampsToReturn timestamps = TimestampsToReturn::kBoth;
  MonitoringMode mode = MonitoringMode::kReporting;
  std::uint32_t clientHandle = 0;
  double samplingIntervalMs = 0;
  std::uint32_t queueSize = 1;
  bool discardOldest = true;
  DataChangeTrigger trigger = DataChangeTrigger::kStatusValue;
  DeadbandType deadbandType = DeadbandType::kNone;
  double deadbandValue = 0;
  Clock::time_point nextSample;
  bool hasLast = false;
  DataValue last;               // the last value reported (for the filter)
  std::deque<DataValue> queue;  // values waiting for a publish
  bool overflow = false;
};

struct Subscription {
  std::uint32_t id = 0;
  std::uint32_t sessionId = 0;  // Session::number
  double publishingIntervalMs = 0;
  std::uint32_t lifetimeCount = 0;
  std::uint32_t maxKeepAliveCount = 0;
  std::uint32_t maxNotificationsPerPublish = 0;
  bool publishingEnabled = true;
  std::uint8_t priority = 0;
  Clock::time_point nextPublish;
  std::uint32_t keepAliveCounter = 0;
  std::uint32_t lifetimeCounter = 0;
  std::uint32_t nextSequenceNumber = 1;
  bool sentFirst = false;  // a first message (keep-alive) goes out at once
  bool late = false;       // notifications waited at an interval without a Publish request
  std::map<std::uint32_t, NotificationMessage> retransmission;  // by sequence number
  std::map<std::uint32_t, std::size_t> retainedCounts;  // notifications of each kept message
  std::map<std::uint32_t, MonitoredItem> items;
  std::uint32_t nextItemId = 1;
  // The earliest time an item is due for sampling: the items are walked
  // only then, not at every tick.
  Clock::time_point nextSampleDue = Clock::time_point::min();
  // Items whose queue holds values, each once, oldest first (an item that
  // went away or emptied its queue meanwhile is skipped).
  std::deque<std::uint32_t> ready;
};

struct Session {
  std::uint32_t number = 0;  // internal key
  NodeId sessionId;
  NodeId authenticationToken;
  std::string name;
  double timeoutMs = 0;
  Clock::time_point lastUse;
  std::uint32_t channelId = 0;  // the channel it is bound to
  std::string clientAddress;    // of the client that created it
  bool activated = false;
  std::string user;  // empty: anonymous
  std::string endpointUrl;
  std::map<std::string, BrowseContinuation> continuations;  // by continuation point
  std::uint32_t nextContinuation = 1;
  // Registered nodes, each with how often it is registered (each
  // registration holds the node once); an ordered map, so that no choice of
  // node ids slows its look-ups down.
  std::map<NodeId, std::uint32_t> registered;
  std::uint32_t registrations = 0;  // the sum of the counts
  std::deque<PendingPublish> publishQueue;
  std::vector<std::uint32_t> subscriptions;
  // Its monitored items and the values their queues may hold (the budgets
  // of ServerLimits).
  std::uint64_t monitoredItems = 0;
  std::uint64_t queuedValues = 0;
};

// What a request's nodes are asked before it is answered.
enum class NodeWait {
  kValue,  // AddressSpace::valueWait: a value on its way
  kWrite,  // AddressSpace::writeWait: the work a write started
};

// The nodes a waiting request holds (acquired until it is answered) and
// the latest time of its answer.
struct WaitingNodes {
  std::vector<NodeId> held;
  Clock::time_point deadline;
};

// A Read that waits for values on their way.
struct PendingRead {
  RequestContext context;
  std::uint32_t session = 0;  // its number
  ReadRequest request;
  WaitingNodes wait;
};

// A Write whose answer waits for the work it started.
struct PendingWrite {
  RequestContext context;
  WriteResponse response;
  WaitingNodes wait;
};

struct Server::Impl {
  explicit Impl(Server& owner, ServerConfig configuration);

  Server& owner;
  ServerConfig config;
  std::string applicationUri;
  DateTime startTime;
  Namespace0 ns0;
  std::vector<std::string> namespaces;
  std::map<std::uint16_t, AddressSpace*> spaces;
  SecureChannelLayer channels;
  TcpServer transport;

  std::map<std::uint32_t, Session> sessions;  // by number
  std::uint32_t nextSessionNumber = 1;
  std::map<std::uint32_t, Subscription> subscriptions;  // by id
  std::uint32_t nextSubscriptionId = 1;
  std::deque<PendingRead> pendingReads;  // in the order they came
  // The server-wide books of the monitored item budgets (ServerLimits).
  std::uint64_t monitoredItemTotal = 0;
  std::uint64_t queuedValueTotal = 0;
  std::uint64_t retainedNotificationTotal = 0;
  std::deque<PendingWrite> pendingWrites;  // in the order they came
  LogLineLimit repeatedLines;  // for logRepeatable; flushed by tick
  // The counts since start of the ServerDiagnosticsSummary; the current
  // ones and ServerViewCount are left 0 here (diagnosticsSummary() fills
  // them in).
  ServerDiagnosticsSummaryDataType counts;

  // ---- helpers (server.cc)
  // The provider of `node`'s namespace; null when there is none.
  AddressSpace* spaceOf(const NodeId& node);
  DataValue readAttribute(const NodeId& node, AttributeId attribute);
  Session* sessionByToken(const NodeId& token);
  // Makes room for one more session from `clientAddress` within the
  // session limits, closing the oldest session never activated where a
  // limit is reached; false when a limit is reached and no such session is
  // there to close.
  bool roomForSession(const std::string& clientAddress);
  // Binds `session` to the channel `channelId` (0: none) and tells the
  // channel layer, which keeps channels with a session from timing out.
  void assignChannel(Session& session, std::uint32_t channelId);
  void closeSession(std::uint32_t number, bool deleteSubscriptions);
  ResponseHeader responseHeader(const RequestHeader& request, std::uint32_t status = kGood) const;
  // `counts` with the current sessions, subscriptions and publishing
  // intervals.
  ServerDiagnosticsSummaryDataType diagnosticsSummary() const;
  // Counts a CreateSession or ActivateSession answered with `status`.
  void countRejectedSession(std::uint32_t status);
  // Encodes and sends `response`; a ServiceFault Bad_ResponseTooLarge when
  // it does not fit the client's limits. fault() counts the request as
  // rejected.
  template <typename T>
  void respond(const RequestContext& context, const T& response);
  void fault(const RequestContext& context, std::uint32_t requestHandle, std::uint32_t status);
  // Answers a request of `count` operations as a whole when it has none
  // (Bad_NothingToDo) or more than `limit` (Bad_TooManyOperations); true
  // when it did, and the request is done.
  bool refusedOperations(const RequestContext& context, const RequestHeader& header, std::size_t count,
                         std::uint32_t limit = UINT32_MAX);
  void logLine(const std::string& line) const;
  // logLine for a line a client can make the server repeat, through the
  // limit on repeated lines (`kind` groups them, e.g. "ActivateSession").
  void logRepeatable(const std::string& kind, const std::string& line);
  ApplicationDescription applicationDescription(const std::string& endpointUrl) const;
  std::vector<EndpointDescription> endpoints(const std::string& endpointUrl) const;
  void setUpNamespace0();

  // ---- service families; each answers the request itself.
  void getEndpoints(const RequestContext& c, GetEndpointsRequest& r);
  void findServers(const RequestContext& c, FindServersRequest& r);
  void createSession(const RequestContext& c, CreateSessionRequest& r);
  void activateSession(const RequestContext& c, ActivateSessionRequest& r);
  void closeSessionService(const RequestContext& c, Session& s, CloseSessionRequest& r);
  void read(const RequestContext& c, Session& s, ReadRequest& r);
  void write(const RequestContext& c, Session& s, WriteRequest& r);
  // Reads the nodes of a checked Read request and sends the response.
  void answerRead(const RequestContext& c, const ReadRequest& r);
  // Acquires each of `nodes` that asks for a wait of `kind` (more than
  // zero) into `out`, with the deadline of the longest; false when none
  // asks for one.
  bool holdWaitingNodes(const std::vector<NodeId>& nodes, NodeWait kind, WaitingNodes& out);
  // Whether the wait is over (`all`, the deadline passed, or every node
  // says zero); the nodes are released then, before the request is
  // answered, so that a client holding the answer finds them no longer
  // held by it.
  bool waitOver(WaitingNodes& wait, NodeWait kind, Clock::time_point now, bool all);
  // Answers the waiting Reads whose values came or whose time is up; with
  // `all`, every one (the server stops).
  void finishPendingReads(Clock::time_point now, bool all);
  // Answers the waiting Writes whose work is done or whose time is up; with
  // `all`, every one without an answer (the server stops).
  void finishPendingWrites(Clock::time_point now, bool all);
  void browse(const RequestContext& c, Session& s, BrowseRequest& r);
  void browseNext(const RequestContext& c, Session& s, BrowseNextRequest& r);
  void translate(const RequestContext& c, Session& s, TranslateBrowsePathsToNodeIdsRequest& r);
  void registerNodes(const RequestContext& c, Session& s, RegisterNodesRequest& r);
  void unregisterNodes(const RequestContext& c, Session& s, UnregisterNodesRequest& r);
  void createSubscription(const RequestContext& c, Session& s, CreateSubscriptionRequest& r);
  void modifySubscription(const RequestContext& c, Session& s, ModifySubscriptionRequest& r);
  void setPublishingMode(const RequestContext& c, Session& s, SetPublishingModeRequest& r);
  void deleteSubscriptions(const RequestContext& c, Session& s, DeleteSubscriptionsRequest& r);
  void publish(const RequestContext& c, Session& s, PublishRequest& r);
  void republish(const RequestContext& c, Session& s, RepublishRequest& r);
  void createMonitoredItems(const RequestContext& c, Session& s, CreateMonitoredItemsRequest& r);
  void modifyMonitoredItems(const RequestContext& c, Session& s, ModifyMonitoredItemsRequest& r);
  void deleteMonitoredItems(const RequestContext& c, Session& s, DeleteMonitoredItemsRequest& r);
  void setMonitoringMode(const RequestContext& c, Session& s, SetMonitoringModeRequest& r);

  // ---- subscriptions (services_subscription.cc)
  void deleteSubscription(std::uint32_t id);
  // Enters a monitored item of `sub` with `queueSize` values into the
  // books of its session and the server (`sign` +1), or takes it out (-1).
  void bookItem(const Subscription& sub, std::uint32_t queueSize, int sign);
  // Keeps `message` of `sub` for Republish within the retransmission
  // limits, dropping the subscription's oldest kept messages first.
  void retain(Subscription& sub, const NotificationMessage& message, std::size_t notifications);
  void forgetRetained(Subscription& sub, std::map<std::uint32_t, NotificationMessage>::iterator message);
  bool sendMessage(Subscription& sub, Session& session, bool keepAlive);
  void sample(Subscription& sub, MonitoredItem& item, Clock::time_point now);
  // Whether a value of a reporting item waits in `sub`.
  static bool hasReports(Subscription& sub);
  // `heldQueue`: the queue size the item holds in the books already (0 for
  // a new item).
  std::uint32_t applyParameters(MonitoredItem& item, const MonitoringParameters& parameters, const Subscription& sub,
                                std::uint32_t heldQueue, MonitoredItemCreateResult* created,
                                MonitoredItemModifyResult* modified);
  void tickSubscriptions(Clock::time_point now);
  void expirePublishRequests(Clock::time_point now);
};

template <typename T>
void Server::Impl::respond(const RequestContext& context, const T& response) {
  std::string body;
  Encoder e(&body);
  encodeMessage(e, response);
  if (!e.ok()) {
    logLine(std::string("a response could not be encoded: ") + statusName(e.status()));
    fault(context, response.responseHeader.requestHandle, kBadEncodingError);
  } else if (!channels.respond(context, body)) {
    fault(context, response.responseHeader.requestHandle, kBadResponseTooLarge);
  }
}

// Tells every provider on whose behalf the calls of one request come, for
// as long as the request is served (a Read that waited: when it is
// answered).
class ServingSession {
 public:
  ServingSession(Server::Impl& impl, std::uint32_t session) : impl_(impl) { tell(session); }
  ~ServingSession() { tell(0); }
  ServingSession(const ServingSession&) = delete;
  ServingSession& operator=(const ServingSession&) = delete;

 private:
  void tell(std::uint32_t session) {
    for (auto& [index, space] : impl_.spaces) space->serving(session);
  }
  Server::Impl& impl_;
};

inline bool validTimestamps(TimestampsToReturn which) {
  return which >= TimestampsToReturn::kSource && which <= TimestampsToReturn::kNeither;
}

// Reads "a" or "a:b" (one dimension); false when it is not such a range.
bool parseIndexRange(const std::string& text, std::uint32_t& first, std::uint32_t& last);
// The part of `value` that `range` names (arrays and strings; a scalar
// other than a string or byte string has no range: kBadIndexRangeNoData).
std::uint32_t applyIndexRange(Variant& value, const std::string& range);

}  // namespace opcua

#endif  // LUMBRA_OPCUA_SERVER_INTERNAL_H
