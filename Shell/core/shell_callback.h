// CShellCallback: the one object through which the OPC toolkit reaches the
// server. It answers item lookups, property queries, reads and writes; it
// owns the item tree's root with every topic, the ticker thread that ticks
// the tree every 50 ms, and the reader of the configuration file
// "Lumbra.cfg". As IController it receives the finished lines of every
// branch's printer and saves the configuration when a topic asks.
//
// Start-up order (the program's part):
//   1. auto* callback = new CShellCallback(home);
//                                       logs "Config file is  : <path>"
//   2. startDriver(), then checkVersions() (core/start_up.h; a failed check
//      ends the process before anything is loaded);
//   3. callback->loadConfiguration();   builds the topics
//   4. callback->startTicker();
//   5. registerCallback(callback): the toolkit owns it from then on and
//      deletes it in shutdownServer.
// Destruction stops the ticker and waits for its thread to end (join)
// before anything else; only then are the configuration reader and the
// root (every topic, closing its device, and every item) destroyed.
//
// Message boxes go through messageBox() (core/start_up.h): a line on
// standard error and in the log unless the desktop set its own.
//
// Thread safety: the toolkit calls the operations from its own threads.
// `callbackLock` (the toolkit base's) serialises the operations that say
// they hold it; queryPropertyCount, queryProperties, rateQuery,
// getVendorInfo, saveConfiguration and logLine do not take it.
// Lock order: callbackLock, treeLock(), configLock_, pointLock(), the log
// locks. The ticker thread never takes callbackLock.
#ifndef LUMBRA_SHELL_CORE_SHELL_CALLBACK_H
#define LUMBRA_SHELL_CORE_SHELL_CALLBACK_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ini_file.h"
#include "base/oleauto.h"
#include "core/branch.h"
#include "logging/debug_printer.h"
#include "toolkit/toolkit.h"

class CShellCallback : public COPCCallback, public IController {
 public:
  // The configuration file is `homeDirectory` followed by "Lumbra.cfg" (a
  // "/" put between unless the directory is empty or ends with one); logs
  // "Config file is  : <path>". Nothing is read yet, no thread started.
  explicit CShellCallback(const std::string& homeDirectory);
  // Stops the ticker and waits for it, then destroys the configuration
  // reader and the root with every topic and item.
  ~CShellCallback() override;

  // ---------------------------------------------------------------- toolkit operations
  // Names are UTF-8 dotted item names ("GROUP1.md13").

  // No lock. A valid item of that name: *count := its number of
  // properties, *item := the item, S_OK. Otherwise OPC_E_UNKNOWNITEMID
  // (the outputs untouched).
  HRESULT queryPropertyCount(const std::string& itemName, uint32_t* count, CTag** item) override;

  // No lock. `item` as queryPropertyCount gave it; not a valid item:
  // OPC_E_UNKNOWNITEMID. Otherwise the item's properties in order, at most
  // `maxCount` of them, go to ids[i], descriptions[i] (from AllocString;
  // the caller frees them with FreeString) and types[i]; S_OK.
  HRESULT queryProperties(const std::string& itemName, uint32_t maxCount, CTag* item, uint32_t* ids,
                                  OLECHAR** descriptions, VARTYPE* types) override;

  // Holds callbackLock. No item of that name: OPC_E_UNKNOWNITEMID.
  // Otherwise errors[i] := S_OK and values[i] (taken as uninitialised and
  // owned by the caller afterwards) := by ids[i]: 1 VT_I2 canonical type;
  // 2 the current value; 3 VT_I2 quality; 4 VT_DATE of the time stamp in
  // local time (VT_EMPTY when it cannot be converted); 5 VT_I4 access
  // rights; any other id the item's own property value (100 unit, 101
  // description; others empty). S_OK.
  HRESULT getItemProperties(const std::string& itemName, uint32_t count, const uint32_t* ids,
                                    VARIANT* values, HRESULT* errors) override;

  // A new ShellBrowser over this callback's tree, owned by the caller, who
  // deletes it before this callback.
  COPCBrowser* createBrowser() override;

  // 50, whatever is asked.
  uint32_t rateQuery(uint32_t requestedRate) override;

  // Holds callbackLock. The root finds or creates the item and activates
  // it; null for an unknown topic or item name.
  CTag* requestTag(const std::string& itemName, const std::string& accessPath, VARTYPE requestedType) override;

  // Holds callbackLock. No item of that name: OPC_E_UNKNOWNITEMID.
  // Otherwise record's canonical type and access rights := the item's, S_OK
  // (also when `requestedType` differs; with debug output enabled that is
  // logged as "CShellCallback::requested type != native type  <name>:").
  // `accessPath` is not used. REQUIRES: record is not null.
  HRESULT validateTag(CTag* record, const std::string& itemName, const std::string& accessPath,
                              VARTYPE requestedType) override;

  // Holds callbackLock. Each distinct tag of tags[0..count) once: a valid
  // item no group uses any more is removed from the tree (and deleted
  // unless it is an alias or a status item). S_OK when every entry was
  // removed; E_FAIL when any entry was not an item or is still in use (the
  // others are removed all the same).
  HRESULT Remove(uint32_t count, CTag** tags) override;

  // Holds callbackLock. The item's name as clients see it (its alias when
  // it has one); "" for a tag that is not a valid item.
  std::string getTagName(CTag* tag) override;

  // Holds callbackLock; 0. The toolkit's three arguments are not used.
  long tagQuery(const void* first, const void* second, const void* third) override;

  // Holds callbackLock. Fills the tag (which is the item) for a client
  // read: while the group is closing or has no communication, quality 0
  // and no value (unless the item keeps its quality, as ST_COMM_OK does);
  // otherwise its current value and update time, with the quality it
  // keeps. S_OK; E_FAIL for a tag that is not a valid item
  // ("CShellCallback::ReadTag: invalid Item ....") or when reading throws
  // ("CShellCallback::ReadTag: catch ....").
  HRESULT ReadTag(CTag* tag) override;

  // Holds callbackLock. Converts *value in place to the item's canonical
  // type and queues it for writing through the item's group. S_OK when
  // queued; OPC_E_BADTYPE when it does not convert ("CShellCallback::
  // WriteTag: <name> wrong data type", nothing queued); OPC_E_RANGE when it
  // converts but lies outside what the item holds: a number beyond the
  // range of the item's type, a text longer than the item's length in
  // characters, a byte string longer than its length in bytes
  // ("CShellCallback::WriteTag: <name> value out of range", nothing queued;
  // nothing is cut); E_FAIL for a tag that is not a valid item
  // ("CShellCallback::WriteTag: invalid item") or when the group refuses the
  // write.
  HRESULT WriteTag(CTag* tag, VARIANT* value) override;

  // Holds callbackLock. " " (one space); the arguments are not used.
  std::string textQuery(const void* first, const void* second) override;

  // "Quarn Instruments".
  std::string getVendorInfo() override;

  // Holds callbackLock. Whether the item's group communicates now (it has
  // communication and is not closing); false for a tag that is not a valid
  // item. A bad quality from ReadTag is "no communication" exactly then.
  bool isCommunicating(CTag* tag) override;
  std::chrono::milliseconds freshFor(CTag* tag) override;
  // Holds callbackLock. While the item's group carries out the item's last
  // write (a phase initialisation started by a write of "ST_EXECUTE"):
  // about how long it may still take; zero otherwise and for a tag that is
  // not a valid item.
  std::chrono::milliseconds writeWait(CTag* tag) override;
  // The item lock, pointLock().
  std::recursive_mutex& tagLock() override;

  // ---------------------------------------------------------------- IController

  // Rewrites "Lumbra.cfg" from the topics in memory, atomically (a
  // temporary file renamed over the old one): the section
  // "QUARN_OPCSERVER" with VERSION and DATE (UTC, the C locale's "%c"),
  // then one section per topic with its nine keys. False, after the message
  // box and the line "Could not write configuration file: <path>", when
  // the file cannot be written; the old file then stays as it was. Takes
  // the tree lock for its whole run (so no topic goes away meanwhile), not
  // callbackLock; two saves run one after the other.
  bool saveConfiguration() override;
  // Hands the line to the application's log (CShellApp::logLine). Any thread.
  void logLine(std::string text) override;

  // ---------------------------------------------------------------- configuration

  // Holds callbackLock. Reads "Lumbra.cfg" and makes one topic per section
  // other than "QUARN_OPCSERVER", in file order, with the section's keys
  // (a missing key is 0 or empty). A missing or unreadable file gives no
  // topics; lines that are not section heads or "key=value" are skipped.
  // A section whose name contains "." makes no topic (its items could
  // never be named): it is logged and written back unchanged by every save.
  // An exception while a section is applied is logged
  // ("CTopic::setAliasFileName: <text>") and the next section follows.
  // REQUIRES: called once, before startTicker.
  void loadConfiguration();
  const std::string& configFilePath() const { return configPath_; }

  // ---------------------------------------------------------------- tree and ticker

  RootBranch& getRoot() { return root_; }

  // Starts the ticker thread unless it runs: root.timerTick(50), then a 50
  // ms pause, until stopped; the period is 50 ms plus the tick, missed time
  // is not made up. The thread asks for a priority one step above normal
  // (without the right to raise it, it keeps the normal one). An exception
  // that escapes a tick shows the message box "Catched error in
  // TimerTicker" and ends the thread.
  void startTicker();
  // Stops the ticker and waits until its thread has ended (a running tick
  // is finished first). Nothing when it does not run. REQUIRES: not called
  // from the ticker thread.
  void stopTicker();
  // Whether the ticker is asked to run / its thread is still looping.
  bool isTickerRunning() const { return tickerRun.load(); }
  bool isTickerAlive() const { return tickerAlive.load(); }

 protected:
  // One tick of the ticker thread: the root's timerTick(50). REQUIRES: a
  // class that overrides it calls stopTicker() in its own destructor (the
  // thread must not call into a half-destroyed object).
  virtual void tickOnce();

 private:
  void tickerMain();

  // The ticker's flags, read and written by the ticker thread and by the
  // thread that starts or stops it: plain booleans there would be a data
  // race, so they are atomics.
  std::atomic<bool> tickerRun{false};
  std::atomic<bool> tickerAlive{false};

  std::string text_ = " ";  // guarded by callbackLock
  RootBranch root_;         // guarded by treeLock()

  std::mutex tickerMutex_;             // guards ticker_ and the pause below
  std::condition_variable tickerWake_;  // ends the pause early when stopping
  std::thread ticker_;

  // Constant after construction.
  std::string configPath_;
  // The configuration reader, used by loading and saving only. Guarded by
  // configLock_, which comes after the tree lock: a topic may save from a
  // tick while it holds the tree lock.
  std::mutex configLock_;
  IniFile configReader_;
  // Sections of groups that loadConfiguration refused (a "." in the name),
  // with their keys as read, written back unchanged by every save; guarded
  // by configLock_.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> refusedGroups_;
};

#endif  // LUMBRA_SHELL_CORE_SHELL_CALLBACK_H
