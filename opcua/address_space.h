// The address space as the services see it: node classes, attribute ids,
// references, and the interface through which a namespace provider (the
// built-in namespace 0, the server's items, a test space) offers its nodes.
//
// Thread safety: the stack calls a provider from its network thread only
// (and, once that thread has ended, from the thread that stops the server,
// to release what the sessions held). The stack holds none of its own
// locks while it calls a provider, so a provider may block briefly (for
// example on the server's callback lock); it must not block for long, as
// every client waits meanwhile, and may call back into nothing of the stack.
#ifndef LUMBRA_OPCUA_ADDRESS_SPACE_H
#define LUMBRA_OPCUA_ADDRESS_SPACE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "opcua/types.h"

namespace opcua {

enum class NodeClass : std::uint32_t {
  kUnspecified = 0,
  kObject = 1,
  kVariable = 2,
  kMethod = 4,
  kObjectType = 8,
  kVariableType = 16,
  kReferenceType = 32,
  kDataType = 64,
  kView = 128,
};

enum class AttributeId : std::uint32_t {
  kNodeId = 1,
  kNodeClass = 2,
  kBrowseName = 3,
  kDisplayName = 4,
  kDescription = 5,
  kWriteMask = 6,
  kUserWriteMask = 7,
  kIsAbstract = 8,
  kSymmetric = 9,
  kInverseName = 10,
  kContainsNoLoops = 11,
  kEventNotifier = 12,
  kValue = 13,
  kDataType = 14,
  kValueRank = 15,
  kArrayDimensions = 16,
  kAccessLevel = 17,
  kUserAccessLevel = 18,
  kMinimumSamplingInterval = 19,
  kHistorizing = 20,
  kExecutable = 21,
  kUserExecutable = 22,
  kDataTypeDefinition = 23,
  kRolePermissions = 24,
  kUserRolePermissions = 25,
  kAccessRestrictions = 26,
  kAccessLevelEx = 27,
};

// AccessLevel bits.
inline constexpr std::uint8_t kAccessRead = 0x01;
inline constexpr std::uint8_t kAccessWrite = 0x02;

// Well-known node ids of namespace 0 that the stack itself uses.
namespace ids {
inline constexpr std::uint32_t kRootFolder = 84;
inline constexpr std::uint32_t kObjectsFolder = 85;
inline constexpr std::uint32_t kTypesFolder = 86;
inline constexpr std::uint32_t kViewsFolder = 87;
inline constexpr std::uint32_t kFolderType = 61;
inline constexpr std::uint32_t kBaseDataVariableType = 63;
inline constexpr std::uint32_t kPropertyType = 68;
inline constexpr std::uint32_t kReferences = 31;
inline constexpr std::uint32_t kHierarchicalReferences = 33;
inline constexpr std::uint32_t kNonHierarchicalReferences = 32;
inline constexpr std::uint32_t kHasChild = 34;
inline constexpr std::uint32_t kOrganizes = 35;
inline constexpr std::uint32_t kHasTypeDefinition = 40;
inline constexpr std::uint32_t kAggregates = 44;
inline constexpr std::uint32_t kHasSubtype = 45;
inline constexpr std::uint32_t kHasProperty = 46;
inline constexpr std::uint32_t kHasComponent = 47;
inline constexpr std::uint32_t kServer = 2253;
}  // namespace ids

// One reference of a node, as seen from that node.
struct Reference {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId target;
  bool operator==(const Reference&) const = default;
};

// A provider of the nodes of one or more namespaces.
class AddressSpace {
 public:
  virtual ~AddressSpace() = default;

  // Whether `node` exists. A provider may make a node when first asked
  // (nodes that exist only while someone uses them).
  virtual bool exists(const NodeId& node) = 0;

  // Every reference of `node`, forward and inverse, in a stable order;
  // kBadNodeIdUnknown when there is no such node. References to nodes of
  // other providers are allowed (the stack reads their attributes there).
  virtual std::uint32_t references(const NodeId& node, std::vector<Reference>& out) = 0;

  // One attribute: the value (with its status and source time stamp for
  // Value) or a status: kBadNodeIdUnknown, kBadAttributeIdInvalid (the node
  // class has no such attribute), kBadNotReadable ...
  virtual DataValue read(const NodeId& node, AttributeId attribute) = 0;

  // Writes one attribute (the stack writes Value only). The stack has
  // checked nothing but the attribute id: the provider checks existence,
  // access level and data type (kBadNotWritable, kBadTypeMismatch ...).
  virtual std::uint32_t write(const NodeId& node, AttributeId attribute, const DataValue& value) = 0;

  // A node is in use (a monitored item, a registered node, a pending read)
  // from the first acquire until the matching release; counted per call.
  // A provider may start and stop producing the node's value with them.
  virtual void acquire(const NodeId& node) { (void)node; }
  virtual void release(const NodeId& node) { (void)node; }

  // How much longer a Read of `node`'s Value should wait for a value that
  // is on its way (a node that the read itself started): zero when the
  // value is there or none is expected soon. The stack holds such a node
  // (acquire) while the Read waits and serves other requests meanwhile; it
  // asks again about every 10 ms and answers the Read once every node it
  // waits for says zero or the longest first answer has passed.
  virtual std::chrono::milliseconds valueWait(const NodeId& node) {
    (void)node;
    return std::chrono::milliseconds{0};
  }

  // How much longer the answer to a Write of `node`'s Value should wait for
  // work that the write started and whose outcome the node's value will
  // show (for example a command carried out by a device): zero when it is
  // done or there is none. Asked right after a write that returned Good.
  // The stack holds such a node (acquire) while the Write waits, serves
  // other requests meanwhile, asks again about every 10 ms and answers the
  // Write once every node it waits for says zero or the longest first
  // answer has passed.
  virtual std::chrono::milliseconds writeWait(const NodeId& node) {
    (void)node;
    return std::chrono::milliseconds{0};
  }

  // The session (a number the stack never reuses) on whose behalf the
  // calls that follow come, until the next call; 0: the stack's own work
  // (sampling, waits). A provider may bound what one session makes it
  // hold.
  virtual void serving(std::uint32_t session) { (void)session; }

  // Called on the network thread about every 10 ms with the monotonic time,
  // for the provider's own timed work (giving back nodes nobody uses).
  virtual void housekeeping(std::chrono::steady_clock::time_point now) { (void)now; }
};

}  // namespace opcua

#endif  // LUMBRA_OPCUA_ADDRESS_SPACE_H
