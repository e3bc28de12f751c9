// ItemSpace: the server's items as OPC UA nodes, the namespace
// "urn:lumbra:items" of the toolkit's endpoint. It reaches the server only
// through the registered callback (COPCCallback) and the browsers it hands
// out, as an OPC DA client reaches it through the toolkit.
//
// Nodes, all in this space's namespace:
//   i=1            the server's folder (browse name "Lumbra"), organised by
//                  the standard Objects folder; it organises the topics
//   s=<path>       a branch (a topic "GROUP1", a branch below it): a folder
//                  that organises its child branches and its items
//   s=<item id>    an item ("GROUP1.md13"): a variable whose value is the
//                  item's, read through the callback's ReadTag and written
//                  through its WriteTag
//   b=<id>|<item>  a property of an item (101 "Description", 100 "Unit")
// Any valid item id is a node, also before anybody created the item: the
// first use asks the callback for it (requestTag), as an OPC DA client's
// AddItems would.
//
// Holding items. The space keeps an item it asked for in use (CTag::InUse()
// non-zero, so that its group keeps it fresh) while the stack holds its node
// (a monitored item, a registered node, a Read that waits for the first
// value: acquire/release) and for `idleRelease` after a client's last Read
// or Write of it; then it gives the item back (the callback's Remove), so
// that its group stops polling it. A new item is read two ticks after it
// was asked for at the earliest, so that the first Read sees a refreshed
// value.
//
// Items per session: a session (see serving) makes the space ask for at
// most `maxItemsPerSession` items that are held at once; a further new item
// answers Bad_ResourceUnavailable (its node is unknown to Browse and
// CreateMonitoredItems). Items that exist already do not count, nor items
// that another session made. Each session's items stay bounded, and so do
// the groups' poll lists.
//
// Value status: quality good → Good, or Uncertain_LastUsableValue when the
// value is older than the callback's freshFor (a group that polls too many
// items, or too slowly); bad while the item's group does not
// communicate → Bad_NoCommunication; bad before the item's first value →
// Bad_WaitingForInitialData; other bad → Bad; uncertain → Uncertain.
// A value goes out in the item's canonical type, the one its DataType
// attribute names (the server keeps values in the type they arrived in);
// one that does not convert → Bad_ConfigurationError.
//
// Thread safety: the stack calls the AddressSpace operations from its
// network thread; setCallback may come from any thread. mutex_ guards the
// callback pointer and the held items. Lock order: mutex_, then the
// callback's callbackLock, then its tagLock().
#ifndef SHELL_TOOLKIT_ITEM_SPACE_H
#define SHELL_TOOLKIT_ITEM_SPACE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "opcua/address_space.h"
#include "opcua/status_codes.h"
#include "toolkit/toolkit.h"

class ItemSpace : public opcua::AddressSpace {
 public:
  struct Settings {
    // How long an item used only by Reads and Writes is kept after the last.
    std::chrono::milliseconds idleRelease{60000};
    // How long a Read of an item it has just asked for waits for its first
    // value (about a group's message time-out).
    std::chrono::milliseconds firstValueWait{5000};
    // New items one session may have asked for and held at once.
    std::size_t maxItemsPerSession = 10000;
    std::string folderName = "Lumbra";
    // Lines about failed writes; may be empty.
    std::function<void(const std::string&)> log;
  };
  static constexpr std::uint32_t kFolderId = 1;

  ItemSpace(std::uint16_t namespaceIndex, Settings settings);
  ~ItemSpace() override;
  ItemSpace(const ItemSpace&) = delete;
  ItemSpace& operator=(const ItemSpace&) = delete;

  std::uint16_t namespaceIndex() const { return namespace_; }
  opcua::NodeId folderNode() const { return opcua::NodeId(namespace_, kFolderId); }

  // The callback the items come from (not owned); null: no items. A new
  // callback first gives back every item the old one handed out.
  void setCallback(COPCCallback* callback);
  // Items held now (for tests and diagnostics).
  std::size_t heldItems();

  // AddressSpace
  bool exists(const opcua::NodeId& node) override;
  std::uint32_t references(const opcua::NodeId& node, std::vector<opcua::Reference>& out) override;
  opcua::DataValue read(const opcua::NodeId& node, opcua::AttributeId attribute) override;
  std::uint32_t write(const opcua::NodeId& node, opcua::AttributeId attribute, const opcua::DataValue& value) override;
  void acquire(const opcua::NodeId& node) override;
  void release(const opcua::NodeId& node) override;
  std::chrono::milliseconds valueWait(const opcua::NodeId& node) override;
  // What the callback's writeWait says of the item held for `node`; zero
  // for a node that is no held item.
  std::chrono::milliseconds writeWait(const opcua::NodeId& node) override;
  void housekeeping(std::chrono::steady_clock::time_point now) override;
  void serving(std::uint32_t session) override;

 private:
  using Clock = std::chrono::steady_clock;

  // An item this space asked the callback for.
  struct Held {
    CTag* tag = nullptr;
    std::vector<std::string> names;  // the ids it was asked for by
    int holds = 0;                   // acquires not yet released
    Clock::time_point created;
    std::optional<Clock::time_point> lastUse;  // last Read or Write outside a hold
    bool hadValue = false;  // a read has seen a value of good or uncertain quality
    bool readUse = false;   // a group use taken for the Reads and Writes of clients
    std::uint32_t session = 0;  // the session it was asked for on behalf of (0: none)
  };
  // An item's type and access rights as the callback reports them.
  struct Shape {
    VARTYPE canonicalType = VT_EMPTY;
    uint16_t accessRights = 0;
  };

  enum class Kind { kNone, kFolder, kBranch, kItem, kProperty };
  struct Node {
    Kind kind = Kind::kNone;
    std::string name;  // branch path or item id
    CTag* tag = nullptr;  // an item's
    std::uint32_t propertyId = 0;
    std::uint32_t status = opcua::kBadNodeIdUnknown;  // why there is none (kind kNone)
  };

  // All REQUIRE mutex_ held.
  // `clientUse`: a client looks at the node (keeps an item it makes).
  Node resolve(const opcua::NodeId& node, bool clientUse = false);
  // The item `name` as a held item, asked for when new; null for no item.
  Held* hold(const std::string& name);
  Held* findHeld(const std::string& name);
  // Whether the session served now may not make the space ask for one
  // more item.
  bool atItemLimit() const;
  // Forgets a held item (its names, its session's count); REQUIRES: given
  // back. Returns the next entry.
  std::unordered_map<CTag*, Held>::iterator forget(std::unordered_map<CTag*, Held>::iterator it);
  // A client's Read or Write: the item stays in use for the idle time.
  void markClientUse(Held& held, Clock::time_point now);
  // Ends every use this space took and hands the item back (Remove).
  void giveBack(Held& held);
  bool isBranch(const std::string& path);
  // The names of the branches (kBranches) or items (kLeaves) of `path`.
  std::vector<std::string> children(const std::string& path, int browseType);
  opcua::DataValue itemValue(Held& held);
  Shape shape(const std::string& item);
  std::optional<opcua::Variant> property(const std::string& item, std::uint32_t id);
  std::vector<std::uint32_t> propertyIds(const std::string& item);
  opcua::NodeId itemNode(const std::string& name) const { return opcua::NodeId(namespace_, name); }
  opcua::NodeId propertyNode(const std::string& item, std::uint32_t id) const;

  // Constant after construction.
  const std::uint16_t namespace_;
  const Settings settings_;

  std::mutex mutex_;
  COPCCallback* callback_ = nullptr;           // guarded by mutex_
  std::unique_ptr<COPCBrowser> browser_;       // guarded by mutex_; the callback's
  std::unordered_map<CTag*, Held> held_;       // guarded by mutex_
  std::unordered_map<std::string, CTag*> byName_;  // guarded by mutex_
  // Names the callback refused lately, with the time; guarded by mutex_.
  std::unordered_map<std::string, Clock::time_point> refused_;
  Clock::time_point nextSweep_;                // guarded by mutex_
  std::uint32_t serving_ = 0;                  // guarded by mutex_
  // Held items per session that asked for them; guarded by mutex_.
  std::unordered_map<std::uint32_t, std::size_t> perSession_;
};

#endif  // SHELL_TOOLKIT_ITEM_SPACE_H
