// ShellBrowser: the address-space browser the toolkit gets from the server
// callback (CShellCallback::createBrowser). It walks the item tree: branches
// are the root, the topics and whatever lies below them; leaves are the
// items that exist on a branch now (memory and logical items once a client
// asked for them or an alias file made them; status and weight items
// always). The toolkit moves the position with moveUp / moveDown, chooses a
// list with setFilter and takes its names one by one with next().
//
// The position is kept as the list of branch names from the root, not as a
// pointer, and is looked up in the tree afresh (under the tree lock) by every
// operation: a topic may be deleted while a browser stands on it, and a
// pointer would then dangle. A position that no longer exists falls back to
// the root. A topic deleted and made again under the same name is found
// again, as a client that addresses it by name would expect.
//
// The name lists are snapshots taken by reset (and by every operation that
// rebuilds them); next() hands out those names even when the tree has
// changed since.
//
// Thread safety: every operation except reportOne and reportEmpty holds the
// callback's callbackLock for its whole run, which also guards this object's
// members; inside it, the tree lock is held while the position is looked up
// and used. Lock order: callbackLock, treeLock(), pointLock().
#ifndef LUMBRA_SHELL_CORE_SHELL_BROWSER_H
#define LUMBRA_SHELL_CORE_SHELL_BROWSER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/oleauto.h"
#include "toolkit/toolkit.h"

class Branch;
class CShellCallback;

class ShellBrowser : public COPCBrowser {
 public:
  // Position: the root; no browse type, so next() gives "" until setFilter.
  // REQUIRES: `callback` is not null and outlives the browser.
  explicit ShellBrowser(CShellCallback* callback);
  ~ShellBrowser() override;

  // 1: the address space is hierarchical.
  int getOrganization() override;
  // To the parent and true (the lists rebuilt); false at the root.
  bool moveUp() override;
  // "" moves to the root. Otherwise the child of the position whose name is
  // exactly `name` becomes the position. Either way the lists are rebuilt
  // and the result is true; no such child: false, position and lists kept.
  bool moveDown(const std::string& name) override;
  // Keeps the four values and rebuilds the lists; 0. Only `filter` (a
  // matchPattern pattern, "" for every name) is applied; the data type and
  // access rights are kept but not used.
  int setFilter(int browseType, const std::string& filter, VARTYPE dataType, uint32_t accessRights) override;
  // When the position's findTag(name) finds an item: the item ID, that is
  // the position's path, "." and `name` (at the root, whose path is empty,
  // `name` alone). Otherwise "" (also for a child branch's name).
  std::string getItemId(const std::string& name) override;
  std::string getItemIdAgain(const std::string& name) override;
  // The next name of the current list that matches the filter; "" at the
  // end of the list and when no browse type (1, 2 or 3) is set.
  std::string next() override;
  // Rebuilds the list of the browse type and starts it from the beginning:
  // kBranches the position's children in their order; kLeaves the
  // position's own items in their order, by alias where an item has one;
  // kFlat moves the position to the root and lists the root's own items
  // (there are none: flat browsing lists nothing). Any other type: nothing
  // changes but the start.
  void reset() override;
  // 1 and "": constants, without locking.
  int reportOne(int argument) override;
  std::string reportEmpty() override;

 private:
  // The branch at the position; the root when the position no longer
  // exists (which then becomes the position). REQUIRES: callbackLock and
  // treeLock() held; the result is valid while treeLock() stays held.
  Branch* resolve();
  // reset's work. REQUIRES: callbackLock and treeLock() held.
  void rebuild();
  // REQUIRES: callbackLock held.
  std::vector<std::string>* currentList();

  // Guarded by callback_->callbackLock.
  std::vector<std::string> position_;  // branch names from the root; empty: the root
  CShellCallback* const callback_;     // constant after construction; not owned
  std::vector<std::string> branchNames_;
  std::vector<std::string> leafNames_;
  std::vector<std::string> flatNames_;
  std::size_t cursor_ = 0;  // into the list of browseType_
  int browseType_ = 0;      // 0: none yet
  std::string filter_;
  VARTYPE dataType_ = VT_EMPTY;
  uint32_t accessRights_ = 0;
};

#endif  // LUMBRA_SHELL_CORE_SHELL_BROWSER_H
