/*
 * Namespace 0 is built from generated row tables into a map of Nodes keyed by numeric id. Each
 * Node holds its row index, its references (forward ones first, then inverse ones, split at
 * forwardCount), its supertype, its array dimensions, its definition row and its value. read()
 * answers each attribute from the row according to the node class. Every write is refused.
 * setValue, setValueSource and addReference change variables and references after construction and
 * throw std::out_of_range for ids they cannot use. isSubtypeOf follows the superType links that
 * the constructor derived from HasSubtype references.
 */
#include "opcua/namespace0.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "opcua/status_codes.h"

namespace opcua {

namespace {

// NodeRow::flags.
constexpr std::uint8_t kIsAbstract = 0x01;
constexpr std::uint8_t kSymmetric = 0x02;
constexpr std::uint8_t kContainsNoLoops = 0x04;
constexpr std::uint8_t kHistorizing = 0x08;
constexpr std::uint8_t kExecutable = 0x10;

// One node of the generated table. Attributes a class does not have are 0.
struct NodeRow {
  std::uint32_t id;
  NodeClass nodeClass;
  const char* browseName;  // namespace 0
  const char* displayName;
  const char* description;
  const char* inverseName;  // reference types; "" when none
  std::uint8_t flags;
  std::uint8_t accessLevel;    // variables
  std::uint8_t eventNotifier;  // objects, views
  std::uint32_t dataType;      // variables, variable types
  std::int32_t valueRank;      // variables, variable types
  double minimumSamplingInterval;
  std::uint32_t firstReference;  // kReferenceRows[firstReference, +referenceCount)
  std::uint32_t referenceCount;
};

// A reference as listed under its source row; the constructor adds its inverse to the target.
struct ReferenceRow {
  std::uint32_t type;
  std::uint32_t target;
};

// One entry of a node's ArrayDimensions; rows of the same node are appended in table order.
struct DimensionRow {
  std::uint32_t node;
  std::uint32_t length;
};

struct DefinitionRow {
  std::uint32_t dataType;
  std::uint32_t encoding;
  const char* body;
  std::size_t length;
};

// Copies exactly `length` bytes, so zero bytes inside a binary body are kept.
ExtensionObject extensionObject(std::uint32_t encoding, const char* body, std::size_t length) {
  return ExtensionObject{NodeId::numeric(encoding), ExtensionObject::Encoding::kBinary, std::string(body, length)};
}

#include "opcua/ns0_nodes.inc"

// Only these classes answer IsAbstract, and isSubtypeOf accepts only them.
bool isTypeClass(NodeClass c) {
  return c == NodeClass::kObjectType || c == NodeClass::kVariableType || c == NodeClass::kReferenceType ||
         c == NodeClass::kDataType;
}

bool hasValueAttribute(NodeClass c) { return c == NodeClass::kVariable || c == NodeClass::kVariableType; }


// The target as a node of this namespace's kind (ns=0, numeric, local), or 0.
std::uint32_t localTarget(const ExpandedNodeId& target) {
  // Any server index, namespace URI or namespace other than 0 gives 0.
  if (target.serverIndex != 0 || !target.namespaceUri.empty() || target.nodeId.namespaceIndex != 0) return 0;
  return target.nodeId.numericId();
}

}  // namespace

Namespace0::Namespace0() {
  nodes_.reserve(std::size(kNodeRows));
  // Every node is created first, so the later passes can use at(), which throws for an id the
  // tables do not hold.
  for (std::size_t i = 0; i < std::size(kNodeRows); ++i) nodes_[kNodeRows[i].id].row = i;

  // All forward references first, so that each node's inverse ones follow
  // its forward ones.
  for (const NodeRow& row : kNodeRows) {
    Node& node = nodes_.at(row.id);
    for (std::uint32_t r = row.firstReference; r < row.firstReference + row.referenceCount; ++r) {
      const ReferenceRow& ref = kReferenceRows[r];
      node.references.push_back(
          Reference{NodeId::numeric(ref.type), true, ExpandedNodeId{NodeId::numeric(ref.target), "", 0}});
    }
    // forwardCount marks where the forward references end; insert() relies on it.
    node.forwardCount = node.references.size();
  }
  // Each reference's inverse goes to its target; a HasSubtype from this row makes this row the
  // target's supertype, and the last such row wins.
  for (const NodeRow& row : kNodeRows) {
    for (std::uint32_t r = row.firstReference; r < row.firstReference + row.referenceCount; ++r) {
      const ReferenceRow& ref = kReferenceRows[r];
      Node& target = nodes_.at(ref.target);
      target.references.push_back(
          Reference{NodeId::numeric(ref.type), false, ExpandedNodeId{NodeId::numeric(row.id), "", 0}});
      if (ref.type == ids::kHasSubtype) target.superType = row.id;
    }
  }

  for (const DimensionRow& row : kDimensionRows) nodes_.at(row.node).arrayDimensions.push_back(row.length);
  for (std::size_t i = 0; i < std::size(kDefinitionRows); ++i) {
    // read() uses only a definitionRow of 0 or more.
    nodes_.at(kDefinitionRows[i].dataType).definitionRow = static_cast<int>(i);
  }

  // The static values all share one timestamp, which read() returns as sourceTimestamp.
  std::vector<std::pair<std::uint32_t, Variant>> values;
  addStaticValues(values);
  const DateTime now = DateTime::now();
  for (auto& [id, value] : values) {
    Node& node = nodes_.at(id);
    node.value = std::move(value);
    node.valueTime = now;
  }
}

const Namespace0::Node* Namespace0::find(const NodeId& node) const {
  // Only numeric ids of namespace 0 can belong to this namespace.
  if (node.namespaceIndex != 0 || !node.isNumeric()) return nullptr;
  const auto it = nodes_.find(node.numericId());
  return it == nodes_.end() ? nullptr : &it->second;
}

bool Namespace0::exists(const NodeId& node) { return find(node) != nullptr; }

// Appends to `out` without clearing it, forward references first.
std::uint32_t Namespace0::references(const NodeId& node, std::vector<Reference>& out) {
  const Node* found = find(node);
  if (found == nullptr) return kBadNodeIdUnknown;
  out.insert(out.end(), found->references.begin(), found->references.end());
  return kGood;
}

DataValue Namespace0::read(const NodeId& id, AttributeId attribute) {
  const Node* node = find(id);
  if (node == nullptr) return DataValue::bad(kBadNodeIdUnknown);
  const NodeRow& row = kNodeRows[node->row];
  const NodeClass nodeClass = row.nodeClass;
  const bool isVariable = nodeClass == NodeClass::kVariable;
  // Attributes the node class does not have break out of the switch and end as
  // Bad_AttributeIdInvalid.
  switch (attribute) {
    case AttributeId::kNodeId:
      return DataValue::good(Variant::of(NodeId::numeric(row.id)));
    case AttributeId::kNodeClass:
      return DataValue::good(Variant::of(static_cast<std::int32_t>(nodeClass)));
    case AttributeId::kBrowseName:
      return DataValue::good(Variant::of(QualifiedName{0, row.browseName}));
    case AttributeId::kDisplayName:
      return DataValue::good(Variant::of(LocalizedText{"", row.displayName}));
    case AttributeId::kDescription:
      return DataValue::good(Variant::of(LocalizedText{"", row.description}));
    case AttributeId::kWriteMask:
    case AttributeId::kUserWriteMask:
      return DataValue::good(Variant::of(std::uint32_t{0}));
    case AttributeId::kIsAbstract:
      if (isTypeClass(nodeClass)) return DataValue::good(Variant::of((row.flags & kIsAbstract) != 0));
      break;
    case AttributeId::kSymmetric:
      if (nodeClass == NodeClass::kReferenceType) return DataValue::good(Variant::of((row.flags & kSymmetric) != 0));
      break;
    case AttributeId::kInverseName:
      if (nodeClass == NodeClass::kReferenceType) {
        return DataValue::good(Variant::of(LocalizedText{"", row.inverseName}));
      }
      break;
    case AttributeId::kContainsNoLoops:
      if (nodeClass == NodeClass::kView) return DataValue::good(Variant::of((row.flags & kContainsNoLoops) != 0));
      break;
    case AttributeId::kEventNotifier:
      if (nodeClass == NodeClass::kObject || nodeClass == NodeClass::kView) {
        return DataValue::good(Variant::of(std::uint8_t{row.eventNotifier}));
      }
      break;
    case AttributeId::kValue:
      if (!hasValueAttribute(nodeClass)) break;
      // A value source takes precedence over a stored value, and its DataValue is returned
      // unchanged, with no timestamp added.
      if (node->valueSource) return node->valueSource();
      if (node->value) {
        DataValue result = DataValue::good(*node->value);
        result.sourceTimestamp = node->valueTime;
        return result;
      }
      // A variable with neither a source nor a value gives Good with a Null Variant.
      return DataValue::good(Variant{});
    case AttributeId::kDataType:
      if (hasValueAttribute(nodeClass)) return DataValue::good(Variant::of(NodeId::numeric(row.dataType)));
      break;
    case AttributeId::kValueRank:
      if (hasValueAttribute(nodeClass)) return DataValue::good(Variant::of(std::int32_t{row.valueRank}));
      break;
    case AttributeId::kArrayDimensions:
      if (!hasValueAttribute(nodeClass)) break;
      // No dimensions gives a Null Variant rather than an empty array.
      if (node->arrayDimensions.empty()) return DataValue::good(Variant{});
      return DataValue::good(Variant::arrayOf(BuiltinType::kUInt32,
                                   std::vector<Scalar>(node->arrayDimensions.begin(), node->arrayDimensions.end())));
    case AttributeId::kAccessLevel:
    case AttributeId::kUserAccessLevel:
      // The write bit is cleared: write() refuses every node of this namespace.
      if (isVariable) return DataValue::good(Variant::of(static_cast<std::uint8_t>(row.accessLevel & ~kAccessWrite)));
      break;
    case AttributeId::kAccessLevelEx:
      // AccessLevelEx carries the same bits as AccessLevel, widened to UInt32, with the write bit
      // cleared in the same way.
      if (isVariable) return DataValue::good(Variant::of(static_cast<std::uint32_t>(row.accessLevel & ~kAccessWrite)));
      break;
    case AttributeId::kMinimumSamplingInterval:
      if (isVariable) return DataValue::good(Variant::of(row.minimumSamplingInterval));
      break;
    case AttributeId::kHistorizing:
      if (isVariable) return DataValue::good(Variant::of((row.flags & kHistorizing) != 0));
      break;
    case AttributeId::kExecutable:
    case AttributeId::kUserExecutable:
      if (nodeClass == NodeClass::kMethod) return DataValue::good(Variant::of((row.flags & kExecutable) != 0));
      break;
    case AttributeId::kDataTypeDefinition:
      // A data type without a definition row falls through to Bad_AttributeIdInvalid.
      if (nodeClass == NodeClass::kDataType && node->definitionRow >= 0) {
        const DefinitionRow& d = kDefinitionRows[node->definitionRow];
        return DataValue::good(Variant::of(extensionObject(d.encoding, d.body, d.length)));
      }
      break;
    // Nothing is stored for these attributes, so they end as Bad_AttributeIdInvalid.
    case AttributeId::kRolePermissions:
    case AttributeId::kUserRolePermissions:
    case AttributeId::kAccessRestrictions:
      break;
  }
  return DataValue::bad(kBadAttributeIdInvalid);
}

// Unknown nodes give Bad_NodeIdUnknown and known ones give Bad_NotWritable, whatever the attribute
// or value.
std::uint32_t Namespace0::write(const NodeId& node, AttributeId, const DataValue&) {
  return find(node) == nullptr ? kBadNodeIdUnknown : kBadNotWritable;
}

// Only Variable and VariableType nodes are accepted; any other id throws, so callers of setValue
// and setValueSource learn of a wrong id at once.
Namespace0::Node& Namespace0::variable(std::uint32_t id) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end() || !hasValueAttribute(kNodeRows[it->second.row].nodeClass)) {
    throw std::out_of_range("namespace 0 has no variable i=" + std::to_string(id));
  }
  return it->second;
}

// The call time becomes the sourceTimestamp, but read() ignores the stored value while a value
// source is set.
void Namespace0::setValue(std::uint32_t id, const Variant& value) {
  Node& node = variable(id);
  node.value = value;
  node.valueTime = DateTime::now();
}

// Once set, the source answers every Value read of this node instead of the stored value.
void Namespace0::setValueSource(std::uint32_t id, std::function<DataValue()> source) {
  variable(id).valueSource = std::move(source);
}

// A forward reference goes to the end of the forward block so the forward-first order holds; with
// forwardCount 3 and 5 references, it lands at index 3 and forwardCount becomes 4.
void Namespace0::insert(Node& node, Reference reference) {
  if (reference.isForward) {
    node.references.insert(node.references.begin() + static_cast<std::ptrdiff_t>(node.forwardCount),
                           std::move(reference));
    ++node.forwardCount;
  } else {
    node.references.push_back(std::move(reference));
  }
}

// The source is checked first, so an unknown source throws before either node changes. A target
// outside this namespace, or not among its nodes, gets no inverse reference.
void Namespace0::addReference(std::uint32_t sourceId, const Reference& reference) {
  const auto node = nodes_.find(sourceId);
  if (node == nodes_.end()) throw std::out_of_range("namespace 0 has no node i=" + std::to_string(sourceId));
  const auto target = nodes_.find(localTarget(reference.target));
  if (target != nodes_.end()) {
    const ExpandedNodeId source{NodeId::numeric(sourceId), "", 0};
    insert(target->second, Reference{reference.referenceTypeId, !reference.isForward, source});
  }
  insert(node->second, reference);
}

// Both ids must be type-class nodes of this namespace. The walk starts at `type` itself, so a type
// counts as a subtype of itself.
bool Namespace0::isSubtypeOf(const NodeId& type, const NodeId& base) const {
  const Node* node = find(type);
  const Node* baseNode = find(base);
  if (node == nullptr || baseNode == nullptr) return false;
  if (!isTypeClass(kNodeRows[node->row].nodeClass) || !isTypeClass(kNodeRows[baseNode->row].nodeClass)) return false;
  const std::uint32_t wanted = base.numericId();
  // The walk follows superType links until it reaches 0, returning true as soon as it meets
  // `base`.
  for (std::uint32_t id = type.numericId(); id != 0; id = nodes_.at(id).superType) {
    if (id == wanted) return true;
  }
  return false;
}

}  // namespace opcua
