// What an item (CQKPoint) needs of its owner, the device group (CTopic):
// the printer its log lines go through, and whether the group is closing
// its device. CTopic implements it.
//
// Thread safety: items call both operations while they hold the item lock
// (pointLock). An implementation may take the tree lock in them only because
// the callers that change item values already hold it (the lock is
// re-entrant); it must never take a lock that comes before the tree lock.
#ifndef LUMBRA_SHELL_ITEMS_ITEM_OWNER_H
#define LUMBRA_SHELL_ITEMS_ITEM_OWNER_H

#include "logging/debug_printer.h"

class ItemOwner {
 public:
  // The owner's log printer; every line of its items goes through it.
  virtual DebugPrinter& printer() = 0;
  // True while the group is closing its device: values that arrive then get
  // quality bad.
  virtual bool isShutdownPending() = 0;

 protected:
  virtual ~ItemOwner() = default;
};

#endif  // LUMBRA_SHELL_ITEMS_ITEM_OWNER_H
