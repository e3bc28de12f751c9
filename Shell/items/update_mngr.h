// UpdateMngr: the update manager of one device group. On every tick it lets
// the group's communication manager supervise the connection, handles what
// came back (replies to polls, block polls, writes and requests, and the
// instrument's spontaneous telegrams), sends queued writes, value requests
// and weight requests, polls the active items and blocks round-robin, feeds
// the group's status items and keeps traffic statistics. It also activates
// and removes items, queues writes (pokePoint) and closes the group's device
// (closeDeviceAndCleanup).
//
// Ownership: it owns its 128 blocks, the messages in its queues and its
// maps, not the items.
//
// Thread safety: every operation takes the tree lock given to setOwner (the
// process-wide re-entrant lock, also the communication manager's); item data
// is reached through the item accessors, which take pointLock inside it.
// Lock order: callback lock, tree lock, pointLock, log locks.
#ifndef LUMBRA_SHELL_ITEMS_UPDATE_MNGR_H
#define LUMBRA_SHELL_ITEMS_UPDATE_MNGR_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/device_type.h"
#include "comm/comm_mngr.h"
#include "comm/comm_mngr_client.h"
#include "comm/message.h"
#include "items/bit_block.h"
#include "items/item_owner.h"
#include "items/qk_point.h"
#include "items/trans_logic.h"

// What the update manager needs of its device group (the item tree's topic
// implements it): the printer of its lines and its shutdown state
// (ItemOwner), its items by name and its device type; for phase
// initialisation its INI file, function-block list and configuration id.
// The phase operations have defaults for a group that has none of them: a
// phase initialisation then ends with "Err: Couldn't access inifile, check
// path/filename".
class UpdateGroup : public ItemOwner {
 public:
  // The group's item with this name (an alias counts as the name), or null.
  virtual CQKPoint* findTag(const std::string& name) = 0;
  // A status item the group made itself ("ST_COMM_OK", ...), or null.
  virtual CQKPoint* findNamedItem(const std::string& name) = 0;
  virtual DeviceType getDeviceType() const = 0;

  // What usePhaseFile found.
  enum class PhaseFile {
    kRead,            // the file is now the group's, with its function blocks
    kCannotOpen,      // no regular file that could be read (nothing changed)
    kNoFunctionBlocks // read, but no function-block list (nothing changed)
  };
  // Makes the INI file `path` the group's for a phase initialisation: reads
  // it and its function-block list afresh, and only when both succeed (at
  // least one block) puts them in place of the group's INI content and
  // function blocks and saves the configuration with the new path. On any
  // failure the group keeps its file, path and blocks.
  virtual PhaseFile usePhaseFile(const std::string& /*path*/) { return PhaseFile::kCannotOpen; }
  // The group's logical-item translation, whose function-block list is
  // phase initialisation's `phaseTable`; null when the group has none.
  virtual CTransLogic* getTransLogic() { return nullptr; }
  // The phase configuration id the instrument must report.
  virtual int getConfigId() const { return 0; }
  // configId := the current time in seconds since 1970 (UTC), and the
  // configuration is saved. False when it could not be saved: the old id
  // is kept then.
  virtual bool touchConfigId() { return false; }
  // The update manager has closed the group's device (the close that
  // requestClose began has ended, or closeDeviceAndCleanup ran).
  virtual void deviceClosed() {}
};

// A first-in first-out list of messages with a capacity. It owns the
// messages it holds until they are taken with popFront.
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = 500) : capacity(capacity) {}
  ~MessageQueue() { clear(); }
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends and returns true while the size is below the capacity; else
  // false and the message stays the caller's.
  bool push(CMessage* message);
  bool isFull() const { return messages.size() >= capacity; }
  CMessage* front() const { return messages.empty() ? nullptr : messages.front(); }
  // The message at `index` (0 is the front). REQUIRES: index < size().
  CMessage* at(std::size_t index) const { return messages[index]; }
  // Removes the first message without deleting it.
  void popFront();
  std::size_t size() const { return messages.size(); }
  bool empty() const { return messages.empty(); }
  // Deletes every message.
  void clear();
  void setCapacity(std::size_t value) { capacity = value; }
  std::size_t getCapacity() const { return capacity; }

 private:
  std::deque<CMessage*> messages;
  std::size_t capacity;
};

// Traffic counters and the rates made from them every `interval` ms.
struct UpdateStatistics {
  double stdPollRate = 0;
  long stdPolls = 0;
  double blockPollRate = 0;
  long blockPolls = 0;
  double spontRate = 0;
  long spontReceived = 0;
  double pokeRate = 0;
  long pokesSent = 0;
  int interval = 3000;
  long ticks = 0;
  long elapsed = 0;
  double avgActivePoints = 0;
  long sumActivePoints = 0;
  double avgActiveBlocks = 0;
  long sumActiveBlocks = 0;
};

class UpdateMngr : public CommMngrClient, public ReconnectClient {
 public:
  static constexpr std::size_t kSpontRequestCapacity = 3000;
  static constexpr std::size_t kOtherSendCapacity = 30;
  static constexpr std::size_t kPokeCapacity = 1000;
  // How long each phase configuration telegram waits for its
  // acknowledgement (20 looks 50 ms apart).
  static constexpr int kPhaseReplyWaitMs = 1000;
  // The result of a phase initialisation whose new configuration id could
  // not be saved (the end telegram is then not sent).
  static constexpr const char* kPhaseNotSaved = "Err: Phase init <ae> not sent: configuration could not be saved";
  // A close waits at most this long per queued write and per message in
  // the communication manager's list (100 passes of 20 ms each).
  static constexpr int kCloseWaitPerMessageMs = 2000;
  // The pause between the passes of closeDeviceAndCleanup.
  static constexpr int kClosePassMs = 20;
  // Writes handed to the communication manager per tick, at most.
  static constexpr int kPokesPerTick = 8;
  // The longest text a memory or logical reply may carry.
  static constexpr int kMaxReplyText = 224;
  // The reply buffer of takeReplyBytes.
  static constexpr std::size_t kReplyBuffer = 256;

  UpdateMngr();
  ~UpdateMngr() override;
  UpdateMngr(const UpdateMngr&) = delete;
  UpdateMngr& operator=(const UpdateMngr&) = delete;

  // ---- CommMngrClient: the name is "UpdateMngr" (clientName); the device
  // type is the group's.
  const char* getNameC() const override;
  void setName(const std::string& name) override;
  void setName(const char* name) override;
  const std::string& getName() const override;
  DeviceType getDeviceType() const override;

  // ---- Set-up, once, by the group.
  void setOwner(UpdateGroup* group, std::recursive_mutex& lock);
  // Also registers this manager as the receiver of the manager's
  // spontaneous telegrams and as its reconnect client.
  void setCommMngr(CommMngr* manager);
  // Queue capacities, the 128 blocks, counters to 0.
  void init();

  // ---- The tick (`ms` since the previous one).
  void updatePoints(int ms);

  // ---- Items
  bool activatePoint(CQKPoint* item);
  bool removeTag(CQKPoint* item);
  void removeFromPollItems(PollItem* item);
  void getActualsForSpontanPoints(std::uint32_t key);
  std::size_t activeItemCount() const;
  // The oldest update among the active polled items: its age in ms and name.
  void slowestUpdate(long& ageMs, std::string& name) const;

  // ---- ReconnectClient: what connection supervision asks after a reconnect.
  void reRequestSpontaneous() override;
  void reactivateWeightPoints() override;

  // ---- Writes
  // A client's write of `item`: for "ST_EXECUTE" its write value as text
  // starts phaseInit (true); otherwise the write is queued for the
  // instrument (true) or refused with its line (false).
  bool pokePoint(CQKPoint* item);
  // Phase initialisation, the command a client wrote into "ST_EXECUTE":
  // "PhaseInit", one separator character, the path of the group's INI file.
  // Needs the device connected (state 3), no message pending and no phase
  // initialisation running; reads the INI file and its function-block list
  // (usePhaseFile), then starts sending the phase configuration, each
  // telegram waiting up to kPhaseReplyWaitMs for its acknowledgement before
  // the next goes out: "as"; per block "aw", fbValueA / 1000 (low byte),
  // the name's length and characters, fbValueB high byte first; "au" and
  // maxUnits high byte first; then a new configuration id (touchConfigId,
  // which saves the configuration; when it cannot be saved, the run ends
  // without "ae" and the old id stays) and "ae" with the id lowest byte
  // first. On success the connection goes back to state 2, so that
  // supervision identifies the instrument again and checks the new id.
  //
  // The telegrams are exchanged by the following ticks, not here: nothing
  // waits for the instrument while a lock is held, and the group sends no
  // polls, writes or other requests until the run has ended. A run also
  // ends (with the failure text of its step) when the connection is lost
  // or the group closes. The result text ("OK" or the error text of the
  // step that failed) becomes the read value of "ST_EXECUTE" when the run
  // ends. True when the run started; false when it ended at once (a
  // precondition or the file), with its result text in place.
  bool phaseInit(const std::string& command);
  // Whether a phase initialisation is running (after a success: until the
  // instrument has been identified again), and about how long it may still
  // take at most (0 when none runs).
  bool phaseInitRunning() const;
  int phaseInitRemainingMs() const;
  // What the identification after a successful run may take.
  static constexpr int kReidentifyWaitMs = 3000;

  // ---- Closing the group's device.
  // Begins the close: shutdown pending (no new writes, no polls, replies
  // other than write replies dropped); the following ticks send the queued
  // writes and wait for the messages still out, then empty the manager,
  // close the device (the communication manager's cleanup) and tell the
  // group (deviceClosed). The waiting ends as soon as the device is no
  // longer connected, when nothing has been answered for one message
  // time-out, or after kCloseWaitPerMessageMs per queued write and per
  // pending message; writes that could not be sent are logged once (their
  // number and items). A device that is not connected closes at once. An
  // item activated before the close has ended cancels it (the device stays
  // open). Never waits itself.
  void requestClose();
  bool isClosing() const;
  // The close of requestClose, carried out at once: passes of
  // kClosePassMs (each a tick of updatePoints) until it has ended. The
  // tree lock is taken for each pass and not held across the pauses unless
  // the caller holds it. True.
  bool closeDeviceAndCleanup();
  // Empties the manager: blocks, maps, queues (their messages deleted),
  // the poll and active lists and the group's function blocks; a running
  // phase initialisation ends with its step's failure. The items keep
  // their state and values.
  void cleanup();

  // ---- Replies (each tick runs getReplies twice).
  void getReplies();
  int getReplies_poll(const std::uint8_t* reply, int length, CMessage* message);
  int getReplies_spontan(const std::uint8_t* telegram, int length);
  int decode_Lsi(const std::uint8_t* reply, int length);
  int decode_Lsix(const std::uint8_t* reply, int length);

  // ---- Statistics
  // Lines for the statistics dialog (one decimal each, line ends included).
  std::string statisticsText() const;
  UpdateStatistics getStatistics() const;

  // ---- For tests and diagnostics.
  std::vector<PollItem*> getPollList() const;
  int getActiveBlocks() const;
  std::size_t pokeQueueSize() const;
  std::size_t otherSendQueueSize() const;
  std::size_t spontRequestQueueSize() const;
  // Active logical items that take spontaneous values (several names of
  // one logical variable count once each).
  std::size_t spontActiveCount() const;
  bool hasSpontValue(std::uint32_t key) const;
  CBitBlock& block(int index) { return blocks[static_cast<std::size_t>(index)]; }

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock hold() const { return Lock(*treeLock); }
  DebugPrinter& printer() const;
  bool shutdownPending() const;

  void feedStatusItems();
  void pollPass();
  bool pollItem(PollItem* item);
  void processActivationSpontan();
  void processOtherSends();
  void processPokes();
  void sendSwitchOnce();
  void weightActivation(CQKPoint* item);
  // Whether an active `item` needs the instrument's spontaneous telegrams
  // (a logical item or a weight item "ST_WG...", with a name of at least
  // five characters, counted as UTF-8 code points).
  static bool needsSpontaneous(const CQKPoint& item);
  void simpleReply(const std::uint8_t* reply, int length, const CMessage& message);
  void pokeReply(const std::uint8_t* reply, int length, CMessage& message);
  void spontaneousValue(std::uint32_t key, const std::uint8_t* value, bool bits);
  void applySpontaneous(CQKPoint* item, const std::uint8_t* value, bool bits);
  CBitBlock& blockOf(const CQKPoint& item);
  void forgetSpontaneous(const CQKPoint& item);

  // Phase initialisation, step by step (see phaseInit).
  enum class PhaseStep { kIdle, kStart, kBlock, kUnits, kEnd };
  // Sends the telegram of the current step; false when it could not be sent.
  bool sendPhaseTelegram();
  void phaseReply(const std::uint8_t* reply, int length, const CMessage& message);
  // The current step was acknowledged: the next step, or the end.
  void advancePhase();
  // Ends the run: success ("OK") or the failure of the current step.
  void endPhase(bool success);
  void failPhase() { endPhase(false); }
  void writePhaseResult(const std::string& result);

  // The close, one pass per tick while closing.
  void closeStep(int ms);
  // The waiting is over: empties the manager and switches spontaneous
  // telegrams off (endClose follows after the pause), or ends at once.
  void finishClose();
  void endClose();

  // Constant after set-up.
  std::string clientName = "UpdateMngr";
  mutable std::recursive_mutex ownLock;
  std::recursive_mutex* treeLock = &ownLock;
  UpdateGroup* owner = nullptr;
  CommMngr* commMngr = nullptr;

  // Guarded by *treeLock.
  UpdateStatistics statistics;
  std::vector<PollItem*> pollList;
  std::array<CBitBlock, CBitBlock::kBlockCount> blocks;
  int activeBlocks = 0;
  int blockCount = CBitBlock::kBlockCount;
  std::set<CQKPoint*> activeList;
  // How many items of activeList need spontaneous telegrams, so that an
  // activation does not walk every active item to find out.
  int spontaneousActive = 0;
  MessageQueue otherSendQueue;
  MessageQueue spontRequestQueue;
  // The active logical items by logicalKey; one key may have several
  // items (names of the same logical variable), each fed by its values.
  std::map<std::uint32_t, std::vector<PollItem::ItemId>> spontActiveMap;
  std::size_t spontActiveItems = 0;
  std::map<std::uint32_t, std::array<std::uint8_t, 4>> spontValueMap;
  MessageQueue pokeQueue;
  std::size_t pollIndex = 0;
  std::uint32_t tickCount = 0;
  bool activationSent = false;

  // The running phase initialisation.
  struct PhaseRun {
    PhaseStep step = PhaseStep::kIdle;
    // The group's function blocks and maxUnits when the run began (the
    // group's own may change meanwhile).
    std::vector<FbEntry> blocks;
    int maxUnits = 0;
    std::size_t block = 0;   // the function block of step kBlock
    int seq = 0;             // the sequence number of the telegram out
    int waitedMs = 0;        // how long its acknowledgement has been waited for
    bool reidentifying = false;  // succeeded; the instrument is being identified again
  } phaseRun;

  // The close begun by requestClose.
  struct CloseRun {
    bool active = false;
    bool pokesPhase = false;     // still waiting for queued writes (else for messages)
    bool firstPass = true;       // of the current phase, for its debug line
    long budgetMs = 0;           // of the current phase
    int quietMs = 0;             // since the last answer
    std::uint64_t answers = 0;   // the communication manager's count at the last pass
    int switchOffMs = -1;        // >= 0: the switch-off is out, the device closes when it reaches 0
  } closeRun;
};

#endif  // LUMBRA_SHELL_ITEMS_UPDATE_MNGR_H
