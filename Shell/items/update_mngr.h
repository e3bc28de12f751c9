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

  // Opens and reads the INI file `path` as the group's (the configuration
  // is saved when `notify`); false when it cannot.
  virtual bool setIniFileName(const std::string& /*path*/, bool /*notify*/) { return false; }
  // The group's logical-item translation, whose function-block list is
  // phase initialisation's `phaseTable`; null when the group has none.
  virtual CTransLogic* getTransLogic() { return nullptr; }
  // Reads the function-block list and maxUnits from the group's INI file
  // into getTransLogic(); false when they cannot be read.
  virtual bool loadFbList() { return false; }
  // The phase configuration id the instrument must report.
  virtual int getConfigId() const { return 0; }
  // configId := the current time in seconds since 1970 (UTC), and the
  // configuration is saved.
  virtual bool touchConfigId() { return false; }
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
  // runs phaseInit (true); otherwise the write is queued for the
  // instrument (true) or refused with its line (false).
  bool pokePoint(CQKPoint* item);
  // Phase initialisation, the command a client wrote into "ST_EXECUTE":
  // "PhaseInit", one separator character, the path of the group's INI file.
  // Needs the device connected (state 3) and no message pending; opens the
  // INI file as the group's, reads its function-block list, and sends the
  // phase configuration, each telegram waiting for its acknowledgement:
  // "as"; per block "aw", fbValueA / 1000 (low byte), the name's length
  // and characters, fbValueB high byte first; "au" and maxUnits high byte
  // first; then a new configuration id (touchConfigId, which saves the
  // configuration) and "ae" with the id lowest byte first. On success the
  // connection goes back to state 2, so that supervision identifies the
  // instrument again and checks the new id. The result text ("OK" or the
  // error text of the first step that failed) becomes the read value of
  // "ST_EXECUTE". True only on success. Holds the tree lock throughout
  // (up to about a second per telegram).
  bool phaseInit(const std::string& command);
  bool closeDeviceAndCleanup();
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
  CBitBlock& blockOf(const CQKPoint& item);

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
  std::map<std::uint32_t, PollItem::ItemId> spontActiveMap;
  std::map<std::uint32_t, std::array<std::uint8_t, 4>> spontValueMap;
  MessageQueue pokeQueue;
  std::size_t pollIndex = 0;
  std::uint32_t tickCount = 0;
  bool activationSent = false;
};

#endif  // LUMBRA_SHELL_ITEMS_UPDATE_MNGR_H
