/*
 * Implements the item tree: each Branch owns child branches and an ItemList of items, and dotted
 * names are split at the first dot and resolved one level at a time, with RootBranch choosing the
 * topic by the first component. Every public operation takes the process-wide recursive treeLock,
 * so calls that recurse into children or delete them re-enter the same lock on one thread.
 * ItemList keeps its vector, its name index and each item's indexed name in step on every insert
 * and erase.
 */
#include "core/branch.h"

#include <algorithm>
#include <exception>

#include "logging/log.h"

// Made on the first call; the static's initialisation runs once even when several threads call at
// the same time, and the object is never deleted.
std::recursive_mutex& treeLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

Branch::Branch(const std::string& branchName) : DebugPrinter(std::string(), nullptr) {
  Branch::setName(branchName.c_str());
}

Branch::~Branch() {
  Lock held = hold();
  try {
    for (Branch* child : children) delete child;
    children.clear();
    for (CQKPoint* item : items) delete item;
    items.clear();
  } catch (...) {
    print("Branch::~Branch (): catch");
  }
}

const char* Branch::getNameC() const {
  Lock held = hold();
  // The pointer refers to the member's storage; after the lock is released on return it stays
  // valid only until the name changes.
  return name.c_str();
}

void Branch::setName(const std::string& newName) {
  Lock held = hold();
  name = newName;
  // The path becomes the bare name; addBranch prefixes the parent's path when the branch is
  // adopted.
  path = newName;
}

void Branch::setName(const char* newName) { setName(std::string(newName != nullptr ? newName : "")); }

const std::string& Branch::getName() const {
  Lock held = hold();
  return name;
}

DeviceType Branch::getDeviceType() const {
  DeviceType unknown;
  unknown.setModel(DeviceType::kUnknownModel);
  return unknown;
}

std::string Branch::itemName(const CQKPoint& item) { return item.displayName(); }

CQKPoint* Branch::ownItem(const std::string& itemNameWanted) const { return items.first(itemNameWanted); }

void ItemList::push_back(CQKPoint* item) {
  // The indexed name is stored per item, so erase finds the item's bucket without calling
  // displayName on an item that may already be deleted.
  std::string name = item->displayName();
  // Items sharing a name append to one bucket in list order, so first() yields the earliest added.
  byName_[name].push_back(item);
  names_.emplace(item, std::move(name));
  items_.push_back(item);
}

ItemList::iterator ItemList::erase(const_iterator at) {
  CQKPoint* item = *at;
  auto named = names_.find(item);
  if (named != names_.end()) {
    auto entry = byName_.find(named->second);
    if (entry != byName_.end()) {
      auto& list = entry->second;
      auto own = std::find(list.begin(), list.end(), item);
      if (own != list.end()) list.erase(own);
      if (list.empty()) byName_.erase(entry);
    }
    names_.erase(named);
  }
  return items_.erase(at);
}

void ItemList::clear() {
  items_.clear();
  byName_.clear();
  names_.clear();
}

CQKPoint* ItemList::first(const std::string& name) const {
  auto entry = byName_.find(name);
  return entry == byName_.end() || entry->second.empty() ? nullptr : entry->second.front();
}

// Example: "GROUP1.md13" gives "GROUP1" and "md13"; "a.b.c" gives "a" and "b.c".
bool Branch::splitFirst(const std::string& dotted, std::string& first, std::string& rest) {
  const std::size_t dot = dotted.find('.');
  if (dot == std::string::npos) return false;
  first = dotted.substr(0, dot);
  rest = dotted.substr(dot + 1);
  return true;
}

CQKPoint* Branch::AddTag(const std::string& tagName, const std::string& accessPath, VARTYPE requestedType,
                         bool activate) {
  Lock held = hold();
  std::string first, rest;
  if (!splitFirst(tagName, first, rest)) return ownItem(tagName);
  // A child is tried only when the name repeats this branch's own name: branch "T" given "T.x"
  // passes "x" to each child in turn.
  if (first != name) return nullptr;
  for (Branch* child : children) {
    if (CQKPoint* item = child->AddTag(rest, accessPath, requestedType, activate)) return item;
  }
  return nullptr;
}

bool Branch::RemoveTag(CQKPoint* item) {
  Lock held = hold();
  auto own = std::find(items.begin(), items.end(), item);
  if (own != items.end()) {
    items.erase(own);
  } else {
    // Every child is asked, and their results are ignored.
    for (Branch* child : children) child->RemoveTag(item);
  }
  return true;
}

CQKPoint* Branch::findTag(const std::string& dottedName) {
  Lock held = hold();
  std::string first, rest;
  if (!splitFirst(dottedName, first, rest)) return ownItem(dottedName);
  for (Branch* child : children) {
    if (child->name == first) return child->findTag(rest);
  }
  return nullptr;
}

void Branch::addBranch(Branch* child) {
  Lock held = hold();
  // Example: parent path "GROUP1" and child "db" give "GROUP1.db"; under the root, whose path is
  // empty, a topic's path is its name.
  child->path = path.empty() ? child->name : path + "." + child->name;
  children.push_back(child);
  child->parent = this;
  child->setController(controller);
  if (!DebugPrinter::name.empty()) child->setPrinterName(DebugPrinter::name);
}

void Branch::deleteBranch(Branch* child) {
  Lock held = hold();
  auto entry = std::find(children.begin(), children.end(), child);
  if (entry == children.end()) return;
  children.erase(entry);
  delete child;
}

void Branch::timerTick(int ms) {
  Lock held = hold();
  try {
    // The try encloses the whole loop, so one child's exception skips every later child for this
    // tick.
    for (Branch* child : children) child->timerTick(ms);
  } catch (...) {
    print("Branch::timerTick: catched exception... ");
  }
}

bool Branch::isShutdownPending() { return false; }

bool Branch::pokePoint(CQKPoint*) { return false; }

int Branch::writeWaitMs(CQKPoint*) { return 0; }

int Branch::freshnessMs(CQKPoint*) { return 0; }

int Branch::getCommState() { return 0; }

int Branch::countActiveItems() {
  Lock held = hold();
  int count = 0;
  for (Branch* child : children) count += child->countActiveItems();
  std::lock_guard<std::recursive_mutex> itemLock(pointLock());
  for (CQKPoint* item : items) count += item->InUse() != 0 ? 1 : 0;
  return count;
}

bool Branch::isCommOk() { return false; }

std::string Branch::getPath() const {
  Lock held = hold();
  return path;
}

Branch* Branch::getParent() const {
  Lock held = hold();
  return parent;
}

void Branch::registerNamedItem(CQKPoint* item) {
  Lock held = hold();
  namedItems[item->getName()] = item;
}

CQKPoint* Branch::findNamedItem(const std::string& itemNameWanted) const {
  Lock held = hold();
  auto entry = namedItems.find(itemNameWanted);
  return entry != namedItems.end() ? entry->second : nullptr;
}

std::vector<Branch*> Branch::copyChildren() const {
  Lock held = hold();
  // A copy, so callers can walk it after the lock is released; the pointers are still owned by the
  // tree.
  return children;
}

void Branch::listItemNames(std::vector<std::string>& list) const {
  Lock held = hold();
  for (CQKPoint* item : items) list.push_back(itemName(*item));
}

void Branch::listChildNames(std::vector<std::string>& list) const {
  Lock held = hold();
  for (Branch* child : children) list.push_back(child->name);
}

bool Branch::setController(IController* newController) {
  Lock held = hold();
  DebugPrinter::setController(newController);
  for (Branch* child : children) child->setController(newController);
  return true;
}

void Branch::setPrinterName(const std::string& printerName) {
  Lock held = hold();
  DebugPrinter::name = printerName;
}

// An empty path makes addBranch give each topic a path equal to its own name.
RootBranch::RootBranch() : Branch("ROOT") { path.clear(); }

CQKPoint* RootBranch::AddTag(const std::string& tagName, const std::string& accessPath, VARTYPE requestedType,
                             bool activate) {
  Lock held = hold();
  std::string first, rest;
  if (!splitFirst(tagName, first, rest)) return nullptr;
  for (Branch* child : children) {
    // Example: "GROUP1.md13" sends "md13" to the child "GROUP1", whose AddTag, seeing no dot,
    // returns its own item of that name.
    if (child->getName() == first) return child->AddTag(rest, accessPath, requestedType, activate);
  }
  return nullptr;
}
