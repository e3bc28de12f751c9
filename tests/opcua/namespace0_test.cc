// Namespace0 against what browsing clients rely on: the folders, the Server
// object's children and their types, the type hierarchies, references that
// hold at both ends, attribute reads per node class, values and their
// sources. The test address space of the stack's tests is checked at the end.
#include "opcua/namespace0.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "opcua/codec.h"
#include "opcua/status_codes.h"
#include "support/opcua_test_space.h"

namespace opcua {
namespace {

// The ids the generated table spans (its highest is below this).
constexpr std::uint32_t kIdScanEnd = 40000;

// Collects every reference of the node, flagging the test with the node's id when the call does
// not return kGood. The vector is still returned, possibly empty, so the caller's own checks go on
// and their failures are reported as well.
std::vector<Reference> referencesOf(AddressSpace& space, const NodeId& node) {
  std::vector<Reference> out;
  EXPECT_EQ(space.references(node, out), kGood) << node.toString();
  return out;
}

// Builds the exact Reference that would match and relies on Reference equality: a numeric
// namespace-0 type, the given direction, and a target with an empty namespace URI and server index
// 0. A reference to the same node that carries a URI or another server index does not count as
// found.
bool hasReference(const std::vector<Reference>& refs, std::uint32_t type, bool forward, const NodeId& target) {
  const Reference wanted{NodeId::numeric(type), forward, ExpandedNodeId{target, "", 0}};
  return std::find(refs.begin(), refs.end(), wanted) != refs.end();
}

// The targets of the node's forward references of `type`.
std::vector<NodeId> forwardTargets(AddressSpace& space, const NodeId& node, std::uint32_t type) {
  std::vector<NodeId> targets;
  // Inverse references and other types are skipped. Targets keep the order that references()
  // returns them in, which matters because callers compare whole vectors.
  for (const Reference& r : referencesOf(space, node)) {
    if (r.isForward && r.referenceTypeId == NodeId::numeric(type)) targets.push_back(r.target.nodeId);
  }
  return targets;
}

// Probes every numeric namespace-0 id below kIdScanEnd with exists(), so each call makes 40000
// lookups. Nodes with non-numeric ids, or with ids at or above the bound, are never listed.
std::vector<std::uint32_t> allIds(Namespace0& ns0) {
  std::vector<std::uint32_t> found;
  for (std::uint32_t id = 0; id < kIdScanEnd; ++id) {
    if (ns0.exists(NodeId::numeric(id))) found.push_back(id);
  }
  return found;
}

// Checks both ends of the top of the tree. Each of Objects, Types and Views is organized by Root
// and points back with an inverse Organizes, and each has FolderType as its only type definition.
// Objects organizes the Server.
TEST(Namespace0, RootOrganizesObjectsTypesAndViewsAndObjectsHoldsTheServer) {
  Namespace0 ns0;
  const auto root = referencesOf(ns0, NodeId::numeric(ids::kRootFolder));
  for (const std::uint32_t folder : {ids::kObjectsFolder, ids::kTypesFolder, ids::kViewsFolder}) {
    EXPECT_TRUE(hasReference(root, ids::kOrganizes, true, NodeId::numeric(folder))) << folder;
    EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(folder)), ids::kOrganizes, false,
                             NodeId::numeric(ids::kRootFolder)))
        << folder;
    // Comparing with a one-element vector requires exactly one HasTypeDefinition, not just one
    // that matches.
    EXPECT_EQ(forwardTargets(ns0, NodeId::numeric(folder), ids::kHasTypeDefinition),
              std::vector<NodeId>{NodeId::numeric(ids::kFolderType)});
  }
  EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(ids::kObjectsFolder)), ids::kOrganizes, true,
                           NodeId::numeric(ids::kServer)));
  // The type folders, each with the root of its hierarchy.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> typeFolders = {
      {88, 58}, {89, 62}, {90, 24}, {91, 31}, {3048, 2041}, {17708, 17602}};
  // For each pair, the folder must hang under Types and must in turn organize the node paired with
  // it.
  for (const auto& [folder, top] : typeFolders) {
    EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(ids::kTypesFolder)), ids::kOrganizes, true,
                             NodeId::numeric(folder)))
        << folder;
    EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(folder)), ids::kOrganizes, true, NodeId::numeric(top)))
        << folder;
  }
}

// Works from a table. Each child must have its namespace-0 browse name, a forward reference of the
// listed kind from its parent, and exactly one type definition, the listed one.
TEST(Namespace0, ServerChildrenHangUnderTheirParentsWithTheirTypeDefinitions) {
  struct Child {
    std::uint32_t id;
    const char* browseName;
    std::uint32_t parent;
    std::uint32_t referenceType;
    std::uint32_t typeDefinition;
  };
  // Local short names keep each table row on one line; they stand for the same ids as the
  // constants they are set from.
  constexpr std::uint32_t kServerStatusType = 2138, kBuildInfoType = 3051, kProperty = ids::kPropertyType,
                          kDataVariable = ids::kBaseDataVariableType, kComponent = ids::kHasComponent,
                          kHasProperty = ids::kHasProperty;
  const std::vector<Child> children = {
      {2254, "ServerArray", 2253, kHasProperty, kProperty},
      {2255, "NamespaceArray", 2253, kHasProperty, kProperty},
      {2256, "ServerStatus", 2253, kComponent, kServerStatusType},
      {2257, "StartTime", 2256, kComponent, kDataVariable},
      {2258, "CurrentTime", 2256, kComponent, kDataVariable},
      {2259, "State", 2256, kComponent, kDataVariable},
      {2260, "BuildInfo", 2256, kComponent, kBuildInfoType},
      {2261, "ProductName", 2260, kComponent, kDataVariable},
      {2262, "ProductUri", 2260, kComponent, kDataVariable},
      {2263, "ManufacturerName", 2260, kComponent, kDataVariable},
      {2264, "SoftwareVersion", 2260, kComponent, kDataVariable},
      {2265, "BuildNumber", 2260, kComponent, kDataVariable},
      {2266, "BuildDate", 2260, kComponent, kDataVariable},
      {2992, "SecondsTillShutdown", 2256, kComponent, kDataVariable},
      {2993, "ShutdownReason", 2256, kComponent, kDataVariable},
      {2267, "ServiceLevel", 2253, kHasProperty, kProperty},
      {2994, "Auditing", 2253, kHasProperty, kProperty},
      {2268, "ServerCapabilities", 2253, kComponent, 2013},
      {2269, "ServerProfileArray", 2268, kHasProperty, kProperty},
      {2271, "LocaleIdArray", 2268, kHasProperty, kProperty},
      {2272, "MinSupportedSampleRate", 2268, kHasProperty, kProperty},
      {2735, "MaxBrowseContinuationPoints", 2268, kHasProperty, kProperty},
      {2736, "MaxQueryContinuationPoints", 2268, kHasProperty, kProperty},
      {2737, "MaxHistoryContinuationPoints", 2268, kHasProperty, kProperty},
      {3704, "SoftwareCertificates", 2268, kHasProperty, kProperty},
      {2996, "ModellingRules", 2268, kComponent, ids::kFolderType},
      {2997, "AggregateFunctions", 2268, kComponent, ids::kFolderType},
      {11704, "OperationLimits", 2268, kComponent, 11564},
      {11705, "MaxNodesPerRead", 11704, kHasProperty, kProperty},
      {11707, "MaxNodesPerWrite", 11704, kHasProperty, kProperty},
      {11710, "MaxNodesPerBrowse", 11704, kHasProperty, kProperty},
      {11711, "MaxNodesPerRegisterNodes", 11704, kHasProperty, kProperty},
      {11712, "MaxNodesPerTranslateBrowsePathsToNodeIds", 11704, kHasProperty, kProperty},
      {11714, "MaxMonitoredItemsPerCall", 11704, kHasProperty, kProperty},
      {2274, "ServerDiagnostics", 2253, kComponent, 2020},
      {2294, "EnabledFlag", 2274, kHasProperty, kProperty},
      {2295, "VendorServerInfo", 2253, kComponent, 2033},
      {2296, "ServerRedundancy", 2253, kComponent, 2034},
      {3709, "RedundancySupport", 2296, kHasProperty, kProperty},
  };
  Namespace0 ns0;
  for (const Child& c : children) {
    // Adds the browse name to every failure inside this iteration.
    SCOPED_TRACE(c.browseName);
    const NodeId id = NodeId::numeric(c.id);
    // ASSERT ends the whole test at the first missing node, not just this iteration.
    ASSERT_TRUE(ns0.exists(id));
    // read() yields an optional Variant, so an empty result from a failed read fails the
    // comparison.
    EXPECT_EQ(ns0.read(id, AttributeId::kBrowseName).value, Variant::of(QualifiedName{0, c.browseName}));
    // Only the parent's side is checked here; the inverse at the child is covered by the test that
    // walks every reference from both ends.
    EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(c.parent)), c.referenceType, true, id));
    EXPECT_EQ(forwardTargets(ns0, id, ids::kHasTypeDefinition), std::vector<NodeId>{NodeId::numeric(c.typeDefinition)});
  }
  // The Server node is not in the table, so its single type definition is checked on its own.
  EXPECT_EQ(forwardTargets(ns0, NodeId::numeric(ids::kServer), ids::kHasTypeDefinition),
            std::vector<NodeId>{NodeId::numeric(2004)});
}

// Each listed id must be absent from the address space.
TEST(Namespace0, OptionalServerNodesAreLeftOut) {
  Namespace0 ns0;
  // UrisVersion, EstimatedReturnTime, LocalTime, Namespaces,
  // GetMonitoredItems, SamplingIntervalDiagnosticsArray, RequestServerStateChange;
  // the operation limits of services the server does not offer (Call, node
  // management, history read and update of data and events): it has no
  // value to give them.
  for (const std::uint32_t id :
       {15004u, 12885u, 17634u, 11715u, 11492u, 2289u, 12886u, 11709u, 11713u, 12165u, 12166u, 12167u, 12168u}) {
    // The id is printed so that a failure names which node unexpectedly exists.
    EXPECT_FALSE(ns0.exists(NodeId::numeric(id))) << id;
  }
}

// For every node the scan finds, each reference is checked three ways: its target must exist, its
// type must descend from References, and the target must hold the same type in the opposite
// direction, pointing back.
TEST(Namespace0, EveryReferenceTargetExistsAndHoldsTheInverseReference) {
  Namespace0 ns0;
  const std::vector<std::uint32_t> ids = allIds(ns0);
  // Guards against a scan that finds almost nothing, which would let the loops below pass without
  // checking anything.
  ASSERT_GT(ids.size(), 1000u);
  std::size_t checked = 0;
  for (const std::uint32_t id : ids) {
    const NodeId node = NodeId::numeric(id);
    for (const Reference& r : referencesOf(ns0, node)) {
      // ASSERT stops at the first broken reference instead of reporting every reference that
      // depends on it.
      ASSERT_TRUE(ns0.exists(r.target.nodeId)) << id << " -> " << r.target.nodeId.toString();
      ASSERT_TRUE(ns0.isSubtypeOf(r.referenceTypeId, NodeId::numeric(ids::kReferences)))
          << id << " has reference type " << r.referenceTypeId.toString();
      // numericId() is safe here because the line above already required the type to be a
      // namespace-0 reference type.
      ASSERT_TRUE(hasReference(referencesOf(ns0, r.target.nodeId), r.referenceTypeId.numericId(), !r.isForward, node))
          << id << " -> " << r.target.nodeId.toString() << " type " << r.referenceTypeId.toString();
      ++checked;
    }
  }
  // Every reference is visited once from each end, so 4000 checks means at least 2000 distinct
  // references.
  EXPECT_GT(checked, 4000u);  // both ends of each of the table's references
}

// Walks the tree from Root along forward references whose type descends from
// HierarchicalReferences. Then every scanned node must have been reached, except those the
// exemption below excludes, and every Object or Variable must have exactly one type definition.
TEST(Namespace0, EveryNodeBelowRootIsReachedByHierarchicalReferencesAndEveryInstanceHasAType) {
  Namespace0 ns0;
  std::vector<std::uint32_t> queue = {ids::kRootFolder};
  std::set<std::uint32_t> reached = {ids::kRootFolder};
  while (!queue.empty()) {
    // Taking from the back makes the walk depth-first. The order does not change the final reached
    // set.
    const std::uint32_t id = queue.back();
    queue.pop_back();
    for (const Reference& r : referencesOf(ns0, NodeId::numeric(id))) {
      // The target is read as a numeric id, which the reference test above requires of every
      // target.
      const std::uint32_t target = r.target.nodeId.numericId();
      // insert().second is true only on the first visit, so a node with several parents, or one on
      // a cycle, is queued only once.
      if (r.isForward && ns0.isSubtypeOf(r.referenceTypeId, NodeId::numeric(ids::kHierarchicalReferences)) &&
          reached.insert(target).second) {
        queue.push_back(target);
      }
    }
  }
  // allIds() would miss nodes beyond the ids it scans.
  EXPECT_LT(*reached.rbegin(), kIdScanEnd);
  for (const std::uint32_t id : allIds(ns0)) {
    const NodeId node = NodeId::numeric(id);
    // NodeClass is read as a scalar Int32. A failed read, or any other type, would throw at the
    // std::get below and error the test.
    const DataValue nodeClassValue = ns0.read(node, AttributeId::kNodeClass);
    const auto nodeClass = static_cast<NodeClass>(std::get<std::int32_t>(nodeClassValue.value->scalar));
    // Modelling rules and data type encodings are reached through
    // non-hierarchical references (HasModellingRule, HasEncoding).
    const bool aside = forwardTargets(ns0, node, ids::kHasTypeDefinition) == std::vector<NodeId>{NodeId::numeric(77)} ||
                       forwardTargets(ns0, node, ids::kHasTypeDefinition) == std::vector<NodeId>{NodeId::numeric(76)};
    // The exemption applies only when a node's single type definition is 77 or 76. A node that
    // also has any other type definition must still be reachable.
    if (!aside) {
      EXPECT_TRUE(reached.count(id)) << id << " cannot be browsed to from Root";
    }
    // Type nodes and other classes are not required to carry a HasTypeDefinition.
    if (nodeClass == NodeClass::kObject || nodeClass == NodeClass::kVariable) {
      EXPECT_EQ(forwardTargets(ns0, node, ids::kHasTypeDefinition).size(), 1u) << id;
    }
  }
}

// Sets out the rules of isSubtypeOf across the reference type, data type and object and variable
// type hierarchies. A type counts as a subtype of itself (HasComponent of HasComponent). A node
// that is not a type does not, even of itself (Objects of Objects). Unknown ids and pairs from
// different hierarchies give false.
TEST(Namespace0, IsSubtypeOfFollowsTheHasSubtypeChain) {
  struct Case {
    std::uint32_t type;
    std::uint32_t base;
    bool expected;
  };
  const std::vector<Case> cases = {
      // Reference types.
      {ids::kHasChild, ids::kHierarchicalReferences, true},
      {ids::kAggregates, ids::kHasChild, true},
      {ids::kHasComponent, ids::kAggregates, true},
      {ids::kHasProperty, ids::kAggregates, true},
      {ids::kHasComponent, ids::kHierarchicalReferences, true},
      {ids::kHasSubtype, ids::kHasChild, true},
      {ids::kOrganizes, ids::kHierarchicalReferences, true},
      {ids::kHasTypeDefinition, ids::kNonHierarchicalReferences, true},
      {ids::kHierarchicalReferences, ids::kReferences, true},
      {ids::kHasComponent, ids::kHasComponent, true},
      {ids::kOrganizes, ids::kHasChild, false},
      {ids::kHasComponent, ids::kHasProperty, false},
      {ids::kHasChild, ids::kAggregates, false},
      {ids::kHasTypeDefinition, ids::kHierarchicalReferences, false},
      // Data types: Number, Integer, UInteger, Int32, UInt32, Double,
      // Duration, DateTime, UtcTime, ServerState, ServerStatusDataType.
      {6, 27, true},
      {27, 26, true},
      {6, 26, true},
      {6, 24, true},
      {7, 28, true},
      {6, 28, false},
      {11, 26, true},
      {290, 11, true},
      {294, 13, true},
      {852, 29, true},
      {862, 22, true},
      {862, 29, false},
      // Object and variable types.
      {ids::kFolderType, 58, true},
      {2004, 58, true},
      {ids::kPropertyType, 62, true},
      {ids::kBaseDataVariableType, 62, true},
      {2138, ids::kBaseDataVariableType, true},
      {ids::kPropertyType, ids::kBaseDataVariableType, false},
      // Across hierarchies, and nodes that are no types.
      {6, ids::kReferences, false},
      {ids::kObjectsFolder, ids::kObjectsFolder, false},
      {ids::kOrganizes, ids::kObjectsFolder, false},
      {999999, 999999, false},
  };
  // A fresh instance for this table; no values or references are added.
  Namespace0 ns0;
  for (const Case& c : cases) {
    // A failure message names both ids, in the order "type of base".
    EXPECT_EQ(ns0.isSubtypeOf(NodeId::numeric(c.type), NodeId::numeric(c.base)), c.expected)
        << c.type << " of " << c.base;
  }
  // The same numeric id in namespace 1 is not the namespace-0 HasComponent, so the namespace index
  // takes part in the match.
  EXPECT_FALSE(ns0.isSubtypeOf(NodeId(1, ids::kHasComponent), NodeId::numeric(ids::kHasComponent)));
  // A string identifier whose text matches the type's name is still another NodeId, so the
  // identifier kind matters as well.
  EXPECT_FALSE(ns0.isSubtypeOf(NodeId::numeric(ids::kHasComponent), NodeId(0, std::string("HasComponent"))));
}

// Table of attribute reads covering each node class. Attributes that do not belong to a node's
// class, and the unassigned attribute id 99, give kBadAttributeIdInvalid with no value. Any
// attribute of an unknown node gives kBadNodeIdUnknown.
TEST(Namespace0, AttributesPerNodeClass) {
  struct Case {
    NodeId node;
    AttributeId attribute;
    std::uint32_t status;  // kGood: `value` is expected
    Variant value;
  };
  // A short alias for NodeId::numeric that keeps the rows narrow.
  const auto n = NodeId::numeric;
  // An empty Variant. For bad rows it is only a placeholder, since their value is checked to be
  // absent. For good rows it is the expected value itself: for example, State's Value before any
  // value is set is present but empty.
  const Variant none;
  const std::vector<Case> cases = {
      // Object.
      {n(ids::kObjectsFolder), AttributeId::kNodeId, kGood, Variant::of(n(ids::kObjectsFolder))},
      {n(ids::kObjectsFolder), AttributeId::kNodeClass, kGood, Variant::of(std::int32_t{1})},
      {n(ids::kObjectsFolder), AttributeId::kBrowseName, kGood, Variant::of(QualifiedName{0, "Objects"})},
      {n(ids::kObjectsFolder), AttributeId::kDisplayName, kGood, Variant::of(LocalizedText{"", "Objects"})},
      {n(ids::kObjectsFolder), AttributeId::kWriteMask, kGood, Variant::of(std::uint32_t{0})},
      {n(ids::kObjectsFolder), AttributeId::kUserWriteMask, kGood, Variant::of(std::uint32_t{0})},
      {n(ids::kObjectsFolder), AttributeId::kEventNotifier, kGood, Variant::of(std::uint8_t{0})},
      {n(ids::kServer), AttributeId::kEventNotifier, kGood, Variant::of(std::uint8_t{1})},
      {n(ids::kObjectsFolder), AttributeId::kIsAbstract, kBadAttributeIdInvalid, none},
      {n(ids::kObjectsFolder), AttributeId::kValue, kBadAttributeIdInvalid, none},
      {n(ids::kObjectsFolder), AttributeId::kDataType, kBadAttributeIdInvalid, none},
      {n(ids::kObjectsFolder), AttributeId::kExecutable, kBadAttributeIdInvalid, none},
      {n(ids::kObjectsFolder), AttributeId::kRolePermissions, kBadAttributeIdInvalid, none},
      {n(ids::kObjectsFolder), AttributeId::kAccessRestrictions, kBadAttributeIdInvalid, none},
      {n(ids::kObjectsFolder), static_cast<AttributeId>(99), kBadAttributeIdInvalid, none},
      // Variable (ServerStatus.State, NamespaceArray, EnabledFlag).
      {n(2259), AttributeId::kNodeClass, kGood, Variant::of(std::int32_t{2})},
      {n(2259), AttributeId::kValue, kGood, none},
      {n(2259), AttributeId::kDataType, kGood, Variant::of(n(852))},
      {n(2259), AttributeId::kValueRank, kGood, Variant::of(std::int32_t{-1})},
      {n(2259), AttributeId::kArrayDimensions, kGood, none},
      {n(2259), AttributeId::kAccessLevel, kGood, Variant::of(std::uint8_t{kAccessRead})},
      {n(2259), AttributeId::kUserAccessLevel, kGood, Variant::of(std::uint8_t{kAccessRead})},
      {n(2259), AttributeId::kAccessLevelEx, kGood, Variant::of(std::uint32_t{kAccessRead})},
      {n(2259), AttributeId::kMinimumSamplingInterval, kGood, Variant::of(0.0)},
      {n(2259), AttributeId::kHistorizing, kGood, Variant::of(false)},
      {n(2259), AttributeId::kEventNotifier, kBadAttributeIdInvalid, none},
      {n(2259), AttributeId::kIsAbstract, kBadAttributeIdInvalid, none},
      {n(2259), AttributeId::kDataTypeDefinition, kBadAttributeIdInvalid, none},
      {n(2255), AttributeId::kValueRank, kGood, Variant::of(std::int32_t{1})},
      {n(2255), AttributeId::kArrayDimensions, kGood, Variant::arrayOf(BuiltinType::kUInt32, {std::uint32_t{0}})},
      // Writable in the standard's table, but nothing here is.
      {n(2294), AttributeId::kAccessLevel, kGood, Variant::of(std::uint8_t{kAccessRead})},
      // Object types.
      {n(ids::kFolderType), AttributeId::kNodeClass, kGood, Variant::of(std::int32_t{8})},
      {n(ids::kFolderType), AttributeId::kIsAbstract, kGood, Variant::of(false)},
      {n(2004), AttributeId::kIsAbstract, kGood, Variant::of(false)},
      {n(ids::kFolderType), AttributeId::kEventNotifier, kBadAttributeIdInvalid, none},
      {n(ids::kFolderType), AttributeId::kValue, kBadAttributeIdInvalid, none},
      // Variable types.
      {n(ids::kBaseDataVariableType), AttributeId::kNodeClass, kGood, Variant::of(std::int32_t{16})},
      {n(ids::kBaseDataVariableType), AttributeId::kIsAbstract, kGood, Variant::of(false)},
      {n(62), AttributeId::kIsAbstract, kGood, Variant::of(true)},
      {n(ids::kBaseDataVariableType), AttributeId::kDataType, kGood, Variant::of(n(24))},
      {n(ids::kBaseDataVariableType), AttributeId::kValueRank, kGood, Variant::of(std::int32_t{-2})},
      {n(ids::kBaseDataVariableType), AttributeId::kValue, kGood, none},
      {n(ids::kBaseDataVariableType), AttributeId::kAccessLevel, kBadAttributeIdInvalid, none},
      {n(ids::kBaseDataVariableType), AttributeId::kHistorizing, kBadAttributeIdInvalid, none},
      // Reference types.
      {n(ids::kHasComponent), AttributeId::kNodeClass, kGood, Variant::of(std::int32_t{32})},
      {n(ids::kHasComponent), AttributeId::kInverseName, kGood, Variant::of(LocalizedText{"", "ComponentOf"})},
      {n(ids::kHasComponent), AttributeId::kSymmetric, kGood, Variant::of(false)},
      {n(ids::kHasComponent), AttributeId::kIsAbstract, kGood, Variant::of(false)},
      {n(ids::kHierarchicalReferences), AttributeId::kIsAbstract, kGood, Variant::of(true)},
      {n(ids::kReferences), AttributeId::kSymmetric, kGood, Variant::of(true)},
      {n(ids::kHasComponent), AttributeId::kContainsNoLoops, kBadAttributeIdInvalid, none},
      {n(ids::kHasComponent), AttributeId::kValue, kBadAttributeIdInvalid, none},
      // Data types.
      {n(6), AttributeId::kNodeClass, kGood, Variant::of(std::int32_t{64})},
      {n(6), AttributeId::kBrowseName, kGood, Variant::of(QualifiedName{0, "Int32"})},
      {n(6), AttributeId::kIsAbstract, kGood, Variant::of(false)},
      {n(26), AttributeId::kIsAbstract, kGood, Variant::of(true)},
      {n(6), AttributeId::kDataTypeDefinition, kBadAttributeIdInvalid, none},
      {n(6), AttributeId::kValue, kBadAttributeIdInvalid, none},
      {n(6), AttributeId::kSymmetric, kBadAttributeIdInvalid, none},
      // Nodes that are not here.
      {n(999999), AttributeId::kNodeId, kBadNodeIdUnknown, none},
      {NodeId(1, ids::kObjectsFolder), AttributeId::kNodeId, kBadNodeIdUnknown, none},
      {NodeId(0, std::string("Objects")), AttributeId::kBrowseName, kBadNodeIdUnknown, none},
  };
  Namespace0 ns0;
  for (const Case& c : cases) {
    // The attribute is printed as its number, so row 99 shows as 99.
    SCOPED_TRACE(c.node.toString() + " attribute " + std::to_string(static_cast<int>(c.attribute)));
    const DataValue result = ns0.read(c.node, c.attribute);
    // An unset status is compared as a default-constructed StatusCode, so each good row expects a
    // read that leaves no error status.
    EXPECT_EQ(result.status.value_or(StatusCode{}).code, c.status);
    // A good read must carry a value equal to the row's Variant. Every other status must come with
    // no value at all.
    if (c.status == kGood) {
      ASSERT_TRUE(result.value.has_value());
      EXPECT_EQ(*result.value, c.value);
    } else {
      EXPECT_FALSE(result.value.has_value());
    }
  }
}

// Enumerations expose their members through properties. ServerState holds a HasProperty to its
// EnumStrings, an array of eight LocalizedTexts running from "Running" to "Unknown".
// NamingRuleType's EnumValues are three ExtensionObjects with binary bodies.
TEST(Namespace0, EnumerationsCarryTheirEnumStringsAndEnumValues) {
  Namespace0 ns0;
  // ServerState.EnumStrings.
  EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(852)), ids::kHasProperty, true, NodeId::numeric(7612)));
  // A string check on the first and last entries, together with the count, fixes both ends of the
  // list.
  const DataValue strings = ns0.read(NodeId::numeric(7612), AttributeId::kValue);
  ASSERT_TRUE(strings.value.has_value());
  ASSERT_EQ(strings.value->type(), BuiltinType::kLocalizedText);
  ASSERT_EQ(strings.value->array.size(), 8u);
  EXPECT_EQ(std::get<LocalizedText>(strings.value->array[0]).text, "Running");
  EXPECT_EQ(std::get<LocalizedText>(strings.value->array[7]).text, "Unknown");
  EXPECT_EQ(ns0.read(NodeId::numeric(7612), AttributeId::kBrowseName).value,
            Variant::of(QualifiedName{0, "EnumStrings"}));

  // NamingRuleType.EnumValues: EnumValueType structures in their binary encoding.
  const DataValue values = ns0.read(NodeId::numeric(12169), AttributeId::kValue);
  ASSERT_TRUE(values.value.has_value());
  ASSERT_EQ(values.value->type(), BuiltinType::kExtensionObject);
  ASSERT_EQ(values.value->array.size(), 3u);
  // Only the first of the three entries is decoded; the others are checked only by the array size.
  const auto& first = std::get<ExtensionObject>(values.value->array[0]);
  EXPECT_EQ(first.typeId, NodeId::numeric(8251));
  EXPECT_EQ(first.encoding, ExtensionObject::Encoding::kBinary);
  // An EnumValueType body in its field order: an Int64 value, then a display name and a
  // description. d.ok() together with zero remaining bytes proves that the body holds exactly
  // these three fields.
  Decoder d(first.body);
  EXPECT_EQ(d.int64(), 1);
  LocalizedText displayName, description;
  d.read(displayName);
  d.read(description);
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_EQ(displayName.text, "Mandatory");
  EXPECT_EQ(description.text, "The BrowseName must appear in all instances of the type.");
}

// An EnumDefinition body is an Int32 field count followed, for each field, by an Int64 value, a
// display name, a description and a String name. Values must run 0 to 7 in order, and each display
// name must equal its field's name.
TEST(Namespace0, EnumerationDefinitionsListTheirFields) {
  Namespace0 ns0;
  {
    SCOPED_TRACE("ServerState: EnumDefinition");
    const DataValue result = ns0.read(NodeId::numeric(852), AttributeId::kDataTypeDefinition);
    ASSERT_TRUE(result.value.has_value());
    const auto& definition = std::get<ExtensionObject>(result.value->scalar);
    EXPECT_EQ(definition.typeId, NodeId::numeric(123));
    Decoder d(definition.body);
    // ASSERT, because the loop below reads a fixed eight fields and would only misread a body with
    // any other count.
    ASSERT_EQ(d.int32(), 8);
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(d.int64(), i);
      LocalizedText displayName, description;
      d.read(displayName);
      d.read(description);
      names.push_back(d.string());
      EXPECT_EQ(displayName.text, names.back());
    }
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.remaining(), 0u);
    EXPECT_EQ(names.front(), "Running");
    EXPECT_EQ(names.back(), "Unknown");
  }
}

// The parts of a decoded field that the tests compare. The defaults (rank -1, not optional) let
// rows such as {"StartTime", 294} list only a name and a type. The defaulted == compares all four
// members.
struct StructureField {
  std::string name;
  std::uint32_t dataType = 0;
  std::int32_t valueRank = -1;
  bool isOptional = false;
  bool operator==(const StructureField&) const = default;
};

// A structureType of -1 marks a definition that could not be read; decoded values are never below
// zero in the cases checked.
struct StructureDefinition {
  std::uint32_t defaultEncoding = 0;
  std::uint32_t baseDataType = 0;
  std::int32_t structureType = -1;
  std::vector<StructureField> fields;
};

// The DataTypeDefinition of structure `id`, decoded; fails the test when it
// is not a StructureDefinition that decodes to its last byte.
StructureDefinition structureDefinition(Namespace0& ns0, std::uint32_t id) {
  // Decodes in the order of the encoded StructureDefinition. It reads the default encoding and
  // base type NodeIds, an Int32 structure type, then the field array. Each field holds a name, a
  // description, a data type NodeId, a value rank, an array of UInt32 dimensions, a maximum string
  // length and an optional flag.
  StructureDefinition result;
  const DataValue value = ns0.read(NodeId::numeric(id), AttributeId::kDataTypeDefinition);
  EXPECT_TRUE(value.value.has_value());
  // Returns early so that std::get is never applied to an empty optional; the EXPECT above has
  // already flagged the missing value.
  if (!value.value) return result;
  const auto& definition = std::get<ExtensionObject>(value.value->scalar);
  EXPECT_EQ(definition.typeId, NodeId::numeric(122));
  Decoder d(definition.body);
  NodeId node;
  d.read(node);
  result.defaultEncoding = node.numericId();
  d.read(node);
  result.baseDataType = node.numericId();
  result.structureType = d.int32();
  d.array(result.fields, [](Decoder& in, StructureField& field) {
    field.name = in.string();
    // The description, the dimensions and the maximum length are read only to keep the decoder
    // aligned for the fields that follow.
    LocalizedText description;
    in.read(description);
    NodeId dataType;
    in.read(dataType);
    field.dataType = dataType.numericId();
    field.valueRank = in.int32();
    std::vector<std::uint32_t> dimensions;
    in.array(dimensions);
    in.uint32();  // MaxStringLength
    field.isOptional = in.boolean();
  });
  // Reaching the last byte exactly shows that the layout matched, with no field skipped and
  // nothing left over.
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(d.remaining(), 0u);
  return result;
}

// ServerStatusDataType: a plain structure (kind 0) with base 22 and six fields. Argument: its
// fourth field has rank 1. UserNameIdentityToken: the fields inherited from 316 come before its
// own. LogRecord: kind 1, with at least one optional field. PublishedDataSetDataType: kind 3,
// whose last field is flagged optional while the first is not.
TEST(Namespace0, StructureDefinitionsHoldInheritedFieldsAndTheirKind) {
  Namespace0 ns0;
  {
    SCOPED_TRACE("ServerStatusDataType: a plain structure");
    const StructureDefinition s = structureDefinition(ns0, 862);
    EXPECT_EQ(s.defaultEncoding, 864u);
    EXPECT_EQ(s.baseDataType, 22u);
    EXPECT_EQ(s.structureType, 0);
    const std::vector<StructureField> expected = {{"StartTime", 294},          {"CurrentTime", 294},
                                                  {"State", 852},              {"BuildInfo", 338},
                                                  {"SecondsTillShutdown", 7}, {"ShutdownReason", 21}};
    EXPECT_EQ(s.fields, expected);
  }
  {
    SCOPED_TRACE("Argument: an array field");
    const StructureDefinition s = structureDefinition(ns0, 296);
    ASSERT_EQ(s.fields.size(), 5u);
    // Listing only name, type and rank leaves isOptional false in the expected value, so the field
    // must also not be optional.
    EXPECT_EQ(s.fields[3], (StructureField{"ArrayDimensions", 7, 1}));
  }
  {
    SCOPED_TRACE("UserNameIdentityToken: the super type's fields first");
    const StructureDefinition s = structureDefinition(ns0, 322);
    EXPECT_EQ(s.baseDataType, 316u);
    std::vector<std::string> names;
    for (const StructureField& f : s.fields) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"PolicyId", "UserName", "Password", "EncryptionAlgorithm"}));
  }
  {
    SCOPED_TRACE("LogRecord: optional fields");
    const StructureDefinition s = structureDefinition(ns0, 19361);
    EXPECT_EQ(s.structureType, 1);
    EXPECT_TRUE(std::any_of(s.fields.begin(), s.fields.end(), [](const StructureField& f) { return f.isOptional; }));
  }
  {
    SCOPED_TRACE("PublishedDataSetDataType: a field that may hold a subtype");
    const StructureDefinition s = structureDefinition(ns0, 15578);
    EXPECT_EQ(s.structureType, 3);
    ASSERT_EQ(s.fields.size(), 5u);
    EXPECT_EQ(s.fields[4], (StructureField{"DataSetSource", 15580, -1, true}));
    EXPECT_FALSE(s.fields[0].isOptional);
  }
}

// setValue stores a value that reads back with no status and a source timestamp after zero. A
// source registered afterwards is called on every Value read, and its status passes through. Reads
// of other attributes do not call it. Both setters throw std::out_of_range for non-variables and
// unknown ids.
TEST(Namespace0, ValuesSetAtStartAndComputedAtEachRead) {
  Namespace0 ns0;
  const Variant namespaces =
      Variant::arrayOf(BuiltinType::kString, {std::string("http://opcfoundation.org/UA/"), std::string("urn:x")});
  ns0.setValue(2255, namespaces);
  const DataValue set = ns0.read(NodeId::numeric(2255), AttributeId::kValue);
  EXPECT_EQ(set.value, namespaces);
  EXPECT_FALSE(set.status.has_value());
  EXPECT_GT(set.sourceTimestamp.value_or(DateTime{}).ticks, 0);

  std::atomic<int> calls{0};
  // The stored DateTime{1} equals the source's first value, but the source's bad status tells the
  // two apart; reads 2 and 3 differ by value as well.
  ns0.setValue(2258, Variant::of(DateTime{1}));  // the source takes precedence
  ns0.setValueSource(2258, [&calls] {
    DataValue v;
    // calls starts at 0 and is pre-incremented, so read i returns DateTime{i}.
    v.value = Variant::of(DateTime{++calls});
    v.status = StatusCode{kBadWaitingForInitialData};
    return v;
  });
  for (int i = 1; i <= 3; ++i) {
    const DataValue now = ns0.read(NodeId::numeric(2258), AttributeId::kValue);
    EXPECT_EQ(now.value, Variant::of(DateTime{i}));
    EXPECT_EQ(now.status, StatusCode{kBadWaitingForInitialData});
  }
  // Other attributes of that node never call the source.
  ns0.read(NodeId::numeric(2258), AttributeId::kDataType);
  // Three Value reads and one DataType read leave the count at 3.
  EXPECT_EQ(calls.load(), 3);

  // Only variables (and variable types) have values.
  EXPECT_THROW(ns0.setValue(ids::kServer, Variant::of(1)), std::out_of_range);
  // An id the address space does not have fails the same way as an existing non-variable.
  EXPECT_THROW(ns0.setValue(999999, Variant::of(1)), std::out_of_range);
  // The source setter keeps the same rule as setValue.
  EXPECT_THROW(ns0.setValueSource(ids::kObjectsFolder, [] { return DataValue{}; }), std::out_of_range);
}

// Every write is refused, whatever the attribute: existing nodes give kBadNotWritable and unknown
// nodes give kBadNodeIdUnknown. The refused value write leaves EnabledFlag's value empty.
TEST(Namespace0, WritesAreRefused) {
  Namespace0 ns0;
  DataValue value;
  value.value = Variant::of(true);
  EXPECT_EQ(ns0.write(NodeId::numeric(2294), AttributeId::kValue, value), kBadNotWritable);
  EXPECT_EQ(ns0.write(NodeId::numeric(ids::kObjectsFolder), AttributeId::kDisplayName, value), kBadNotWritable);
  EXPECT_EQ(ns0.write(NodeId::numeric(999999), AttributeId::kValue, value), kBadNodeIdUnknown);
  // The value is present but is the empty Variant; nothing was ever set for this node.
  EXPECT_EQ(ns0.read(NodeId::numeric(2294), AttributeId::kValue).value, Variant{});
}

// addReference adds a forward reference to a namespace-0 node. The inverse is added only when the
// target is also in namespace 0, so Items in namespace 2 gets none. An unknown source node throws
// std::out_of_range.
TEST(Namespace0, AddedReferencesAppearAmongTheForwardOnesAndAtLocalTargets) {
  Namespace0 ns0;
  const NodeId objects = NodeId::numeric(ids::kObjectsFolder);
  const std::vector<Reference> before = referencesOf(ns0, objects);
  const Reference items{NodeId::numeric(ids::kOrganizes), true, ExpandedNodeId{NodeId(2, "Items"), "", 0}};
  ns0.addReference(ids::kObjectsFolder, items);

  const std::vector<Reference> after = referencesOf(ns0, objects);
  // Exactly one more reference means no duplicate and no inverse copy on Objects itself.
  ASSERT_EQ(after.size(), before.size() + 1);
  const auto added = std::find(after.begin(), after.end(), items);
  ASSERT_NE(added, after.end());
  // Forward references stay ahead of the inverse ones.
  EXPECT_TRUE(std::all_of(after.begin(), added, [](const Reference& r) { return r.isForward; }));

  // A target in this namespace gets the inverse reference.
  ns0.addReference(ids::kViewsFolder, Reference{NodeId::numeric(ids::kOrganizes), true,
                                                ExpandedNodeId{NodeId::numeric(2994), "", 0}});
  // EnabledFlag (2994), a node in this namespace, now holds the inverse Organizes pointing back to
  // Views.
  EXPECT_TRUE(hasReference(referencesOf(ns0, NodeId::numeric(2994)), ids::kOrganizes, false,
                           NodeId::numeric(ids::kViewsFolder)));

  EXPECT_THROW(ns0.addReference(999999, items), std::out_of_range);
  // The output vector is pre-filled so that the test can see a failed call leave it as it was.
  std::vector<Reference> untouched = before;
  EXPECT_EQ(ns0.references(NodeId::numeric(999999), untouched), kBadNodeIdUnknown);
  EXPECT_EQ(untouched, before);
}

// Four threads of 200 rounds each browse the Server, read the sourced CurrentTime, read a browse
// name and query isSubtypeOf. All set-up is done before the threads start, so only reads run
// concurrently.
TEST(Namespace0, ConcurrentReadsAndBrowsesAfterSetUp) {
  Namespace0 ns0;
  std::atomic<int> calls{0};
  ns0.setValueSource(2258, [&calls] {
    DataValue v;
    v.value = Variant::of(DateTime{++calls});
    return v;
  });
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::vector<Reference> refs;
        if (ns0.references(NodeId::numeric(ids::kServer), refs) != kGood || refs.empty()) ++failures;
        if (!ns0.read(NodeId::numeric(2258), AttributeId::kValue).value) ++failures;
        // A good read leaves status unset, so any status counts as a failure.
        if (ns0.read(NodeId::numeric(2259), AttributeId::kBrowseName).status) ++failures;
        if (!ns0.isSubtypeOf(NodeId::numeric(ids::kHasProperty), NodeId::numeric(ids::kHierarchicalReferences))) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The source runs exactly once per Value read, 4 × 200 = 800 times, so no read is skipped or
  // served twice.
  EXPECT_EQ(calls.load(), kThreads * kRounds);
}

// The test address space.

TEST(OpcuaTestSpace, WritesCheckTypeShapeAndAccess) {
  test::TestSpace space(3);
  // Six doubles shaped as 3 by 2. matrixTooFew keeps the six elements but claims 2 by 2, and flat
  // has no dimensions at all.
  Variant matrix32 = Variant::arrayOf(BuiltinType::kDouble, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
  matrix32.dimensions = {3, 2};
  Variant matrixTooFew = matrix32;
  matrixTooFew.dimensions = {2, 2};
  const Variant flat = Variant::arrayOf(BuiltinType::kDouble, {1.0, 2.0});
  struct Case {
    const char* name;
    std::optional<Variant> value;
    std::uint32_t status;
  };
  // A write must match exactly in built-in type, in scalar versus array, and in matrix shape. A
  // UInt32 or Double is refused for Int32, a one-element array is refused for a scalar, and a
  // missing value is refused. An empty array is accepted. Read-only nodes and Counter refuse
  // writes, the Test folder has no Value, and an unknown name gives kBadNodeIdUnknown.
  const std::vector<Case> cases = {
      {"Test.Int32", Variant::of(std::int32_t{7}), kGood},
      {"Test.Int32", Variant::of(7.0), kBadTypeMismatch},
      {"Test.Int32", Variant::of(std::uint32_t{7}), kBadTypeMismatch},
      {"Test.Int32", Variant::arrayOf(BuiltinType::kInt32, {std::int32_t{7}}), kBadTypeMismatch},
      {"Test.Int32", std::nullopt, kBadTypeMismatch},
      {"Test.LocalizedText", Variant::of(LocalizedText{"de", "Text"}), kGood},
      {"Test.LocalizedText", Variant::of(std::string("Text")), kBadTypeMismatch},
      {"Test.Int32Array", Variant::arrayOf(BuiltinType::kInt32, {std::int32_t{9}}), kGood},
      {"Test.Int32Array", Variant::of(std::int32_t{9}), kBadTypeMismatch},
      {"Test.StringArray", Variant::arrayOf(BuiltinType::kString, {}), kGood},
      {"Test.DoubleMatrix", matrix32, kGood},
      {"Test.DoubleMatrix", matrixTooFew, kBadTypeMismatch},
      {"Test.DoubleMatrix", flat, kBadTypeMismatch},
      {"Test.ReadOnly", Variant::of(std::int32_t{1}), kBadNotWritable},
      {"Test.Counter", Variant::of(std::uint32_t{1}), kBadNotWritable},
      {"Test", Variant::of(std::int32_t{1}), kBadAttributeIdInvalid},
      {"Test.Missing", Variant::of(std::int32_t{1}), kBadNodeIdUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value before the write is read so that a refused write can be shown to leave it
    // unchanged.
    const DataValue before = space.read(space.id(c.name), AttributeId::kValue);
    DataValue written;
    written.value = c.value;
    EXPECT_EQ(space.write(space.id(c.name), AttributeId::kValue, written), c.status);
    const DataValue after = space.read(space.id(c.name), AttributeId::kValue);
    if (c.status == kGood) {
      EXPECT_EQ(after.value, c.value);
    } else if (std::string(c.name) != "Test.Counter") {
      EXPECT_EQ(after.value, before.value);
    }
  }
  DataValue value;
  value.value = Variant::of(std::int32_t{1});
  // Only Value is writable; writing DisplayName is refused even on a writable variable.
  EXPECT_EQ(space.write(space.id("Test.Int32"), AttributeId::kDisplayName, value), kBadNotWritable);
}

// Checks the layout of the test space, Counter's increment on each read, and the per-node acquire
// and release counts.
TEST(OpcuaTestSpace, NodesTypesCounterAndUseCounts) {
  test::TestSpace space(3);
  // Each scalar variable has the data type of its name, in built-in order.
  const std::vector<std::string> scalars = {
      "Boolean",  "SByte", "Byte",       "Int16",      "UInt16", "Int32",          "UInt32",
      "Int64",    "UInt64", "Float",     "Double",     "String", "DateTime",       "Guid",
      "ByteString", "XmlElement", "NodeId", "ExpandedNodeId", "StatusCode", "QualifiedName", "LocalizedText"};
  // The Organizes targets of Test.Scalars must come in the same order as the names list.
  const std::vector<NodeId> inScalars = forwardTargets(space, space.id("Test.Scalars"), ids::kOrganizes);
  ASSERT_EQ(inScalars.size(), scalars.size());
  // Built-in type ids start at 1, hence the index type - 1. Each scalar's DataType is the numeric
  // id of its built-in type, and its initial value already has that type.
  for (std::uint32_t type = 1; type <= scalars.size(); ++type) {
    const NodeId id = space.id("Test." + scalars[type - 1]);
    EXPECT_EQ(inScalars[type - 1], id);
    EXPECT_EQ(space.read(id, AttributeId::kDataType).value, Variant::of(NodeId::numeric(type))) << scalars[type - 1];
    EXPECT_EQ(space.read(id, AttributeId::kValue).value->type(), static_cast<BuiltinType>(type)) << scalars[type - 1];
  }
  // This fresh space starts with dimensions {2, 3}; the matrix written in the previous test
  // belonged to another instance.
  EXPECT_EQ(space.read(space.id("Test.DoubleMatrix"), AttributeId::kArrayDimensions).value,
            Variant::arrayOf(BuiltinType::kUInt32, {std::uint32_t{2}, std::uint32_t{3}}));
  EXPECT_EQ(space.read(space.id("Test.ReadOnly"), AttributeId::kAccessLevel).value, Variant::of(kAccessRead));
  EXPECT_TRUE(hasReference(referencesOf(space, space.id("Test")), ids::kOrganizes, false,
                           NodeId::numeric(ids::kObjectsFolder)));
  // The space's reference() targets the Test folder.
  EXPECT_EQ(space.reference().target.nodeId, space.id("Test"));

  const DataValue first = space.read(space.id("Test.Counter"), AttributeId::kValue);
  const DataValue second = space.read(space.id("Test.Counter"), AttributeId::kValue);
  // Two reads in a row differ by exactly one.
  EXPECT_EQ(std::get<std::uint32_t>(second.value->scalar), std::get<std::uint32_t>(first.value->scalar) + 1);

  const NodeId a = space.id("Test.Int32"), b = space.id("Test.Double");
  space.acquire(a);
  space.acquire(a);
  space.acquire(b);
  space.release(a);
  // Counts are kept per node and per operation, so releasing a only moves a's release count; nodes
  // never touched report 0.
  EXPECT_EQ(space.acquireCount(a), 2);
  EXPECT_EQ(space.releaseCount(a), 1);
  EXPECT_EQ(space.acquireCount(b), 1);
  EXPECT_EQ(space.releaseCount(b), 0);
  EXPECT_EQ(space.acquireCount(space.id("Test.String")), 0);
}

}  // namespace
}  // namespace opcua
