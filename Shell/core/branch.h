// The item tree: every node is a Branch. The root (RootBranch, "ROOT") holds
// one topic (CTopic) per device group; a topic holds the items clients asked
// for and the status and weight items it made itself, and, for instruments
// with a device database, one database branch. An item is addressed by a
// dotted name: the first component names the topic, the rest is resolved
// inside it ("GROUP1.md13").
//
// Ownership: a branch owns its children and its items and deletes them when
// it is destroyed (children first).
//
// Thread safety: treeLock(), one process-wide re-entrant lock, guards the
// whole tree (every branch's members); every operation here takes it for its
// whole run. The communication and update managers of every topic take the
// same lock. Lock order: callback lock, treeLock, pointLock, log locks.
#ifndef LUMBRA_SHELL_CORE_BRANCH_H
#define LUMBRA_SHELL_CORE_BRANCH_H

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/device_type.h"
#include "base/oleauto.h"
#include "comm/comm_mngr_client.h"
#include "items/qk_point.h"
#include "logging/debug_printer.h"

// The tree lock. Never destroyed, so branches that outlive static objects at
// exit still find it.
std::recursive_mutex& treeLock();

// The items of a branch in their order, with an index by the name clients
// see (the alias where an item has one), so that finding an item by name
// does not walk a list of thousands. An item's alias is set before it joins
// a list and never changes while it is in one. Not synchronised: the
// owning branch's lock guards it.
class ItemList {
 public:
  using const_iterator = std::vector<CQKPoint*>::const_iterator;
  using iterator = std::vector<CQKPoint*>::iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  void push_back(CQKPoint* item);
  // Takes the item out of the list (and the index) without touching it, so
  // it may already be deleted.
  iterator erase(const_iterator at);
  void clear();
  // The first item in order whose client name is `name`; null when none.
  CQKPoint* first(const std::string& name) const;

 private:
  std::vector<CQKPoint*> items_;
  std::unordered_map<std::string, std::vector<CQKPoint*>> byName_;  // each in list order
  std::unordered_map<const CQKPoint*, std::string> names_;           // the name each was indexed by
};

class Branch : public virtual CommMngrClient, public DebugPrinter {
 public:
  // name := path := `name`; no parent, no children, no items.
  explicit Branch(const std::string& name);
  // Deletes every child, then every item ("Branch::~Branch (): catch" when
  // that throws).
  ~Branch() override;
  Branch(const Branch&) = delete;
  Branch& operator=(const Branch&) = delete;

  // ---- CommMngrClient
  const char* getNameC() const override;
  // name := path := `name`.
  void setName(const std::string& name) override;
  void setName(const char* name) override;
  const std::string& getName() const override;
  // A record of the unknown model 100; a topic gives its own.
  DeviceType getDeviceType() const override;

  // ---- Tree operations (each takes the tree lock)
  // Without ".": the first own item of that name (never creates). With
  // ".": when the first component is this branch's name, the children in
  // order get the rest; the first non-null result. `accessPath` and
  // `requestedType` are passed on unused.
  virtual CQKPoint* AddTag(const std::string& name, const std::string& accessPath, VARTYPE requestedType,
                           bool activate);
  // Takes the item out of this branch's items (not deleted), else asks the
  // children. Always true.
  virtual bool RemoveTag(CQKPoint* item);
  // Without ".": the first own item of that name. With ".": the first child
  // named like the first component resolves the rest (no other child is
  // tried). Never creates.
  virtual CQKPoint* findTag(const std::string& dottedName);
  // Adopts `child` (owned from now on): its path, parent, printer controller
  // and, when this branch's printer name is not empty, its printer name.
  virtual void addBranch(Branch* child);
  // Takes `child` out of the children and deletes it; nothing when it is
  // not a child.
  virtual void deleteBranch(Branch* child);
  // One tick: every child in order; an exception ends the tick for the
  // remaining children and is logged.
  virtual void timerTick(int ms);
  virtual bool isShutdownPending();
  virtual bool pokePoint(CQKPoint* item);
  // About how much longer (ms) the write of `item` that pokePoint accepted
  // is still being carried out; 0 when it is done (a queued write counts as
  // done: only work that a client's write starts and that reports its
  // outcome in the item, such as a phase initialisation, waits).
  virtual int writeWaitMs(CQKPoint* item);
  // How long (ms) the value of `item` stays current without a refresh: a
  // polled item older than this is late (its group polls too many items,
  // or too slowly); 0 for items that need no refresh (values made by the
  // server, pushed by the instrument or set by commands).
  virtual int freshnessMs(CQKPoint* item);
  virtual int getCommState();
  // The children's counts plus every own item that the toolkit reports in
  // use.
  virtual int countActiveItems();
  virtual bool isCommOk();

  // ---- Plain operations
  std::string getPath() const;
  Branch* getParent() const;
  // Enters `item` under its name, replacing an earlier entry of that name.
  void registerNamedItem(CQKPoint* item);
  CQKPoint* findNamedItem(const std::string& name) const;
  std::vector<Branch*> copyChildren() const;
  void listItemNames(std::vector<std::string>& list) const;
  void listChildNames(std::vector<std::string>& list) const;

  // Sets the printer controller of this branch and all its descendants.
  bool setController(IController* newController) override;
  IController* getController() const { return controller; }
  // The printer name (the topic's name for a topic and what lies below it).
  void setPrinterName(const std::string& printerName);
  const std::string& getPrinterName() const { return DebugPrinter::name; }

 protected:
  using Lock = std::unique_lock<std::recursive_mutex>;
  static Lock hold() { return Lock(treeLock()); }
  // The name clients see: the alias when the item has one, else its name.
  static std::string itemName(const CQKPoint& item);
  CQKPoint* ownItem(const std::string& name) const;
  // Splits at the first "."; false when there is none.
  static bool splitFirst(const std::string& dotted, std::string& first, std::string& rest);

  // Guarded by treeLock().
  std::vector<Branch*> children;  // owned
  ItemList items;                 // owned
  std::map<std::string, CQKPoint*> namedItems;
  Branch* parent = nullptr;
  std::string path;
  std::string name = "?";
};

// The root of the tree: "ROOT" with an empty path, so that a topic's path is
// its name. It is never a child.
class RootBranch : public Branch {
 public:
  RootBranch();
  // A name without "." yields null (no item lives on the root); otherwise
  // the first child named like the first component resolves the rest.
  CQKPoint* AddTag(const std::string& name, const std::string& accessPath, VARTYPE requestedType,
                   bool activate) override;
};

#endif  // LUMBRA_SHELL_CORE_BRANCH_H
