/*
 * Implements the browser over the item tree: the position is a list of branch names that resolve
 * walks again from the root on each call, and rebuild fills the name list chosen by browseType_ as
 * a snapshot that next() then hands out with the filter applied. Each operation that reads the
 * tree takes callbackLock and then treeLock; next() takes only callbackLock because it reads the
 * snapshot.
 */
#include "core/shell_browser.h"

#include <mutex>

#include "core/branch.h"
#include "core/shell_callback.h"

namespace {

using CallbackLock = std::lock_guard<std::recursive_mutex>;
using TreeLock = std::lock_guard<std::recursive_mutex>;

// The first child of `branch` named exactly `name`, or null (the same rule
// as findTag's). REQUIRES: treeLock() held.
Branch* childNamed(const Branch& branch, const std::string& name) {
  for (Branch* child : branch.copyChildren()) {
    if (child->getName() == name) return child;
  }
  return nullptr;
}

}  // namespace

ShellBrowser::ShellBrowser(CShellCallback* callback) : callback_(callback) {}

ShellBrowser::~ShellBrowser() = default;

Branch* ShellBrowser::resolve() {
  Branch* branch = &callback_->getRoot();
  // Each name is looked up under the branch found so far; position {"GROUP1","db"} with "db"
  // deleted falls back to the root and empties the position.
  for (const std::string& name : position_) {
    branch = childNamed(*branch, name);
    if (branch == nullptr) {
      position_.clear();
      return &callback_->getRoot();
    }
  }
  return branch;
}

std::vector<std::string>* ShellBrowser::currentList() {
  switch (browseType_) {
    case kBranches:
      return &branchNames_;
    case kLeaves:
      return &leafNames_;
    case kFlat:
      return &flatNames_;
    default:
      return nullptr;
  }
}

void ShellBrowser::rebuild() {
  switch (browseType_) {
    case kBranches:
      branchNames_.clear();
      resolve()->listChildNames(branchNames_);
      break;
    case kLeaves:
      leafNames_.clear();
      resolve()->listItemNames(leafNames_);
      break;
    case kFlat:
      flatNames_.clear();
      // Flat browsing lists from the root, so the position is reset to it.
      position_.clear();
      callback_->getRoot().listItemNames(flatNames_);
      break;
    default:
      break;
  }
  // The cursor restarts for every type, also one that has no list.
  cursor_ = 0;
}

int ShellBrowser::getOrganization() {
  CallbackLock callback(callback_->callbackLock);
  return 1;
}

bool ShellBrowser::moveUp() {
  CallbackLock callback(callback_->callbackLock);
  TreeLock tree(treeLock());
  // Resolving first turns a vanished position into the root, so moveUp then returns false instead
  // of popping a stale name.
  resolve();  // a position that went away is the root now
  if (position_.empty()) return false;
  position_.pop_back();
  rebuild();
  return true;
}

bool ShellBrowser::moveDown(const std::string& name) {
  CallbackLock callback(callback_->callbackLock);
  TreeLock tree(treeLock());
  if (name.empty()) {
    position_.clear();
  } else {
    // The child is checked against the resolved position; on failure nothing is rebuilt.
    if (childNamed(*resolve(), name) == nullptr) return false;
    position_.push_back(name);
  }
  rebuild();
  return true;
}

int ShellBrowser::setFilter(int browseType, const std::string& filter, VARTYPE dataType,
                            uint32_t accessRights) {
  CallbackLock callback(callback_->callbackLock);
  TreeLock tree(treeLock());
  browseType_ = browseType;
  filter_ = filter;
  dataType_ = dataType;
  accessRights_ = accessRights;
  rebuild();
  return 0;
}

std::string ShellBrowser::getItemId(const std::string& name) {
  CallbackLock callback(callback_->callbackLock);
  TreeLock tree(treeLock());
  Branch* branch = resolve();
  if (branch->findTag(name) == nullptr) return std::string();
  // The root's path is empty: its item IDs do not begin with ".".
  const std::string path = branch->getPath();
  // Example: position path "GROUP1" and name "md13" give "GROUP1.md13".
  return path.empty() ? name : path + "." + name;
}

std::string ShellBrowser::getItemIdAgain(const std::string& name) { return getItemId(name); }

std::string ShellBrowser::next() {
  CallbackLock callback(callback_->callbackLock);
  const std::vector<std::string>* list = currentList();
  if (list == nullptr) return std::string();
  // Names that fail the filter are skipped and the cursor moves past them, so a later call resumes
  // after the last name returned.
  while (cursor_ < list->size()) {
    const std::string& name = (*list)[cursor_++];
    if (filter_.empty() || matchPattern(name.c_str(), filter_.c_str(), 0) != 0) return name;
  }
  return std::string();
}

void ShellBrowser::reset() {
  CallbackLock callback(callback_->callbackLock);
  TreeLock tree(treeLock());
  rebuild();
}

int ShellBrowser::reportOne(int) { return 1; }

std::string ShellBrowser::reportEmpty() { return std::string(); }
