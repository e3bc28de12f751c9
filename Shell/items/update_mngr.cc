/*
 * Runs one device group's traffic with its instrument on a periodic tick. updatePoints drives the
 * communication manager and collects replies, then sends queued spontaneous requests, writes and
 * other telegrams before polling the items and bit blocks of pollList in round-robin order.
 * Activation and removal keep activeList, pollList, the bit blocks and the spontaneous maps
 * consistent, and incoming spa/sps telegrams fill spontValueMap so that logical items can leave
 * the poll list. Phase initialisation and device close are step machines (phaseRun, closeRun)
 * advanced by replies and by later ticks. State is guarded by the recursive tree lock that hold()
 * takes, so helpers that take it again inside a locked caller do not block.
 */
#include "items/update_mngr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/utf8.h"
#include "database/quarn_converter.h"
#include "logging/log.h"

namespace {

bool debugOn() { return debugEnabled.load(std::memory_order_relaxed) != 0; }
// Callers test this together with debugOn, so per-reply lines need both settings.
bool messageDebugOn() { return messageDebugLevel.load(std::memory_order_relaxed) > 2; }

// Returned by printer() while no owner is set, so log calls need no owner check.
DebugPrinter& silentPrinter() {
  static DebugPrinter printer;
  return printer;
}

// Compares raw telegram bytes with the text without its terminator; a telegram shorter than the
// text never matches, so a 3-byte reply cannot match "qlsi".
bool startsWith(const std::uint8_t* bytes, int length, const char* text) {
  const auto n = static_cast<int>(std::strlen(text));
  return length >= n && std::memcmp(bytes, text, static_cast<std::size_t>(n)) == 0;
}

bool startsWith(const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; }

// Byte `index` of a telegram, 0 where the telegram has none.
std::uint8_t byteAt(const std::uint8_t* bytes, int length, int index) {
  // Reading past the end yields 0, so error logs can show bytes 1 to 3 of a one-byte reply without
  // a length check.
  return index >= 0 && index < length ? bytes[index] : 0;
}

// Most significant byte first: the bytes 00 00 01 2C give 300.
std::uint32_t bigEndian32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Reinterprets the 32 bits as an IEEE float through memcpy: 0x3F800000 gives 1.0.
float floatFromBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The weight text of the weight replies: raw × 10^exponent with |exponent|
// decimals (none for exponent ≥ 0), negated when `negative`, as "%10.*f %s".
std::string weightText(std::int32_t raw, int exponent, bool negative, const char* unit) {
  // Worked: raw 12345 with exponent -2 gives 123.45 with 2 decimals; exponent 1 gives 123450 with
  // none.
  double value = raw;
  int decimals = 0;
  if (exponent < 0) {
    for (int i = 0; i < -exponent; ++i) value *= 0.1;
    decimals = -exponent;
  } else {
    for (int i = 0; i < exponent; ++i) value *= 10;
  }
  if (negative) value = -value;
  return formatLogText("%10.*f %s", decimals, value, unit);
}

// Unit texts of the weight replies: the one-point reply knows codes 1 to 6,
// the all-points reply 1 to 9; any other code has no text.
const char* unitText(int code, int highest) {
  // Index 0 and out-of-range codes give "", so such a weight prints its number followed by a
  // blank.
  static const char* const kUnits[] = {"", "mg", "g", "kg", "t", "lb", "l", "s", "pcs", "oz"};
  return code >= 1 && code <= highest ? kUnits[code] : "";
}

// The name of the weighing point item for `letter` ("ST_WGT_" + letter).
std::string weightItemName(const char* prefix, std::uint8_t letter) {
  // The letter byte is appended as one char: 'A' with "ST_WGT_" gives "ST_WGT_A". It is also used
  // with "ST_WP".
  return std::string(prefix) + static_cast<char>(letter);
}

}  // namespace

// ---------------------------------------------------------------------------
// MessageQueue

bool MessageQueue::push(CMessage* message) {
  // A full queue refuses the pointer and the caller keeps ownership, which is why sendSwitchOnce
  // and getActualsForSpontanPoints delete refused messages.
  if (messages.size() >= capacity) return false;
  messages.push_back(message);
  return true;
}

// Drops the front pointer without deleting it; callers pop only after the communication manager
// has accepted the message.
void MessageQueue::popFront() {
  if (!messages.empty()) messages.pop_front();
}

void MessageQueue::clear() {
  // Deletes every message still queued, so clearing a queue discards its unsent telegrams.
  for (CMessage* message : messages) delete message;
  messages.clear();
}

// ---------------------------------------------------------------------------
// Set-up

UpdateMngr::UpdateMngr() = default;

UpdateMngr::~UpdateMngr() = default;

// The pointer is into clientName and is only valid until the next setName.
const char* UpdateMngr::getNameC() const { return clientName.c_str(); }

void UpdateMngr::setName(const std::string& name) {
  Lock held = hold();
  clientName = name;
}

// A null name becomes the empty name.
void UpdateMngr::setName(const char* name) { setName(std::string(name != nullptr ? name : "")); }

const std::string& UpdateMngr::getName() const { return clientName; }

DeviceType UpdateMngr::getDeviceType() const {
  Lock held = hold();
  return owner != nullptr ? owner->getDeviceType() : DeviceType();
}

void UpdateMngr::setOwner(UpdateGroup* group, std::recursive_mutex& lock) {
  Lock held(lock);
  owner = group;
  // treeLock keeps a pointer to the mutex, so the mutex must outlive this manager.
  treeLock = &lock;
}

void UpdateMngr::setCommMngr(CommMngr* manager) {
  Lock held = hold();
  commMngr = manager;
  if (manager != nullptr) {
    // The manager registers itself both as the spontaneous receiver and as the update manager; a
    // null manager leaves earlier registrations as they were.
    manager->setSpontaneousReceiver(this);
    manager->setUpdateManager(this);
  }
}

void UpdateMngr::init() {
  Lock held = hold();
  // Capacities are set before anything is queued; push refuses once a queue reaches its capacity.
  spontRequestQueue.setCapacity(kSpontRequestCapacity);
  otherSendQueue.setCapacity(kOtherSendCapacity);
  pokeQueue.setCapacity(kPokeCapacity);
  // Each block is initialised with its own index, which blockOf later uses to find it.
  for (int i = 0; i < CBitBlock::kBlockCount; ++i) blocks[static_cast<std::size_t>(i)].init(i);
  blockCount = CBitBlock::kBlockCount;
  activeBlocks = 0;
  pollIndex = 0;
  tickCount = 0;
}

DebugPrinter& UpdateMngr::printer() const { return owner != nullptr ? owner->printer() : silentPrinter(); }

bool UpdateMngr::shutdownPending() const { return commMngr != nullptr && commMngr->isShutdownPending(); }

// ---------------------------------------------------------------------------
// The tick

void UpdateMngr::updatePoints(int ms) {
  Lock held = hold();
  // tickCount paces ST_CYCLE_TIME, which feedStatusItems refreshes every 20th tick.
  ++tickCount;

  ++statistics.ticks;
  statistics.elapsed += ms;
  // Rates are per second over the window: 50 polls in an elapsed 2000 ms give 25/s. The averages
  // divide by ticks, which is at least 1 here because it was counted above.
  if (statistics.elapsed >= statistics.interval) {
    const double seconds = static_cast<double>(statistics.elapsed) / 1000.0;
    statistics.stdPollRate = static_cast<double>(statistics.stdPolls) / seconds;
    statistics.blockPollRate = static_cast<double>(statistics.blockPolls) / seconds;
    statistics.spontRate = static_cast<double>(statistics.spontReceived) / seconds;
    statistics.pokeRate = static_cast<double>(statistics.pokesSent) / seconds;
    statistics.avgActivePoints = static_cast<double>(statistics.sumActivePoints) / static_cast<double>(statistics.ticks);
    statistics.avgActiveBlocks = static_cast<double>(statistics.sumActiveBlocks) / static_cast<double>(statistics.ticks);
    statistics.stdPolls = statistics.blockPolls = statistics.spontReceived = statistics.pokesSent = 0;
    statistics.sumActivePoints = statistics.sumActiveBlocks = 0;
    statistics.ticks = 0;
    statistics.elapsed = 0;
  }
  // The sums are added after a possible reset, so the current tick counts toward the next window.
  statistics.sumActiveBlocks += activeBlocks;
  statistics.sumActivePoints += static_cast<long>(activeItemCount());

  // Without a communication manager only the statistics advance.
  if (commMngr == nullptr) return;
  // finishClose sets switchOffMs for the switch-off pause; while it is non-negative each tick only
  // counts it down and nothing else runs.
  if (closeRun.active && closeRun.switchOffMs >= 0) {
    // The device waits only for its close: no supervision, no traffic.
    closeRun.switchOffMs -= ms;
    if (closeRun.switchOffMs <= 0) endClose();
    return;
  }
  commMngr->tick(ms);
  // After a successful run the instrument is identified again; the run's
  // client is done once that is over, whatever its outcome.
  if (phaseRun.reidentifying && commMngr->getState() != CommMngr::kPreparing) phaseRun.reidentifying = false;
  const bool closing = shutdownPending();
  // Status items are not fed while a shutdown is pending.
  if (!closing) feedStatusItems();
  if (!commMngr->isConnected()) {
    // A phase initialisation cannot go on without the instrument, and a
    // close has nothing left to wait for.
    if (phaseRun.step != PhaseStep::kIdle) failPhase();
    if (closeRun.active) finishClose();
    return;
  }
  // The telegram out has waited one tick more; an acknowledgement among
  // the replies sends the next one, which starts waiting from 0.
  if (phaseRun.step != PhaseStep::kIdle) phaseRun.waitedMs += ms;
  // Replies are collected before the time-out test, so an acknowledgement already waiting advances
  // the phase and resets its wait first.
  getReplies();
  if (phaseRun.step != PhaseStep::kIdle) {
    // The phase telegrams go out alone: nothing else is sent until the
    // run has ended.
    if (phaseRun.waitedMs >= kPhaseReplyWaitMs) {
      printer().print("UpdateMngr::phaseInit(): no reply");
      failPhase();
    }
  } else {
    // Order within a tick: spontaneous requests, writes, other sends, then polls. Writes still go
    // out during shutdown so queued pokes can drain, while everything else stops.
    if (!closing) processActivationSpontan();
    processPokes();
    if (!closing) processOtherSends();
    if (!closing) pollPass();
  }
  getReplies();
  // closeStep runs after the second reply collection so that answers from this tick reset its
  // quiet time.
  if (closeRun.active) closeStep(ms);

  if (debugOn()) {
    // Debug only: while some polled item has gone over 3000 ms without an update, every tick dumps
    // the poll list and the message list.
    long age = 0;
    std::string name;
    slowestUpdate(age, name);
    if (age > 3000) {
      printer().print("UpdateManager::updatePoints: slow update Time %d %s", static_cast<int>(age), name.c_str());
      for (PollItem* item : pollList) {
        printer().print("UpdateManager::updatePoints: Pollitem %s  state = %d", item->displayName().c_str(),
                        item->getState());
      }
      commMngr->dumpMessageList();
    }
  }
}

void UpdateMngr::feedStatusItems() {
  if (owner == nullptr) return;
  // Only items found by name with InUse() non-zero are fed; the point lock is held only while
  // InUse is asked.
  auto inUse = [this](const char* name) -> CQKPoint* {
    CQKPoint* item = owner->findNamedItem(name);
    if (item == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> itemLock(pointLock());
    return item->InUse() != 0 ? item : nullptr;
  };
  const bool connected = commMngr->isConnected();
  if (CQKPoint* item = inUse("ST_COMM_OK")) {
    item->setWriteValue(connected);
    item->setValue(connected);
    item->clearFlag(CQKPoint::itemValuePending);
  }
  // The lookup runs every tick, but the value changes only on ticks 20, 40 and so on.
  if (CQKPoint* item = inUse("ST_CYCLE_TIME"); item != nullptr && tickCount % 20 == 0) {
    long age = 0;
    std::string name;
    slowestUpdate(age, name);
    item->setValue(age);
  }
  if (CQKPoint* item = inUse("ST_ACTIVE_POINTS")) {
    item->setValue(static_cast<long>(activeItemCount()));
    item->clearFlag(CQKPoint::itemValuePending);
  }
  if (CQKPoint* item = inUse("ST_SPONT_ACTIVE")) item->setValue(static_cast<long>(spontActiveItems));
  if (CQKPoint* item = inUse("ST_ACTIVE_BLOCKS")) {
    item->setValue(static_cast<long>(activeBlocks));
    item->clearFlag(CQKPoint::itemValuePending);
  }
  if (CQKPoint* item = inUse("ST_DEVICE_VERSION")) {
    item->setValue(commMngr->getDeviceVersion());
    item->clearFlag(CQKPoint::itemValuePending);
  }
  if (CQKPoint* item = inUse("ST_EXECUTE")) {
    // Quality is raised to good only while connected; a disconnected tick leaves the quality as it
    // was.
    if (connected) item->setQuality(OPC_QUALITY_GOOD);
    item->clearFlag(CQKPoint::itemValuePending);
  }
}

void UpdateMngr::pollPass() {
  // Each pass visits at most as many entries as the list held at its start, and pollIndex persists
  // across ticks, so polling resumes where the last pass stopped. The index is checked against the
  // size each round because pollItem can remove the current entry.
  const std::size_t entries = pollList.size();
  for (std::size_t k = 0; k < entries && !pollList.empty(); ++k) {
    if (pollIndex >= pollList.size()) pollIndex = 0;
    PollItem* item = pollList[pollIndex];
    const int state = item->getState();
    // Entries still waiting for a poll reply are stepped over.
    if (state == PollItem::pollSent) {
      ++pollIndex;
    } else if (pollItem(item)) {
      ++pollIndex;
    } else {
      return;  // refused: the same entry is tried first on the next tick
    }
  }
}

bool UpdateMngr::pollItem(PollItem* pollItem) {
  // pollList is filled only with CQKPoint items and CBitBlocks, so an entry that is not a CQKPoint
  // is taken as a block.
  auto* item = dynamic_cast<CQKPoint*>(pollItem);
  if (item == nullptr) {
    auto* block = static_cast<CBitBlock*>(pollItem);
    // A refused post leaves the block's state as it was, and pollPass retries the same entry on
    // the next tick.
    if (!commMngr->post(new CMessage(block, this))) return false;
    block->setState(PollItem::pollSent);
    ++statistics.blockPolls;
    return true;
  }
  if (item->testFlag(CQKPoint::itemLogical)) {
    // With logicals disabled the item counts as handled so that pollPass moves on; itemLogged
    // limits the warning to once per item.
    if (!commMngr->isLogicalsEnabled()) {
      if (!item->testFlag(CQKPoint::itemLogged)) {
        printer().print("UpdateMngr::updatePoints: G: %Fs I: %Fs logical points disabled, no poll....", getNameC(),
                        item->displayName().c_str());
        item->setFlag(CQKPoint::itemLogged);
      }
      return true;
    }
    // A spontaneous value already stored for the item's address replaces the poll: the item is
    // flagged spontaneous, leaves the poll list and takes the stored 4 bytes.
    auto stored = spontValueMap.find(logicalKey(*item));
    if (stored != spontValueMap.end()) {
      item->setFlag(CQKPoint::itemSpontaneous);
      removeFromPollItems(item);
      if (item->setValueFromMotorolaBuffer(stored->second.data()) == 1 && debugOn()) {
        printer().print("UpdateMngr::updatePoints: found item in spontValueMap: %Fs %Fs", item->valueText().c_str(),
                        item->displayName().c_str());
      }
      return true;
    }
  }
  if (!commMngr->post(new CMessage(item, CMessage::POLL, this))) return false;
  item->setState(PollItem::pollSent);
  ++statistics.stdPolls;
  return true;
}

// ---------------------------------------------------------------------------
// Items

CBitBlock& UpdateMngr::blockOf(const CQKPoint& item) {
  const std::uint32_t index = blockIndexOf(item);
  // An index past the last block is clamped to the last one.
  return blocks[std::min<std::size_t>(index, blocks.size() - 1)];
}

bool UpdateMngr::activatePoint(CQKPoint* item) {
  Lock held = hold();
  if (item == nullptr) return false;
  if (closeRun.active) {
    // The group is in use again before its close ended: the device stays
    // open, and what the close had not yet sent goes out as usual. Once
    // spontaneous telegrams were switched off for the close, the
    // instrument is prepared again (which switches them on when needed).
    if (closeRun.switchOffMs >= 0) commMngr->setIoState(CommMngr::kPreparing);
    closeRun = CloseRun{};
    commMngr->setShutdownPending(false);
  }
  // A true result ends the activation here; only the first activation sets up polling and
  // spontaneous registration.
  const bool was = item->incrementActivations();
  if (debugOn()) printer().print("activatePoint: %Fs nActivations=%d", item->displayName().c_str(), was ? 1 : 0);
  if (was) return true;

  // In family 3 a dependent is activated through its master: an already active master needs
  // nothing more, otherwise the master is set up instead. Other families send weight requests for
  // ST_WP and ST_WGT_ status items.
  if (getDeviceType().getFamily() == 3) {
    CQKPoint* master = item->getMaster();
    if (item->getIsDependent() && master != nullptr) {
      if (master->isActive()) return true;
      item = master;
    }
  } else {
    weightActivation(item);
  }

  // A logical item registers its id under its address key once, with duplicates ignored, and the
  // current values for that address are requested with spa and sps.
  if (item->testFlag(CQKPoint::itemLogical)) {
    item->clearFlag(CQKPoint::itemSpontaneous);
    const std::uint32_t key = logicalKey(*item);
    std::vector<PollItem::ItemId>& ids = spontActiveMap[key];
    if (std::find(ids.begin(), ids.end(), item->getId()) == ids.end()) {
      ids.push_back(item->getId());
      ++spontActiveItems;
    }
    getActualsForSpontanPoints(key);
  }

  const bool logical = item->testFlag(CQKPoint::itemLogical);
  // The cases are tested in this order and exclude each other: local items are never polled;
  // logical 'U' items are flagged spontaneous and shown as false; spontaneous items wait for
  // telegrams; blockable items join their bit block, which enters the poll list once; any other
  // item is polled alone.
  if (item->testFlag(CQKPoint::itemLocal)) {
    // made inside the server: nothing to poll
  } else if (logical && item->getLogicalType() == 'U') {
    item->setFlag(CQKPoint::itemSpontaneous);
    item->setValue(false);
  } else if (item->testFlag(CQKPoint::itemSpontaneous)) {
    // pushed by the instrument
  } else if (item->testFlag(CQKPoint::itemBlockable)) {
    CBitBlock& block = blockOf(*item);
    block.addItem(item, activeBlocks, getDeviceType());
    if (std::find(pollList.begin(), pollList.end(), &block) == pollList.end()) pollList.push_back(&block);
  } else if (std::find(pollList.begin(), pollList.end(), item) == pollList.end()) {
    pollList.push_back(item);
  }

  item->setState(PollItem::updated);
  if (debugOn()) {
    printer().print("activatePoint:: %Fs , id: %ld", item->displayName().c_str(), static_cast<long>(item->getId()));
  }
  // spontaneousActive counts active items that need the switch-on telegram; the set insert keeps a
  // repeated activation from counting twice.
  if (activeList.insert(item).second && needsSpontaneous(*item)) ++spontaneousActive;
  if (spontaneousActive > 0) sendSwitchOnce();
  return true;
}

bool UpdateMngr::needsSpontaneous(const CQKPoint& item) {
  const std::string name = item.displayName();
  // Needs at least 5 code points and either the logical flag or the "ST_WG" prefix: "ST_WGT_A"
  // qualifies, a logical "AB" does not.
  return utf8CharacterCount(name) >= 5 && (item.testFlag(CQKPoint::itemLogical) || startsWith(name, "ST_WG"));
}

void UpdateMngr::sendSwitchOnce() {
  // The flag is set even when the queue refused the telegram, so after that no switch-on is queued
  // until reactivateWeightPoints clears the flag.
  if (activationSent) return;
  static const std::uint8_t kSwitchOn[] = {'p', 's', 's', 0x00, 0x07};
  auto* message = new CMessage(kSwitchOn, sizeof kSwitchOn, CMessage::SIMPLE, this);
  if (!otherSendQueue.push(message)) delete message;
  activationSent = true;
}

void UpdateMngr::weightActivation(CQKPoint* item) {
  // Only status items named ST_WP<letter> or ST_WGT_<letter> send a request, which carries the
  // letter byte: "ST_WGT_A" sends 'l','s','i','A'.
  if (item->getIoKind() != CQKPoint::ioStatus) return;
  const std::string name = item->displayName();
  std::size_t prefix = 0;
  if (startsWith(name, "ST_WP")) {
    prefix = 5;
  } else if (startsWith(name, "ST_WGT_")) {
    prefix = 7;
  } else {
    return;
  }
  if (name.size() <= prefix) return;  // no weighing point letter
  sendSwitchOnce();
  // Tested before the message is built, so the push below cannot be refused.
  if (otherSendQueue.isFull()) return;
  const std::uint8_t request[] = {'l', 's', 'i', static_cast<std::uint8_t>(name[prefix])};
  otherSendQueue.push(new CMessage(request, sizeof request, CMessage::SIMPLE, this));
}

void UpdateMngr::getActualsForSpontanPoints(std::uint32_t key) {
  Lock held = hold();
  // Only the key's two low bytes go out, lowest first: key 0x0103000C sends 0C 00 after each
  // request word.
  const auto b0 = static_cast<std::uint8_t>(key);
  const auto b1 = static_cast<std::uint8_t>(key >> 8);
  for (const char* request : {"spa", "sps"}) {
    const std::uint8_t bytes[] = {static_cast<std::uint8_t>(request[0]), static_cast<std::uint8_t>(request[1]),
                                  static_cast<std::uint8_t>(request[2]), b0, b1};
    auto* message = new CMessage(bytes, sizeof bytes, CMessage::SIMPLE, this);
    // A refused request does not stop the other one; each refused message is deleted here because
    // the queue did not take it.
    if (!spontRequestQueue.push(message)) {
      delete message;
      if (debugOn()) printer().print("UpdateMngr::getActualsForSpontanPoints: message list full?: %Fs", getNameC());
    }
  }
}

void UpdateMngr::processActivationSpontan() {
  // At most two requests per tick, front first, so the spa and sps of one address keep their
  // order; a busy driver or full list leaves the rest for later ticks.
  if (spontRequestQueue.empty() || commMngr->isListFull()) return;
  for (int attempt = 0; attempt < 2; ++attempt) {
    CMessage* message = spontRequestQueue.front();
    if (message == nullptr || commMngr->isListFull()) return;
    if (debugOn()) printer().print("UpdateMngr::processActivationSpontan: sending activation message");
    if (!commMngr->postIfNotBusy(message, false)) return;
    spontRequestQueue.popFront();
  }
}

void UpdateMngr::processOtherSends() {
  // A refused send is logged and stays at the front, so the second attempt of the same tick tries
  // it again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    CMessage* message = otherSendQueue.front();
    if (message == nullptr || commMngr->isListFull()) return;
    if (debugOn()) printer().print("UpdateMngr::processOtherSends: sending message");
    if (commMngr->postIfNotBusy(message, false)) {
      otherSendQueue.popFront();
    } else {
      printer().print("UpdateMngr::processOtherSends: ERROR sending message");
    }
  }
}

bool UpdateMngr::removeTag(CQKPoint* item) {
  Lock held = hold();
  if (item == nullptr) return false;
  // In family 3, while any dependent of this item is active, only this item's activations are
  // cleared and it stays polled. A dependent clears its own count, and its master is removed only
  // once neither the master nor any sibling is active.
  if (getDeviceType().getFamily() == 3) {
    const std::vector<CQKPoint*> dependents = item->getDependents();
    const bool dependentActive =
        std::any_of(dependents.begin(), dependents.end(), [](CQKPoint* d) { return d->isActive(); });
    if (!dependents.empty() && dependentActive) {
      item->clearActivations();
      return true;
    }
    CQKPoint* master = item->getMaster();
    if (item->getIsDependent() && master != nullptr) {
      item->clearActivations();
      const std::vector<CQKPoint*> siblings = master->getDependents();
      if (master->isActive() ||
          std::any_of(siblings.begin(), siblings.end(), [](CQKPoint* d) { return d->isActive(); })) {
        return true;
      }
      item = master;
    }
  }

  const bool blockable = item->testFlag(CQKPoint::itemBlockable);
  // A blockable item leaves its bit block, and the block leaves the poll list with its last entry;
  // other items leave the poll list themselves and are reported invalid to the communication
  // manager.
  if (blockable) {
    CBitBlock& block = blockOf(*item);
    block.removeItem(item, activeBlocks);
    if (block.entryCount() == 0) removeFromPollItems(&block);
  } else {
    removeFromPollItems(item);
  }
  // The counter is only logged; clearActivations follows regardless, so one removeTag ends every
  // activation of the item.
  const std::int32_t counter = item->decrementActivations();
  if (debugOn()) {
    printer().print("UpdateMngr::removeTag: %Fs id=%ld ActivationCtr=%d", item->displayName().c_str(),
                    static_cast<long>(item->getId()), counter);
  }
  item->clearActivations();
  if (!blockable && commMngr != nullptr) commMngr->itemIsInvalid(item);
  if (item->testFlag(CQKPoint::itemLogical)) forgetSpontaneous(*item);
  item->setState(PollItem::idle);
  // Mirrors activatePoint: spontaneousActive goes down only if the item really was in activeList.
  if (activeList.erase(item) != 0 && needsSpontaneous(*item)) --spontaneousActive;
  return true;
}

void UpdateMngr::forgetSpontaneous(const CQKPoint& item) {
  // Removes one id from its address's list and drops the address entry once the list is empty,
  // keeping spontActiveItems paired with activatePoint's count.
  auto entry = spontActiveMap.find(logicalKey(item));
  if (entry == spontActiveMap.end()) return;
  std::vector<PollItem::ItemId>& ids = entry->second;
  auto found = std::find(ids.begin(), ids.end(), item.getId());
  if (found == ids.end()) return;
  ids.erase(found);
  --spontActiveItems;
  if (ids.empty()) spontActiveMap.erase(entry);
}

void UpdateMngr::removeFromPollItems(PollItem* item) {
  Lock held = hold();
  // Removing an entry that is not in the list does nothing, not even a state change.
  auto entry = std::find(pollList.begin(), pollList.end(), item);
  if (entry == pollList.end()) return;
  if (debugOn()) printer().print("UpdateMngr::removeFromPollItems: %s", item->getName().c_str());
  item->setState(PollItem::idle);
  pollList.erase(entry);
}

std::size_t UpdateMngr::activeItemCount() const {
  Lock held = hold();
  return activeList.size();
}

void UpdateMngr::slowestUpdate(long& ageMs, std::string& name) const {
  Lock held = hold();
  ageMs = 0;
  name.clear();
  // FILETIME ticks are 100 ns, so dividing by 10000 gives milliseconds; an update time in the
  // future counts as age 0. Spontaneous and status items are skipped.
  const std::uint64_t now = fileTimeTicks(fileTimeNow());
  for (CQKPoint* item : activeList) {
    if (item->testFlag(CQKPoint::itemSpontaneous) || item->getIoKind() == CQKPoint::ioStatus) continue;
    const std::uint64_t updated = fileTimeTicks(item->getUpdateTime());
    const long age = now > updated ? static_cast<long>((now - updated) / 10000) : 0;
    if (age > ageMs) {
      ageMs = age;
      name = item->displayName();
    }
  }
}

void UpdateMngr::reRequestSpontaneous() {
  Lock held = hold();
  // The queue is emptied first, so each registered address gets one fresh spa/sps pair queued.
  spontRequestQueue.clear();
  for (const auto& [key, id] : spontActiveMap) getActualsForSpontanPoints(key);
}

void UpdateMngr::reactivateWeightPoints() {
  Lock held = hold();
  spontRequestQueue.clear();
  // The switch and weight requests still queued are queued afresh below.
  otherSendQueue.clear();
  // Stored values are dropped so that pollItem cannot hand out values from before the preparation.
  spontValueMap.clear();
  // Cleared so that sendSwitchOnce below can queue the switch-on again.
  activationSent = false;
  // The instrument is prepared with its spontaneous telegrams off, and what
  // changed while they were off was never sent. Logical items that had
  // left the poll list for spontaneous values go back on it until the next
  // spontaneous value comes (they read the instrument's value now instead
  // of the last one they saw), and the switch is queued again whenever an
  // active item needs it.
  for (CQKPoint* item : activeList) {
    if (!item->testFlag(CQKPoint::itemLogical) || !item->testFlag(CQKPoint::itemSpontaneous) ||
        item->testFlag(CQKPoint::itemLocal) || item->getLogicalType() == 'U') {
      continue;
    }
    item->clearFlag(CQKPoint::itemSpontaneous);
    item->setState(PollItem::updated);
    if (std::find(pollList.begin(), pollList.end(), item) == pollList.end()) pollList.push_back(item);
  }
  if (spontaneousActive > 0) sendSwitchOnce();
  // Weight items of family 3 are polled ("lsi*"), never requested one by one.
  if (getDeviceType().getFamily() == 3) return;
  for (CQKPoint* item : activeList) weightActivation(item);
}

// ---------------------------------------------------------------------------
// Writes

bool UpdateMngr::pokePoint(CQKPoint* item) {
  Lock held = hold();
  if (item == nullptr) return false;
  // New writes are refused during shutdown; writes already queued still go out.
  if (shutdownPending()) {
    printer().print("UpdateMngr::pokePoint: cannot poke. Shutdown pending...");
    return false;
  }
  const std::string name = item->displayName();
  // Writing ST_EXECUTE starts a phase initialisation with the written text as its command instead
  // of queueing a write; the outcome comes back as ST_EXECUTE's value.
  if (name == "ST_EXECUTE") {
    phaseInit(item->getWriteValue().valueText());
    return true;
  }
  if (item->getIoKind() == CQKPoint::ioStatus) {
    printer().print("pokePoint:: STATUS %Fs,: poke denied", name.c_str());
    return false;
  }
  const bool logical = item->testFlag(CQKPoint::itemLogical);
  if (logical && (commMngr == nullptr || !commMngr->isLogicalsEnabled())) {
    printer().print("UpdateMngr::pokePoint: logical items disabled, not poking %Fs", name.c_str());
    return false;
  }
  // A 'U' command item is written only with boolean true; any other value is refused without a
  // message.
  if (logical && item->getLogicalType() == 'U') {
    const GPvariant value = item->getWriteValue();
    if (value.value.vt != VT_BOOL || value.value.boolVal != VARIANT_TRUE) return false;
  }
  // Tested before the push, so no message is built for a full queue.
  if (pokeQueue.isFull()) {
    printer().print("pokePoint: could not poke P: %Fs poke list is full!!!", name.c_str());
    return false;
  }
  if (debugOn()) printer().print("pokePoint:: poke requested: %Fs %Fs", name.c_str(), item->writeValueText().c_str());
  pokeQueue.push(new CMessage(item, CMessage::POKE, this));
  // The pending-poke count holds back spontaneous values for this item until pokeReply counts the
  // write down.
  item->incrementPendingPokes();
  return true;
}

// ---------------------------------------------------------------------------
// Phase initialisation

bool UpdateMngr::phaseInit(const std::string& command) {
  Lock held = hold();
  printer().print("UpdateMngr:phaseInit(): begin...");

  // Every precondition is tested; a later failure's text replaces an
  // earlier one's. A run that is still going counts as messages pending.
  const std::string word = command.substr(0, 9);
  std::string result;
  if (word != "PhaseInit") {
    result = "Err: Unknown command";
    printer().print("UpdateMngr:phaseInit(): Unknown command:%Fs", word.c_str());
  }
  if (commMngr == nullptr || !commMngr->isConnected()) {
    result = "Err: Device NOT alive, check device & connections";
    printer().print("UpdateMngr:phaseInit(): cmd:%Fs Device NOT alive (open one of the ST_ items))", command.c_str());
  }
  if ((commMngr != nullptr && commMngr->pendingCount() > 0) || phaseRun.step != PhaseStep::kIdle) {
    result = "Err: MessageList not empty, wait & retry";
    printer().print("UpdateMngr:phaseInit(): cmd:%Fs  MessageList not empty", command.c_str());
  }
  if (!result.empty()) {
    printer().print("UpdateMngr:phaseInit(): cmd:%Fs Can't init", command.c_str());
    writePhaseResult(result);
    return false;
  }

  // Position 9 is taken as the separator: "PhaseInit phase.ini" hands "phase.ini" to usePhaseFile,
  // and "PhaseInit" alone is refused.
  if (command.size() < 10) {
    printer().print("UpdateMngr::phaseInit: command is wrong (path?): %Fs", command.c_str());
    writePhaseResult("Invalid command");
    return false;
  }
  // A missing owner counts as a file that cannot be opened, so owner is non-null once this switch
  // is passed.
  switch (owner != nullptr ? owner->usePhaseFile(command.substr(10)) : UpdateGroup::PhaseFile::kCannotOpen) {
    case UpdateGroup::PhaseFile::kRead:
      break;
    case UpdateGroup::PhaseFile::kCannotOpen:
      writePhaseResult("Err: Couldn't access inifile, check path/filename");
      return false;
    case UpdateGroup::PhaseFile::kNoFunctionBlocks:
      writePhaseResult("Error reading INI-File");
      return false;
  }

  const CTransLogic* phaseTable = owner->getTransLogic();
  // Tested again because the kBlock step indexes the first block without checking the list size.
  if (phaseTable == nullptr || phaseTable->getFbCount() == 0) {
    writePhaseResult("Error reading INI-File");
    return false;
  }

  if (debugOn()) printer().print("UpdateMngr::phaseInit(): PhaseInit <as> BEGIN");
  // The run copies the blocks and maxUnits, so later changes to the table do not alter the
  // telegrams of a running initialisation.
  phaseRun = PhaseRun{};
  phaseRun.step = PhaseStep::kStart;
  phaseRun.blocks = phaseTable->getFbEntries();
  phaseRun.maxUnits = phaseTable->getMaxUnits();
  if (!sendPhaseTelegram()) {
    failPhase();
    return false;
  }
  return true;
}

bool UpdateMngr::phaseInitRunning() const {
  Lock held = hold();
  return phaseRun.step != PhaseStep::kIdle || phaseRun.reidentifying;
}

int UpdateMngr::phaseInitRemainingMs() const {
  Lock held = hold();
  if (phaseRun.reidentifying) return kReidentifyWaitMs;
  if (phaseRun.step == PhaseStep::kIdle) return 0;
  // Worked: 3 blocks in step kBlock at block 0 leave 3 - 1 + 2 = 4 telegrams after the current
  // one, so remaining is 5 × kPhaseReplyWaitMs minus the time already waited plus
  // kReidentifyWaitMs; the clamp keeps it at least 1 while a run is going.
  const std::size_t blocks = phaseRun.blocks.size();
  // The telegrams still to come after the current one: the blocks not yet
  // sent, "au" and "ae".
  std::size_t after = 0;
  switch (phaseRun.step) {
    case PhaseStep::kStart: after = blocks + 2; break;
    case PhaseStep::kBlock: after = blocks - std::min(blocks, phaseRun.block + 1) + 2; break;
    case PhaseStep::kUnits: after = 1; break;
    case PhaseStep::kEnd:
    case PhaseStep::kIdle: break;
  }
  const long remaining =
      static_cast<long>(after + 1) * kPhaseReplyWaitMs - phaseRun.waitedMs + kReidentifyWaitMs;
  return static_cast<int>(std::clamp<long>(remaining, 1, INT_MAX));
}

// The telegram of the current step as a PHCONFIG message.
bool UpdateMngr::sendPhaseTelegram() {
  // Layouts: "as"; "aw", fbValueA/1000 as one byte, name length, name bytes, fbValueB high then
  // low; "au" with maxUnits high then low; "ae" with the config id lowest byte first. Block "Mix"
  // 2500/7 gives 'a','w',2,3,'M','i','x',0,7.
  std::vector<std::uint8_t> telegram;
  switch (phaseRun.step) {
    case PhaseStep::kStart:
      telegram = {'a', 's'};
      break;
    case PhaseStep::kBlock: {
      const FbEntry& block = phaseRun.blocks[phaseRun.block];
      telegram.reserve(6 + block.fbName.size());
      telegram.push_back('a');
      telegram.push_back('w');
      telegram.push_back(static_cast<std::uint8_t>(block.fbValueA / 1000));
      telegram.push_back(static_cast<std::uint8_t>(block.fbName.size()));
      for (char c : block.fbName) telegram.push_back(static_cast<std::uint8_t>(c));
      telegram.push_back(static_cast<std::uint8_t>((block.fbValueB >> 8) & 0xFF));
      telegram.push_back(static_cast<std::uint8_t>(block.fbValueB & 0xFF));
      break;
    }
    case PhaseStep::kUnits: {
      const int maxUnits = phaseRun.maxUnits;
      telegram = {'a', 'u', static_cast<std::uint8_t>((maxUnits >> 8) & 0xFF), static_cast<std::uint8_t>(maxUnits & 0xFF)};
      break;
    }
    case PhaseStep::kEnd: {
      const auto id = static_cast<std::uint32_t>(owner->getConfigId());
      telegram = {'a', 'e', static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
      break;
    }
    case PhaseStep::kIdle:
      return false;
  }
  auto* message = new CMessage(telegram, CMessage::PHCONFIG, this);
  // On failure the message is deleted here and the caller fails the run; on success its sequence
  // number is kept for phaseReply's match and for endPhase's withdrawal.
  if (!commMngr->sendMessage(message)) {
    printer().print("UpdateMngr::phaseInit(): could not send message:");
    message->printDebug();
    delete message;
    return false;
  }
  phaseRun.seq = message->getSeq();
  phaseRun.waitedMs = 0;
  return true;
}

void UpdateMngr::phaseReply(const std::uint8_t* reply, int length, const CMessage& message) {
  // Replies to an earlier telegram, or arriving after the run ended, are dropped by sequence
  // number.
  if (phaseRun.step == PhaseStep::kIdle || message.getSeq() != phaseRun.seq) {
    if (debugOn()) printer().print("UpdateMngr::phaseInit(): reply for no running step dropped");
    return;
  }
  const std::uint8_t first = byteAt(reply, length, 0);
  // 'q' acknowledges the step; 'e' is an error reply logged with its next two bytes; any other
  // reply also fails the run.
  if (first == 'q') {
    advancePhase();
    return;
  }
  if (first == 'e') {
    printer().print("UpdateMngr::phaseInit(): got error msg: %x %x", static_cast<unsigned>(byteAt(reply, length, 1)),
                    static_cast<unsigned>(byteAt(reply, length, 2)));
  } else {
    printer().print("UpdateMngr::phaseInit(): got wrong reply ");
  }
  failPhase();
}

void UpdateMngr::advancePhase() {
  const std::vector<FbEntry>& blocks = phaseRun.blocks;
  // blockLine reads the current index, so it logs the acknowledged block before the increment and
  // the next block after it.
  auto blockLine = [&](const char* format) {
    const FbEntry& block = blocks[phaseRun.block];
    printer().print(format, block.fbValueA / 1000, block.fbName.c_str(), static_cast<int>(block.fbValueB));
  };
  switch (phaseRun.step) {
    case PhaseStep::kStart:
      if (debugOn()) printer().print("UpdateMngr::phaseInit(): PhaseInit <as> OK");
      phaseRun.step = PhaseStep::kBlock;
      phaseRun.block = 0;
      break;
    case PhaseStep::kBlock:
      if (debugOn()) blockLine("UpdateMngr::phaseInit(): PhaseInit <aw %d %Fs %d> OK");
      // With 2 blocks, the acknowledgements for blocks 0 and 1 move the run to kUnits.
      if (++phaseRun.block >= blocks.size()) phaseRun.step = PhaseStep::kUnits;
      break;
    case PhaseStep::kUnits:
      if (debugOn()) printer().print("UpdateMngr::phaseInit(): PhaseInit <au> OK");
      phaseRun.step = PhaseStep::kEnd;
      // The new id is saved before the instrument gets it: an id the
      // configuration file does not hold would disable the logical items
      // at the next start.
      if (!owner->touchConfigId()) {
        // The run is ended directly without a failure report: the "au" telegram was already
        // acknowledged, so nothing is left to withdraw.
        phaseRun = PhaseRun{};
        printer().print("UpdateMngr::phaseInit(): PhaseInit <ae> not sent: the new configuration id could not be saved");
        writePhaseResult(kPhaseNotSaved);
        return;
      }
      break;
    case PhaseStep::kEnd:
      endPhase(true);
      return;
    case PhaseStep::kIdle:
      return;
  }
  // The start of the new step is logged and its telegram goes out; a failed send fails the run at
  // that new step.
  switch (phaseRun.step) {
    case PhaseStep::kBlock:
      if (debugOn()) blockLine("UpdateMngr::phaseInit(): PhaseInit <aw %d %Fs %d> Begin");
      break;
    case PhaseStep::kUnits:
      if (debugOn()) printer().print("UpdateMngr::phaseInit(): PhaseInit <au> BEGIN");
      break;
    case PhaseStep::kEnd:
      if (debugOn()) printer().print("UpdateMngr::phaseInit(): PhaseInit <ae> BEGIN");
      break;
    default:
      break;
  }
  if (!sendPhaseTelegram()) failPhase();
}

void UpdateMngr::endPhase(bool success) {
  const PhaseStep step = phaseRun.step;
  // The step and the current block are copied before phaseRun is reset, for the failure texts; an
  // index past the list gives an empty entry.
  const FbEntry block = phaseRun.block < phaseRun.blocks.size() ? phaseRun.blocks[phaseRun.block] : FbEntry{};
  // A telegram still waiting for its acknowledgement is given up (one that
  // was answered is no longer in the list, and no other message of this
  // manager is out during a run).
  if (!success && phaseRun.seq != 0) commMngr->withdraw(phaseRun.seq, this);
  phaseRun = PhaseRun{};
  if (success) {
    if (debugOn()) printer().print("UpdateMngr::phaseInit(): PhaseInit DONE OK");
    // Success puts the communication manager back into preparation; reidentifying keeps
    // phaseInitRunning true until updatePoints sees the state leave kPreparing.
    commMngr->setIoState(CommMngr::kPreparing);
    phaseRun.reidentifying = true;
    writePhaseResult("OK");
    printer().print("UpdateMngr:phaseInit(): ... done");
    return;
  }
  switch (step) {
    case PhaseStep::kStart:
      printer().print("UpdateMngr::phaseInit(): <as> ERROR. Device busy (phases active)?");
      writePhaseResult("Err: Rejected by device: Device busy (phases active)?");
      break;
    case PhaseStep::kBlock: {
      const int number = block.fbValueA / 1000;
      const int value = block.fbValueB;
      printer().print("UpdateMngr::phaseInit():   PhaseInit <aw %d %Fs %d> ERROR", number, block.fbName.c_str(), value);
      // A block "Mix" 2500/7 fails as "Err: PhaseInit <aw 2Mix7>".
      writePhaseResult(formatLogText("Err: PhaseInit <aw %d%s%d>", number, block.fbName.c_str(), value));
      break;
    }
    case PhaseStep::kUnits:
      printer().print("UpdateMngr::phaseInit(): PhaseInit <au> ERROR");
      writePhaseResult("Err: Phase init <au> failed");
      break;
    case PhaseStep::kEnd:
      printer().print("UpdateMngr::phaseInit(): PhaseInit <ae> ERROR");
      writePhaseResult("Err: Phase init <ae> failed");
      break;
    case PhaseStep::kIdle:
      break;
  }
}

void UpdateMngr::writePhaseResult(const std::string& result) {
  if (owner == nullptr) return;
  // Nothing is written when the group has no ST_EXECUTE item.
  if (CQKPoint* execute = owner->findNamedItem("ST_EXECUTE")) execute->setValue(result);
}

void UpdateMngr::processPokes() {
  // Up to kPokesPerTick writes per tick, sent with postAlways; a refused write is logged and stays
  // at the front for the next attempt.
  for (int attempt = 0; attempt < kPokesPerTick; ++attempt) {
    CMessage* message = pokeQueue.front();
    if (message == nullptr || commMngr->isListFull()) return;
    PollItem* item = findPollItem(message->getItemId());
    const std::string name = item != nullptr ? item->displayName() : std::string("???");
    if (debugOn()) printer().print("UpdateMngr::processPokes: poking P: %Fs", name.c_str());
    if (commMngr->postAlways(message, false)) {
      pokeQueue.popFront();
      ++statistics.pokesSent;
    } else {
      printer().print("UpdateMngr::processPokes: ERROR poking P: %Fs", name.c_str());
    }
  }
}

void UpdateMngr::requestClose() {
  Lock held = hold();
  // Without a communication manager the close completes at once.
  if (commMngr == nullptr) {
    cleanup();
    if (owner != nullptr) owner->deviceClosed();
    return;
  }
  // A second request while a close is running is ignored.
  if (closeRun.active) return;
  commMngr->setShutdownPending(true);
  printer().print("UpdateMngr::closeDeviceAndCleanup: closing communication");
  if (phaseRun.step != PhaseStep::kIdle) failPhase();
  closeRun = CloseRun{};
  closeRun.active = true;
  if (!commMngr->isConnected()) {
    finishClose();
    return;
  }
  // answeredCount is sampled so closeStep can see whether anything was answered since. The budget
  // is kCloseWaitPerMessageMs per queued write while writes remain, otherwise per pending message:
  // 3 queued writes give 3 × kCloseWaitPerMessageMs.
  closeRun.answers = commMngr->answeredCount();
  closeRun.pokesPhase = !pokeQueue.empty();
  closeRun.budgetMs = static_cast<long>(kCloseWaitPerMessageMs) *
                      static_cast<long>(closeRun.pokesPhase ? pokeQueue.size() : commMngr->pendingCount());
}

bool UpdateMngr::isClosing() const {
  Lock held = hold();
  return closeRun.active;
}

void UpdateMngr::closeStep(int ms) {
  // Anything answered (a write's reply, a poll's) shows the instrument is
  // still there; one message time-out of silence ends the waiting.
  const std::uint64_t answers = commMngr->answeredCount();
  // The quiet time restarts whenever the answered count has moved since the last tick.
  closeRun.quietMs = answers != closeRun.answers ? 0 : closeRun.quietMs + ms;
  closeRun.answers = answers;
  if (closeRun.quietMs > commMngr->getMessageTimeout()) {
    printer().print("UpdateMngr::closeDeviceAndCleanup: no answer for %d ms .. abort", closeRun.quietMs);
    finishClose();
    return;
  }
  // First stage: wait until the write queue empties or its budget runs out; then a fresh budget is
  // set for the messages still pending, and the second stage waits for those.
  if (closeRun.pokesPhase) {
    if (!pokeQueue.empty()) {
      if (closeRun.firstPass && debugOn()) {
        printer().print("UpdateMngr::closeDeviceAndCleanup: waiting for %d pending pokes...",
                        static_cast<int>(pokeQueue.size()));
      }
      closeRun.firstPass = false;
      closeRun.budgetMs -= ms;
      if (closeRun.budgetMs > 0) return;
      printer().print("UpdateMngr::closeDeviceAndCleanup:maxRetryCount (pokes) reached .. abort");
    }
    closeRun.pokesPhase = false;
    closeRun.firstPass = true;
    closeRun.budgetMs = static_cast<long>(kCloseWaitPerMessageMs) * commMngr->pendingCount();
  }
  if (commMngr->pendingCount() == 0) {
    finishClose();
    return;
  }
  if (closeRun.firstPass && debugOn()) {
    printer().print("UpdateMngr::closeDeviceAndCleanup: waiting for %d pending messages...", commMngr->pendingCount());
  }
  closeRun.firstPass = false;
  closeRun.budgetMs -= ms;
  if (closeRun.budgetMs > 0) return;
  printer().print("UpdateMngr::closeDeviceAndCleanup:maxRetryCount (messages) reached .. abort");
  finishClose();
}

void UpdateMngr::finishClose() {
  if (!pokeQueue.empty()) {
    // Said once, with every item the lost writes were for.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < pokeQueue.size(); ++i) {
      PollItem* item = findPollItem(pokeQueue.at(i)->getItemId());
      std::string name = item != nullptr ? item->displayName() : std::string("???");
      // Each item name appears once in the message however many writes it had queued.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    printer().print("UpdateMngr::closeDeviceAndCleanup: %d writes not sent: %s", static_cast<int>(pokeQueue.size()),
                    list.c_str());
  }
  closeRun = CloseRun{};
  // cleanup empties the queues first, so nothing of this manager is queued behind the switch-off.
  cleanup();
  if (commMngr->beginCleanup()) {
    // The switch-off telegram is on its way: the device is closed once the
    // driver has had the time to send it, on a later tick.
    closeRun.active = true;
    closeRun.switchOffMs = CommMngr::kCleanupPauseMs;
    return;
  }
  endClose();
}

void UpdateMngr::endClose() {
  closeRun = CloseRun{};
  commMngr->endCleanup();
  commMngr->setShutdownPending(false);
  if (owner != nullptr) owner->deviceClosed();
}

bool UpdateMngr::closeDeviceAndCleanup() {
  requestClose();
  // Drives the tick itself every kClosePassMs until closeRun ends, releasing the lock during each
  // sleep. Without a communication manager requestClose finishes at once, so the first check
  // returns.
  for (;;) {
    {
      Lock held = hold();
      if (!closeRun.active) return true;
    }
    commMngr->sleepMs(kClosePassMs);
    Lock held = hold();
    if (closeRun.active) updatePoints(kClosePassMs);
  }
}

void UpdateMngr::cleanup() {
  Lock held = hold();
  // The reset runs inside one try; an exception stops it where it was thrown and is only logged.
  try {
    if (phaseRun.step != PhaseStep::kIdle) failPhase();
    phaseRun.reidentifying = false;
    for (CBitBlock& block : blocks) block.clear();
    blockCount = CBitBlock::kBlockCount;
    activeBlocks = 0;
    spontActiveMap.clear();
    spontActiveItems = 0;
    spontValueMap.clear();
    spontRequestQueue.clear();
    otherSendQueue.clear();
    pokeQueue.clear();
    pollList.clear();
    activeList.clear();
    spontaneousActive = 0;
    if (owner != nullptr) {
      // The function-block list is emptied, so a later phase initialisation has to read its file
      // again.
      if (CTransLogic* phaseTable = owner->getTransLogic()) phaseTable->clear();
    }
  } catch (...) {
    printer().print("UpdateMngr::cleanup: catch error");
  }
}

// ---------------------------------------------------------------------------
// Replies

void UpdateMngr::getReplies() {
  Lock held = hold();
  if (commMngr == nullptr) return;
  // Each reply is copied into this stack buffer, and length tells how many of its bytes are valid.
  std::uint8_t reply[kReplyBuffer];
  for (;;) {
    int length = 0;
    // The unique_ptr deletes each message taken from the communication manager once it is handled.
    std::unique_ptr<CMessage> message(commMngr->takeReplyBytes(this, reply, sizeof reply, length));
    if (!message) return;
    const int kind = message->getKind();
    // During shutdown only write replies are handled, so the pending-poke counts still go down.
    if (shutdownPending() && kind != CMessage::POKE) {
      if (debugOn()) printer().print("UpdateMngr::updatePoints ignoring answer due to pending group shutdown");
      continue;
    }
    switch (kind) {
      case CMessage::POKE:
        pokeReply(reply, length, *message);
        break;
      case CMessage::POLL:
        getReplies_poll(reply, length, message.get());
        break;
      case CMessage::SIMPLE:
        simpleReply(reply, length, *message);
        break;
      case CMessage::SPONTAN:
        getReplies_spontan(reply, length);
        break;
      case CMessage::PHCONFIG:
        phaseReply(reply, length, *message);
        break;
      case CMessage::BLOCKPOLL:
        try {
          // A block poll reply reaches its block only if the id still names a CBitBlock.
          if (auto* block = dynamic_cast<CBitBlock*>(findPollItem(message->getItemId()))) {
            block->updateBlock(reply, static_cast<std::size_t>(length), *this);
          }
        } catch (...) {
          if (debugOn()) printer().print("UpdateMngr::getReplies/blockpoll:: catch");
        }
        break;
      default:
        printer().print("UpdateMngr::getMessage wrong message type!");
        break;
    }
  }
}

void UpdateMngr::pokeReply(const std::uint8_t* reply, int length, CMessage& message) {
  try {
    // The state returns to updated even during shutdown; the pending count is lowered only when
    // not closing.
    auto* item = dynamic_cast<CQKPoint*>(findPollItem(message.getItemId()));
    if (item == nullptr) return;
    item->setState(PollItem::updated);
    const bool closing = shutdownPending();
    const bool command = item->testFlag(CQKPoint::itemLogical) && item->getLogicalType() == 'U';
    if (!closing) {
      item->decrementPendingPokes();
      if (debugOn()) printer().print("UpdateMngr::getReplies:: got poke reply for I:%Fs", item->displayName().c_str());
      // The instrument does not report such values back: the written value
      // is shown until a spontaneous telegram brings a new one.
      if (item->testFlag(CQKPoint::itemLogical) && item->testFlag(CQKPoint::itemSpontaneous) && !command &&
          item->noPendingPokes()) {
        item->setValue(item->getWriteValue());
      }
    } else if (debugOn()) {
      printer().print("UpdateMngr::getReplies:: got poke reply for");
    }
    // Any first byte other than 'q' is logged with bytes 1 to 3.
    if (byteAt(reply, length, 0) != 'q') {
      const unsigned b1 = byteAt(reply, length, 1), b2 = byteAt(reply, length, 2), b3 = byteAt(reply, length, 3);
      if (!closing) {
        printer().print("UpdateMngr::getReplies:: got poke error-reply for I:%Fs %x %x %x",
                        item->displayName().c_str(), b1, b2, b3);
      } else {
        printer().print("UpdateMngr::getReplies:: got poke error-reply for %x %x %x", b1, b2, b3);
      }
    }
    // A 'U' command item returns to false after each reply, acknowledgement or error alike.
    if (!closing && command) item->setValue(false);
  } catch (...) {
    if (debugOn()) printer().print("UpdateMngr::getReplies/poll:: catch");
  }
}

void UpdateMngr::simpleReply(const std::uint8_t* reply, int length, const CMessage& message) {
  const std::vector<std::uint8_t>& sent = message.getTelegram();
  // A "qlsi" reply is decoded as a weight; a 4-byte 'e' reply puts "Error b1 b2 b3" into the
  // ST_WGT_ item named by the fourth byte sent, so an error for "lsiA" goes to ST_WGT_A.
  if (length >= 4 && startsWith(reply, length, "qlsi")) {
    decode_Lsi(reply, length);
  } else if (length == 4 && reply[0] == 'e') {
    if (sent.size() >= 4 && owner != nullptr) {
      if (CQKPoint* item = owner->findTag(weightItemName("ST_WGT_", sent[3]))) {
        item->setValue(formatLogText("Error %x %x %x", reply[1], reply[2], reply[3]));
      }
    }
  } else if (startsWith(sent.data(), static_cast<int>(sent.size()), "spa") ||
             startsWith(sent.data(), static_cast<int>(sent.size()), "sps") ||
             startsWith(sent.data(), static_cast<int>(sent.size()), "pss")) {
    // the value requests and the switch: nothing more to do
  } else {
    printer().print("UpdateMngr::getReplies/simple:: unrecognized answer $%x $%x $%x $%x",
                    static_cast<unsigned>(byteAt(reply, length, 0)), static_cast<unsigned>(byteAt(reply, length, 1)),
                    static_cast<unsigned>(byteAt(reply, length, 2)), static_cast<unsigned>(byteAt(reply, length, 3)));
  }
}

int UpdateMngr::getReplies_poll(const std::uint8_t* r, int length, CMessage* message) {
  Lock held = hold();
  PollItem* pollItem = findPollItem(message->getItemId());
  if (pollItem == nullptr) return 0;
  auto* item = dynamic_cast<CQKPoint*>(pollItem);
  if (item == nullptr) {
    if (debugOn()) printer().print("UpdateMngr::getReplies_poll: catch");
    return 0;
  }
  if (!CQKPoint::isValid(item)) {
    if (debugOn()) printer().print("UpdateMngr::getReplies_poll: got poll reply for invalid point");
    return 0;
  }
  const std::string name = item->displayName();
  if (messageDebugOn() && debugOn()) printer().print("UpdateMngr::getReplies_poll: got poll reply for I:%Fs", name.c_str());
  // A reply arriving after the item left the pollSent state is ignored.
  if (item->getState() != PollItem::pollSent) {
    if (debugOn()) printer().print("UpdateMngr::getReplies_poll: got poll reply for I:%Fs but state != pollSent", name.c_str());
    return 0;
  }
  item->setState(PollItem::updated);
  int result = 1;
  const VARTYPE type = item->getCanonicalType();
  // Text values are limited to both kMaxReplyText and the item's own maximum.
  const int maxText = std::min<int>(kMaxReplyText, item->getMaxStringLength());

  // Layout "qmr", type letter, data: the letter must match the item's type: 'x' bit 0, 'b' one
  // byte, 'w' 16 bits and 'd' 32 bits most significant first, 'b' with a length byte for text.
  // "qmrw" 01 2C gives 300.
  if (startsWith(r, length, "qmr") && item->testFlag(CQKPoint::itemSpm)) {
    const std::uint8_t letter = byteAt(r, length, 3);
    // Bytes a value needs that the reply does not have: nothing is stored.
    auto has = [&](int bytes) {
      if (length >= 4 + bytes) return true;
      printer().print("UpdateMngr::getReplies_poll: reply too short for I:%Fs", name.c_str());
      return false;
    };
    try {
      switch (type) {
        case VT_BOOL:
          if (letter == 'x' && has(1)) item->setValue((r[4] & 1) != 0); else result = 0;
          break;
        case VT_UI1:
          if (letter == 'b' && has(1)) item->setValue(static_cast<unsigned char>(r[4])); else result = 0;
          break;
        case VT_UI2:
          if (letter == 'w' && has(2)) item->setValue(static_cast<unsigned short>(r[4] * 256 + r[5])); else result = 0;
          break;
        case VT_I4:
          if (letter == 'd' && has(4)) item->setValue(static_cast<long>(static_cast<std::int32_t>(bigEndian32(r + 4)))); else result = 0;
          break;
        case VT_R4:
          if (letter == 'd' && has(4)) item->setValue(floatFromBits(bigEndian32(r + 4))); else result = 0;
          break;
        case VT_BSTR:
          if (letter == 'b' && has(1)) {
            // Text length is the smallest of the length byte, maxText and the bytes actually
            // present after it.
            const int n = std::min({static_cast<int>(r[4]), maxText, length - 5});
            item->setValue(std::string(reinterpret_cast<const char*>(r + 5), static_cast<std::size_t>(n)));
          } else {
            result = 0;
          }
          break;
        case VT_ARRAY | VT_UI1:
          if (letter == 'b') {
            // Byte arrays take everything after the letter, up to getMaxStringLength bytes.
            const int n = std::max(0, std::min<int>(item->getMaxStringLength(), length - 4));
            item->setValue(r + 4, static_cast<std::size_t>(n));
          } else {
            result = 0;
          }
          break;
        default:
          printer().print("getReplies: SPM poll answer, unrecognized point type");
          result = 0;
          break;
      }
    } catch (const ComError& error) {
      printer().print("CTopic:getReplies catched error %ud", static_cast<unsigned>(error.hr));
      result = 0;
    }
    return result;
  }

  // Logical replies are 'q' plus the value, and the reply length selects the width: for VT_I4, 2
  // bytes mean a signed byte, 3 a signed 16-bit and 5 a signed 32-bit value, so 'q',0xFF gives -1.
  // A wrong length logs the type tag and returns 0.
  if (byteAt(r, length, 0) == 'q' && item->testFlag(CQKPoint::itemLogical)) {
    const char* rlen = nullptr;
    switch (type) {
      case VT_BOOL:
        if (length == 2) item->setValue((r[1] & 1) != 0); else rlen = "disc";
        break;
      case VT_I4:
        if (length == 2) {
          item->setValue(static_cast<long>(static_cast<std::int8_t>(r[1])));
        } else if (length == 3) {
          item->setValue(static_cast<long>(static_cast<std::int16_t>((r[1] << 8) | r[2])));
        } else if (length == 5) {
          item->setValue(static_cast<long>(static_cast<std::int32_t>(bigEndian32(r + 1))));
        } else {
          rlen = "int";
        }
        break;
      case VT_R4:
        if (length == 5) item->setValue(floatFromBits(bigEndian32(r + 1))); else rlen = "real";
        break;
      case VT_BSTR:
        if (length >= 2) {
          const int n = std::min({static_cast<int>(r[1]), maxText, length - 2});
          item->setValue(std::string(reinterpret_cast<const char*>(r + 2), static_cast<std::size_t>(n)));
        } else {
          result = 0;
        }
        break;
      default:
        printer().print("UpdateMngr::getReplies_poll: Phase poll answer, unrecognized point type");
        result = 0;
        break;
    }
    if (rlen != nullptr) {
      printer().print((std::string("UpdateMngr::getReplies_poll:phase poll answer T: %Fs P: %Fs ") + rlen + " rlen=%d").c_str(),
                      getNameC(), name.c_str(), length);
      result = 0;
    }
    return result;
  }

  // Family 3 weight polls return a "qlsi*" reply holding every weighing point.
  if (getDeviceType().getFamily() == 3) {
    if (startsWith(r, length, "qlsi*") && decode_Lsix(r, length) == 0) result = 0;
    return result;
  }
  printer().print("UpdateMngr::getReplies_poll: group %Fs Point %Fs poll answer >%02X %02X %02X<", getNameC(),
                  name.c_str(), static_cast<unsigned>(byteAt(r, length, 0)),
                  static_cast<unsigned>(byteAt(r, length, 1)), static_cast<unsigned>(byteAt(r, length, 2)));
  return 0;
}

int UpdateMngr::decode_Lsi(const std::uint8_t* r, int length) {
  Lock held = hold();
  // Record layout: byte 4 letter, bytes 5 to 8 raw value lowest byte first, byte 9 signed
  // exponent, high nibble of byte 10 unit, low nibble of byte 11 error, byte 12 status. Raw 39 30
  // 00 00, exponent 0xFE, unit byte 0x30 give "    123.45 kg".
  if (length < 5) {
    printer().print("UpdateMngr::decode_Lsi: wrong size");
    return 0;
  }
  CQKPoint* weight = owner != nullptr ? owner->findTag(weightItemName("ST_WGT_", r[4])) : nullptr;
  if (weight == nullptr) {
    printer().print("UpdateMngr::getReplies_spontan: got wrong weighing point index");
    return 0;
  }
  // The letter is checked first, so an unknown weighing point is reported even for a short record.
  if (length < 13) {
    printer().print("UpdateMngr::decode_Lsi: wrong size");
    return 0;
  }
  const auto raw = static_cast<std::int32_t>(std::uint32_t{r[5]} | (std::uint32_t{r[6]} << 8) |
                                             (std::uint32_t{r[7]} << 16) | (std::uint32_t{r[8]} << 24));
  const int exponent = static_cast<std::int8_t>(r[9]);
  const int unit = r[10] >> 4;
  const int error = r[11] & 0x0F;
  const std::uint8_t status = r[12];
  weight->setValue(error == 0 ? weightText(raw, exponent, (status & 1) != 0, unitText(unit, 6))
                             : formatLogText("Error %d", error));
  if (CQKPoint* word = owner->findTag(weightItemName("ST_WP", r[4]))) {
    // A 13-byte record has no low byte of the status word: it counts as 0.
    word->setValue(static_cast<long>(status * 256 + byteAt(r, length, 13)));
  }
  return 1;
}

// Layout: byte 5 point count, byte 6 record length, then a gross and a net record per point. 2
// points with 12-byte records need 7 + 48 = 55 bytes.
int UpdateMngr::decode_Lsix(const std::uint8_t* r, int length) {
  Lock held = hold();
  if (length < 7) {
    printer().print("UpdateMngr::decode_Lsix: wrong size");
    return 0;
  }
  const int points = r[5];
  const int recordLength = r[6];
  // A record shorter than 12 bytes would be read into the next one.
  if (recordLength < 12 || length < 7 + 2 * points * recordLength) {
    printer().print("UpdateMngr::decode_Lsix: wrong size");
    return 0;
  }
  // Without an owner there is nothing to fill, but the reply still counts as decoded.
  if (owner == nullptr) return 1;
  const DeviceType type = getDeviceType();
  // Models 9 and 10 read the gross record with layout C and take the whole error byte; others use
  // layout B and its high nibble.
  const bool readerB = type.getModel() == 9 || type.getModel() == 10;
  auto set = [this](const std::string& name, auto&& store) {
    if (CQKPoint* item = owner->findTag(name)) store(item);
  };
  for (int point = 0; point < points; ++point) {
    // Gross record: bytes 0 to 3 raw value most significant first, 4 exponent, 5 unit, 7 and 8
    // status, 9 error, 11 weighing point letter.
    const std::uint8_t* gross = r + 7 + 2 * point * recordLength;
    const std::uint8_t* net = gross + recordLength;
    const std::string base = weightItemName("ST_WGT_", gross[11]);
    const auto raw = static_cast<std::int32_t>(bigEndian32(gross));
    const int exponent = static_cast<std::int8_t>(gross[4]);
    const int unit = static_cast<std::int8_t>(gross[5]);
    const std::uint8_t statusA = gross[7];
    const std::uint8_t statusB = gross[8];
    const int error = readerB ? gross[9] : gross[9] >> 4;

    QuarnConverter grossRecord;
    grossRecord.decodeWeightRecord(gross, readerB ? QuarnConverter::WeightLayout::C : QuarnConverter::WeightLayout::B);
    QuarnConverter netRecord;
    netRecord.decodeWeightRecord(net, QuarnConverter::WeightLayout::B);

    set(base, [&](CQKPoint* item) {
      item->setValue(error == 0 ? weightText(raw, exponent, (statusA & 1) != 0, unitText(unit, 9))
                               : formatLogText("Error %d", error));
    });
    set(base + "_GROSS_FORMATTED",
        [&](CQKPoint* item) { item->setValue(grossRecord.formatWeight(grossRecord.formatHigh())); });
    auto flag = [&](const char* suffix, bool value) {
      set(base + suffix, [&](CQKPoint* item) { item->setValue(static_cast<unsigned char>(value ? 1 : 0)); });
    };
    // Each flag item takes 1 or 0 from one status bit; items that do not exist are skipped.
    flag("_GROSS_MEASURED", (statusA & 0x10) != 0);
    flag("_GROSS_STANDSTILL", (statusA & 0x80) != 0);
    flag("_GROSS_TARED", (statusA & 0x02) != 0);
    flag("_GROSS_ZERO", (statusA & 0x40) != 0);
    flag("_GROSS_INZSR", (statusB & 0x08) != 0);
    set(base + "_NET_FORMATTED", [&](CQKPoint* item) { item->setValue(netRecord.formatWeight(netRecord.formatHigh())); });
  }
  return 1;
}

int UpdateMngr::getReplies_spontan(const std::uint8_t* t, int length) {
  Lock held = hold();
  ++statistics.spontReceived;
  if (startsWith(t, length, "sps")) {
    if (debugOn()) printer().print("UpdateMngr::getReplies_spontan: got spontan 'sps' telegram");
    // An entry needs its group and count bytes; bits beyond the telegram
    // count as 0.
    for (int position = 3; position + 2 < length;) {
      const std::uint32_t g0 = t[position];
      const std::uint32_t g1 = t[position + 1];
      const int count = t[position + 2];
      std::uint32_t word = 0;
      for (int i = 0; i < 4; ++i) word = (word << 8) | byteAt(t, length, position + 3 + i);
      for (int i = 1; i <= count; ++i) {
        const std::uint32_t key = g0 | (g1 << 8) | (1u << 16) | (static_cast<std::uint32_t>(i) << 24);
        // The bit as a 32-bit number in memory order (lowest byte first):
        // the boolean reading of setValueFromMotorolaBuffer takes it from
        // the first byte.
        const std::uint8_t value[4] = {static_cast<std::uint8_t>(word >> 31), 0, 0, 0};
        spontaneousValue(key, value, true);
        word <<= 1;
      }
      // Entries of up to 24 bits take 6 bytes, longer ones 7.
      position += count <= 24 ? 6 : 7;
    }
    return 1;
  }
  if (startsWith(t, length, "spa")) {
    if (debugOn()) printer().print("UpdateMngr::getReplies_spontan: got spontan 'spa' telegram");
    // An entry cut short by the end of the telegram is dropped.
    for (int position = 3; position + 8 <= length; position += 8) {
      const std::uint32_t key = std::uint32_t{t[position]} | (std::uint32_t{t[position + 1]} << 8) |
                                (std::uint32_t{t[position + 2]} << 16) | (std::uint32_t{t[position + 3]} << 24);
      spontaneousValue(key, t + position + 4, false);
    }
    return 1;
  }
  if (startsWith(t, length, "slsi")) return decode_Lsi(t, length);
  // "slsb" telegrams are accepted and nothing else is done with them.
  if (startsWith(t, length, "slsb")) return 1;
  printer().print("UpdateMngr::getReplies_spontan: got unrecognized spont message <%Fs>",
                  telegramText(t, static_cast<std::size_t>(std::max(length, 0))).c_str());
  return 0;
}

void UpdateMngr::spontaneousValue(std::uint32_t key, const std::uint8_t* value, bool bits) {
  const char* kind = bits ? "sps" : "spa";
  // Every value is stored whether or not an item wants it, so pollItem can later use it without a
  // poll.
  auto stored = spontValueMap.find(key);
  if (stored == spontValueMap.end()) {
    if (debugOn()) printer().print("UpdateMngr::getReplies_spontan (%s): added to spontValueMap %x", kind, key);
    stored = spontValueMap.emplace(key, std::array<std::uint8_t, 4>{}).first;
  }
  std::memcpy(stored->second.data(), value, 4);

  auto active = spontActiveMap.find(key);
  if (active == spontActiveMap.end()) return;
  if (!bits && debugOn()) printer().print("UpdateMngr::getReplies_spontan (spa): found in spontActiveMap");
  // A copy, so that nothing an item does while it takes its value can
  // disturb the walk.
  const std::vector<PollItem::ItemId> ids = active->second;
  for (PollItem::ItemId id : ids) {
    auto* item = dynamic_cast<CQKPoint*>(findPollItem(id));
    if (item == nullptr) {
      if (bits) printer().print("UpdateMngr::getReplies_spontan: could not find item in active List");
      continue;
    }
    applySpontaneous(item, value, bits);
  }
}

void UpdateMngr::applySpontaneous(CQKPoint* item, const std::uint8_t* value, bool bits) {
  // Whether the item is in use, asked before it leaves the poll list (which
  // sets its state to 0): an item that is polled or activated takes values.
  const bool inUse = item->getState() != PollItem::idle || item->isActive();
  item->setFlag(CQKPoint::itemSpontaneous);
  removeFromPollItems(item);
  // An item not in use is still flagged and taken off the poll list, but keeps its old value.
  if (!inUse) return;
  // A queued write takes precedence: the spontaneous value is dropped while pokes are pending.
  if (!item->noPendingPokes()) {
    if (debugOn()) {
      printer().print("UpdateMngr::getReplies_spontan:: deny spont new value due to pending poke I:%Fs",
                      item->displayName().c_str());
    }
    return;
  }
  if (item->testFlag(CQKPoint::itemLogical) && (commMngr == nullptr || !commMngr->isLogicalsEnabled())) {
    printer().print("UpdateMngr::getReplies_spontan: logical items disabled, skip");
    return;
  }
  if (item->setValueFromMotorolaBuffer(value) == 1 && debugOn()) {
    if (bits) {
      printer().print("UpdateMngr::getReplies_spontan:(sps) updating item >%Fs< %Fs", item->displayName().c_str(),
                      item->valueText().c_str());
    } else {
      printer().print("UpdateMngr::getReplies_spontan (spa): updating item >%Fs< %Fs", item->displayName().c_str(),
                      item->valueText().c_str());
    }
  }
}

// ---------------------------------------------------------------------------
// Statistics and inspection

std::string UpdateMngr::statisticsText() const {
  Lock held = hold();
  // Reports the rates and averages of the last completed window, not the one running.
  return formatLogText(
      "Std. Poll Messages\t[1/s]: %.1f\nBlock Poll Messages\t[1/s]: %.1f\nSpont Msgs. Received\t[1/s]: %.1f\n"
      "Poke Messages sent \t[1/s]: %.1f\n\nActive Points .... \t: %.1f\nActive Blocks .....\t: %.1f\n",
      statistics.stdPollRate, statistics.blockPollRate, statistics.spontRate, statistics.pokeRate,
      statistics.avgActivePoints, statistics.avgActiveBlocks);
}

UpdateStatistics UpdateMngr::getStatistics() const {
  Lock held = hold();
  return statistics;
}

std::vector<PollItem*> UpdateMngr::getPollList() const {
  Lock held = hold();
  // Returns a copy, so the caller may walk it after the lock is released.
  return pollList;
}

int UpdateMngr::getActiveBlocks() const {
  Lock held = hold();
  return activeBlocks;
}

std::size_t UpdateMngr::pokeQueueSize() const {
  Lock held = hold();
  return pokeQueue.size();
}

std::size_t UpdateMngr::otherSendQueueSize() const {
  Lock held = hold();
  return otherSendQueue.size();
}

std::size_t UpdateMngr::spontRequestQueueSize() const {
  Lock held = hold();
  return spontRequestQueue.size();
}

std::size_t UpdateMngr::spontActiveCount() const {
  Lock held = hold();
  return spontActiveItems;
}

bool UpdateMngr::hasSpontValue(std::uint32_t key) const {
  Lock held = hold();
  return spontValueMap.count(key) != 0;
}
