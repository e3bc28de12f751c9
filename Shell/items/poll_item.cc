#include "items/poll_item.h"

#include <unordered_set>

namespace {

// The set of live poll items; guarded by pointLock(). Never destroyed (see
// pointLock()).
std::unordered_set<PollItem::ItemId>& pollItemRegistry() {
  static auto* const registry = new std::unordered_set<PollItem::ItemId>;
  return *registry;
}

}  // namespace

std::recursive_mutex& pointLock() {
  static auto* const lock = new std::recursive_mutex;
  return *lock;
}

PollItem::PollItem() : id(reinterpret_cast<ItemId>(this)) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  pollItemRegistry().insert(id);
}

PollItem::PollItem(const PollItem& other) : id(reinterpret_cast<ItemId>(this)) {
  std::lock_guard<std::recursive_mutex> hold(pointLock());
  state = other.state;
  name = other.name;
  alias = other.alias;
  pollItemRegistry().insert(id);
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
  return pollItemRegistry().count(id) != 0 ? reinterpret_cast<PollItem*>(id) : nullptr;
}
