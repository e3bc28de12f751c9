#include "opcua/server.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>

#include "opcua/server_internal.h"

namespace opcua {

namespace {

std::string machineName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The ids of the standard's Server object nodes the server fills.
namespace node {
constexpr std::uint32_t kServerArray = 2254;
constexpr std::uint32_t kNamespaceArray = 2255;
constexpr std::uint32_t kServerStatus = 2256;
constexpr std::uint32_t kStartTime = 2257;
constexpr std::uint32_t kCurrentTime = 2258;
constexpr std::uint32_t kState = 2259;
constexpr std::uint32_t kBuildInfo = 2260;
constexpr std::uint32_t kProductName = 2261;
constexpr std::uint32_t kProductUri = 2262;
constexpr std::uint32_t kManufacturerName = 2263;
constexpr std::uint32_t kSoftwareVersion = 2264;
constexpr std::uint32_t kBuildNumber = 2265;
constexpr std::uint32_t kBuildDate = 2266;
constexpr std::uint32_t kServiceLevel = 2267;
constexpr std::uint32_t kServerProfileArray = 2269;
constexpr std::uint32_t kLocaleIdArray = 2271;
constexpr std::uint32_t kMinSupportedSampleRate = 2272;
constexpr std::uint32_t kMaxBrowseContinuationPoints = 2735;
constexpr std::uint32_t kMaxQueryContinuationPoints = 2736;
constexpr std::uint32_t kMaxHistoryContinuationPoints = 2737;
constexpr std::uint32_t kDiagnosticsEnabledFlag = 2294;
constexpr std::uint32_t kSoftwareCertificates = 3704;
constexpr std::uint32_t kRedundancySupport = 3709;
constexpr std::uint32_t kSecondsTillShutdown = 2992;
constexpr std::uint32_t kShutdownReason = 2993;
constexpr std::uint32_t kAuditing = 2994;
constexpr std::uint32_t kMaxNodesPerRead = 11705;
constexpr std::uint32_t kMaxNodesPerWrite = 11707;
constexpr std::uint32_t kMaxNodesPerBrowse = 11710;
constexpr std::uint32_t kMaxNodesPerRegisterNodes = 11711;
constexpr std::uint32_t kMaxNodesPerTranslate = 11712;
constexpr std::uint32_t kMaxMonitoredItemsPerCall = 11714;
constexpr std::uint32_t kServerDiagnosticsSummary = 2275;
constexpr std::uint32_t kServerViewCount = 2276;
constexpr std::uint32_t kCurrentSessionCount = 2277;
constexpr std::uint32_t kCumulatedSessionCount = 2278;
constexpr std::uint32_t kSecurityRejectedSessionCount = 2279;
constexpr std::uint32_t kRejectedSessionCount = 3705;
constexpr std::uint32_t kSessionTimeoutCount = 2281;
constexpr std::uint32_t kSessionAbortCount = 2282;
constexpr std::uint32_t kPublishingIntervalCount = 2284;
constexpr std::uint32_t kCurrentSubscriptionCount = 2285;
constexpr std::uint32_t kCumulatedSubscriptionCount = 2286;
constexpr std::uint32_t kSecurityRejectedRequestsCount = 2287;
constexpr std::uint32_t kRejectedRequestsCount = 2288;
constexpr std::uint32_t kSubscriptionDiagnosticsArray = 2290;
constexpr std::uint32_t kSessionDiagnosticsArray = 3707;
constexpr std::uint32_t kSessionSecurityDiagnosticsArray = 3708;
}  // namespace node

// Refusals of a request or a session for want of a valid session or
// identity: the security rejections of the diagnostics counters.
bool isSecurityRejection(std::uint32_t status) {
  switch (status) {
    case kBadSecurityChecksFailed:
    case kBadUserAccessDenied:
    case kBadIdentityTokenInvalid:
    case kBadIdentityTokenRejected:
    case kBadIdentityChangeNotSupported:
    case kBadSessionIdInvalid:
    case kBadSessionNotActivated:
      return true;
    default:
      return false;
  }
}

DataValue goodNow(Variant value) {
  DataValue v;
  v.value = std::move(value);
  v.sourceTimestamp = DateTime::now();
  return v;
}

}  // namespace

Server::Impl::Impl(Server& server, ServerConfig configuration)
    : owner(server),
      config(std::move(configuration)),
      applicationUri("urn:" + (config.hostName.empty() ? machineName() : config.hostName) + ":lumbra"),
      startTime(DateTime::now()),
      channels(server, config.channel),
      transport(channels, config.transport),
      repeatedLines(config.limits.maxRefusalLinesPerInterval,
                    std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::milli>(config.limits.refusalLogIntervalMs))) {
  channels.setTransport(&transport);
  namespaces = {"http://opcfoundation.org/UA/", applicationUri};
  spaces[0] = &ns0;
}

void Server::Impl::logLine(const std::string& line) const {
  if (config.log) config.log(line);
}

void Server::Impl::logRepeatable(const std::string& kind, const std::string& line) {
  repeatedLines.log(kind, line, Clock::now(), [this](const std::string& text) { logLine(text); });
}

void Server::Impl::setUpNamespace0() {
  std::vector<Scalar> uris;
  for (const std::string& uri : namespaces) uris.emplace_back(uri);
  ns0.setValue(node::kNamespaceArray, Variant::arrayOf(BuiltinType::kString, uris));
  ns0.setValue(node::kServerArray, Variant::arrayOf(BuiltinType::kString, {Scalar(applicationUri)}));
  BuildInfo build;
  build.productUri = config.productUri;
  build.manufacturerName = config.manufacturerName;
  build.productName = config.productName;
  build.softwareVersion = config.softwareVersion;
  build.buildNumber = config.buildNumber;
  build.buildDate = config.buildDate;
  ns0.setValue(node::kBuildInfo, Variant::of(toExtensionObject(build)));
  ns0.setValue(node::kProductUri, Variant::of(build.productUri));
  ns0.setValue(node::kManufacturerName, Variant::of(build.manufacturerName));
  ns0.setValue(node::kProductName, Variant::of(build.productName));
  ns0.setValue(node::kSoftwareVersion, Variant::of(build.softwareVersion));
  ns0.setValue(node::kBuildNumber, Variant::of(build.buildNumber));
  ns0.setValue(node::kBuildDate, Variant::of(build.buildDate));
  ns0.setValue(node::kStartTime, Variant::of(startTime));
  ns0.setValueSource(node::kCurrentTime, [] { return goodNow(Variant::of(DateTime::now())); });
  ns0.setValue(node::kState, Variant::of(static_cast<std::int32_t>(ServerState::kRunning)));
  ns0.setValue(node::kSecondsTillShutdown, Variant::of(std::uint32_t{0}));
  ns0.setValue(node::kShutdownReason, Variant::of(LocalizedText{}));
  ns0.setValueSource(node::kServerStatus, [this, build] {
    ServerStatusDataType status;
    status.startTime = startTime;
    status.currentTime = DateTime::now();
    status.state = ServerState::kRunning;
    status.buildInfo = build;
    return goodNow(Variant::of(toExtensionObject(status)));
  });
  ns0.setValue(node::kServiceLevel, Variant::of(std::uint8_t{255}));
  ns0.setValue(node::kAuditing, Variant::of(false));
  ns0.setValue(node::kServerProfileArray,
               Variant::arrayOf(BuiltinType::kString,
                                {Scalar(std::string("http://opcfoundation.org/UA-Profile/Server/MicroEmbeddedDevice2017"))}));
  ns0.setValue(node::kLocaleIdArray, Variant::arrayOf(BuiltinType::kString, {Scalar(std::string("en"))}));
  ns0.setValue(node::kMinSupportedSampleRate, Variant::of(config.limits.minSamplingIntervalMs));
  ns0.setValue(node::kMaxBrowseContinuationPoints,
               Variant::of(static_cast<std::uint16_t>(config.limits.maxContinuationPointsPerSession)));
  ns0.setValue(node::kMaxQueryContinuationPoints, Variant::of(std::uint16_t{0}));
  ns0.setValue(node::kMaxHistoryContinuationPoints, Variant::of(std::uint16_t{0}));
  ns0.setValue(node::kSoftwareCertificates, Variant::arrayOf(BuiltinType::kExtensionObject, {}));
  ns0.setValue(node::kDiagnosticsEnabledFlag, Variant::of(false));
  ns0.setValue(node::kRedundancySupport, Variant::of(std::int32_t{0}));  // None
  const ServerLimits& l = config.limits;
  ns0.setValue(node::kMaxNodesPerRead, Variant::of(l.maxNodesPerRead));
  ns0.setValue(node::kMaxNodesPerWrite, Variant::of(l.maxNodesPerWrite));
  ns0.setValue(node::kMaxNodesPerBrowse, Variant::of(l.maxNodesPerBrowse));
  ns0.setValue(node::kMaxNodesPerRegisterNodes, Variant::of(l.maxNodesPerRegisterNodes));
  ns0.setValue(node::kMaxNodesPerTranslate, Variant::of(l.maxNodesPerTranslate));
  ns0.setValue(node::kMaxMonitoredItemsPerCall, Variant::of(l.maxMonitoredItemsPerCall));

  // The diagnostics summary, counted on the network thread that also reads
  // it. Per-session and per-subscription diagnostics are not collected
  // (EnabledFlag false): their arrays answer Bad_NotSupported rather than
  // an empty array, which would claim that there is nobody.
  ns0.setValueSource(node::kServerDiagnosticsSummary,
                     [this] { return goodNow(Variant::of(toExtensionObject(diagnosticsSummary()))); });
  const std::pair<std::uint32_t, std::uint32_t ServerDiagnosticsSummaryDataType::*> counters[] = {
      {node::kServerViewCount, &ServerDiagnosticsSummaryDataType::serverViewCount},
      {node::kCurrentSessionCount, &ServerDiagnosticsSummaryDataType::currentSessionCount},
      {node::kCumulatedSessionCount, &ServerDiagnosticsSummaryDataType::cumulatedSessionCount},
      {node::kSecurityRejectedSessionCount, &ServerDiagnosticsSummaryDataType::securityRejectedSessionCount},
      {node::kRejectedSessionCount, &ServerDiagnosticsSummaryDataType::rejectedSessionCount},
      {node::kSessionTimeoutCount, &ServerDiagnosticsSummaryDataType::sessionTimeoutCount},
      {node::kSessionAbortCount, &ServerDiagnosticsSummaryDataType::sessionAbortCount},
      {node::kPublishingIntervalCount, &ServerDiagnosticsSummaryDataType::publishingIntervalCount},
      {node::kCurrentSubscriptionCount, &ServerDiagnosticsSummaryDataType::currentSubscriptionCount},
      {node::kCumulatedSubscriptionCount, &ServerDiagnosticsSummaryDataType::cumulatedSubscriptionCount},
      {node::kSecurityRejectedRequestsCount, &ServerDiagnosticsSummaryDataType::securityRejectedRequestsCount},
      {node::kRejectedRequestsCount, &ServerDiagnosticsSummaryDataType::rejectedRequestsCount},
  };
  for (const auto& [id, field] : counters) {
    ns0.setValueSource(id, [this, field] { return goodNow(Variant::of(diagnosticsSummary().*field)); });
  }
  for (const std::uint32_t id :
       {node::kSubscriptionDiagnosticsArray, node::kSessionDiagnosticsArray, node::kSessionSecurityDiagnosticsArray}) {
    ns0.setValueSource(id, [] { return DataValue::bad(kBadNotSupported); });
  }
}

ServerDiagnosticsSummaryDataType Server::Impl::diagnosticsSummary() const {
  ServerDiagnosticsSummaryDataType summary = counts;
  summary.currentSessionCount = static_cast<std::uint32_t>(sessions.size());
  summary.currentSubscriptionCount = static_cast<std::uint32_t>(subscriptions.size());
  std::set<double> intervals;
  for (const auto& [id, subscription] : subscriptions) intervals.insert(subscription.publishingIntervalMs);
  summary.publishingIntervalCount = static_cast<std::uint32_t>(intervals.size());
  return summary;
}

void Server::Impl::countRejectedSession(std::uint32_t status) {
  ++counts.rejectedSessionCount;
  if (isSecurityRejection(status)) ++counts.securityRejectedSessionCount;
}

AddressSpace* Server::Impl::spaceOf(const NodeId& node) {
  auto found = spaces.find(node.namespaceIndex);
  return found == spaces.end() ? nullptr : found->second;
}

DataValue Server::Impl::readAttribute(const NodeId& node, AttributeId attribute) {
  AddressSpace* space = spaceOf(node);
  if (space == nullptr) {
    DataValue unknown;
    unknown.status = StatusCode{kBadNodeIdUnknown};
    return unknown;
  }
  DataValue value = space->read(node, attribute);
  // A variable whose provider has no value to give is not a Null value
  // with a Good status: clients would take "nothing" for a reading. It is
  // answered as a value that has not come yet. (A variable type's Value,
  // its default for instances, may well be Null.)
  if (attribute == AttributeId::kValue && (!value.value || value.value->isNull()) &&
      !(value.status && value.status->isBad()) &&
      space->read(node, AttributeId::kNodeClass).value ==
          Variant::of(static_cast<std::int32_t>(NodeClass::kVariable))) {
    return DataValue::bad(kBadWaitingForInitialData);
  }
  return value;
}

Session* Server::Impl::sessionByToken(const NodeId& token) {
  for (auto& [number, session] : sessions) {
    if (session.authenticationToken == token) return &session;
  }
  return nullptr;
}

ResponseHeader Server::Impl::responseHeader(const RequestHeader& request, std::uint32_t status) const {
  ResponseHeader header;
  header.timestamp = DateTime::now();
  header.requestHandle = request.requestHandle;
  header.serviceResult = StatusCode{status};
  return header;
}

void Server::Impl::fault(const RequestContext& context, std::uint32_t requestHandle, std::uint32_t status) {
  ++counts.rejectedRequestsCount;
  if (isSecurityRejection(status)) ++counts.securityRejectedRequestsCount;
  ServiceFault response;
  response.responseHeader.timestamp = DateTime::now();
  response.responseHeader.requestHandle = requestHandle;
  response.responseHeader.serviceResult = StatusCode{status};
  std::string body;
  Encoder e(&body);
  encodeMessage(e, response);
  channels.respond(context, body);
}

bool Server::Impl::refusedOperations(const RequestContext& context, const RequestHeader& header, std::size_t count,
                                     std::uint32_t limit) {
  if (count != 0 && count <= limit) return false;
  fault(context, header.requestHandle, count == 0 ? kBadNothingToDo : kBadTooManyOperations);
  return true;
}

// ---------------------------------------------------------------------------
// Server

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}

Server::~Server() { stop(); }

std::uint16_t Server::addNamespace(const std::string& uri) {
  auto& list = impl_->namespaces;
  auto found = std::find(list.begin(), list.end(), uri);
  if (found != list.end()) return static_cast<std::uint16_t>(found - list.begin());
  list.push_back(uri);
  return static_cast<std::uint16_t>(list.size() - 1);
}

void Server::addAddressSpace(std::uint16_t index, AddressSpace* space) { impl_->spaces[index] = space; }

Namespace0& Server::namespace0() { return impl_->ns0; }

bool Server::start(std::string* error) {
  impl_->setUpNamespace0();
  return impl_->transport.start(impl_->config.listenAddress, impl_->config.port, error);
}

void Server::stop() {
  impl_->transport.stop();
  // Reads that still wait have nobody to answer to any more.
  impl_->finishPendingReads(Clock::now(), true);
  impl_->finishPendingWrites(Clock::now(), true);
  // The connections are gone: so are the channels and, with no channel to
  // come back on, the sessions.
  std::vector<std::uint32_t> numbers;
  for (auto& entry : impl_->sessions) numbers.push_back(entry.first);
  for (std::uint32_t number : numbers) impl_->closeSession(number, true);
}

std::uint16_t Server::port() const { return impl_->transport.port(); }

void Server::channelClosed(std::uint32_t channelId) {
  // Activated sessions outlive their channel (a client may activate them on
  // a new one); their own time-out ends them. Publish requests have nowhere
  // to go. A session never activated can only be activated on its own
  // channel: it ends with it.
  std::vector<std::uint32_t> neverActivated;
  for (auto& [number, session] : impl_->sessions) {
    if (session.channelId != channelId) continue;
    if (!session.activated) neverActivated.push_back(number);
    session.channelId = 0;
    session.publishQueue.clear();
  }
  for (std::uint32_t number : neverActivated) {
    ++impl_->counts.sessionAbortCount;
    impl_->closeSession(number, true);
  }
}

void Server::tick(std::chrono::steady_clock::time_point now) {
  std::vector<std::uint32_t> expired;
  for (auto& [number, session] : impl_->sessions) {
    const double timeoutMs = session.activated
                                 ? session.timeoutMs
                                 : std::min(session.timeoutMs, impl_->config.limits.unactivatedSessionTimeoutMs);
    if (now - session.lastUse > std::chrono::duration<double, std::milli>(timeoutMs)) expired.push_back(number);
  }
  for (std::uint32_t number : expired) {
    const Session& session = impl_->sessions.at(number);
    impl_->logRepeatable("session", "session " + loggableText(session.name) +
                                        (session.activated ? " timed out" : " was not activated in time"));
    ++impl_->counts.sessionTimeoutCount;
    impl_->closeSession(number, true);
  }
  impl_->expirePublishRequests(now);
  impl_->finishPendingReads(now, false);
  impl_->finishPendingWrites(now, false);
  for (auto& [index, space] : impl_->spaces) space->housekeeping(now);
  impl_->tickSubscriptions(now);
  impl_->repeatedLines.flush(now, [this](const std::string& line) { impl_->logLine(line); });
}

void Server::Impl::assignChannel(Session& session, std::uint32_t channelId) {
  if (session.channelId == channelId) return;
  channels.sessionLeft(session.channelId);
  session.channelId = channelId;
  channels.sessionAssigned(channelId);
}

void Server::Impl::closeSession(std::uint32_t number, bool deleteSubscriptions) {
  auto found = sessions.find(number);
  if (found == sessions.end()) return;
  Session& session = found->second;
  for (const auto& [node, count] : session.registered) {
    if (AddressSpace* space = spaceOf(node)) {
      for (std::uint32_t i = 0; i < count; ++i) space->release(node);
    }
  }
  if (deleteSubscriptions) {
    for (std::uint32_t id : std::vector<std::uint32_t>(session.subscriptions)) deleteSubscription(id);
  }
  assignChannel(session, 0);
  sessions.erase(found);
  owner.sessionCount_.store(static_cast<int>(sessions.size()));
}

// ---------------------------------------------------------------------------
// Dispatch

namespace {

// Decodes the request of type T from `d` and hands it to `handle`, or
// answers Bad_DecodingError.
// Memory that runs out while one request is served ends that request with
// Bad_OutOfMemory, never the server.
template <typename T, typename F>
void decoded(Server::Impl& impl, const RequestContext& c, Decoder& d, F&& handle) {
  T request;
  try {
    decode(d, request);
    if (!d.ok()) {
      impl.fault(c, request.requestHeader.requestHandle, d.status() == kBadEncodingLimitsExceeded ? kBadEncodingLimitsExceeded : kBadDecodingError);
      return;
    }
    handle(request);
  } catch (const std::bad_alloc&) {
    impl.logLine("a request could not be served: out of memory");
    impl.fault(c, request.requestHeader.requestHandle, kBadOutOfMemory);
  }
}

}  // namespace

void Server::request(const RequestContext& c, std::string_view body, std::uint32_t status) {
  Impl& impl = *impl_;
  DecodeLimits limits;
  limits.maxDecodedBytes = std::max<std::size_t>(
      impl.config.limits.minDecodedBytes, body.size() * impl.config.limits.decodedBytesPerMessageByte);
  Decoder d(body, limits);
  NodeId type;
  d.read(type);
  if (status != kGood || !d.ok()) {
    RequestHeader header;
    decode(d, header);
    impl.fault(c, header.requestHandle, status != kGood ? status : kBadDecodingError);
    return;
  }
  const std::uint32_t id = type.namespaceIndex == 0 && type.isNumeric() ? type.numericId() : 0;

  // Services without a session.
  switch (id) {
    case GetEndpointsRequest::kBinaryEncodingId:
      return decoded<GetEndpointsRequest>(impl, c, d, [&](auto& r) { impl.getEndpoints(c, r); });
    case FindServersRequest::kBinaryEncodingId:
      return decoded<FindServersRequest>(impl, c, d, [&](auto& r) { impl.findServers(c, r); });
    case CreateSessionRequest::kBinaryEncodingId:
      return decoded<CreateSessionRequest>(impl, c, d, [&](auto& r) { impl.createSession(c, r); });
    case ActivateSessionRequest::kBinaryEncodingId:
      return decoded<ActivateSessionRequest>(impl, c, d, [&](auto& r) { impl.activateSession(c, r); });
    default:
      break;
  }

  // The rest need an activated session on this channel.
  RequestHeader header;
  {
    Decoder peek(body.substr(d.position()));
    decode(peek, header);
    if (!peek.ok()) {
      impl.fault(c, 0, kBadDecodingError);
      return;
    }
  }
  Session* session = impl.sessionByToken(header.authenticationToken);
  if (session == nullptr || session->channelId != c.channelId) {
    impl.fault(c, header.requestHandle, kBadSessionIdInvalid);
    return;
  }
  if (!session->activated && id != CloseSessionRequest::kBinaryEncodingId) {
    impl.fault(c, header.requestHandle, kBadSessionNotActivated);
    return;
  }
  session->lastUse = Clock::now();
  Session& s = *session;
  const ServingSession serving(impl, s.number);
  switch (id) {
    case CloseSessionRequest::kBinaryEncodingId:
      return decoded<CloseSessionRequest>(impl, c, d, [&](auto& r) { impl.closeSessionService(c, s, r); });
    case ReadRequest::kBinaryEncodingId:
      return decoded<ReadRequest>(impl, c, d, [&](auto& r) { impl.read(c, s, r); });
    case WriteRequest::kBinaryEncodingId:
      return decoded<WriteRequest>(impl, c, d, [&](auto& r) { impl.write(c, s, r); });
    case BrowseRequest::kBinaryEncodingId:
      return decoded<BrowseRequest>(impl, c, d, [&](auto& r) { impl.browse(c, s, r); });
    case BrowseNextRequest::kBinaryEncodingId:
      return decoded<BrowseNextRequest>(impl, c, d, [&](auto& r) { impl.browseNext(c, s, r); });
    case TranslateBrowsePathsToNodeIdsRequest::kBinaryEncodingId:
      return decoded<TranslateBrowsePathsToNodeIdsRequest>(impl, c, d, [&](auto& r) { impl.translate(c, s, r); });
    case RegisterNodesRequest::kBinaryEncodingId:
      return decoded<RegisterNodesRequest>(impl, c, d, [&](auto& r) { impl.registerNodes(c, s, r); });
    case UnregisterNodesRequest::kBinaryEncodingId:
      return decoded<UnregisterNodesRequest>(impl, c, d, [&](auto& r) { impl.unregisterNodes(c, s, r); });
    case CreateSubscriptionRequest::kBinaryEncodingId:
      return decoded<CreateSubscriptionRequest>(impl, c, d, [&](auto& r) { impl.createSubscription(c, s, r); });
    case ModifySubscriptionRequest::kBinaryEncodingId:
      return decoded<ModifySubscriptionRequest>(impl, c, d, [&](auto& r) { impl.modifySubscription(c, s, r); });
    case SetPublishingModeRequest::kBinaryEncodingId:
      return decoded<SetPublishingModeRequest>(impl, c, d, [&](auto& r) { impl.setPublishingMode(c, s, r); });
    case DeleteSubscriptionsRequest::kBinaryEncodingId:
      return decoded<DeleteSubscriptionsRequest>(impl, c, d, [&](auto& r) { impl.deleteSubscriptions(c, s, r); });
    case PublishRequest::kBinaryEncodingId:
      return decoded<PublishRequest>(impl, c, d, [&](auto& r) { impl.publish(c, s, r); });
    case RepublishRequest::kBinaryEncodingId:
      return decoded<RepublishRequest>(impl, c, d, [&](auto& r) { impl.republish(c, s, r); });
    case CreateMonitoredItemsRequest::kBinaryEncodingId:
      return decoded<CreateMonitoredItemsRequest>(impl, c, d, [&](auto& r) { impl.createMonitoredItems(c, s, r); });
    case ModifyMonitoredItemsRequest::kBinaryEncodingId:
      return decoded<ModifyMonitoredItemsRequest>(impl, c, d, [&](auto& r) { impl.modifyMonitoredItems(c, s, r); });
    case DeleteMonitoredItemsRequest::kBinaryEncodingId:
      return decoded<DeleteMonitoredItemsRequest>(impl, c, d, [&](auto& r) { impl.deleteMonitoredItems(c, s, r); });
    case SetMonitoringModeRequest::kBinaryEncodingId:
      return decoded<SetMonitoringModeRequest>(impl, c, d, [&](auto& r) { impl.setMonitoringMode(c, s, r); });
    default:
      impl.fault(c, header.requestHandle, kBadServiceUnsupported);
  }
}

}  // namespace opcua
