// Views: Browse and BrowseNext (with continuation points kept per session),
// TranslateBrowsePathsToNodeIds, RegisterNodes and UnregisterNodes.
#include <algorithm>

#include "opcua/server_internal.h"

namespace opcua {

namespace {

// Reads one attribute and returns it as T, or returns fallback when the read yields no value, a
// bad status, or a variant holding some other type; the callers below rely on this never failing,
// so an unreadable BrowseName simply becomes an empty QualifiedName.
template <typename T>
T attributeOf(Server::Impl& impl, const NodeId& node, AttributeId attribute, T fallback) {
  DataValue value = impl.readAttribute(node, attribute);
  if (!value.value || (value.status && value.status->isBad())) return fallback;
  if (const T* got = std::get_if<T>(&value.value->scalar)) return *got;
  return fallback;
}

// Any node whose class cannot be read maps to kUnspecified, which a nonzero nodeClassMask in
// browse can never match, so such targets drop out of filtered results.
NodeClass nodeClassOf(Server::Impl& impl, const NodeId& node) {
  return static_cast<NodeClass>(
      attributeOf<std::int32_t>(impl, node, AttributeId::kNodeClass, static_cast<std::int32_t>(NodeClass::kUnspecified)));
}

// A null wanted type matches every reference; otherwise the type must equal wanted, or be a
// subtype of it when includeSubtypes is set.
bool referenceMatches(Server::Impl& impl, const NodeId& wanted, bool includeSubtypes, const NodeId& type) {
  if (wanted.isNull()) return true;
  if (type == wanted) return true;
  return includeSubtypes && impl.ns0.isSubtypeOf(type, wanted);
}

}  // namespace

// Builds one BrowseResult per requested node, in request order, filtering each node's references
// by direction, reference type and target class, and parks any matches beyond the per-node limit
// in the session as a continuation point for browseNext.
void Server::Impl::browse(const RequestContext& c, Session& s, BrowseRequest& r) {
  // Only the default null view is handled, and any other view fails the whole request rather than
  // a single result.
  if (!r.view.viewId.isNull()) {
    fault(c, r.requestHeader.requestHandle, kBadViewIdUnknown);
    return;
  }
  if (refusedOperations(c, r.requestHeader, r.nodesToBrowse.size(), config.limits.maxNodesPerBrowse)) return;
  // A requested limit of 0 means the client sets none, so the server limit applies; otherwise the
  // smaller one wins. With a server limit of 1000, a request of 0 or 5000 gives 1000 and a request
  // of 50 gives 50.
  const std::uint32_t maxReferences = r.requestedMaxReferencesPerNode == 0
                                          ? config.limits.maxReferencesPerNode
                                          : std::min(r.requestedMaxReferencesPerNode, config.limits.maxReferencesPerNode);
  BrowseResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (const BrowseDescription& description : r.nodesToBrowse) {
    BrowseResult result;
    AddressSpace* space = spaceOf(description.nodeId);
    std::vector<Reference> references;
    // The checks run in order and the first failure sets the status, so references are fetched
    // only for a valid direction and reference type.
    if (description.browseDirection < BrowseDirection::kForward || description.browseDirection > BrowseDirection::kBoth) {
      result.statusCode = StatusCode{kBadBrowseDirectionInvalid};
    } else if (!description.referenceTypeId.isNull() &&
               !ns0.isSubtypeOf(description.referenceTypeId, NodeId::numeric(ids::kReferences))) {
      result.statusCode = StatusCode{kBadReferenceTypeIdInvalid};
    } else if (space == nullptr || space->references(description.nodeId, references) != kGood) {
      result.statusCode = StatusCode{kBadNodeIdUnknown};
    }
    if (result.statusCode.isBad()) {
      response.results.push_back(std::move(result));
      continue;
    }
    std::vector<ReferenceDescription> found;
    for (const Reference& reference : references) {
      // With kBoth every reference passes; otherwise a reference passes when its isForward agrees
      // with whether kForward was asked, so kInverse keeps only inverse references.
      const bool direction = description.browseDirection == BrowseDirection::kBoth ||
                             reference.isForward == (description.browseDirection == BrowseDirection::kForward);
      if (!direction ||
          !referenceMatches(*this, description.referenceTypeId, description.includeSubtypes, reference.referenceTypeId)) {
        continue;
      }
      const NodeId& target = reference.target.nodeId;
      const NodeClass targetClass = nodeClassOf(*this, target);
      // A zero mask keeps all classes; otherwise the bit for the target's class must be set.
      if (description.nodeClassMask != 0 && (description.nodeClassMask & static_cast<std::uint32_t>(targetClass)) == 0) {
        continue;
      }
      ReferenceDescription entry;
      const std::uint32_t mask = description.resultMask;
      if (mask & BrowseResultMask::kReferenceTypeId) entry.referenceTypeId = reference.referenceTypeId;
      // isForward and the target id are always filled in; the other fields only when their
      // resultMask bit is set.
      entry.isForward = reference.isForward;
      entry.nodeId = reference.target;
      if (mask & BrowseResultMask::kNodeClass) entry.nodeClass = targetClass;
      if (mask & BrowseResultMask::kBrowseName) {
        entry.browseName = attributeOf<QualifiedName>(*this, target, AttributeId::kBrowseName, {});
      }
      if (mask & BrowseResultMask::kDisplayName) {
        entry.displayName = attributeOf<LocalizedText>(*this, target, AttributeId::kDisplayName, {});
      }
      // The type definition is the target of the first forward HasTypeDefinition reference of an
      // Object or Variable target; other classes, or a target whose references cannot be read,
      // leave it unset.
      if ((mask & BrowseResultMask::kTypeDefinition) &&
          (targetClass == NodeClass::kObject || targetClass == NodeClass::kVariable)) {
        std::vector<Reference> targetReferences;
        AddressSpace* targetSpace = spaceOf(target);
        if (targetSpace != nullptr && targetSpace->references(target, targetReferences) == kGood) {
          for (const Reference& t : targetReferences) {
            if (t.isForward && t.referenceTypeId == NodeId::numeric(ids::kHasTypeDefinition)) {
              entry.typeDefinition = t.target;
              break;
            }
          }
        }
      }
      found.push_back(std::move(entry));
    }
    // With 250 matches and a limit of 100, the first 100 stay here and the other 150 move into the
    // session under a new point. When the session already holds its maximum of points, the node's
    // result carries only the bad status and all its matches are dropped.
    if (found.size() > maxReferences) {
      if (s.continuations.size() >= config.limits.maxContinuationPointsPerSession) {
        result.statusCode = StatusCode{kBadNoContinuationPoints};
        response.results.push_back(std::move(result));
        continue;
      }
      BrowseContinuation rest;
      rest.maxReferences = maxReferences;
      rest.remaining.assign(std::make_move_iterator(found.begin() + maxReferences), std::make_move_iterator(found.end()));
      found.resize(maxReferences);
      // Names come from a per-session counter, giving "cp0", "cp1" and so on, so they do not
      // repeat within one session.
      const std::string point = "cp" + std::to_string(s.nextContinuation++);
      s.continuations.emplace(point, std::move(rest));
      result.continuationPoint = ByteString{point};
    }
    result.references = std::move(found);
    response.results.push_back(std::move(result));
  }
  respond(c, response);
}

// Hands out the next slice of each continuation point, in request order, using the limit saved
// when browse created the point.
void Server::Impl::browseNext(const RequestContext& c, Session& s, BrowseNextRequest& r) {
  if (refusedOperations(c, r.requestHeader, r.continuationPoints.size(), config.limits.maxNodesPerBrowse)) return;
  BrowseNextResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (const ByteString& point : r.continuationPoints) {
    BrowseResult result;
    // Points are looked up only in this session's map, so a point from another session is invalid
    // here.
    auto found = s.continuations.find(point.bytes);
    if (found == s.continuations.end()) {
      result.statusCode = StatusCode{kBadContinuationPointInvalid};
    } else if (r.releaseContinuationPoints) {
      s.continuations.erase(found);
    } else {
      BrowseContinuation& rest = found->second;
      // Continuing the 150 left in the browse example with a limit of 100, this call returns 100
      // and hands back the same point with 50 left; the next call returns the last 50 and erases
      // the point, after which it is invalid.
      const std::size_t n = std::min<std::size_t>(rest.maxReferences, rest.remaining.size());
      result.references.assign(std::make_move_iterator(rest.remaining.begin()),
                               std::make_move_iterator(rest.remaining.begin() + static_cast<std::ptrdiff_t>(n)));
      rest.remaining.erase(rest.remaining.begin(), rest.remaining.begin() + static_cast<std::ptrdiff_t>(n));
      if (rest.remaining.empty()) {
        s.continuations.erase(found);
      } else {
        result.continuationPoint = point;
      }
    }
    response.results.push_back(std::move(result));
  }
  respond(c, response);
}

// Resolves each browse path breadth-first: the set of current nodes starts as the starting node
// and, for each path element, is replaced by the distinct targets reached through matching
// references whose BrowseName equals the element's target name.
void Server::Impl::translate(const RequestContext& c, Session&, TranslateBrowsePathsToNodeIdsRequest& r) {
  if (refusedOperations(c, r.requestHeader, r.browsePaths.size(), config.limits.maxNodesPerTranslate)) return;
  TranslateBrowsePathsToNodeIdsResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  for (const BrowsePath& path : r.browsePaths) {
    BrowsePathResult result;
    AddressSpace* start = spaceOf(path.startingNode);
    const auto& elements = path.relativePath.elements;
    if (start == nullptr || !start->exists(path.startingNode)) {
      result.statusCode = StatusCode{kBadNodeIdUnknown};
    } else if (elements.empty()) {
      result.statusCode = StatusCode{kBadNothingToDo};
    } else if (std::any_of(elements.begin(), elements.end(), [](const auto& e) { return e.targetName.name.empty(); })) {
      result.statusCode = StatusCode{kBadBrowseNameInvalid};
    } else {
      std::vector<NodeId> current = {path.startingNode};
      for (const RelativePathElement& element : elements) {
        std::vector<NodeId> next;
        for (const NodeId& node : current) {
          std::vector<Reference> references;
          AddressSpace* space = spaceOf(node);
          if (space == nullptr || space->references(node, references) != kGood) continue;
          for (const Reference& reference : references) {
            // A null reference type means any hierarchical reference, and then subtypes are
            // included whatever includeSubtypes says.
            const NodeId type = element.referenceTypeId.isNull() ? NodeId::numeric(ids::kHierarchicalReferences)
                                                                 : element.referenceTypeId;
            // A non-inverse element follows only forward references, and an inverse element only
            // inverse ones.
            if (reference.isForward == element.isInverse ||
                !referenceMatches(*this, type, element.includeSubtypes || element.referenceTypeId.isNull(),
                                  reference.referenceTypeId)) {
              continue;
            }
            const NodeId& target = reference.target.nodeId;
            // The linear search keeps each target once even when several current nodes or
            // references lead to it.
            if (attributeOf<QualifiedName>(*this, target, AttributeId::kBrowseName, {}) == element.targetName &&
                std::find(next.begin(), next.end(), target) == next.end()) {
              next.push_back(target);
            }
          }
        }
        current = std::move(next);
        // Once no node matches, later elements cannot match either, so the walk stops early and
        // the path reports BadNoMatch.
        if (current.empty()) break;
      }
      if (current.empty()) {
        result.statusCode = StatusCode{kBadNoMatch};
      } else {
        for (const NodeId& target : current) {
          BrowsePathTarget t;
          t.targetId.nodeId = target;
          // UINT32_MAX as the remaining index marks a target reached by the whole path.
          t.remainingPathIndex = UINT32_MAX;
          result.targets.push_back(std::move(t));
        }
      }
    }
    response.results.push_back(std::move(result));
  }
  respond(c, response);
}

// Registration hands back the same ids, keeping a count per node in s.registered and a session
// total in s.registrations that the limit is checked against.
void Server::Impl::registerNodes(const RequestContext& c, Session& s, RegisterNodesRequest& r) {
  if (refusedOperations(c, r.requestHeader, r.nodesToRegister.size(), config.limits.maxNodesPerRegisterNodes)) return;
  // The check covers the whole batch: if all the ids together would push the session total past
  // its limit, none is registered.
  if (r.nodesToRegister.size() > config.limits.maxRegisteredNodesPerSession - s.registrations) {
    fault(c, r.requestHeader.requestHandle, kBadTooManyOperations);
    return;
  }
  // The same ids serve as the registered ones; their providers learn that
  // they are in use until they are unregistered or the session ends.
  for (const NodeId& node : r.nodesToRegister) {
    // Ids of unknown nodes are skipped without an error, are not counted, and are still echoed
    // back unchanged in the response.
    if (AddressSpace* space = spaceOf(node); space != nullptr && space->exists(node)) {
      space->acquire(node);
      ++s.registered[node];
      ++s.registrations;
    }
  }
  RegisterNodesResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  response.registeredNodeIds = r.nodesToRegister;
  respond(c, response);
}

// Undoes registerNodes one id at a time; each listed id lowers its count by one, so an id
// registered twice needs two unregisters before it leaves s.registered.
void Server::Impl::unregisterNodes(const RequestContext& c, Session& s, UnregisterNodesRequest& r) {
  if (refusedOperations(c, r.requestHeader, r.nodesToUnregister.size())) return;
  for (const NodeId& node : r.nodesToUnregister) {
    auto found = s.registered.find(node);
    // Ids this session holds no registration for are ignored, so repeating an unregister does not
    // release a provider twice.
    if (found == s.registered.end()) continue;
    if (--found->second == 0) s.registered.erase(found);
    --s.registrations;
    if (AddressSpace* space = spaceOf(node)) space->release(node);
  }
  UnregisterNodesResponse response;
  response.responseHeader = responseHeader(r.requestHeader);
  respond(c, response);
}

}  // namespace opcua
