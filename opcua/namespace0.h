// Namespace 0: the standard's nodes that every OPC UA server offers (the
// Root, Objects, Types and Views folders, the type hierarchies, the Server
// object as a Micro/Nano embedded server has it), from the table that
// tools/opcua_ns0/generate.js writes to ns0_nodes.inc. Answers the services'
// questions through the AddressSpace interface; the server fills in the
// values that only it knows (NamespaceArray, BuildInfo, ServerStatus ...)
// and hangs other providers' nodes under Objects.
//
// Thread safety: set up, then share. setValue, setValueSource and
// addReference must be called before the object is shared (before the
// server starts); they are not synchronised. After that, every member is
// const in effect and may be called from any number of threads at once. A
// value source is called from the thread that reads (the stack's network
// and sampling threads, possibly at the same time), so it must be
// thread-safe itself.
#ifndef LUMBRA_OPCUA_NAMESPACE0_H
#define LUMBRA_OPCUA_NAMESPACE0_H

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/types.h"

namespace opcua {

class Namespace0 : public AddressSpace {
 public:
  // Builds the nodes from the generated table: the inverse of every forward
  // reference at its target, the static values, the subtype chains.
  Namespace0();

  // Only ns=0 numeric ids of the table exist here.
  bool exists(const NodeId& node) override;
  // Appends the node's references to `out`: forward ones first (the
  // table's, then those added), then the inverse ones; kBadNodeIdUnknown
  // (and nothing appended) for a node that is not here.
  std::uint32_t references(const NodeId& node, std::vector<Reference>& out) override;
  // Every attribute of the node's class. kBadNodeIdUnknown for a node not
  // here, kBadAttributeIdInvalid for an attribute the class does not have
  // and for the optional ones this namespace does not keep (RolePermissions,
  // UserRolePermissions, AccessRestrictions; DataTypeDefinition of data
  // types that are neither structures nor enumerations). Value: the value
  // source's result, else the value set or taken from the table (with the
  // time it was set as source time stamp), else a Null Variant with Good
  // status. Nothing here is writable: AccessLevel never has the write bit.
  DataValue read(const NodeId& node, AttributeId attribute) override;
  // kBadNodeIdUnknown for a node not here, else kBadNotWritable.
  std::uint32_t write(const NodeId& node, AttributeId attribute, const DataValue& value) override;

  // The static value of variable `id` (replaces the table's). Throws
  // std::out_of_range when `id` is not a variable of this namespace.
  void setValue(std::uint32_t id, const Variant& value);
  // A function that produces the value of variable `id` at each read; it
  // takes precedence over a static value. Throws std::out_of_range when
  // `id` is not a variable of this namespace.
  void setValueSource(std::uint32_t id, std::function<DataValue()> source);
  // Adds a forward reference of node `sourceId` (for example Objects
  // Organizes ns=2;s=Items). When the target is a node of this namespace,
  // the target gets the inverse reference. Throws std::out_of_range when
  // `sourceId` is not a node of this namespace.
  void addReference(std::uint32_t sourceId, const Reference& reference);

  // Whether `type` is `base` or a subtype of it, along the HasSubtype chain
  // (reference types, data types, object and variable types). False when
  // either is not a type of this namespace.
  bool isSubtypeOf(const NodeId& type, const NodeId& base) const;

 private:
  struct Node {
    std::size_t row = 0;                // index into the generated table
    std::vector<Reference> references;  // forward ones first, then inverse ones
    std::size_t forwardCount = 0;
    std::uint32_t superType = 0;        // 0: none
    std::vector<std::uint32_t> arrayDimensions;
    int definitionRow = -1;             // index into the definitions; -1: none
    std::optional<Variant> value;
    DateTime valueTime;
    std::function<DataValue()> valueSource;
  };

  // nullptr when `node` is not here.
  const Node* find(const NodeId& node) const;
  Node& variable(std::uint32_t id);
  // Adds `reference` to the forward or the inverse ones of `node`.
  static void insert(Node& node, Reference reference);

  std::unordered_map<std::uint32_t, Node> nodes_;
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_NAMESPACE0_H
