/*
 * Implements the object through which the OPC toolkit reaches the item tree. Each toolkit
 * operation turns a CTag into a CQKPoint held in `root_`, then answers from the item and its
 * group's state, under callbackLock and, for item fields, the item lock. Configuration goes one
 * way at load: the file is copied out of the shared reader and one CTopic per section is added to
 * the root. It goes back at save: topic keys and refused sections are written into the reader
 * under the tree lock, then configLock_. A ticker thread calls the root's timerTick every kTickMs
 * and waits on a condition variable, so stopTicker can end the pause and join; the destructor
 * stops it first.
 */
#include "core/shell_callback.h"

#include <locale.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <set>
#include <vector>

#include "core/shell_browser.h"
#include "core/start_up.h"
#include "core/topic.h"
#include "logging/log.h"
#include "opcua/log_text.h"

namespace {

// A relaxed load is enough because the flag only selects extra log lines and publishes no other
// data.
bool debugOn() { return debugEnabled.load(std::memory_order_relaxed) != 0; }

#ifdef LUMBRA_VERSION_TEXT
// This text is written as the VERSION key on every save.
constexpr const char* kFileVersion = LUMBRA_VERSION_TEXT;
#else
// Without the build macro, every save writes this fixed text as VERSION.
constexpr const char* kFileVersion = "???";
#endif

// This section holds only general keys: load skips it when building topics, and each save writes
// VERSION and DATE into it.
constexpr const char* kGeneralSection = "QUARN_OPCSERVER";
// The same value serves as the ticker's pause, the step passed to timerTick and the rate rateQuery
// returns.
constexpr int kTickMs = 50;

using PointHold = std::lock_guard<std::recursive_mutex>;

// The item behind a toolkit tag, or null when the tag is no intact item.
CQKPoint* itemOf(CTag* tag) {
  // The cast gives null for tags of other types.
  auto* item = dynamic_cast<CQKPoint*>(tag);
  // isValid then judges the cast result, so callers test only for null.
  return CQKPoint::isValid(item) ? item : nullptr;
}

// Whether `value` (of the item's canonical type) is a text with more
// characters, or a byte string with more bytes, than the item holds.
bool longerThanItem(const CQKPoint& item, const VARIANT& value) {
  std::size_t length = 0;
  // Example: a BSTR of 12 characters for an item whose getMaxStringLength is 10 gives true. A
  // VT_I4 value gives false and is left to the conversion's overflow check.
  if (value.vt == VT_BSTR) {
    length = SysStringLen(value.bstrVal);
  } else if (value.vt == (VT_ARRAY | VT_UI1) && value.parray != nullptr) {
    // Only the first bound's element count is taken as the length.
    length = value.parray->rgsabound[0].cElements;
  } else {
    return false;
  }
  return length > item.getMaxStringLength();
}

// The group an item belongs to as the tree sees it; null when it has none.
Branch* groupOf(const CQKPoint& item) { return dynamic_cast<Branch*>(item.getOwner()); }

// The time of writing for the DATE key: UTC with the C locale's "%c", so
// the text does not depend on the user's locale.
std::string dateText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // gmtime_r fills the local struct, so a save from the ticker and one from another thread share
  // no static result.
  gmtime_r(&now, &utc);
  char buffer[128] = "";
  // When the C locale cannot be created, the buffer stays empty and DATE is saved as empty text.
  if (locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {
    strftime_l(buffer, sizeof buffer, "%c", &utc, c);
    freelocale(c);
  }
  return buffer;
}

// Asks for a priority one step above normal for the calling thread. Raising
// it needs a privilege most users lack; then the thread keeps the normal one.
void raiseThreadPriority() {
  // On Linux, PRIO_PROCESS with a thread id addresses that one thread, not the whole process.
  const id_t thread = static_cast<id_t>(gettid());
  // getpriority may return -1 as a real nice value, so only a cleared-then-set errno shows
  // failure.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, thread);
  // A lower nice value means a higher priority, so nice - 1 is one step up; a refused setpriority
  // is ignored.
  if (errno != 0) return;
  (void)setpriority(PRIO_PROCESS, thread, nice - 1);
}

}  // namespace

// The root is told its controller first, so branches can report lines and ask for saves through
// this object.
CShellCallback::CShellCallback(const std::string& homeDirectory) {
  root_.setController(this);
  configPath_ = homeDirectory;
  // Example: "/home/u" becomes "/home/u/" before the file name is added. An empty directory leaves
  // the bare file name, relative to the working directory.
  if (!configPath_.empty() && configPath_.back() != '/') configPath_ += '/';
  configPath_ += "Lumbra.cfg";
  logText("Config file is  : %s", configPath_.c_str());
  // Only the path is stored here; loadConfiguration does the reading.
  configReader_.setFileName(configPath_);
}

// The ticker thread calls into root_, so it must end before any member is destroyed.
CShellCallback::~CShellCallback() { stopTicker(); }

// ---------------------------------------------------------------------------
// Toolkit operations

HRESULT CShellCallback::queryPropertyCount(const std::string& itemName, uint32_t* count, CTag** item) {
  CQKPoint* found = root_.findTag(itemName);
  if (!CQKPoint::isValid(found)) return OPC_E_UNKNOWNITEMID;
  if (count != nullptr) *count = static_cast<uint32_t>(found->getPropertyCount());
  // Handing back the item lets queryProperties skip a second name lookup.
  if (item != nullptr) *item = found;
  return S_OK;
}

HRESULT CShellCallback::queryProperties(const std::string&, uint32_t maxCount, CTag* item, uint32_t* ids,
                                        OLECHAR** descriptions, VARTYPE* types) {
  // The name argument is ignored; only the tag from queryPropertyCount is used.
  CQKPoint* point = itemOf(item);
  if (point == nullptr) return OPC_E_UNKNOWNITEMID;
  std::vector<CQKPoint::Property> properties;
  point->listProperties(properties);
  uint32_t written = 0;
  for (const CQKPoint::Property& property : properties) {
    // The output arrays receive at most maxCount entries; with maxCount 0 nothing is written and
    // S_OK is still returned.
    if (written >= maxCount) break;
    ids[written] = property.id;
    // Each description is a fresh allocation that the caller must free.
    descriptions[written] = AllocString(property.name.c_str());
    types[written] = property.type;
    ++written;
  }
  return S_OK;
}

HRESULT CShellCallback::getItemProperties(const std::string& itemName, uint32_t count, const uint32_t* ids,
                                          VARIANT* values, HRESULT* errors) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = root_.findTag(itemName);
  if (!CQKPoint::isValid(item)) return OPC_E_UNKNOWNITEMID;
  for (uint32_t index = 0; index < count; ++index) {
    VARIANT& value = values[index];
    // Initialising first leaves a defined VT_EMPTY in any slot a case below does not fill, for
    // example id 4 with an unconvertible stamp.
    VariantInit(&value);
    errors[index] = S_OK;
    switch (ids[index]) {
      case 1:
        value.vt = VT_I2;
        value.iVal = static_cast<int16_t>(item->getCanonicalType());
        break;
      case 2:
        errors[index] = item->getValue(&value);
        // A value that cannot be copied (out of memory) is reported for its
        // property instead of being passed off as an empty value.
        break;
      case 3:
        value.vt = VT_I2;
        value.iVal = static_cast<int16_t>(item->getQuality());
        break;
      case 4: {
        FILETIME stamp;
        {
          // The stamp is copied under the item lock because ReadTag writes it under that same
          // lock.
          PointHold hold(pointLock());
          stamp = item->timeStamp;
        }
        FILETIME local;
        DATE date;
        // The stamp is converted to local time first, then to an OLE DATE; if either step fails,
        // the slot stays empty and its error stays S_OK.
        if (localFileTimeFromFileTime(stamp, &local) && variantTimeFromFileTime(local, &date)) {
          value.vt = VT_DATE;
          value.date = date;
        }
        break;
      }
      case 5:
        value.vt = VT_I4;
        value.lVal = item->getAccessRights();
        break;
      default: {
        // The result of VariantCopy becomes that slot's error code.
        const GPvariant property = item->getPropertyValue(ids[index]);
        errors[index] = VariantCopy(&value, &property.value);
        break;
      }
    }
  }
  return S_OK;
}

COPCBrowser* CShellCallback::createBrowser() { return new ShellBrowser(this); }

// The requested rate is ignored, and the toolkit polls at the ticker's period.
uint32_t CShellCallback::rateQuery(uint32_t) { return kTickMs; }

CTag* CShellCallback::requestTag(const std::string& itemName, const std::string& accessPath,
                                 VARTYPE requestedType) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  return root_.AddTag(itemName, accessPath, requestedType, true);
}

HRESULT CShellCallback::validateTag(CTag* record, const std::string& itemName, const std::string&,
                                    VARTYPE requestedType) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = root_.findTag(itemName);
  if (!CQKPoint::isValid(item)) return OPC_E_UNKNOWNITEMID;
  const VARTYPE type = item->getCanonicalType();
  // A mismatch does not fail: the record still gets the item's native type below.
  if (requestedType != type && debugOn()) {
    logText("CShellCallback::requested type != native type  %Fs:", opcua::loggableText(itemName).c_str());
  }
  const uint16_t rights = item->getAccessRights();
  PointHold hold(pointLock());  // the record may be the item itself
  record->canonicalType = type;
  record->accessRights = rights;
  return S_OK;
}

HRESULT CShellCallback::Remove(uint32_t count, CTag** tags) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  // Each tag once: removing deletes the item, so a second visit would touch
  // freed memory.
  std::set<CTag*> distinct;
  for (uint32_t index = 0; index < count; ++index) {
    CTag* tag = tags[index];
    // A repeated pointer is only logged, because the set already holds it once.
    if (!distinct.insert(tag).second) {
      CQKPoint* item = itemOf(tag);
      if (item != nullptr && debugOn()) {
        logText("CShellCallback::Remove: found double item - ignored: %Fs:",
                opcua::loggableText(item->getName()).c_str());
      }
    }
  }
  HRESULT result = S_OK;
  // The set orders by pointer, so removal does not follow the caller's order.
  for (CTag* tag : distinct) {
    // Each tag has its own try, so one failing entry sets E_FAIL and the rest are still handled.
    try {
      CQKPoint* item = itemOf(tag);
      if (item == nullptr) {
        if (debugOn()) logText("CShellCallback::remove: invalid item");
        result = E_FAIL;
      } else if (item->InUse() != 0) {
        if (debugOn()) {
          logText("CShellCallback::remove: Item still in use %s", opcua::loggableText(item->getName()).c_str());
        }
        result = E_FAIL;
      } else {
        root_.RemoveTag(item);
      }
    } catch (...) {
      logText("CShellCallback::remove: invalid item");
      result = E_FAIL;
    }
  }
  return result;
}

std::string CShellCallback::getTagName(CTag* tag) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = itemOf(tag);
  return item != nullptr ? item->displayName() : std::string();
}

long CShellCallback::tagQuery(const void*, const void*, const void*) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  // Nothing is read, but the call still waits for any operation that holds callbackLock.
  return 0;
}

HRESULT CShellCallback::ReadTag(CTag* tag) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  try {
    CQKPoint* item = itemOf(tag);
    if (item == nullptr) {
      logText("CShellCallback::ReadTag: invalid Item ....");
      return E_FAIL;
    }
    // The group's state is asked before the item lock is taken (tree lock
    // first). An item without a group has no communication.
    const bool qualityKept = item->testFlag(CQKPoint::itemQualityKept);
    bool deliver = true;
    if (!qualityKept) {
      ItemOwner* owner = item->getOwner();
      Branch* group = groupOf(*item);
      // Example: an owner that is shutting down, a missing group, or a group whose isCommOk is
      // false each stop delivery.
      if (owner != nullptr && owner->isShutdownPending()) deliver = false;
      if (deliver && (group == nullptr || !group->isCommOk())) deliver = false;
    }
    PointHold hold(pointLock());
    if (!deliver) {
      // Only the quality is cleared; the value and time stamp keep their last contents.
      item->quality = 0;
      return S_OK;
    }
    // The tag is the item, so the current value is copied into the item's own value field.
    const HRESULT copied = item->getValue(&item->value);
    // A failed copy is thrown so the catch below logs it and returns E_FAIL.
    if (FAILED(copied)) throw ComError(copied);
    item->timeStamp = item->getUpdateTime();
    return S_OK;
  } catch (...) {
    logText("CShellCallback::ReadTag: catch ....");
    return E_FAIL;
  }
}

HRESULT CShellCallback::WriteTag(CTag* tag, VARIANT* value) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = itemOf(tag);
  if (item == nullptr) {
    logText("CShellCallback::WriteTag: invalid item");
    return E_FAIL;
  }
  // The conversion is in place, so the caller's variant changes. A null value counts as a type
  // mismatch and ends as OPC_E_BADTYPE.
  const HRESULT converted =
      value != nullptr ? VariantChangeType(value, value, 0, item->getCanonicalType()) : DISP_E_TYPEMISMATCH;
  // A value the item cannot hold is refused as a whole: a number beyond its
  // type, or a text or byte string that the item would cut short.
  if (converted == DISP_E_OVERFLOW || (SUCCEEDED(converted) && longerThanItem(*item, *value))) {
    logText("CShellCallback::WriteTag: %s value out of range", opcua::loggableText(item->getName()).c_str());
    return OPC_E_RANGE;
  }
  if (FAILED(converted)) {
    logText("CShellCallback::WriteTag: %s wrong data type", opcua::loggableText(item->getName()).c_str());
    return OPC_E_BADTYPE;
  }
  // The value is stored on the item before the group is looked up; pokePoint's answer decides
  // success.
  item->setWriteValue(*value);
  Branch* group = groupOf(*item);
  return group != nullptr && group->pokePoint(item) ? S_OK : E_FAIL;
}

std::string CShellCallback::textQuery(const void*, const void*) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  // The member is reset on each call and a copy is returned.
  text_.assign(1, ' ');
  return text_;
}

std::string CShellCallback::getVendorInfo() { return "Quarn Instruments"; }

// The toolkit locks items with the same mutex the item code uses.
std::recursive_mutex& CShellCallback::tagLock() { return pointLock(); }

bool CShellCallback::isCommunicating(CTag* tag) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = itemOf(tag);
  if (item == nullptr) return false;
  ItemOwner* owner = item->getOwner();
  Branch* group = groupOf(*item);
  // This is the same test ReadTag applies to items that do not keep their quality.
  return owner != nullptr && !owner->isShutdownPending() && group != nullptr && group->isCommOk();
}

std::chrono::milliseconds CShellCallback::freshFor(CTag* tag) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = itemOf(tag);
  Branch* group = item != nullptr ? groupOf(*item) : nullptr;
  // Zero when the tag is no item or the item has no group.
  return std::chrono::milliseconds{group != nullptr ? group->freshnessMs(item) : 0};
}

std::chrono::milliseconds CShellCallback::writeWait(CTag* tag) {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  CQKPoint* item = itemOf(tag);
  Branch* group = item != nullptr ? groupOf(*item) : nullptr;
  // Zero when the tag is no item or the item has no group.
  return std::chrono::milliseconds{group != nullptr ? group->writeWaitMs(item) : 0};
}

// ---------------------------------------------------------------------------
// IController

void CShellCallback::logLine(std::string text) { CShellApp::logLine(text); }

bool CShellCallback::saveConfiguration() {
  // Messages are collected under the locks and shown only after they are released.
  std::vector<std::string> boxes;
  bool written = false;
  {
    // The tree lock first: a topic saves from a tick while it holds it, and
    // holding it keeps every topic alive while its keys are read.
    std::lock_guard<std::recursive_mutex> tree(treeLock());
    std::lock_guard<std::mutex> config(configLock_);
    // Clearing first keeps sections of removed topics out of the new file.
    configReader_.clear();
    configReader_.setValue(kGeneralSection, "VERSION", kFileVersion);
    configReader_.setValue(kGeneralSection, "DATE", dateText());
    // The loop runs over a copy of the child list.
    for (Branch* child : root_.copyChildren()) {
      auto* topic = dynamic_cast<CTopic*>(child);
      if (topic == nullptr) {
        boxes.emplace_back("CallBack:Saveconfiguration: invalid branch catched");
        continue;
      }
      // The section is named after the topic, which is how load recreates it.
      const std::string section = topic->getNameC();
      configReader_.setValueInt(section, "BAUDRATE", topic->getBaudRate());
      configReader_.setValueInt(section, "UPDATEINTERVAL", topic->getUpdateInterval());
      configReader_.setValueInt(section, "MESSAGETIMEOUT", topic->getMessageTimeout());
      configReader_.setValue(section, "COMPORT", topic->getComPort());
      configReader_.setValueInt(section, "SLAVEADDRESS", topic->getSlaveAddress());
      configReader_.setValueInt(section, "DEVTYPE", topic->getDevTypeSetting());
      configReader_.setValueInt(section, "CONFIGID", topic->getConfigId());
      configReader_.setValue(section, "INIFILEPATH", topic->getIniFileName());
      configReader_.setValue(section, "ALIASFILE", topic->getAliasFileName());
    }
    // Groups refused at load go back as they were read.
    for (const auto& [section, keys] : refusedGroups_) {
      for (const auto& [key, value] : keys) configReader_.setValue(section, key, value);
    }
    // The outcome is kept so the failure message can be shown after the locks are released.
    written = configReader_.write();
  }
  // Message boxes may wait for the user: shown with no lock held.
  for (const std::string& box : boxes) messageBox(box);
  if (written) return true;
  const std::string text = "Could not write configuration file: " + configPath_;
  messageBox(text);
  logText("%s", text.c_str());
  return false;
}

// ---------------------------------------------------------------------------
// Configuration

void CShellCallback::loadConfiguration() {
  std::lock_guard<std::recursive_mutex> callback(callbackLock);
  // The file's content is taken out of the shared reader at once, so that
  // applying it (which takes the tree lock) never runs under configLock_.
  IniFile content;
  {
    std::lock_guard<std::mutex> config(configLock_);
    // The read result is not checked; a file that cannot be read leaves the content empty, so no
    // topics are made.
    configReader_.read();
    // After the copy the reader is cleared, and every save clears and refills it anyway.
    content = configReader_;
    configReader_.clear();
  }
  for (int index = 0; index < content.sectionCount(); ++index) {
    const std::string section = content.sectionName(index);
    // The general section makes no topic.
    if (section == kGeneralSection) continue;
    if (section.find('.') != std::string::npos) {
      // Item ids are "<group>.<item>": no item of such a group could ever
      // be named. The section is kept for the next save all the same.
      logText("CShellCallback::loadConfiguration: group \"%s\" not loaded: a group name must not contain \".\"",
              section.c_str());
      std::vector<std::pair<std::string, std::string>> keys;
      for (int key = 0; key < content.keyCount(section); ++key) {
        const std::string name = content.keyName(section, key);
        keys.emplace_back(name, content.getValue(section, name));
      }
      // configLock_ is held only for the append, because refusedGroups_ is shared with
      // saveConfiguration.
      std::lock_guard<std::mutex> config(configLock_);
      refusedGroups_.emplace_back(section, std::move(keys));
      continue;
    }
    try {
      // The topic joins the tree before its setters run, so if one throws, the topic stays there
      // with the keys set so far.
      auto* topic = new CTopic(section);
      root_.addBranch(topic);
      topic->setController(this);
      topic->setComPort(content.getValue(section, "COMPORT"));
      topic->setUpdateInterval(content.getValueInt(section, "UPDATEINTERVAL"));
      topic->setMessageTimeout(content.getValueInt(section, "MESSAGETIMEOUT"));
      topic->setBaudRate(content.getValueInt(section, "BAUDRATE"));
      topic->setDevType(content.getValueInt(section, "DEVTYPE"));
      (void)content.getValueInt(section, "PhStateWatch");  // read; it has no effect
      topic->setSlaveAddress(content.getValueInt(section, "SLAVEADDRESS"));
      topic->setConfigId(content.getValueInt(section, "CONFIGID"));
      topic->setIniFileName(content.getValue(section, "INIFILEPATH"), false);
      topic->loadFbList();
      topic->setAliasFileName(content.getValue(section, "ALIASFILE"));
    } catch (const std::exception& error) {
      logText("CTopic::setAliasFileName: %s", error.what());
    } catch (...) {
      logText("CTopic::setAliasFileName: %s", "unknown error");
    }
  }
}

// ---------------------------------------------------------------------------
// Ticker

void CShellCallback::startTicker() {
  std::lock_guard<std::mutex> hold(tickerMutex_);
  // A joinable thread means one was started and not yet stopped, so a second call does nothing.
  if (ticker_.joinable()) return;
  // Both flags are set before the thread exists, so its loop sees run as true from the start.
  tickerRun.store(true);
  tickerAlive.store(false);
  ticker_ = std::thread(&CShellCallback::tickerMain, this);
}

void CShellCallback::stopTicker() {
  // The thread is moved out under the mutex and joined after it is released, because the ticker
  // takes that mutex for its pause.
  std::thread ending;
  {
    std::lock_guard<std::mutex> hold(tickerMutex_);
    tickerRun.store(false);
    ending = std::move(ticker_);
  }
  // The notify ends a running pause; a tick in progress finishes first.
  tickerWake_.notify_all();
  // A ticker that never started leaves nothing joinable, so nothing is joined.
  if (ending.joinable()) ending.join();
}

void CShellCallback::tickOnce() { root_.timerTick(kTickMs); }

void CShellCallback::tickerMain() {
  raiseThreadPriority();
  tickerAlive.store(true);
  try {
    while (tickerRun.load()) {
      tickOnce();
      // The mutex is held only for the wait. stopTicker changes tickerRun under it, so a stop
      // between the tick and the wait is not missed.
      std::unique_lock<std::mutex> pause(tickerMutex_);
      // The pause starts after each tick, so the period is kTickMs plus the tick's duration.
      tickerWake_.wait_for(pause, std::chrono::milliseconds(kTickMs), [this] { return !tickerRun.load(); });
    }
  } catch (...) {
    // An exception ends the loop for good; no further ticks run.
    messageBox("Catched error in TimerTicker");
  }
  // After this store isTickerAlive reports false, whether the loop ended by stop or by an
  // exception.
  tickerAlive.store(false);
}
