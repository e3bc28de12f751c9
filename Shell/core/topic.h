// CTopic: one device group in the item tree. It owns the group's items (the
// ones clients asked for, and the status and weight items it makes itself),
// its communication manager and, by value, its update manager, logical-item
// translation and alias file; it keeps the group's settings (port, slave,
// baud rate, model, message time-out, configuration id, INI and alias
// files). It is what the managers and the items know as their group.
//
// Thread safety: every operation takes the tree lock (treeLock()), which the
// group's managers share.
#ifndef LUMBRA_SHELL_CORE_TOPIC_H
#define LUMBRA_SHELL_CORE_TOPIC_H

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "base/device_type.h"
#include "base/ini_file.h"
#include "comm/comm_mngr.h"
#include "core/alias_file.h"
#include "core/branch.h"
#include "items/trans_logic.h"
#include "items/update_mngr.h"
#include "opcua/log_text.h"

class CTopic : public Branch, public CommGroup, public UpdateGroup, public TransLogicGroup {
 public:
  // Defaults of a new group: model 100 (unknown), baud rate 19200, update
  // interval 50, message time-out 5000 ms, config id 0, no INI or alias
  // file; the managers are made and wired (init) and the seven fixed status
  // items made. The printer's name is the group's name.
  explicit CTopic(const std::string& name);
  // Closes the device (closeDeviceAndCleanup, which waits a bounded time
  // for writes still under way), deletes the items, then the communication
  // manager; children are deleted by Branch.
  ~CTopic() override;

  // ---- Names and owner interfaces
  const std::string& getName() const override { return Branch::getName(); }
  DeviceType getDeviceType() const override;
  DebugPrinter& printer() override { return *this; }
  std::string getComPort() const override;
  int getSlaveAddress() const override;
  int getBaudRate() const override;
  int getMessageTimeout() const override;
  int getConfigId() const override;
  IniFile* getIniReader() override;
  CQKPoint* findNamedItem(const std::string& name) override;

  // ---- Tree operations
  CQKPoint* AddTag(const std::string& name, const std::string& accessPath, VARTYPE requestedType,
                   bool activate) override;
  bool RemoveTag(CQKPoint* item) override;
  CQKPoint* findTag(const std::string& dottedName) override { return Branch::findTag(dottedName); }
  void timerTick(int ms) override;
  bool isShutdownPending() override;
  bool pokePoint(CQKPoint* item) override;
  // For "ST_EXECUTE" while its phase initialisation runs: about how long it
  // may still take; 0 otherwise.
  int writeWaitMs(CQKPoint* item) override;
  // Twice the message time-out for the items the group polls.
  int freshnessMs(CQKPoint* item) override;
  int getCommState() override;
  int countActiveItems() override;
  bool isCommOk() override;

  // ---- Items
  // A new item for a name of this group (memory item, alias, logical item),
  // or null with the reason logged. Not added to the group. The name must
  // have 3 to 32 characters (UTF-8 code points, see base/utf8.h).
  CQKPoint* createPoint(const std::string& name);
  // Fills `item` for a memory-item name; false when it is none.
  bool createPoint_SPM(CQKPoint& item, const std::string& name);
  // Lines that refuse an item name (createPoint, AddTag) show the name
  // escaped and cut (opcua::loggableText); of each kind, this many within
  // kRefusalLogInterval reach the log, and one line after it counts the
  // rest ("CTopic::AddTag: 57 more like this in the last 10 s"), so that
  // clients asking for unknown names cannot flood the log.
  static constexpr std::uint32_t kRefusalLinesPerInterval = 20;
  static constexpr std::chrono::seconds kRefusalLogInterval{10};
  // Replaces that limit (tests shorten the interval).
  void setRefusalLineLimit(std::uint32_t lines, std::chrono::milliseconds interval);
  // A status item of this group: appended to its items and named items.
  CQKPoint* addStatusItem(const std::string& name, VARTYPE type);
  bool activateItem(CQKPoint* item);
  bool deactivateItem(CQKPoint* item);

  // ---- Settings
  // Sets the device type. A number that names no model leaves the group a
  // device of no listed model (100), logs "CTopic::setDevType: unknown
  // device type <n>, the group is run as a device of no listed model", and
  // is kept as the group's setting (getDevTypeSetting), so that a save
  // writes it back unchanged.
  void setDevType(int model);
  // The DEVTYPE to save: the number last given to setDevType.
  int getDevTypeSetting() const;
  void setComPort(const std::string& port);
  void setSlaveAddress(int slave);
  void setBaudRate(int baud);
  void setUpdateInterval(int interval);
  int getUpdateInterval() const;
  void setMessageTimeout(int ms);
  void setConfigId(int id);
  // configId := the current time in seconds since 1970 (UTC), and the
  // configuration is saved; when the save fails, the old id is kept and the
  // result is false.
  bool touchConfigId() override;
  // Makes `path` the group's INI file: its content is read afresh (a
  // regular file of at most 1 MiB, see readTextFile) and replaces the
  // group's INI content only when it could be read. The path becomes the
  // group's setting (getIniFileName, saved as INIFILEPATH) also when the
  // file cannot be read now, so that a file missing at start is still
  // named after the next save. With `notify` the configuration is saved.
  // False (with a line) when the file could not be read.
  bool setIniFileName(const std::string& path, bool notify);
  // The INI file setting, whether or not the file could be read.
  std::string getIniFileName() const;
  // Reads the function-block list and maxUnits from the group's INI
  // content; false when they cannot be read.
  bool loadFbList();
  PhaseFile usePhaseFile(const std::string& path) override;
  void deviceClosed() override;
  // Deletes the items made for clients and makes one item per alias of the
  // file (exceptions of the alias file pass to the caller).
  void setAliasFileName(const std::string& name);
  std::string getAliasFileName() const;
  bool isItemsActive() const;

  // ---- Statistics
  UpdateStatistics getStatistics() const;
  std::string getStatisticsText(const UpdateStatistics& record) const;

  UpdateMngr& updateManager() { return updates; }
  CommMngr& commManager() { return *comm; }
  CTransLogic& transLogic() { return translation; }
  CTransLogic* getTransLogic() override { return &translation; }

 private:
  void init();
  void makeWeightItems();
  // Formats the printf-style line (a name in it through loggableText) and
  // prints it through refusalLines as a line of `kind`.
  void printRefusal(const std::string& kind, const char* format, ...);

  // Guarded by treeLock().
  int configId = 0;
  std::time_t configTime = 0;
  std::unique_ptr<IniFile> iniReader;
  std::string iniFileName;
  DeviceType deviceType;
  int devTypeSetting = DeviceType::kUnknownModel;
  std::string comPort;
  int slaveAddress = 0;
  int baudRate = 19200;
  int updateInterval = 50;
  AliasFile aliasFile;
  bool itemsActive = false;
  UpdateMngr updates;
  CTransLogic translation;
  int messageTimeout = 5000;
  std::unique_ptr<CommMngr> comm;
  opcua::LogLineLimit refusalLines{kRefusalLinesPerInterval, kRefusalLogInterval};  // flushed by timerTick
};

#endif  // LUMBRA_SHELL_CORE_TOPIC_H
