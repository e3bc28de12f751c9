/*
 * Implements the device group: the constructor wires the communication and update managers to the
 * group and to the shared tree lock, then makes the fixed status items. AddTag and RemoveTag pass
 * dotted names down to child branches or handle them here, make items through createPoint, and
 * activate or deactivate them in the update manager. createPoint tries an alias, then a
 * memory-name parse, then the logical translation. timerTick flushes the throttled refusal lines
 * and drives polling only while itemsActive is set; when no active item remains, a device close is
 * requested, and deviceClosed clears the flag. Changes to the INI, phase and alias files replace
 * content and may save the configuration through the controller.
 */
#include "core/topic.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <exception>
#include <stdexcept>

#include "base/regex.h"
#include "base/utf8.h"
#include "logging/log.h"

namespace {

bool debugOn() { return debugEnabled.load(std::memory_order_relaxed) != 0; }

#ifdef LUMBRA_VERSION_TEXT
constexpr const char* kServerVersion = LUMBRA_VERSION_TEXT;
#else
constexpr const char* kServerVersion = "???";
#endif

// The longest text an item made from a memory name may have.
constexpr int kMaxItemText = 224;

}  // namespace

// comm is made in the initializer list because init() uses it at once.
CTopic::CTopic(const std::string& topicName) : Branch(topicName), comm(std::make_unique<CommMngr>()) {
  init();
  setPrinterName(topicName);
}

CTopic::~CTopic() {
  try {
    // Exceptions are caught here and below so that the destructor never throws.
    updates.closeDeviceAndCleanup();
  } catch (...) {
    print("CTopic::~CTopic: catch");
  }
  Lock held = hold();
  try {
    // items owns its pointers; namedItems holds pointers to some of the same items, so it is only
    // cleared.
    for (CQKPoint* item : items) delete item;
    items.clear();
    namedItems.clear();
    iniReader.reset();
    comm.reset();
  } catch (...) {
    print("CTopic::~CTopic: catch");
  }
}

void CTopic::init() {
  Lock held = hold();
  // Both managers get the group's tree lock, so their calls into the group are serialised with the
  // group's own operations.
  comm->init(this, treeLock());
  comm->reset();
  updates.setCommMngr(comm.get());
  updates.setOwner(this, treeLock());
  updates.init();

  struct StatusItem {
    const char* name;
    VARTYPE type;
    std::uint16_t flags;
    const char* description;
  };
  static const StatusItem kStatusItems[] = {
      {"ST_COMM_OK", VT_BOOL, CQKPoint::itemLocal | CQKPoint::itemQualityKept,
       "Is true if communication to device is up and running"},
      {"ST_CYCLE_TIME", VT_I4, CQKPoint::itemLocal, "max update time in ms for all items"},
      {"ST_ACTIVE_POINTS", VT_I4, CQKPoint::itemLocal, "# of all active items (polled+spontaneous)"},
      {"ST_SPONT_ACTIVE", VT_I4, CQKPoint::itemLocal, "# of all active spontaneous items"},
      {"ST_ACTIVE_BLOCKS", VT_I4, CQKPoint::itemLocal,
       "# of active blocks: mx, md and mr are polled in 64 byte blocks"},
      {"ST_DEVICE_VERSION", VT_BSTR, CQKPoint::itemLocal,
       "The device's version string. E.g.: 4403/00-02.09.01 B:xxxxxxxx"},
      {"ST_SERVER_VERSION", VT_BSTR, CQKPoint::itemLocal | CQKPoint::itemQualityKept,
       "The version string of this server"},
  };
  // Each item is readable only. ST_COMM_OK starts false and ST_SERVER_VERSION holds the build's
  // version text; the others get no value here.
  for (const StatusItem& spec : kStatusItems) {
    CQKPoint* item = addStatusItem(spec.name, spec.type);
    item->setFlag(spec.flags);
    item->setAccessRights(OPC_READABLE);
    item->setDescription(spec.description);
    if (std::string(spec.name) == "ST_COMM_OK") item->setValue(false);
    if (std::string(spec.name) == "ST_SERVER_VERSION") item->setValue(kServerVersion);
  }
}

// ---------------------------------------------------------------------------
// Owner interfaces

DeviceType CTopic::getDeviceType() const {
  Lock held = hold();
  return deviceType;
}

std::string CTopic::getComPort() const {
  Lock held = hold();
  return comPort;
}

int CTopic::getSlaveAddress() const {
  Lock held = hold();
  return slaveAddress;
}

int CTopic::getBaudRate() const {
  Lock held = hold();
  return baudRate;
}

int CTopic::getMessageTimeout() const {
  Lock held = hold();
  return messageTimeout;
}

int CTopic::getConfigId() const {
  Lock held = hold();
  return configId;
}

IniFile* CTopic::getIniReader() {
  Lock held = hold();
  return iniReader.get();
}

CQKPoint* CTopic::findNamedItem(const std::string& itemNameWanted) { return Branch::findNamedItem(itemNameWanted); }

// ---------------------------------------------------------------------------
// Tree operations

CQKPoint* CTopic::AddTag(const std::string& tagName, const std::string& accessPath, VARTYPE requestedType,
                         bool activate) {
  Lock held = hold();
  CQKPoint* result = nullptr;
  std::string first, rest;
  // A name that splitFirst cannot split belongs to this group. Otherwise the first part selects a
  // child by name and the rest is added there.
  if (!splitFirst(tagName, first, rest)) {
    // An item this group already has is reused, not made again.
    result = ownItem(tagName);
    if (result == nullptr) {
      result = createPoint(tagName);
      if (result == nullptr) {
        printRefusal("CTopic::AddTag", "CTopic::AddTag could not create item %s", opcua::loggableText(tagName).c_str());
      } else {
        // New client items are owned by items but, unlike status items, are not registered as
        // named items.
        items.push_back(result);
      }
    }
    if (activate && result != nullptr) activateItem(result);
  } else {
    for (Branch* child : children) {
      if (child->getName() != first) continue;
      // Children with the same name are tried in order, and the first that returns an item wins.
      result = child->AddTag(rest, accessPath, requestedType, activate);
      if (result != nullptr) break;
    }
  }
  // The flag is set even when activate is false, which makes timerTick drive the update manager.
  if (result != nullptr) itemsActive = true;
  // A group without active items closes its device; the close ends on
  // later ticks (at once when the device is not connected) and clears
  // itemsActive then (deviceClosed). An idle group (itemsActive clear) has
  // closed already and is not ticked, so a refused name leaves it alone:
  // each close logs two lines, and clients asking for unknown names would
  // otherwise fill the log with them.
  if (countActiveItems() == 0 && itemsActive) updates.requestClose();
  return result;
}

bool CTopic::RemoveTag(CQKPoint* item) {
  Lock held = hold();
  bool result = false;
  try {
    auto own = std::find(items.begin(), items.end(), item);
    if (own == items.end()) {
      for (Branch* child : children) {
        if (child->RemoveTag(item)) {
          result = true;
          break;
        }
      }
    } else {
      deactivateItem(item);
      std::string target;
      const std::string name = itemName(*item);
      // Only device items not backed by an alias are erased and deleted. Alias and status items
      // stay in items after deactivation, so their pointers stay valid.
      if (item->getIoKind() == CQKPoint::ioDevice && !aliasFile.lookup(name, target)) {
        items.erase(own);
        if (debugOn()) print("CTopic::delete item: %s ", opcua::loggableText(name).c_str());
        delete item;
      }
      result = true;
    }
    // Checked after a removal in a child too, since countActiveItems includes the children.
    if (countActiveItems() == 0 && itemsActive) updates.requestClose();
  } catch (...) {
    print("CTopic::RemoveTag: catched error");
  }
  return result;
}

void CTopic::timerTick(int ms) {
  Lock held = hold();
  try {
    // Flushing on each tick lets the "more like this" summary lines come out even when no new
    // refusal arrives.
    refusalLines.flush(std::chrono::steady_clock::now(),
                       [this](const std::string& line) { print("%s", line.c_str()); });
    if (itemsActive) updates.updatePoints(ms);
    // Children are ticked even when this group is idle.
    Branch::timerTick(ms);
  } catch (...) {
    print("CTopic::timerTick: catched exception... ");
  }
}

bool CTopic::isShutdownPending() {
  Lock held = hold();
  return comm != nullptr && comm->isShutdownPending();
}

bool CTopic::pokePoint(CQKPoint* item) { return updates.pokePoint(item); }

int CTopic::writeWaitMs(CQKPoint* item) {
  Lock held = hold();
  // Only the named ST_EXECUTE item (made for family 2) reports the remaining phase-initialisation
  // time.
  return item != nullptr && item == findNamedItem("ST_EXECUTE") ? updates.phaseInitRemainingMs() : 0;
}

int CTopic::freshnessMs(CQKPoint* item) {
  // Local, spontaneous, non-device and logical 'U' items report 0. This depends only on the item's
  // own flags, so it is checked before taking the lock.
  if (item == nullptr || item->getIoKind() != CQKPoint::ioDevice || item->testFlag(CQKPoint::itemLocal) ||
      item->testFlag(CQKPoint::itemSpontaneous) ||
      (item->testFlag(CQKPoint::itemLogical) && item->getLogicalType() == 'U')) {
    return 0;
  }
  Lock held = hold();
  // A healthy group polls each of its items at least once in this time: a
  // message that is not answered within its time-out is sent again.
  return 2 * messageTimeout;
}

void CTopic::deviceClosed() {
  Lock held = hold();
  // Clearing the flag stops polling in timerTick and the close requests in AddTag and RemoveTag.
  itemsActive = false;
}

int CTopic::getCommState() {
  Lock held = hold();
  return comm != nullptr ? comm->getState() : 0;
}

int CTopic::countActiveItems() {
  Lock held = hold();
  // The active items of the children (through Branch) are added to those of this group's update
  // manager.
  return Branch::countActiveItems() + static_cast<int>(updates.activeItemCount());
}

bool CTopic::isCommOk() { return getCommState() == CommMngr::kCommunicating; }

// ---------------------------------------------------------------------------
// Items

bool CTopic::activateItem(CQKPoint* item) { return updates.activatePoint(item); }

bool CTopic::deactivateItem(CQKPoint* item) { return updates.removeTag(item); }

CQKPoint* CTopic::addStatusItem(const std::string& statusName, VARTYPE type) {
  Lock held = hold();
  auto* item = new CQKPoint();
  item->setName(statusName);
  item->setCanonicalType(type);
  item->setOwner(this);
  item->setIoKind(CQKPoint::ioStatus);
  item->setAccessRights(OPC_READABLE);
  items.push_back(item);
  // Registration makes status items findable by name, as writeWaitMs does for ST_EXECUTE.
  registerNamedItem(item);
  return item;
}

bool CTopic::createPoint_SPM(CQKPoint& item, const std::string& itemNameGiven) {
  static const Regex text("[mb|MB]([0-9]+)[L|l]([0-9]+)");
  static const Regex fixed("[mx|MX|mb|MB|mw|MW|md|MD|mr|MR]([0-9]+)");
  static const Regex array("[ma|MA]([0-9]+)[L|l]([0-9]+)");
  std::vector<std::string> groups;
  std::uint32_t n = 0;
  std::uint32_t sizeBits = 0;
  std::uint64_t bitAddress = 0;
  auto number = [](const std::string& digits) -> std::uint64_t {
    std::uint64_t value = 0;
    // The value saturates at 2^30, so a very long digit run cannot overflow.
    for (char c : digits) value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 30);
    return value;
  };
  // The patterns are tried in the order text, fixed, array, and the first that matches decides.
  // The name of a text or array item carries a start byte and a length in bytes.
  const bool isText = text.search(itemNameGiven, &groups);
  const bool isFixed = !isText && fixed.search(itemNameGiven, &groups);
  const bool isArray = !isText && !isFixed && array.search(itemNameGiven, &groups);
  if (isText || isArray) {
    n = static_cast<std::uint32_t>(number(groups[1]));
    const std::uint64_t length = number(groups[2]);
    // Lengths from 1 to 224 are allowed. Example: length 16 at byte 4 gives sizeBits 128 and
    // bitAddress 32.
    if (length == 0 || length > kMaxItemText) {
      printRefusal("CTopic::createPoint", "CTopic::createPoint_SPM: invalid string length in item name: %Fs",
                   opcua::loggableText(itemNameGiven).c_str());
      return false;
    }
    item.setMaxStringLength(static_cast<std::uint16_t>(length));
    item.setCanonicalType(isText ? VT_BSTR : static_cast<VARTYPE>(VT_ARRAY | VT_UI1));
    sizeBits = static_cast<std::uint32_t>(8 * length);
    bitAddress = static_cast<std::uint64_t>(n) * 8;
  } else if (isFixed) {
    n = static_cast<std::uint32_t>(number(groups[1]));
    // The kind is the lowercased second character; a name shorter than two characters gives 0 and
    // is refused by the default case.
    const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(itemNameGiven.size() > 1 ? itemNameGiven[1] : 0)));
    switch (kind) {
      case 'x': item.setCanonicalType(VT_BOOL); sizeBits = 1; break;
      case 'b': item.setCanonicalType(VT_UI1); sizeBits = 8; break;
      case 'w': item.setCanonicalType(VT_UI2); sizeBits = 16; break;
      case 'd': item.setCanonicalType(VT_I4); sizeBits = 32; break;
      case 'r': item.setCanonicalType(VT_R4); sizeBits = 32; break;
      default: return false;
    }
    // Only fixed-size items are marked blockable.
    item.setFlag(CQKPoint::itemBlockable);
    // The index counts elements of the item's size. Example: "MW10" is 16 bits wide, so its
    // bitAddress is 160.
    bitAddress = static_cast<std::uint64_t>(n) * sizeBits;
  } else {
    return false;
  }
  item.setSizeBits(sizeBits);
  const std::uint64_t memoryBits = deviceType.getFamily() == 1 ? 1024 : 65536;
  // Family 1 has 1024 bits and the others 65536. Example: "MD40" in family 1 gives 1280 + 32 >
  // 1024 and is refused, while "MX1023" ends exactly at 1024 and passes. This bound also keeps n
  // within the uint16 element index.
  if (bitAddress + sizeBits > memoryBits) {
    printRefusal("CTopic::createPoint", "CTopic::createPoint_SPM: address %d of item %Fs too large, rejected",
                 static_cast<int>(n), opcua::loggableText(itemNameGiven).c_str());
    return false;
  }
  if (debugOn()) {
    print("CTopic::createPoint_SPM: address of item %Fs is %d", opcua::loggableText(itemNameGiven).c_str(),
          static_cast<int>(n));
  }
  item.setElementIndex(static_cast<std::uint16_t>(n));
  item.setFlag(CQKPoint::itemSpm);
  // Memory items are never spontaneous or logical, whatever the scratch item held.
  item.clearFlag(CQKPoint::itemSpontaneous | CQKPoint::itemLogical);
  item.setName(itemNameGiven);
  return true;
}

void CTopic::setRefusalLineLimit(std::uint32_t lines, std::chrono::milliseconds interval) {
  Lock held = hold();
  refusalLines = opcua::LogLineLimit(lines, interval);
}

void CTopic::printRefusal(const std::string& kind, const char* format, ...) {
  Lock held = hold();  // refusalLines
  va_list args;
  va_start(args, format);
  const std::string text = vformatLogText(format, args);
  va_end(args);
  refusalLines.log(kind, text, std::chrono::steady_clock::now(),
                   [this](const std::string& line) { print("%s", line.c_str()); });
}

CQKPoint* CTopic::createPoint(const std::string& requested) {
  Lock held = hold();
  // The name is resolved on a stack item and copied to the heap only on success, so a refused name
  // allocates nothing.
  CQKPoint scratch;
  if (requested.empty()) {
    printRefusal("CTopic::createPoint", "CTopic::createPoint: item name is empty!");
    return nullptr;
  }
  // Characters, not bytes: a name of 32 characters with umlauts is longer
  // than 32 bytes, and "Öl" is two characters in three bytes.
  const std::size_t characters = utf8CharacterCount(requested);
  if (characters < 3 || characters > 32) {
    printRefusal("CTopic::createPoint", "CTopic::createPoint: item name is too short or too long: %Fs",
                 opcua::loggableText(requested).c_str());
    return nullptr;
  }
  std::string physical = requested;
  try {
    std::string target;
    // An exception from the alias lookup is logged, and the requested name is used as it is.
    if (aliasFile.lookup(requested, target)) physical = target;
  } catch (const std::exception& error) {
    print("CTopic::createPoint: %s ", error.what());
  }
  // Only a physical name starting with 'm' or 'M' is tried as a memory item. One that fails the
  // parse goes on to the logical translation.
  const bool memory = !physical.empty() && std::tolower(static_cast<unsigned char>(physical[0])) == 'm' &&
                      createPoint_SPM(scratch, physical);
  if (!memory) {
    // An empty physical name means the translation refused the name.
    const std::string phyName = translation.getPhyName(*this, scratch, physical);
    if (phyName.empty()) {
      printRefusal("CTopic::createPoint", "CTopic::createPoint: unrecognized item %Fs rejected",
                   opcua::loggableText(physical).c_str());
      return nullptr;
    }
    if (debugOn()) {
      print("CTopic::createPoint: %Fs -> %Fs  ", opcua::loggableText(physical).c_str(),
            opcua::loggableText(phyName).c_str());
    }
  }
  // The caller decides where the item goes: AddTag and setAliasFileName append it to items.
  auto* item = new CQKPoint(scratch);
  item->setOwner(this);
  if (debugOn()) {
    print("CTopic::createPoint: %Fs adr=%lx", opcua::loggableText(requested).c_str(),
          static_cast<unsigned long>(item->getId()));
  }
  return item;
}

void CTopic::makeWeightItems() {
  const int family = deviceType.getFamily();
  const int points = deviceType.getWeighingPointCount();
  // Family 2 makes ST_EXECUTE and then two items per weighing point, lettered from A. For example,
  // two points give ST_WGT_A, ST_WPA, ST_WGT_B and ST_WPB.
  if (family == 2) {
    CQKPoint* execute = addStatusItem("ST_EXECUTE", VT_BSTR);
    // Its value is the result text of the last phase initialisation, made
    // by the server itself: readable also while the device is not
    // connected, which is one of the results.
    execute->setFlag(CQKPoint::itemLocal | CQKPoint::itemQualityKept);
    execute->setQuality(OPC_QUALITY_GOOD);
    execute->setMaxStringLength(1024);
    execute->setAccessRights(OPC_READABLE | OPC_WRITEABLE);
    execute->setDescription("special item for KM4408");
    for (int i = 0; i < points; ++i) {
      const std::string letter(1, static_cast<char>('A' + i));
      CQKPoint* weight = addStatusItem("ST_WGT_" + letter, VT_BSTR);
      weight->setFlag(CQKPoint::itemSpontaneous);
      weight->setDescription("The weight value as string");
      CQKPoint* word = addStatusItem("ST_WP" + letter, VT_I4);
      word->setFlag(CQKPoint::itemSpontaneous);
    }
  } else if (family == 3) {
    static const struct {
      const char* suffix;
      VARTYPE type;
      const char* description;
    } kWeightItems[] = {
        {"", VT_BSTR, "The weight value as string"},
        {"_GROSS_FORMATTED", VT_BSTR, "The gross weight value as a formatted string"},
        {"_GROSS_MEASURED", VT_BOOL, "The weight is measured (not entered/calculated)"},
        {"_GROSS_STANDSTILL", VT_BOOL, "The weight is stable"},
        {"_GROSS_TARED", VT_BOOL, "The weight is tared (see _NET_.. )"},
        {"_GROSS_INZSR", VT_BOOL, "The weight is inside zero set range"},
        {"_GROSS_ZERO", VT_BOOL, "The weight is exactly zero"},
        {"_NET_FORMATTED", VT_BSTR, "The net weight value as a formatted string"},
    };
    // master is set once, to the very first item made (ST_WGT_A), and every later item of every
    // point becomes its dependent.
    CQKPoint* master = nullptr;
    for (int i = 0; i < points; ++i) {
      const std::string base = "ST_WGT_" + std::string(1, static_cast<char>('A' + i));
      for (const auto& spec : kWeightItems) {
        CQKPoint* item = addStatusItem(base + spec.suffix, spec.type);
        item->setDescription(spec.description);
        if (master == nullptr) {
          master = item;
          continue;
        }
        item->setIsDependent(true);
        item->setMaster(master);
        master->addDependent(item);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Settings

void CTopic::setDevType(int model) {
  Lock held = hold();
  devTypeSetting = model;
  DeviceType known;
  known.setModel(model);
  // A scratch DeviceType tests the number: setModel keeping a different model means the number
  // names no model.
  if (known.getModel() != model) {
    print("CTopic::setDevType: unknown device type %d, the group is run as a device of no listed model", model);
  }
  // Weight items are made only when the model actually changes.
  if (model == deviceType.getModel()) return;
  deviceType.setModel(model);
  // The database branch of families 2 and 3 comes with the device database.
  makeWeightItems();
}

void CTopic::setComPort(const std::string& port) {
  Lock held = hold();
  comPort = port;
}

void CTopic::setSlaveAddress(int slave) {
  Lock held = hold();
  slaveAddress = slave;
}

void CTopic::setBaudRate(int baud) {
  Lock held = hold();
  baudRate = baud;
}

void CTopic::setUpdateInterval(int interval) {
  Lock held = hold();
  updateInterval = interval;
}

int CTopic::getUpdateInterval() const {
  Lock held = hold();
  return updateInterval;
}

void CTopic::setMessageTimeout(int ms) {
  Lock held = hold();
  messageTimeout = ms;
}

void CTopic::setConfigId(int id) {
  Lock held = hold();
  configId = id;
}

int CTopic::getDevTypeSetting() const {
  Lock held = hold();
  return devTypeSetting;
}

bool CTopic::touchConfigId() {
  Lock held = hold();
  const int previousId = configId;
  const std::time_t previousTime = configTime;
  configTime = std::time(nullptr);
  // The id is the time truncated to int. The time and the id are rolled back together when the
  // save fails; without a controller the call always succeeds.
  configId = static_cast<int>(configTime);
  if (controller != nullptr && !controller->saveConfiguration()) {
    configId = previousId;
    configTime = previousTime;
    return false;
  }
  return true;
}

namespace {

// The group as the logical-item translation sees it, with INI content
// that is not (yet) the group's own.
class GroupWithReader : public TransLogicGroup {
 public:
  // Lets getFbList read a candidate file without installing it in the group.
  GroupWithReader(CTopic& topic, IniFile& reader) : topic(topic), reader(reader) {}
  const std::string& getName() const override { return topic.getName(); }
  IniFile* getIniReader() override { return &reader; }
  DebugPrinter& printer() override { return topic.printer(); }

 private:
  CTopic& topic;
  IniFile& reader;
};

// Reads `path` into a new reader; null (with a line) when it cannot.
std::unique_ptr<IniFile> readGroupIniFile(DebugPrinter& printer, const std::string& path) {
  auto reader = std::make_unique<IniFile>(path);
  if (reader->read()) return reader;
  // A read error is told apart from a missing file in the log line.
  if (reader->hasError()) {
    printer.print("CTopic::setIniFileName: Couldn't read INI file <%Fs>: %s", path.c_str(),
                  reader->getErrorText().c_str());
  } else {
    printer.print("CTopic::setIniFileName: Couldn't find INI file <%Fs>", path.c_str());
  }
  return nullptr;
}

}  // namespace

bool CTopic::setIniFileName(const std::string& iniPath, bool notify) {
  Lock held = hold();
  iniFileName = iniPath;
  // An empty path clears the INI content and returns false.
  std::unique_ptr<IniFile> fresh = iniPath.empty() ? nullptr : readGroupIniFile(*this, iniPath);
  // A file that cannot be read now leaves the group without INI content
  // (its logical items are refused) but keeps the setting.
  iniReader = std::move(fresh);
  // The save happens whether or not the file could be read.
  if (notify && controller != nullptr) controller->saveConfiguration();
  return iniReader != nullptr;
}

std::string CTopic::getIniFileName() const {
  Lock held = hold();
  return iniFileName;
}

bool CTopic::loadFbList() {
  Lock held = hold();
  return translation.getFbList(*this);
}

UpdateGroup::PhaseFile CTopic::usePhaseFile(const std::string& path) {
  Lock held = hold();
  std::unique_ptr<IniFile> fresh = readGroupIniFile(*this, path);
  if (!fresh) return PhaseFile::kCannotOpen;
  CTransLogic blocks;
  GroupWithReader view(*this, *fresh);
  // The candidate is checked with a separate CTransLogic. The group's reader, path and function
  // blocks change only when the file reads and lists at least one function block; otherwise the
  // group is left unchanged.
  if (!blocks.getFbList(view) || blocks.getFbCount() == 0) return PhaseFile::kNoFunctionBlocks;
  iniReader = std::move(fresh);
  iniFileName = path;
  translation.takeFunctionBlocks(blocks);
  if (controller != nullptr) controller->saveConfiguration();
  return PhaseFile::kRead;
}

void CTopic::setAliasFileName(const std::string& fileName) {
  // The alias file changes before the lock is taken.
  aliasFile.setFileName(fileName);
  {
    Lock held = hold();
    for (auto it = items.begin(); it != items.end();) {
      // Every non-status item is deleted, including items made for clients.
      if ((*it)->getIoKind() != CQKPoint::ioStatus) {
        delete *it;
        it = items.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> aliases;
  aliasFile.getAliases(aliases);
  for (const std::string& alias : aliases) {
    // createPoint takes the lock itself. Aliases it refuses are dropped with their refusal logged,
    // and each accepted item is appended under a short lock of its own.
    if (CQKPoint* item = createPoint(alias)) {
      item->setAlias(alias);
      Lock held = hold();
      items.push_back(item);
    }
  }
}

std::string CTopic::getAliasFileName() const {
  Lock held = hold();
  return aliasFile.getFileName();
}

bool CTopic::isItemsActive() const {
  Lock held = hold();
  return itemsActive;
}

// Delegates without taking the group's lock.
UpdateStatistics CTopic::getStatistics() const { return updates.getStatistics(); }

std::string CTopic::getStatisticsText(const UpdateStatistics& record) const {
  Lock held = hold();
  long age = 0;
  std::string slowest;
  // slowestUpdate fills in the longest update time and the name of the item that took it.
  updates.slowestUpdate(age, slowest);
  return formatLogText(
      "Statistics for %s\nStd. Poll Messages\t[1/s]: %.1f\nBlock Poll Messages\t[1/s]: %.1f\n"
      "Spont Msgs. Received\t[1/s]: %.1f\nPoke Messages sent \t[1/s]: %.1f\n\nActive Points .... \t: %.1f\n"
      "Active Blocks .....\t: %.1f\nMax update time [ms] .. \t: %ld   Item: %s\n",
      name.c_str(), record.stdPollRate, record.blockPollRate, record.spontRate, record.pokeRate,
      record.avgActivePoints, record.avgActiveBlocks, age, slowest.c_str());
}
