// Subscriptions and monitored items: CreateSubscription, ModifySubscription,
// SetPublishingMode, DeleteSubscriptions, Publish, Republish,
// CreateMonitoredItems, ModifyMonitoredItems, DeleteMonitoredItems,
// SetMonitoringMode, and the publishing cycle that the network thread's
// tick drives: sampling at each item's interval, the data change filter,
// the item queues, notification messages, keep-alives, the lifetime count
// and the retransmission queue.
#include <algorithm>
#include <cmath>

#include "opcua/server_internal.h"

namespace opcua {

namespace {

// The InfoBits of a value whose queue dropped values: InfoType DataValue
// and Overflow.
constexpr std::uint32_t kOverflowBits = 0x0480;

std::chrono::microseconds interval(double ms) {
  return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0));
}

double reviseInterval(double requested, double minimum) {
  if (!(requested >= minimum)) return minimum;  // also NaN and negative
  return std::min(requested, 3600000.0);
}

std::optional<double> numberOf(const DataValue& v) {
  if (!v.value || v.value->isArray) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(x);
        } else {
          return std::nullopt;
        }
      },
      v.value->scalar);
}

// Whether `next` is a change against the last reported value, as the
// item's filter sees it. A deadband makes the Status/Value/Timestamp
// trigger act as Status/Value (a new time stamp alone is no change); NaN
// counts as one value, so that a value that becomes NaN is reported once,
// with or without a deadband, and a NaN that stays is not.
bool changed(const MonitoredItem& item, const DataValue& next) {
  if (!item.hasLast) return true;
  const DataValue& last = item.last;
  const std::uint32_t a = last.status ? last.status->code : kGood;
  const std::uint32_t b = next.status ? next.status->code : kGood;
  if (a != b) return true;
  if (item.trigger == DataChangeTrigger::kStatus) return false;
  if (item.trigger == DataChangeTrigger::kStatusValueTimestamp && item.deadbandType == DeadbandType::kNone &&
      last.sourceTimestamp != next.sourceTimestamp) {
    return true;
  }
  const auto x = numberOf(last), y = numberOf(next);
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y)) return std::isnan(*x) != std::isnan(*y);
    if (item.deadbandType == DeadbandType::kAbsolute) return std::fabs(*x - *y) > item.deadbandValue;
  }
  return last.value != next.value;
}

// Whether `dataType` (a DataType attribute) is a numeric type of namespace
// 0, the only ones a deadband can apply to.
bool isNumericType(const DataValue& dataType) {
  if (!dataType.value || dataType.value->isArray) return false;
  const auto* id = std::get_if<NodeId>(&dataType.value->scalar);
  if (id == nullptr || id->namespaceIndex != 0 || !id->isNumeric()) return false;
  const std::uint32_t type = id->numericId();
  // SByte .. Double, Number, Integer, UInteger, Decimal.
  return (type >= 2 && type <= 11) || (type >= 26 && type <= 28) || type == 50;
}

}  // namespace

// ---------------------------------------------------------------------------
// Subscriptions

void Server::Impl::createSubscription(const RequestContext& c, Session& s, CreateSubscriptionRequest& r) {
  if (s.subscriptions.size() >= config.limits.maxSubscriptionsPerSession) {
    fault(c, r.requestHeader.requestHandle, kBadTooManySubscriptions);
    return;
  }
  Subscription sub;
  sub.id = nextSubscriptionId++;
  sub.sessionId = s.number;
  sub.publishingIntervalMs = reviseInterval(r.requestedPublishingInterval, config.limits.minPublishingIntervalMs);
  sub.maxKeepAliveCount = std::clamp<std::uint32_t>(r.requestedMaxKeepAliveCount, 1, config.limits.maxKeepAliveCount);
  // The lifetime is at least three keep-alive periods.
  sub.lifetimeCount = std::clamp<std::uint32_t>(r.requestedLifetimeCount, 3 * sub.maxKeepAliveCount,
                                                std::max(config.limits.maxLifetimeCount, 3 * sub.maxKeepAliveCount));
  sub.maxNotificationsPerPublish = r.maxNotificationsPerPublish;
  if (config.limits.maxNotificationsPerPublish != 0 &&
      (sub.maxNotificationsPerPublish == 0 || sub.maxNotificationsPerPublish > config.limits.maxNotificationsPerPublish)) {
    sub.maxNotificationsPerPublish = config.limits.maxNotificationsPerPublish;
  }
  sub.publishingEnabled = r.publishingEnabled;
  sub.priority = r.priority;
  sub.nextPublish = Clock::now() + interval(sub.publishingIntervalMs);
  s.subscriptions.push_back(sub.id);

  CreateSubscriptionResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  response.subscriptionId = sub.id;
  response.revisedPublishingInterval = sub.publishingIntervalMs;
  response.revisedLifetimeCount = sub.lifetimeCount;
  response.revisedMaxKeepAliveCount = sub.maxKeepAliveCount;
  subscriptions.emplace(sub.id, std::move(sub));
  ++counts.cumulatedSubscriptionCount;
  respond(c, response);
}

namespace {

Subscription* ownSubscription(Server::Impl& impl, const Session& s, std::uint32_t id) {
  auto found = impl.subscriptions.find(id);
  return found == impl.subscriptions.end() || found->second.sessionId != s.number ? nullptr : &found->second;
}

}  // namespace

void Server::Impl::modifySubscription(const RequestContext& c, Session& s, ModifySubscriptionRequest& r) {
  Subscription* sub = ownSubscription(*this, s, r.subscriptionId);
  if (sub == nullptr) {
    fault(c, r.requestHeader.requestHandle, kBadSubscriptionIdInvalid);
    return;
  }
  sub->publishingIntervalMs = reviseInterval(r.requestedPublishingInterval, config.limits.minPublishingIntervalMs);
  sub->maxKeepAliveCount = std::clamp<std::uint32_t>(r.requestedMaxKeepAliveCount, 1, config.limits.maxKeepAliveCount);
  sub->lifetimeCount = std::clamp<std::uint32_t>(r.requestedLifetimeCount, 3 * sub->maxKeepAliveCount,
                                                 std::max(config.limits.maxLifetimeCount, 3 * sub->maxKeepAliveCount));
  sub->maxNotificationsPerPublish = r.maxNotificationsPerPublish;
  sub->priority = r.priority;
  sub->nextPublish = Clock::now() + interval(sub->publishingIntervalMs);
  ModifySubscriptionResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  response.revisedPublishingInterval = sub->publishingIntervalMs;
  response.revisedLifetimeCount = sub->lifetimeCount;
  response.revisedMaxKeepAliveCount = sub->maxKeepAliveCount;
  respond(c, response);
}

void Server::Impl::setPublishingMode(const RequestContext& c, Session& s, SetPublishingModeRequest& r) {
  if (refusedOperations(c, r.requestHeader, r.subscriptionIds.size())) return;
  SetPublishingModeResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (std::uint32_t id : r.subscriptionIds) {
    Subscription* sub = ownSubscription(*this, s, id);
    if (sub != nullptr) sub->publishingEnabled = r.publishingEnabled;
    response.results.push_back(StatusCode{sub != nullptr ? kGood : kBadSubscriptionIdInvalid});
  }
  respond(c, response);
}

void Server::Impl::deleteSubscription(std::uint32_t id) {
  auto found = subscriptions.find(id);
  if (found == subscriptions.end()) return;
  for (auto& [itemId, item] : found->second.items) {
    bookItem(found->second, item.queueSize, -1);
    if (AddressSpace* space = spaceOf(item.item.nodeId)) space->release(item.item.nodeId);
  }
  while (!found->second.retransmission.empty()) forgetRetained(found->second, found->second.retransmission.begin());
  auto session = sessions.find(found->second.sessionId);
  if (session != sessions.end()) std::erase(session->second.subscriptions, id);
  subscriptions.erase(found);
}

void Server::Impl::bookItem(const Subscription& sub, std::uint32_t queueSize, int sign) {
  auto book = [sign](std::uint64_t& count, std::uint64_t amount) {
    count = sign > 0 ? count + amount : count - std::min(count, amount);
  };
  book(monitoredItemTotal, 1);
  book(queuedValueTotal, queueSize);
  auto session = sessions.find(sub.sessionId);
  if (session == sessions.end()) return;  // its session has gone before it
  book(session->second.monitoredItems, 1);
  book(session->second.queuedValues, queueSize);
}

void Server::Impl::retain(Subscription& sub, const NotificationMessage& message, std::size_t notifications) {
  sub.retransmission[message.sequenceNumber] = message;
  sub.retainedCounts[message.sequenceNumber] = notifications;
  retainedNotificationTotal += notifications;
  // The newest message stays whatever its size: its client may still ask
  // for it; older ones go first when the queue or the server's books are
  // full.
  while (sub.retransmission.size() > 1 && (sub.retransmission.size() > config.limits.maxRetransmissionQueue ||
                                            retainedNotificationTotal > config.limits.maxRetainedNotifications)) {
    forgetRetained(sub, sub.retransmission.begin());
  }
}

void Server::Impl::forgetRetained(Subscription& sub, std::map<std::uint32_t, NotificationMessage>::iterator message) {
  auto count = sub.retainedCounts.find(message->first);
  if (count != sub.retainedCounts.end()) {
    retainedNotificationTotal -= std::min<std::uint64_t>(retainedNotificationTotal, count->second);
    sub.retainedCounts.erase(count);
  }
  sub.retransmission.erase(message);
}

void Server::Impl::deleteSubscriptions(const RequestContext& c, Session& s, DeleteSubscriptionsRequest& r) {
  if (refusedOperations(c, r.requestHeader, r.subscriptionIds.size())) return;
  DeleteSubscriptionsResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (std::uint32_t id : r.subscriptionIds) {
    const bool own = ownSubscription(*this, s, id) != nullptr;
    if (own) deleteSubscription(id);
    response.results.push_back(StatusCode{own ? kGood : kBadSubscriptionIdInvalid});
  }
  respond(c, response);
  // Publish requests wait for subscriptions; with none left they end.
  if (s.subscriptions.empty()) {
    while (!s.publishQueue.empty()) {
      const PendingPublish pending = s.publishQueue.front();
      s.publishQueue.pop_front();
      fault(pending.context, pending.requestHandle, kBadNoSubscription);
    }
  }
}

// ---------------------------------------------------------------------------
// Publishing

void Server::Impl::publish(const RequestContext& c, Session& s, PublishRequest& r) {
  PublishResponse ackOnly;
  for (const SubscriptionAcknowledgement& ack : r.subscriptionAcknowledgements) {
    Subscription* sub = ownSubscription(*this, s, ack.subscriptionId);
    std::uint32_t status = kBadSubscriptionIdInvalid;
    if (sub != nullptr) {
      auto kept = sub->retransmission.find(ack.sequenceNumber);
      status = kept != sub->retransmission.end() ? kGood : kBadSequenceNumberUnknown;
      if (kept != sub->retransmission.end()) forgetRetained(*sub, kept);
    }
    ackOnly.results.push_back(StatusCode{status});
  }
  if (s.subscriptions.empty()) {
    fault(c, r.requestHeader.requestHandle, kBadNoSubscription);
    return;
  }
  if (s.publishQueue.size() >= config.limits.maxPublishRequestsPerSession) {
    const PendingPublish oldest = s.publishQueue.front();
    s.publishQueue.pop_front();
    fault(oldest.context, oldest.requestHandle, kBadTooManyPublishRequests);
  }
  PendingPublish pending;
  pending.context = c;
  pending.requestHandle = r.requestHeader.requestHandle;
  pending.deadline = r.requestHeader.timeoutHint == 0
                         ? Clock::time_point::max()
                         : Clock::now() + std::chrono::milliseconds(r.requestHeader.timeoutHint);
  // The acknowledgement results travel with the response to this request.
  pending.results = std::move(ackOnly.results);
  s.publishQueue.push_back(std::move(pending));
}

void Server::Impl::expirePublishRequests(Clock::time_point now) {
  for (auto& entry : sessions) {
    auto& queue = entry.second.publishQueue;
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->deadline <= now) {
        fault(it->context, it->requestHandle, kBadTimeout);
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Server::Impl::republish(const RequestContext& c, Session& s, RepublishRequest& r) {
  Subscription* sub = ownSubscription(*this, s, r.subscriptionId);
  if (sub == nullptr) {
    fault(c, r.requestHeader.requestHandle, kBadSubscriptionIdInvalid);
    return;
  }
  auto found = sub->retransmission.find(r.retransmitSequenceNumber);
  if (found == sub->retransmission.end()) {
    fault(c, r.requestHeader.requestHandle, kBadMessageNotAvailable);
    return;
  }
  RepublishResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  response.notificationMessage = found->second;
  respond(c, response);
}

// Sends one message of `sub` (notifications, or a keep-alive when there are
// none) on the session's oldest waiting Publish request. False when no
// request waits.
bool Server::Impl::sendMessage(Subscription& sub, Session& session, bool keepAlive) {
  if (session.publishQueue.empty() || session.channelId == 0) return false;
  PendingPublish pending = std::move(session.publishQueue.front());
  session.publishQueue.pop_front();

  PublishResponse response;
  response.responseHeader.timestamp = DateTime::now();
  response.responseHeader.requestHandle = pending.requestHandle;
  response.subscriptionId = sub.id;
  response.results = std::move(pending.results);
  NotificationMessage& message = response.notificationMessage;
  message.publishTime = DateTime::now();
  if (keepAlive) {
    message.sequenceNumber = sub.nextSequenceNumber;  // the next one, not used up
  } else {
    DataChangeNotification data;
    const std::size_t limit = sub.maxNotificationsPerPublish == 0 ? SIZE_MAX : sub.maxNotificationsPerPublish;
    // Items that only sample keep their values until they report.
    std::deque<std::uint32_t> keep;
    while (!sub.ready.empty() && data.monitoredItems.size() < limit) {
      const std::uint32_t itemId = sub.ready.front();
      auto found = sub.items.find(itemId);
      if (found == sub.items.end() || found->second.queue.empty()) {
        sub.ready.pop_front();
        continue;
      }
      MonitoredItem& item = found->second;
      if (item.mode != MonitoringMode::kReporting) {
        keep.push_back(itemId);
        sub.ready.pop_front();
        continue;
      }
      while (!item.queue.empty() && data.monitoredItems.size() < limit) {
        MonitoredItemNotification n;
        n.clientHandle = item.clientHandle;
        n.value = std::move(item.queue.front());
        item.queue.pop_front();
        data.monitoredItems.push_back(std::move(n));
      }
      if (item.queue.empty()) sub.ready.pop_front();
    }
    sub.ready.insert(sub.ready.end(), keep.begin(), keep.end());
    response.moreNotifications = hasReports(sub);
    message.sequenceNumber = sub.nextSequenceNumber++;
    if (sub.nextSequenceNumber == 0) sub.nextSequenceNumber = 1;
    const std::size_t notifications = data.monitoredItems.size();
    message.notificationData.push_back(toExtensionObject(data));
    retain(sub, message, notifications);
  }
  for (const auto& entry : sub.retransmission) response.availableSequenceNumbers.push_back(entry.first);
  respond(pending.context, response);
  sub.keepAliveCounter = 0;
  sub.lifetimeCounter = 0;
  sub.sentFirst = true;
  return true;
}

bool Server::Impl::hasReports(Subscription& sub) {
  for (std::uint32_t itemId : sub.ready) {
    auto found = sub.items.find(itemId);
    if (found != sub.items.end() && !found->second.queue.empty() && found->second.mode == MonitoringMode::kReporting) {
      return true;
    }
  }
  return false;
}

void Server::Impl::sample(Subscription& sub, MonitoredItem& item, Clock::time_point now) {
  item.nextSample = now + interval(item.samplingIntervalMs);
  sub.nextSampleDue = std::min(sub.nextSampleDue, item.nextSample);
  DataValue value = readAttribute(item.item.nodeId, static_cast<AttributeId>(item.item.attributeId));
  if (!item.item.indexRange.empty() && value.value && !(value.status && value.status->isBad())) {
    if (const std::uint32_t status = applyIndexRange(*value.value, item.item.indexRange); status != kGood) {
      value = DataValue{};
      value.status = StatusCode{status};
    }
  }
  if (!changed(item, value)) return;
  item.last = value;
  item.hasLast = true;
  if (item.mode == MonitoringMode::kDisabled) return;
  const bool wantSource =
      item.timestamps == TimestampsToReturn::kSource || item.timestamps == TimestampsToReturn::kBoth;
  const bool wantServer =
      item.timestamps == TimestampsToReturn::kServer || item.timestamps == TimestampsToReturn::kBoth;
  if (!wantSource) value.sourceTimestamp.reset();
  if (wantServer) {
    value.serverTimestamp = DateTime::now();
  } else {
    value.serverTimestamp.reset();
  }
  if (item.queue.empty()) sub.ready.push_back(item.id);
  item.queue.push_back(std::move(value));
  if (item.queue.size() > item.queueSize) {
    if (item.discardOldest) {
      item.queue.pop_front();
    } else {
      item.queue.erase(item.queue.end() - 2);
    }
    // Only a queue of more than one value reports that it dropped some.
    if (item.queueSize > 1) {
      DataValue& marked = item.discardOldest ? item.queue.front() : item.queue.back();
      marked.status = StatusCode{(marked.status ? marked.status->code : kGood) | kOverflowBits};
    }
  }
}

void Server::Impl::tickSubscriptions(Clock::time_point now) {
  std::vector<std::uint32_t> expired;
  for (auto& [id, sub] : subscriptions) {
    if (now >= sub.nextSampleDue) {
      sub.nextSampleDue = Clock::time_point::max();
      for (auto& [itemId, item] : sub.items) {
        if (item.mode == MonitoringMode::kDisabled) continue;
        if (now >= item.nextSample) {
          sample(sub, item, now);
        } else {
          sub.nextSampleDue = std::min(sub.nextSampleDue, item.nextSample);
        }
      }
    }
    auto sessionEntry = sessions.find(sub.sessionId);
    if (sessionEntry == sessions.end()) {
      expired.push_back(id);
      continue;
    }
    Session& session = sessionEntry->second;
    const bool pending = hasReports(sub) && sub.publishingEnabled;
    // The first message goes out as soon as there is something to say, and
    // a subscription that had notifications but no Publish request at its
    // last interval, or more than one message's worth ("late"), answers
    // each Publish request at once until nothing waits.
    if ((!sub.sentFirst || sub.late) && pending) {
      bool sent = false;
      while (sub.publishingEnabled && hasReports(sub) && sendMessage(sub, session, false)) sent = true;
      sub.late = hasReports(sub);
      if (!sent && now >= sub.nextPublish) {  // still no Publish request: the lifetime runs down
        sub.nextPublish = now + interval(sub.publishingIntervalMs);
        ++sub.lifetimeCounter;
      }
    } else if (now >= sub.nextPublish) {
      sub.nextPublish = now + interval(sub.publishingIntervalMs);
      if (pending) {
        if (!sendMessage(sub, session, false)) ++sub.lifetimeCounter;
        sub.late = hasReports(sub);
      } else if (!sub.sentFirst || ++sub.keepAliveCounter >= sub.maxKeepAliveCount) {
        if (!sendMessage(sub, session, true)) ++sub.lifetimeCounter;
      }
    }
    if (sub.lifetimeCounter >= sub.lifetimeCount) expired.push_back(id);
  }
  for (std::uint32_t id : expired) {
    logLine("subscription " + std::to_string(id) + " expired");
    deleteSubscription(id);
  }
}

// ---------------------------------------------------------------------------
// Monitored items

std::uint32_t Server::Impl::applyParameters(MonitoredItem& item, const MonitoringParameters& p,
                                            const Subscription& sub, std::uint32_t heldQueue,
                                            MonitoredItemCreateResult* created, MonitoredItemModifyResult* modified) {
  DataChangeFilter filter;
  if (p.filter.encoding != ExtensionObject::Encoding::kNone) {
    if (!fromExtensionObject(p.filter, filter)) return kBadMonitoredItemFilterUnsupported;
    if (item.item.attributeId != static_cast<std::uint32_t>(AttributeId::kValue)) return kBadFilterNotAllowed;
    if (filter.deadbandType > static_cast<std::uint32_t>(DeadbandType::kPercent) ||
        filter.trigger < DataChangeTrigger::kStatus || filter.trigger > DataChangeTrigger::kStatusValueTimestamp) {
      return kBadMonitoredItemFilterInvalid;
    }
    if (filter.deadbandType == static_cast<std::uint32_t>(DeadbandType::kPercent)) return kBadMonitoredItemFilterUnsupported;
    if (filter.deadbandType == static_cast<std::uint32_t>(DeadbandType::kAbsolute)) {
      if (!(filter.deadbandValue >= 0)) return kBadDeadbandFilterInvalid;
      if (!isNumericType(readAttribute(item.item.nodeId, AttributeId::kDataType))) return kBadFilterNotAllowed;
    }
  } else {
    filter.trigger = DataChangeTrigger::kStatusValue;
  }
  item.trigger = filter.trigger;
  item.deadbandType = static_cast<DeadbandType>(filter.deadbandType);
  item.deadbandValue = filter.deadbandValue;
  item.clientHandle = p.clientHandle;
  const double requested = p.samplingInterval < 0 ? sub.publishingIntervalMs : p.samplingInterval;
  item.samplingIntervalMs = reviseInterval(requested, config.limits.minSamplingIntervalMs);
  // What is left of the session's and the server's budgets of queued
  // values, counting what the item holds already.
  // One value stays set aside for every further item the session and the
  // server may still take, so that the first items' long queues never
  // leave later items without any.
  const bool isNew = heldQueue == 0;
  auto leftOf = [&](std::uint64_t budget, std::uint64_t used, std::uint64_t itemCap, std::uint64_t items) {
    const std::uint64_t room = budget + heldQueue > used ? budget + heldQueue - used : 0;
    const std::uint64_t after = items + (isNew ? 1 : 0);
    const std::uint64_t setAside = itemCap > after ? itemCap - after : 0;
    return std::make_pair(room, room > setAside ? room - setAside : 0);
  };
  auto session = sessions.find(sub.sessionId);
  const bool known = session != sessions.end();
  const auto [sessionRoom, sessionSpare] =
      leftOf(config.limits.maxQueuedValuesPerSession, known ? session->second.queuedValues : 0,
             config.limits.maxMonitoredItemsPerSession, known ? session->second.monitoredItems : 0);
  const auto [serverRoom, serverSpare] =
      leftOf(config.limits.maxQueuedValues, queuedValueTotal, config.limits.maxMonitoredItems, monitoredItemTotal);
  if (std::min(sessionRoom, serverRoom) == 0) return kBadOutOfMemory;
  const std::uint64_t spare = std::max<std::uint64_t>(std::min(sessionSpare, serverSpare), 1);
  item.queueSize = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::clamp<std::uint32_t>(p.queueSize, 1, config.limits.maxQueueSize), spare));
  item.discardOldest = p.discardOldest;
  while (item.queue.size() > item.queueSize) item.queue.pop_front();
  if (created != nullptr) {
    created->revisedSamplingInterval = item.samplingIntervalMs;
    created->revisedQueueSize = item.queueSize;
  }
  if (modified != nullptr) {
    modified->revisedSamplingInterval = item.samplingIntervalMs;
    modified->revisedQueueSize = item.queueSize;
  }
  return kGood;
}

void Server::Impl::createMonitoredItems(const RequestContext& c, Session& s, CreateMonitoredItemsRequest& r) {
  Subscription* sub = ownSubscription(*this, s, r.subscriptionId);
  if (sub == nullptr) {
    fault(c, r.requestHeader.requestHandle, kBadSubscriptionIdInvalid);
    return;
  }
  if (!validTimestamps(r.timestampsToReturn)) {
    fault(c, r.requestHeader.requestHandle, kBadTimestampsToReturnInvalid);
    return;
  }
  if (refusedOperations(c, r.requestHeader, r.itemsToCreate.size(), config.limits.maxMonitoredItemsPerCall)) return;
  CreateMonitoredItemsResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  const auto now = Clock::now();
  for (const MonitoredItemCreateRequest& request : r.itemsToCreate) {
    MonitoredItemCreateResult result;
    const ReadValueId& what = request.itemToMonitor;
    AddressSpace* space = spaceOf(what.nodeId);
    std::uint32_t status = kGood;
    std::uint32_t first = 0, last = 0;
    if (sub->items.size() >= config.limits.maxMonitoredItemsPerSubscription ||
        s.monitoredItems >= config.limits.maxMonitoredItemsPerSession ||
        monitoredItemTotal >= config.limits.maxMonitoredItems) {
      status = kBadTooManyMonitoredItems;
    } else if (what.attributeId < 1 || what.attributeId > static_cast<std::uint32_t>(AttributeId::kAccessLevelEx)) {
      status = kBadAttributeIdInvalid;
    } else if (space == nullptr || !space->exists(what.nodeId)) {
      status = kBadNodeIdUnknown;
    } else if (!what.indexRange.empty() && !parseIndexRange(what.indexRange, first, last)) {
      status = kBadIndexRangeInvalid;
    } else if (!what.dataEncoding.name.empty()) {
      status = kBadDataEncodingInvalid;
    } else if (request.monitoringMode < MonitoringMode::kDisabled || request.monitoringMode > MonitoringMode::kReporting) {
      status = kBadMonitoringModeInvalid;
    } else {
      const DataValue probe = space->read(what.nodeId, static_cast<AttributeId>(what.attributeId));
      if (probe.status && probe.status->code == kBadAttributeIdInvalid) status = kBadAttributeIdInvalid;
    }
    MonitoredItem item;
    item.item = what;
    item.timestamps = r.timestampsToReturn;
    item.mode = request.monitoringMode;
    if (status == kGood) status = applyParameters(item, request.requestedParameters, *sub, 0, &result, nullptr);
    if (status != kGood) {
      result.statusCode = StatusCode{status};
      response.results.push_back(std::move(result));
      continue;
    }
    item.id = sub->nextItemId++;
    result.monitoredItemId = item.id;
    bookItem(*sub, item.queueSize, +1);
    space->acquire(what.nodeId);
    auto& stored = sub->items.emplace(item.id, std::move(item)).first->second;
    // The initial value is sampled at once, so that it reaches the client
    // with the next publish.
    if (stored.mode != MonitoringMode::kDisabled) sample(*sub, stored, now);
    response.results.push_back(std::move(result));
  }
  respond(c, response);
}

void Server::Impl::modifyMonitoredItems(const RequestContext& c, Session& s, ModifyMonitoredItemsRequest& r) {
  Subscription* sub = ownSubscription(*this, s, r.subscriptionId);
  if (sub == nullptr) {
    fault(c, r.requestHeader.requestHandle, kBadSubscriptionIdInvalid);
    return;
  }
  if (!validTimestamps(r.timestampsToReturn)) {
    fault(c, r.requestHeader.requestHandle, kBadTimestampsToReturnInvalid);
    return;
  }
  if (refusedOperations(c, r.requestHeader, r.itemsToModify.size(), config.limits.maxMonitoredItemsPerCall)) return;
  ModifyMonitoredItemsResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (const MonitoredItemModifyRequest& request : r.itemsToModify) {
    MonitoredItemModifyResult result;
    auto found = sub->items.find(request.monitoredItemId);
    if (found == sub->items.end()) {
      result.statusCode = StatusCode{kBadMonitoredItemIdInvalid};
    } else {
      MonitoredItem changed = found->second;
      changed.timestamps = r.timestampsToReturn;
      const std::uint32_t held = found->second.queueSize;
      const std::uint32_t status = applyParameters(changed, request.requestedParameters, *sub, held, nullptr, &result);
      if (status == kGood) {
        bookItem(*sub, held, -1);
        bookItem(*sub, changed.queueSize, +1);
        found->second = std::move(changed);
        sub->nextSampleDue = Clock::time_point::min();  // the interval may have changed
      }
      result.statusCode = StatusCode{status};
    }
    response.results.push_back(std::move(result));
  }
  respond(c, response);
}

void Server::Impl::deleteMonitoredItems(const RequestContext& c, Session& s, DeleteMonitoredItemsRequest& r) {
  Subscription* sub = ownSubscription(*this, s, r.subscriptionId);
  if (sub == nullptr) {
    fault(c, r.requestHeader.requestHandle, kBadSubscriptionIdInvalid);
    return;
  }
  if (refusedOperations(c, r.requestHeader, r.monitoredItemIds.size(), config.limits.maxMonitoredItemsPerCall)) return;
  DeleteMonitoredItemsResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (std::uint32_t id : r.monitoredItemIds) {
    auto found = sub->items.find(id);
    if (found == sub->items.end()) {
      response.results.push_back(StatusCode{kBadMonitoredItemIdInvalid});
      continue;
    }
    const NodeId node = found->second.item.nodeId;
    bookItem(*sub, found->second.queueSize, -1);
    sub->items.erase(found);
    if (AddressSpace* space = spaceOf(node)) space->release(node);
    response.results.push_back(StatusCode{kGood});
  }
  respond(c, response);
}

void Server::Impl::setMonitoringMode(const RequestContext& c, Session& s, SetMonitoringModeRequest& r) {
  Subscription* sub = ownSubscription(*this, s, r.subscriptionId);
  if (sub == nullptr) {
    fault(c, r.requestHeader.requestHandle, kBadSubscriptionIdInvalid);
    return;
  }
  if (r.monitoringMode < MonitoringMode::kDisabled || r.monitoringMode > MonitoringMode::kReporting) {
    fault(c, r.requestHeader.requestHandle, kBadMonitoringModeInvalid);
    return;
  }
  if (refusedOperations(c, r.requestHeader, r.monitoredItemIds.size())) return;
  SetMonitoringModeResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  const auto now = Clock::now();
  for (std::uint32_t id : r.monitoredItemIds) {
    auto found = sub->items.find(id);
    if (found == sub->items.end()) {
      response.results.push_back(StatusCode{kBadMonitoredItemIdInvalid});
      continue;
    }
    MonitoredItem& item = found->second;
    const MonitoringMode before = item.mode;
    item.mode = r.monitoringMode;
    if (item.mode == MonitoringMode::kDisabled) {
      item.queue.clear();
      item.hasLast = false;
    } else if (before == MonitoringMode::kDisabled) {
      sample(*sub, item, now);  // the current value, as for a new item
    }
    response.results.push_back(StatusCode{kGood});
  }
  respond(c, response);
}

}  // namespace opcua
