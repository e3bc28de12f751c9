/*
 * Keeps the process-wide registry of live poll items and the lock that guards it and every item
 * field. Each constructor draws a fresh id from a counter and enters the item under that id. The
 * destructor or unregister() removes it, so isRegistered and findPollItem answer only for items
 * alive now. The map and the counter are touched only under pointLock().
 */
#include "items/poll_item.h"

#include <unordered_map>

namespace {

// The live poll items by id; guarded by pointLock(). Never destroyed (see
// pointLock()).
std::unordered_map<PollItem::ItemId, PollItem*>& pollItemRegistry() {
  // Allocated once and never freed, so an item destroyed during static destruction at exit still
  // finds a live map to erase itself from.
  static auto* const registry = new std::unordered_map<PollItem::ItemId, PollItem*>;
  return *registry;
}

// The next id; guarded by pointLock(). 64 bits do not wrap in a process's
// life.
PollItem::ItemId nextId = 1;

PollItem::ItemId registerItem(PollItem* item) {
  // Post-increment: the first item gets 1, so 0 is never handed out.
  const PollItem::ItemId id = nextId++;
  pollItemRegistry().emplace(id, item);
  return id;
}

}  // namespace

std::recursive_mutex& pointLock() {
  static auto* const lock = new std::recursive_mutex;
  return *lock;
}

// A const member can only be set in the initializer list, so a lambda takes the lock around
// registration there.
PollItem::PollItem() : id([this] {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  return registerItem(this);
}()) {}

// Delegates to the default constructor first, so the copy is registered under its own new id
// before it takes the other item's fields.
PollItem::PollItem(const PollItem& other) : PollItem() {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  state = other.state;
  name = other.name;
  alias = other.alias;
}

PollItem::~PollItem() { unregister(); }

void PollItem::unregister() {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  pollItemRegistry().erase(id);
}

void PollItem::setState(int newState) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  state = newState;
}

int PollItem::getState() const {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  return state;
}

std::string PollItem::getName() const {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  return name;
}

void PollItem::setName(const std::string& newName) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  name = newName;
}

std::string PollItem::getAlias() const {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  return alias;
}

void PollItem::setAlias(const std::string& newAlias) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  alias = newAlias;
}

std::string PollItem::displayName() const {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  return alias.empty() ? name : alias;
}

bool isRegistered(PollItem::ItemId id) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  return pollItemRegistry().count(id) != 0;
}

PollItem* findPollItem(PollItem::ItemId id) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  const auto entry = pollItemRegistry().find(id);
  return entry != pollItemRegistry().end() ? entry->second : nullptr;
}
