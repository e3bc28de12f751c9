// Attributes: Read (every attribute, index ranges on arrays and strings, the
// time stamps the client asks for) and Write (the Value attribute).
#include <algorithm>
#include <charconv>

#include "opcua/server_internal.h"

namespace opcua {

namespace {

bool parseNumber(std::string_view text, std::uint32_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

DataValue badValue(std::uint32_t status) {
  DataValue v;
  v.status = StatusCode{status};
  return v;
}

bool validAttribute(std::uint32_t id) { return id >= 1 && id <= static_cast<std::uint32_t>(AttributeId::kAccessLevelEx); }

// Keeps the time stamps the client asked for; the server's is now.
void stamp(DataValue& value, TimestampsToReturn which, bool isValue) {
  const bool source = isValue && (which == TimestampsToReturn::kSource || which == TimestampsToReturn::kBoth);
  const bool server = which == TimestampsToReturn::kServer || which == TimestampsToReturn::kBoth;
  if (!source) {
    value.sourceTimestamp.reset();
    value.sourcePicoseconds.reset();
  }
  value.serverPicoseconds.reset();
  if (server) {
    value.serverTimestamp = DateTime::now();
  } else {
    value.serverTimestamp.reset();
  }
}

}  // namespace

bool parseIndexRange(const std::string& text, std::uint32_t& first, std::uint32_t& last) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    if (!parseNumber(text, first)) return false;
    last = first;
    return true;
  }
  return parseNumber(std::string_view(text).substr(0, colon), first) &&
         parseNumber(std::string_view(text).substr(colon + 1), last) && first < last;
}

std::uint32_t applyIndexRange(Variant& value, const std::string& range) {
  std::uint32_t first = 0, last = 0;
  if (!parseIndexRange(range, first, last)) return kBadIndexRangeInvalid;
  if (value.isArray) {
    if (!value.dimensions.empty() || first >= value.array.size()) return kBadIndexRangeNoData;
    const std::size_t end = std::min<std::size_t>(last + 1, value.array.size());
    value.array = std::vector<Scalar>(value.array.begin() + first, value.array.begin() + static_cast<std::ptrdiff_t>(end));
    return kGood;
  }
  auto cut = [&](std::string& text) -> std::uint32_t {
    if (first >= text.size()) return kBadIndexRangeNoData;
    text = text.substr(first, last - first + 1);
    return kGood;
  };
  if (auto* text = std::get_if<std::string>(&value.scalar)) return cut(*text);
  if (auto* bytes = std::get_if<ByteString>(&value.scalar)) return cut(bytes->bytes);
  return kBadIndexRangeNoData;
}

void Server::Impl::read(const RequestContext& c, Session& s, ReadRequest& r) {
  if (!validTimestamps(r.timestampsToReturn) || r.maxAge < 0) {
    fault(c, r.requestHeader.requestHandle, r.maxAge < 0 ? kBadMaxAgeInvalid : kBadTimestampsToReturnInvalid);
    return;
  }
  if (refusedOperations(c, r.requestHeader, r.nodesToRead.size(), config.limits.maxNodesPerRead)) return;
  // Values on their way (a node the read starts) are waited for, without
  // holding up other requests meanwhile.
  std::vector<NodeId> values;
  for (const ReadValueId& item : r.nodesToRead) {
    if (item.attributeId == static_cast<std::uint32_t>(AttributeId::kValue)) values.push_back(item.nodeId);
  }
  PendingRead pending;
  if (!holdWaitingNodes(values, NodeWait::kValue, pending.wait)) {
    answerRead(c, r);
    return;
  }
  pending.context = c;
  pending.session = s.number;
  pending.request = std::move(r);
  pendingReads.push_back(std::move(pending));
}

bool Server::Impl::holdWaitingNodes(const std::vector<NodeId>& nodes, NodeWait kind, WaitingNodes& out) {
  std::chrono::milliseconds longest{0};
  for (const NodeId& node : nodes) {
    AddressSpace* space = spaceOf(node);
    if (space == nullptr) continue;
    const std::chrono::milliseconds wait = kind == NodeWait::kValue ? space->valueWait(node) : space->writeWait(node);
    if (wait <= std::chrono::milliseconds{0}) continue;
    space->acquire(node);
    out.held.push_back(node);
    longest = std::max(longest, wait);
  }
  out.deadline = Clock::now() + longest;
  return !out.held.empty();
}

bool Server::Impl::waitOver(WaitingNodes& wait, NodeWait kind, Clock::time_point now, bool all) {
  const bool over = all || now >= wait.deadline ||
                    std::all_of(wait.held.begin(), wait.held.end(), [&](const NodeId& node) {
                      AddressSpace* space = spaceOf(node);
                      if (space == nullptr) return true;
                      const auto left = kind == NodeWait::kValue ? space->valueWait(node) : space->writeWait(node);
                      return left <= std::chrono::milliseconds{0};
                    });
  if (!over) return false;
  for (const NodeId& node : wait.held) {
    if (AddressSpace* space = spaceOf(node)) space->release(node);
  }
  wait.held.clear();
  return true;
}

void Server::Impl::finishPendingReads(Clock::time_point now, bool all) {
  for (auto it = pendingReads.begin(); it != pendingReads.end();) {
    if (!waitOver(it->wait, NodeWait::kValue, now, all)) {
      ++it;
      continue;
    }
    PendingRead finished = std::move(*it);
    it = pendingReads.erase(it);
    if (all) continue;
    const ServingSession serving(*this, finished.session);
    answerRead(finished.context, finished.request);
  }
}

void Server::Impl::answerRead(const RequestContext& c, const ReadRequest& r) {
  ReadResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  const auto which = r.timestampsToReturn;
  response.results.reserve(r.nodesToRead.size());
  for (const ReadValueId& item : r.nodesToRead) {
    if (!validAttribute(item.attributeId)) {
      response.results.push_back(badValue(kBadAttributeIdInvalid));
      continue;
    }
    const bool isValue = item.attributeId == static_cast<std::uint32_t>(AttributeId::kValue);
    if (!item.dataEncoding.name.empty() || item.dataEncoding.namespaceIndex != 0) {
      // Only structures have encodings to choose; ours are always binary.
      const bool binary = item.dataEncoding.namespaceIndex == 0 && item.dataEncoding.name == "Default Binary";
      response.results.push_back(badValue(isValue && binary ? kBadDataEncodingUnsupported : kBadDataEncodingInvalid));
      continue;
    }
    if (!item.indexRange.empty() && !isValue) {
      response.results.push_back(badValue(kBadIndexRangeNoData));
      continue;
    }
    DataValue value = readAttribute(item.nodeId, static_cast<AttributeId>(item.attributeId));
    if (!item.indexRange.empty() && value.value && !(value.status && value.status->isBad())) {
      if (const std::uint32_t status = applyIndexRange(*value.value, item.indexRange); status != kGood) {
        value = badValue(status);
      }
    }
    stamp(value, which, isValue);
    response.results.push_back(std::move(value));
  }
  respond(c, response);
}

void Server::Impl::write(const RequestContext& c, Session&, WriteRequest& r) {
  WriteResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  if (refusedOperations(c, r.requestHeader, r.nodesToWrite.size(), config.limits.maxNodesPerWrite)) return;
  response.results.reserve(r.nodesToWrite.size());
  for (const WriteValue& item : r.nodesToWrite) {
    std::uint32_t status;
    AddressSpace* space = spaceOf(item.nodeId);
    if (!validAttribute(item.attributeId)) {
      status = kBadAttributeIdInvalid;
    } else if (space == nullptr || !space->exists(item.nodeId)) {
      status = kBadNodeIdUnknown;
    } else if (item.attributeId != static_cast<std::uint32_t>(AttributeId::kValue)) {
      status = kBadNotWritable;
    } else if (!item.indexRange.empty()) {
      std::uint32_t first = 0, last = 0;
      status = parseIndexRange(item.indexRange, first, last) ? kBadWriteNotSupported : kBadIndexRangeInvalid;
    } else if (!item.value.value || item.value.serverTimestamp || item.value.sourceTimestamp ||
               (item.value.status && item.value.status->code != kGood)) {
      // A value is needed; status and time stamps cannot be written here.
      status = item.value.value ? kBadWriteNotSupported : kBadTypeMismatch;
    } else {
      status = space->write(item.nodeId, AttributeId::kValue, item.value);
    }
    response.results.push_back(StatusCode{status});
  }
  // Work a write started (a command carried out by a device) is waited
  // for before the answer, without holding up other requests meanwhile.
  std::vector<NodeId> written;
  for (std::size_t i = 0; i < r.nodesToWrite.size(); ++i) {
    if (response.results[i].code == kGood) written.push_back(r.nodesToWrite[i].nodeId);
  }
  PendingWrite pending;
  if (pendingWrites.size() >= config.limits.maxWaitingWrites ||
      !holdWaitingNodes(written, NodeWait::kWrite, pending.wait)) {
    respond(c, response);
    return;
  }
  pending.context = c;
  pending.response = std::move(response);
  pendingWrites.push_back(std::move(pending));
}

void Server::Impl::finishPendingWrites(Clock::time_point now, bool all) {
  for (auto it = pendingWrites.begin(); it != pendingWrites.end();) {
    if (!waitOver(it->wait, NodeWait::kWrite, now, all)) {
      ++it;
      continue;
    }
    PendingWrite finished = std::move(*it);
    it = pendingWrites.erase(it);
    if (!all) respond(finished.context, finished.response);
  }
}

}  // namespace opcua
