// An address space for the OPC UA stack's tests: the nodes of one namespace
// (index given at construction), all with string ids, below one folder
// "Test" that a test hangs under Objects (reference()):
//
//   Test                      folder (inverse Organizes from Objects)
//     Test.Scalars            folder: one writable variable per scalar
//                             built-in type, Test.Boolean .. Test.LocalizedText
//     Test.Arrays             folder: Test.Int32Array, Test.StringArray,
//                             Test.DoubleMatrix (2 x 3)
//     Test.ReadOnly           Int32, not writable
//     Test.Counter            UInt32, one more on every read of its value
//
// Writes of Value check the type: the built-in type, scalar or array, and a
// matrix's two dimensions (kBadTypeMismatch otherwise); the read-only
// variable and the counter answer kBadNotWritable. acquire and release are
// counted per node (acquireCount, releaseCount).
//
// Thread safety: every member takes the one mutex; safe to call from any
// thread, as the stack does.
#ifndef LUMBRA_TESTS_SUPPORT_OPCUA_TEST_SPACE_H
#define LUMBRA_TESTS_SUPPORT_OPCUA_TEST_SPACE_H

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/status_codes.h"
#include "opcua/types.h"

namespace opcua::test {

class TestSpace : public AddressSpace {
 public:
  explicit TestSpace(std::uint16_t namespaceIndex) : ns_(namespaceIndex) {
    addFolder("Test", "", ids::kObjectsFolder);
    addFolder("Test.Scalars", "Test", 0);
    addFolder("Test.Arrays", "Test", 0);
    const std::vector<std::pair<const char*, Variant>> scalars = {
        {"Boolean", Variant::of(true)},
        {"SByte", Variant::of(std::int8_t{-8})},
        {"Byte", Variant::of(std::uint8_t{200})},
        {"Int16", Variant::of(std::int16_t{-1600})},
        {"UInt16", Variant::of(std::uint16_t{16000})},
        {"Int32", Variant::of(std::int32_t{-32})},
        {"UInt32", Variant::of(std::uint32_t{32})},
        {"Int64", Variant::of(std::int64_t{-64})},
        {"UInt64", Variant::of(std::uint64_t{64})},
        {"Float", Variant::of(1.5f)},
        {"Double", Variant::of(2.25)},
        {"String", Variant::of(std::string("text"))},
        {"DateTime", Variant::of(DateTime{133000000000000000})},
        {"Guid", Variant::of(Guid{0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}})},
        {"ByteString", Variant::of(ByteString{std::string("\x00\x01\xff", 3)})},
        {"XmlElement", Variant::of(XmlElement{"<a>1</a>"})},
        {"NodeId", Variant::of(NodeId(namespaceIndex, "Test"))},
        {"ExpandedNodeId", Variant::of(ExpandedNodeId{NodeId::numeric(ids::kServer), "", 0})},
        {"StatusCode", Variant::of(StatusCode{kBadNoCommunication})},
        {"QualifiedName", Variant::of(QualifiedName{namespaceIndex, "name"})},
        {"LocalizedText", Variant::of(LocalizedText{"en", "text"})},
    };
    for (const auto& [name, value] : scalars) {
      addVariable(std::string("Test.") + name, "Test.Scalars", value, -1, {}, kAccessRead | kAccessWrite);
    }
    addVariable("Test.Int32Array", "Test.Arrays",
                Variant::arrayOf(BuiltinType::kInt32, {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}}), 1, {0},
                kAccessRead | kAccessWrite);
    addVariable("Test.StringArray", "Test.Arrays",
                Variant::arrayOf(BuiltinType::kString, {std::string("a"), std::string("b")}), 1, {0},
                kAccessRead | kAccessWrite);
    Variant matrix = Variant::arrayOf(BuiltinType::kDouble, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0});
    matrix.dimensions = {2, 3};
    addVariable("Test.DoubleMatrix", "Test.Arrays", matrix, 2, {2, 3}, kAccessRead | kAccessWrite);
    addVariable("Test.ReadOnly", "Test", Variant::of(std::int32_t{42}), -1, {}, kAccessRead);
    addVariable("Test.Counter", "Test", Variant::of(std::uint32_t{0}), -1, {}, kAccessRead);
  }

  std::uint16_t namespaceIndex() const { return ns_; }
  NodeId id(const std::string& name) const { return NodeId(ns_, name); }
  // The reference Objects gets to hang the folder under it.
  Reference reference() const {
    return Reference{NodeId::numeric(ids::kOrganizes), true, ExpandedNodeId{id("Test"), "", 0}};
  }

  bool exists(const NodeId& node) override {
    std::lock_guard lock(mutex_);
    return nodes_.count(node) != 0;
  }

  std::uint32_t references(const NodeId& node, std::vector<Reference>& out) override {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return kBadNodeIdUnknown;
    out.insert(out.end(), it->second.references.begin(), it->second.references.end());
    return kGood;
  }

  DataValue read(const NodeId& node, AttributeId attribute) override {
    std::unique_lock lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return DataValue::bad(kBadNodeIdUnknown);
    Node& n = it->second;
    const std::string& name = std::get<std::string>(node.identifier);
    const bool isVariable = n.nodeClass == NodeClass::kVariable;
    switch (attribute) {
      case AttributeId::kNodeId:
        return DataValue::good(Variant::of(node));
      case AttributeId::kNodeClass:
        return DataValue::good(Variant::of(static_cast<std::int32_t>(n.nodeClass)));
      case AttributeId::kBrowseName:
        return DataValue::good(Variant::of(QualifiedName{ns_, shortName(name)}));
      case AttributeId::kDisplayName:
        return DataValue::good(Variant::of(LocalizedText{"", shortName(name)}));
      case AttributeId::kDescription:
        return DataValue::good(Variant::of(LocalizedText{}));
      case AttributeId::kWriteMask:
      case AttributeId::kUserWriteMask:
        return DataValue::good(Variant::of(std::uint32_t{0}));
      case AttributeId::kEventNotifier:
        if (!isVariable) return DataValue::good(Variant::of(std::uint8_t{0}));
        break;
      case AttributeId::kValue:
        if (!isVariable) break;
        if (name == "Test.Counter") {
          ++counterReadsWaiting_;
          counterResumed_.wait(lock, [this] { return !counterPaused_; });
          --counterReadsWaiting_;
          n.value.value = Variant::of(std::get<std::uint32_t>(n.value.value->scalar) + 1);
          n.value.sourceTimestamp = DateTime::now();
        }
        return n.value;
      case AttributeId::kDataType:
        if (isVariable) {
          return DataValue::good(Variant::of(NodeId::numeric(static_cast<std::uint32_t>(n.value.value->type()))));
        }
        break;
      case AttributeId::kValueRank:
        if (isVariable) return DataValue::good(Variant::of(n.valueRank));
        break;
      case AttributeId::kArrayDimensions:
        if (!isVariable) break;
        if (n.arrayDimensions.empty()) return DataValue::good(Variant{});
        return DataValue::good(Variant::arrayOf(BuiltinType::kUInt32,
                                     std::vector<Scalar>(n.arrayDimensions.begin(), n.arrayDimensions.end())));
      case AttributeId::kAccessLevel:
      case AttributeId::kUserAccessLevel:
        if (isVariable) return DataValue::good(Variant::of(n.accessLevel));
        break;
      case AttributeId::kAccessLevelEx:
        if (isVariable) return DataValue::good(Variant::of(std::uint32_t{n.accessLevel}));
        break;
      case AttributeId::kMinimumSamplingInterval:
        if (isVariable) return DataValue::good(Variant::of(0.0));
        break;
      case AttributeId::kHistorizing:
        if (isVariable) return DataValue::good(Variant::of(false));
        break;
      default:
        break;
    }
    return DataValue::bad(kBadAttributeIdInvalid);
  }

  std::uint32_t write(const NodeId& node, AttributeId attribute, const DataValue& value) override {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(node);
    if (it == nodes_.end()) return kBadNodeIdUnknown;
    Node& n = it->second;
    if (attribute != AttributeId::kValue) return kBadNotWritable;
    if (n.nodeClass != NodeClass::kVariable) return kBadAttributeIdInvalid;
    if ((n.accessLevel & kAccessWrite) == 0) return kBadNotWritable;
    if (!value.value || !sameShape(*n.value.value, *value.value)) return kBadTypeMismatch;
    n.value.value = value.value;
    n.value.sourceTimestamp = value.sourceTimestamp ? *value.sourceTimestamp : DateTime::now();
    return kGood;
  }

  void acquire(const NodeId& node) override {
    std::lock_guard lock(mutex_);
    ++acquires_[node];
  }
  void release(const NodeId& node) override {
    std::lock_guard lock(mutex_);
    ++releases_[node];
  }

  // How often acquire / release were called for `node` (also for nodes that
  // do not exist: the stack may acquire an unknown id before it asks).
  int acquireCount(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    const auto it = acquires_.find(node);
    return it == acquires_.end() ? 0 : it->second;
  }
  int releaseCount(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    const auto it = releases_.find(node);
    return it == releases_.end() ? 0 : it->second;
  }

  // What writeWait answers for `name` from now on (work a write of it
  // started goes on that long); zero: none.
  void setWriteWait(const std::string& name, std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    writeWaits_[id(name)] = wait;
  }
  std::chrono::milliseconds writeWait(const NodeId& node) override {
    std::lock_guard lock(mutex_);
    const auto it = writeWaits_.find(node);
    return it == writeWaits_.end() ? std::chrono::milliseconds{0} : it->second;
  }

  // While paused, a read of Test.Counter's value waits until resumed: the
  // network thread stops at a known point (counterReadsWaiting() tells when
  // it got there) while a test prepares what it finds next.
  void pauseCounter() {
    std::lock_guard lock(mutex_);
    counterPaused_ = true;
  }
  void resumeCounter() {
    {
      std::lock_guard lock(mutex_);
      counterPaused_ = false;
    }
    counterResumed_.notify_all();
  }
  int counterReadsWaiting() const {
    std::lock_guard lock(mutex_);
    return counterReadsWaiting_;
  }

  // Sets a variable's value as the device would, without any check (for
  // tests of data changes). Returns false when there is no such variable.
  bool setValue(const std::string& name, const Variant& value) {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(id(name));
    if (it == nodes_.end() || it->second.nodeClass != NodeClass::kVariable) return false;
    it->second.value.value = value;
    it->second.value.sourceTimestamp = DateTime::now();
    return true;
  }

 private:
  struct Node {
    NodeClass nodeClass = NodeClass::kObject;
    std::vector<Reference> references;
    DataValue value;  // variables
    std::int32_t valueRank = -1;
    std::vector<std::uint32_t> arrayDimensions;
    std::uint8_t accessLevel = 0;
  };

  // "Test.Scalars" -> "Scalars".
  static std::string shortName(const std::string& name) { return name.substr(name.rfind('.') + 1); }

  // Whether `written` may replace `current`: the same built-in type, both
  // scalars or both arrays, and for a matrix two dimensions that hold
  // exactly its elements.
  static bool sameShape(const Variant& current, const Variant& written) {
    if (written.type() != current.type() || written.isArray != current.isArray) return false;
    if (current.dimensions.empty()) return written.dimensions.size() <= 1;
    if (written.dimensions.size() != current.dimensions.size()) return false;
    std::size_t count = 1;
    for (const std::int32_t d : written.dimensions) {
      if (d < 0) return false;
      count *= static_cast<std::size_t>(d);
    }
    return count == written.array.size();
  }

  Reference ref(std::uint32_t type, bool forward, const NodeId& target) const {
    return Reference{NodeId::numeric(type), forward, ExpandedNodeId{target, "", 0}};
  }

  // A folder under `parent` (a folder of this space), or under namespace 0
  // node `ns0Parent` when `parent` is empty.
  void addFolder(const std::string& name, const std::string& parent, std::uint32_t ns0Parent) {
    Node& folder = nodes_[id(name)];
    folder.nodeClass = NodeClass::kObject;
    folder.references.push_back(ref(ids::kHasTypeDefinition, true, NodeId::numeric(ids::kFolderType)));
    hang(folder, id(name), parent, ns0Parent);
  }

  void addVariable(const std::string& name, const std::string& parent, Variant value, std::int32_t valueRank,
                   std::vector<std::uint32_t> arrayDimensions, std::uint8_t accessLevel) {
    Node& variable = nodes_[id(name)];
    variable.nodeClass = NodeClass::kVariable;
    variable.references.push_back(ref(ids::kHasTypeDefinition, true, NodeId::numeric(ids::kBaseDataVariableType)));
    variable.value = DataValue::good(std::move(value));
    variable.value.sourceTimestamp = DateTime::now();
    variable.valueRank = valueRank;
    variable.arrayDimensions = std::move(arrayDimensions);
    variable.accessLevel = accessLevel;
    hang(variable, id(name), parent, 0);
  }

  // The inverse Organizes at `node`, the forward one at its parent folder.
  void hang(Node& node, const NodeId& nodeId, const std::string& parent, std::uint32_t ns0Parent) {
    if (parent.empty()) {
      if (ns0Parent != 0) node.references.push_back(ref(ids::kOrganizes, false, NodeId::numeric(ns0Parent)));
      return;
    }
    node.references.push_back(ref(ids::kOrganizes, false, id(parent)));
    nodes_.at(id(parent)).references.push_back(ref(ids::kOrganizes, true, nodeId));
  }

  const std::uint16_t ns_;
  mutable std::mutex mutex_;
  std::map<NodeId, Node> nodes_;  // guarded by mutex_ (its set of keys is fixed at construction)
  std::map<NodeId, int> acquires_;  // guarded by mutex_
  std::map<NodeId, int> releases_;  // guarded by mutex_
  std::map<NodeId, std::chrono::milliseconds> writeWaits_;  // guarded by mutex_
  bool counterPaused_ = false;  // guarded by mutex_
  int counterReadsWaiting_ = 0;  // guarded by mutex_
  std::condition_variable counterResumed_;
};

}  // namespace opcua::test

#endif  // LUMBRA_TESTS_SUPPORT_OPCUA_TEST_SPACE_H
