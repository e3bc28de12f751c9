// PollItem: something the update manager of a device group can put on its
// poll list, that is an item (CQKPoint) or a 64-byte memory block
// (CBitBlock). It carries the poll state, the item's name and alias, and its
// identity `id`, which telegrams carry instead of a pointer.
//
// Every constructed poll item is registered in one process-wide set of live
// poll items, and its destructor removes it. Code that receives a reply
// looks the id up first: an id that is no longer registered (the item was
// deleted while its telegram was out) means the reply is dropped.
//
// Thread safety: `pointLock()`, one process-wide re-entrant lock, guards
// every field of every poll item and item (CQKPoint) and the registry. Every
// accessor takes it for its whole run. Lock order: the callback lock, then
// the tree lock, then pointLock, then the log locks.
#ifndef LUMBRA_SHELL_ITEMS_POLL_ITEM_H
#define LUMBRA_SHELL_ITEMS_POLL_ITEM_H

#include <cstdint>
#include <mutex>
#include <string>

#include "comm/message.h"

// The item lock. Never destroyed, so items that outlive static objects at
// exit still find it.
std::recursive_mutex& pointLock();

class PollItem {
 public:
  // The identity of a poll item: a number given once per process and never
  // again (not its address, which a later item may get), so that a
  // telegram or queued write that outlives its item can never be taken
  // for one of a new item. 0 is no item.
  using ItemId = CMessage::ItemId;

  // Poll states.
  enum State : std::int32_t {
    idle = 0,      // no poll outstanding; also everything not on a poll list
    updated = 1,   // no poll outstanding; set on activation and when a reply was applied
    pollSent = 2,  // a poll telegram is on its way; the poll loop skips the item
  };

  // State idle, empty name and alias; registers the new item.
  PollItem();
  // Takes the state, name and alias of `other`; the copy is a new poll item
  // with its own id, registered like any other.
  PollItem(const PollItem& other);
  PollItem& operator=(const PollItem&) = delete;
  // Unregisters the item.
  virtual ~PollItem();

  virtual void setState(int state);
  int getState() const;

  // Constant for the item's life; needs no lock.
  ItemId getId() const { return id; }

  std::string getName() const;
  void setName(const std::string& name);
  std::string getAlias() const;
  void setAlias(const std::string& alias);
  // `alias` when it is not empty, else `name`: the name the update manager
  // shows in its lines and tests against.
  std::string displayName() const;

 protected:
  // Removes the item from the registry now (the destructor does it too;
  // calling it twice is harmless). Derived classes call it first in their
  // destructors, so that no lookup finds a half-destroyed object.
  void unregister();

  // Guarded by pointLock().
  std::int32_t state = idle;
  std::string name;
  std::string alias;
  // Constant after construction.
  const ItemId id;
};

// Whether `id` belongs to a poll item that exists now.
bool isRegistered(PollItem::ItemId id);

// The poll item with `id`, or null when none is registered. The pointer
// stays valid only while the caller keeps the item from being deleted (the
// item tree deletes items under the tree lock, which reply handling holds).
PollItem* findPollItem(PollItem::ItemId id);

#endif  // LUMBRA_SHELL_ITEMS_POLL_ITEM_H
