/*
 * Implements the group's communication manager. A sender hands a message to post, postAlways or
 * sendMessage, which numbers it, keeps it in the sequence-keyed list and writes its telegram
 * through the link. getMessage reads what arrives, completes listed messages and moves them to
 * per-client reply lists, where clients collect them with takeReply. Each tick runs supervision,
 * reads replies in state 3 and then ages the list so that unanswered messages expire. Every
 * operation takes the recursive lock chosen by init, and updateLoad runs after each change to the
 * list so that the load level follows its size.
 */
#include "comm/comm_mngr.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "items/bit_block.h"
#include "items/poll_item.h"
#include "items/qk_point.h"
#include "logging/log.h"

namespace {

bool debugOn() { return debugEnabled.load(std::memory_order_relaxed) != 0; }
// Telegram text is printed only at message debug level 3 or above.
bool messageDebugOn() { return messageDebugLevel.load(std::memory_order_relaxed) > 2; }

// A printer for a manager without owner: its lines are dropped.
DebugPrinter& silentPrinter() {
  static DebugPrinter printer;
  return printer;
}

// A static empty string lets getName return a reference that outlives the call when there is no
// owner.
const std::string& emptyName() {
  static const std::string name;
  return name;
}

}  // namespace

CommMngr::CommMngr(CommLink& link) : link(link) {}

CommMngr::~CommMngr() {
  Lock held = hold();
  // Replies not yet taken and listed messages are both owned here, so both are deleted.
  for (auto& [client, messages] : replies) {
    for (CMessage* message : messages) delete message;
  }
  replies.clear();
  deleteListMessages();
  // A device still open here would keep its slot in the driver until the
  // process ends; the group normally closed it with cleanup().
  if (deviceOpen()) {
    link.close(&device);
    markClosed();
  }
}

// ---------------------------------------------------------------------------
// CommMngrClient, forwarded to the owner

const char* CommMngr::getNameC() const {
  Lock held = hold();
  return owner != nullptr ? owner->getNameC() : "";
}

void CommMngr::setName(const std::string& name) {
  Lock held = hold();
  if (owner != nullptr) owner->setName(name);
}

void CommMngr::setName(const char* name) {
  Lock held = hold();
  if (owner != nullptr) owner->setName(name);
}

const std::string& CommMngr::getName() const {
  Lock held = hold();
  return owner != nullptr ? owner->getName() : emptyName();
}

DeviceType CommMngr::getDeviceType() const {
  Lock held = hold();
  return owner != nullptr ? owner->getDeviceType() : DeviceType();
}

// Reads owner without taking the lock and relies on the caller already holding it.
DebugPrinter& CommMngr::printer() const { return owner != nullptr ? owner->printer() : silentPrinter(); }

// ---------------------------------------------------------------------------
// Set-up and state

void CommMngr::init(CommGroup* newOwner, std::recursive_mutex& groupLock) {
  // Taking the new lock first: callers that already hold it (the tree) may
  // call init at any time; nobody holds ownLock once init ran.
  Lock held(groupLock);
  owner = newOwner;
  lock = &groupLock;
}

void CommMngr::reset() {
  Lock held = hold();
  ioState = kClosed;
  logicalsEnabled = false;
  // Overwriting the handle with port -1 makes deviceOpen false, so neither cleanup nor the
  // destructor will close the old handle afterwards.
  markClosed();
  capacity = kCapacity;
  failCount = 0;
  shutdownPending = false;
  resetRetry();
}

void CommMngr::markClosed() { device = qk_dev_handle{-1, -1, -1, nullptr, -1}; }

void CommMngr::setUpdateManager(ReconnectClient* manager) {
  Lock held = hold();
  updateManager = manager;
}

void CommMngr::setSpontaneousReceiver(CommMngrClient* client) {
  Lock held = hold();
  spontaneousReceiver = client;
}

int CommMngr::getState() const {
  Lock held = hold();
  return ioState;
}

void CommMngr::setIoState(int state) {
  Lock held = hold();
  ioState = state;
  // Clearing the retry pause lets the next tick prepare at once instead of waiting out a back-off
  // left from an earlier failure.
  if (state == kPreparing) resetRetry();
}

bool CommMngr::isConnected() const {
  Lock held = hold();
  return ioState == kCommunicating;
}

bool CommMngr::isListFull() const {
  Lock held = hold();
  return m_messageList.size() >= capacity;
}

int CommMngr::pendingCount() const {
  Lock held = hold();
  return static_cast<int>(m_messageList.size());
}

int CommMngr::getLoad() const {
  Lock held = hold();
  return load;
}

bool CommMngr::isLogicalsEnabled() const {
  Lock held = hold();
  return logicalsEnabled;
}

std::string CommMngr::getDeviceVersion() const {
  Lock held = hold();
  return deviceVersion;
}

bool CommMngr::isShutdownPending() const {
  Lock held = hold();
  return shutdownPending;
}

void CommMngr::setShutdownPending(bool pending) {
  Lock held = hold();
  shutdownPending = pending;
}

int CommMngr::getFailCount() const {
  Lock held = hold();
  return failCount;
}

int CommMngr::getMessageTimeout() const {
  Lock held = hold();
  return owner != nullptr ? owner->getMessageTimeout() : 0;
}

std::uint64_t CommMngr::answeredCount() const {
  Lock held = hold();
  return answered;
}

void CommMngr::tick(int ms) {
  Lock held = hold();
  // Only a positive wait is reduced, so the wait stops at its first value at or below zero: 30
  // with a 50 ms tick becomes -20 and stays there.
  if (retryWaitMs > 0) retryWaitMs -= ms;
  // The order matters: supervision may change ioState first, and replies are read before ageing so
  // that a reply arriving in this tick completes its message before it can expire.
  checkCommStatus();
  if (ioState == kCommunicating) getMessage();
  checkMessageTimeout(ms);
}

// ---------------------------------------------------------------------------
// The message list

int CommMngr::nextSeq() {
  int seq = lastSeq;
  // Tries each number once, starting after the last one handed out, so numbers are reused in turn;
  // lastSeq 99 gives 100, which is skipped, and then 101.
  for (int tries = 0; tries < 255; ++tries) {
    // 255 % 255 + 1 is 1 and 254 % 255 + 1 is 255, so 0 never comes out and remains free for
    // spontaneous telegrams and for the full result.
    seq = seq % 255 + 1;  // 1..255, 255 is followed by 1
    // 100 belongs to connection supervision's telegrams: a late answer to
    // one of them must never be taken for the reply of a list message.
    if (seq != kSupervisionSeq && m_messageList.count(seq) == 0) {
      lastSeq = seq;
      return seq;
    }
  }
  return 0;
}

void CommMngr::updateLoad() {
  // Integer form of r = size / capacity against 0.2, 0.6 and 0.8; between
  // 0.6 and 0.8 (both included) the level stays as it was.
  const std::size_t size = m_messageList.size();
  // With capacity 10, sizes 0 and 1 give level 0, sizes 2 to 5 give 1, 9 gives kLoadBusy and 10
  // gives kLoadFull. Sizes 6 to 8 keep the old level, so a busy list that shrinks to 7 stays busy
  // until it drops to 5. Capacity 0 counts as full.
  if (capacity == 0 || size >= capacity) {
    load = kLoadFull;
  } else if (size * 5 < capacity) {
    load = 0;
  } else if (size * 5 < capacity * 3) {
    load = 1;
  } else if (size * 5 > capacity * 4) {
    load = kLoadBusy;
  }
}

// The load is not updated here; callers call updateLoad themselves.
CMessage* CommMngr::unlist(int seq) {
  auto entry = m_messageList.find(seq);
  if (entry == m_messageList.end()) return nullptr;
  CMessage* message = entry->second;
  m_messageList.erase(entry);
  return message;
}

void CommMngr::deleteListMessages() {
  for (auto& [seq, message] : m_messageList) delete message;
  m_messageList.clear();
  updateLoad();
}

int CommMngr::send(qk_dev_handle* dev, int length, const std::uint8_t* bytes, std::uint32_t wparam, int seq) {
  Lock held = hold();
  const int result = link.write(dev, length, bytes, wparam, seq);
  if (messageDebugOn()) {
    // A negative length is logged as an empty telegram.
    const std::string text = telegramText(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (result == 0) {
      printer().print("CommMngr::send <%d>%s", seq, text.c_str());
    } else {
      printer().print("CommMngr::send ERROR:%d  <%d>%s", result, seq, text.c_str());
    }
  }
  return result;
}

int CommMngr::read(qk_dev_handle* dev, int* length, std::uint8_t* buffer, int* seq) {
  Lock held = hold();
  const int result = link.read(dev, length, buffer, seq);
  if (result == 0 && messageDebugOn()) {
    const std::size_t count = *length > 0 ? static_cast<std::size_t>(*length) : 0;
    printer().print("CommMngr::read <%d>%s", *seq, telegramText(buffer, count).c_str());
  }
  return result;
}

bool CommMngr::sendMessage(CMessage* message) {
  Lock held = hold();
  // Fullness is checked before nextSeq so that a full list does not advance lastSeq.
  const int seq = m_messageList.size() >= capacity ? 0 : nextSeq();
  if (seq == 0) {
    if (debugOn()) printer().print("CTopic.sendMessage: m_messageList full");
    return false;
  }
  // The message is listed before the write so that its number is taken. If the write fails, unlist
  // removes it again and the caller still owns the message, which is what deleteOnRefusal relies
  // on.
  m_messageList[seq] = message;
  message->setSeq(seq);

  const std::vector<std::uint8_t>& telegram = message->getTelegram();
  int result = 0;
  // A 500-byte telegram sends its 4-byte header with each piece and its 496 data bytes as pieces
  // of 237, 237 and 22 bytes. Byte 1 becomes 0, 1 and then 0x82, because 0x80 marks the last
  // piece, and every piece carries the same sequence number. 4 + 237 = 241, so anything up to 241
  // bytes goes out in one write.
  if (telegram.size() <= kMaxPieceTelegram) {
    result = send(&device, static_cast<int>(telegram.size()), telegram.data(), 0, seq);
  } else {
    if (messageDebugOn()) printer().print("CommMngr::writeDevice:must split: %s", telegramText(telegram).c_str());
    std::uint8_t piece[4 + kPieceData];
    std::memcpy(piece, telegram.data(), 4);
    std::size_t position = 4;
    // Stops at the first failed write; pieces written earlier stay written.
    for (int number = 0; result == 0 && position < telegram.size(); ++number) {
      const std::size_t remaining = telegram.size() - position;
      const bool last = remaining <= kPieceData;
      const std::size_t count = last ? remaining : kPieceData;
      piece[1] = static_cast<std::uint8_t>(last ? 0x80 + number : number);
      std::memcpy(piece + 4, telegram.data() + position, count);
      result = send(&device, static_cast<int>(4 + count), piece, 0, seq);
      position += count;
    }
  }
  if (result != 0) {
    if (result != -6) printer().print("CommMngr::sendMessage: error in qk_dev_write : %d  SEQ=%d", result, seq);
    unlist(seq);
    updateLoad();
    return false;
  }
  updateLoad();
  return true;
}

bool CommMngr::postIfNotBusy(CMessage* message, bool deleteOnRefusal) {
  Lock held = hold();
  // Short-circuiting means sendMessage runs only when the manager is connected and not busy. Level
  // kLoadFull is not kLoadBusy, so a full list still reaches sendMessage, which refuses it.
  const bool accepted = ioState == kCommunicating && load != kLoadBusy && sendMessage(message);
  if (!accepted && deleteOnRefusal) delete message;
  return accepted;
}

bool CommMngr::post(CMessage* message) { return postIfNotBusy(message, true); }

bool CommMngr::postAlways(CMessage* message, bool deleteOnRefusal) {
  Lock held = hold();
  const bool accepted = ioState == kCommunicating && sendMessage(message);
  if (!accepted && deleteOnRefusal) delete message;
  return accepted;
}

void CommMngr::getMessage() {
  Lock held = hold();
  std::uint8_t buffer[CommLink::kReadBufferSize];
  for (;;) {
    int length = 0;
    int seq = 0;
    // Reads until the link returns non-zero, handling each telegram as it comes.
    if (read(&device, &length, buffer, &seq) != 0) return;
    // The library never delivers more than 256 bytes; a length outside that
    // would read past the buffer.
    const std::size_t count = static_cast<std::size_t>(std::clamp(length, 0, CommLink::kReadBufferSize - 1));

    // Sequence number 0 marks a telegram the instrument sent by itself; without a spontaneous
    // receiver it is dropped.
    if (seq == 0) {
      if (spontaneousReceiver != nullptr) {
        auto message = std::make_unique<CMessage>(nullptr, 0, CMessage::SPONTAN, this);
        message->setReply(buffer, count);
        replies[spontaneousReceiver].push_back(message.release());
      }
      continue;
    }
    auto entry = m_messageList.find(seq);
    // The answer to an expired or withdrawn message, or to a supervision telegram numbered 100,
    // finds no entry and is only logged.
    if (entry == m_messageList.end()) {
      printer().print("CommMngr::getMessage: got message with wrong sequence number SEQ=%d l=%d <%Fs>", seq,
                      static_cast<int>(count), telegramText(buffer, count).c_str());
      continue;
    }
    CMessage* message = entry->second;
    bool complete = true;
    // A pieced reply starts with 0x81. The first piece is kept whole with its header, and each
    // later piece adds only what follows its 4-byte header. The message completes when byte 1 has
    // bit 0x80 set, as in pieces numbered 0x00, 0x01 and 0x82. A 0x81 telegram of one byte never
    // completes.
    if (count > 0 && buffer[0] == 0x81) {
      if (message->getReply().empty()) {
        message->setReply(buffer, count);
      } else if (count > 4) {
        message->appendReply(buffer + 4, count - 4);
      }
      complete = count > 1 && (buffer[1] & 0x80) != 0;
    } else {
      message->setReply(buffer, count);
    }
    // Until it is complete the message stays listed and keeps ageing. answered counts completions
    // only, not single pieces.
    if (complete) {
      m_messageList.erase(entry);
      replies[message->getClient()].push_back(message);
      ++answered;
      updateLoad();
    }
  }
}

bool CommMngr::sendMessageAndWait(CMessage* message) {
  Lock held = hold();
  if (!sendMessage(message)) {
    printer().print("CommMngr::sendMessageAndWait: could not send message:");
    message->printDebug();
    // sendMessage leaves a refused message with the caller, so it is deleted here.
    delete message;
    return false;
  }
  CommMngrClient* client = message->getClient();
  for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
    link.sleepMs(kWaitStepMs);
    // getMessage may complete other messages too; takeFinished picks out only this one and leaves
    // the rest queued in order.
    getMessage();
    // Only the awaited message is taken: what else finished for the client
    // meanwhile (a spontaneous telegram's values, another reply) is the
    // client's to handle on its next tick.
    if (!takeFinished(client, message)) continue;
    const std::vector<std::uint8_t>& reply = message->getReply();
    // 'q' means success and the caller keeps the message. For an 'e' reply, the next two bytes are
    // printed in hex, or 0 where they are missing.
    if (!reply.empty() && reply[0] == 'q') return true;
    if (!reply.empty() && reply[0] == 'e') {
      const unsigned first = reply.size() > 1 ? reply[1] : 0;
      const unsigned second = reply.size() > 2 ? reply[2] : 0;
      printer().print("CommMngr::sendMessageAndWait: got error msg: %x %x", first, second);
    } else {
      printer().print("CommMngr::sendMessageAndWait: got wrong reply ");
    }
    delete message;
    return false;
  }
  // No reply completed the message, so it is still listed; withdraw deletes it, and so every false
  // result ends with the message deleted.
  withdraw(message->getSeq(), client);
  printer().print("CommMngr::sendMessageAndWait: error: no reply");
  return false;
}

void CommMngr::withdraw(int seq, const CommMngrClient* client) {
  Lock held = hold();
  auto entry = m_messageList.find(seq);
  // Checking the client as well protects a reused number: after the original message expired, seq
  // may belong to another client's message.
  if (entry == m_messageList.end() || entry->second->getClient() != client) return;
  delete entry->second;
  m_messageList.erase(entry);
  updateLoad();
}

bool CommMngr::takeFinished(CommMngrClient* client, CMessage* message) {
  auto entry = replies.find(client);
  if (entry == replies.end()) return false;
  auto found = std::find(entry->second.begin(), entry->second.end(), message);
  if (found == entry->second.end()) return false;
  entry->second.erase(found);
  // Empty entries are erased both here and in takeReply, so every entry in replies holds at least
  // one message, and takeReply's front() depends on that.
  if (entry->second.empty()) replies.erase(entry);
  return true;
}

CMessage* CommMngr::takeReply(CommMngrClient* client) {
  Lock held = hold();
  auto entry = replies.find(client);
  if (entry == replies.end()) return nullptr;
  CMessage* message = entry->second.front();
  entry->second.pop_front();
  if (entry->second.empty()) replies.erase(entry);
  return message;
}

CMessage* CommMngr::takeReplyBytes(CommMngrClient* client, std::uint8_t* buffer, std::size_t capacityBytes,
                                   int& length) {
  Lock held = hold();
  CMessage* message = takeReply(client);
  if (message == nullptr) return nullptr;
  const std::vector<std::uint8_t>& reply = message->getReply();
  // A 300-byte reply and a 256-byte buffer copy 256 bytes and set length to 256.
  const std::size_t count = std::min(reply.size(), capacityBytes);
  if (count > 0) std::memcpy(buffer, reply.data(), count);
  length = static_cast<int>(count);
  return message;
}

void CommMngr::dropClient(CommMngrClient* client) {
  Lock held = hold();
  auto entry = replies.find(client);
  if (entry != replies.end()) {
    for (CMessage* message : entry->second) delete message;
    replies.erase(entry);
  }
  // Once the client's listed messages are deleted, a late reply finds no entry and is logged
  // instead of being queued for a client that has gone.
  for (auto it = m_messageList.begin(); it != m_messageList.end();) {
    if (it->second->getClient() == client) {
      delete it->second;
      it = m_messageList.erase(it);
    } else {
      ++it;
    }
  }
  updateLoad();
}

void CommMngr::itemIsInvalid(const CQKPoint* item) {
  Lock held = hold();
  if (item == nullptr) return;
  const CMessage::ItemId id = item->getId();
  // The messages stay listed, so their numbers stay taken and their replies still match.
  for (auto& [seq, message] : m_messageList) {
    if (message->getItemId() != id) continue;
    message->clearItem();
    if (debugOn()) {
      printer().print("CommMngr::itemIsInvalid: removed invalid item %s from message list. Sequence number:<%ld>",
                      item->getName().c_str(), static_cast<long>(seq));
    }
  }
}

namespace {

// The name of the poll item a message concerns, or "" when it is gone.
std::string pollItemName(CMessage::ItemId id) {
  PollItem* item = findPollItem(id);
  return item != nullptr ? item->getName() : std::string();
}

}  // namespace

void CommMngr::dumpMessageList() {
  Lock held = hold();
  for (auto& [seq, message] : m_messageList) {
    printer().print("CommMngr::dumpMessageList: name: %s time:%ld sn:<%ld> ",
                    pollItemName(message->getItemId()).c_str(), static_cast<long>(message->getAge()),
                    static_cast<long>(seq));
  }
}

int CommMngr::getDump(std::string& out) {
  Lock held = hold();
  out.clear();
  // When the device is closed, the library is not asked and 0 is returned.
  if (ioState == kClosed) return 0;
  // The buffer starts zeroed, so a dump the library leaves unfilled reads as no lines.
  std::vector<char> dump(QK_DUMP_DEVICE_SIZE, '\0');
  const int result = link.gstat(&device, 0, dump.data());
  // A series of NUL-terminated lines ended by an empty line.
  for (std::size_t position = 0; position < dump.size() && dump[position] != '\0';) {
    const std::size_t end = std::find(dump.begin() + static_cast<std::ptrdiff_t>(position), dump.end(), '\0') -
                            dump.begin();
    out.append(dump.data() + position, end - position);
    out += '\n';
    position = end + 1;
  }
  return result;
}

bool CommMngr::checkMessageTimeout(int ms) {
  Lock held = hold();
  const int timeout = owner != nullptr ? owner->getMessageTimeout() : 0;
  bool expired = false;
  for (auto it = m_messageList.begin(); it != m_messageList.end();) {
    CMessage* message = it->second;
    const int seq = it->first;
    message->addAge(ms);
    // Expiry needs an age strictly above the time-out: with 1000 ms and 100 ms ticks, a message
    // survives the tick that brings it to 1000 and expires at 1100. Without an owner the time-out
    // is 0, so any message expires on the first tick with ms > 0.
    if (message->getAge() <= timeout) {
      ++it;
      continue;
    }
    printer().print("checkMessageTimeout: timeout for message with sequence number <%ld>", static_cast<long>(seq));
    // A closing group expires its messages as usual: its close waits for
    // them, and a message kept for ever would keep the close waiting.
    if (shutdownPending) {
      printer().print("CommMngr::checkMessageTimeout: message timeout while group: %Fs shutdown pending", getNameC());
    }
    // Item id 0 means no item. When a found item's class does not fit the message kind, the
    // dynamic_cast yields null and the item is left alone.
    PollItem* pollItem = message->getItemId() != 0 ? findPollItem(message->getItemId()) : nullptr;
    switch (message->getKind()) {
      case CMessage::POKE:
        if (auto* item = dynamic_cast<CQKPoint*>(pollItem)) {
          printer().print("checkMessageTimeout: timeout for poke-msg Seq=%d P:%Fs", seq, item->getName().c_str());
          // An expired poke no longer counts as pending, and a logical item of type 'U' is also
          // set back to false.
          item->decrementPendingPokes();
          if (item->testFlag(CQKPoint::itemLogical) && item->getLogicalType() == 'U') item->setValue(false);
        }
        break;
      case CMessage::POLL:
        if (auto* item = dynamic_cast<CQKPoint*>(pollItem)) {
          item->setState(PollItem::updated);
          printer().print("checkMessageTimeout: timeout for poll-msg Seq=%d P:%Fs", seq, item->getName().c_str());
        }
        break;
      case CMessage::BLOCKPOLL:
        if (auto* block = dynamic_cast<CBitBlock*>(pollItem)) {
          block->setState(PollItem::updated);
          printer().print("checkMessageTimeout: timeout for block-msg Seq=%d A:%d", seq,
                          static_cast<int>(block->getStartAddress()));
        }
        break;
      case CMessage::SIMPLE:
      case CMessage::PHCONFIG:
        break;
      default:
        printer().print("CommMngr::checkMessageTimeout: wrong message type");
        break;
    }
    // erase returns the next position before the message is deleted, and the load is recomputed
    // after each expiry.
    it = m_messageList.erase(it);
    delete message;
    updateLoad();
    expired = true;
  }
  return expired;
}

bool CommMngr::closeDevice() {
  Lock held = hold();
  if (debugOn()) printer().print("qk_dev_close()");
  // The close result is ignored; the handle is marked closed and true is returned in any case.
  link.close(&device);
  markClosed();
  return true;
}

void CommMngr::cleanup() {
  Lock held = hold();
  // The pause happens only when a switch-off was actually sent, and it is taken while the lock is
  // held.
  if (beginCleanup()) link.sleepMs(kCleanupPauseMs);
  endCleanup();
}

bool CommMngr::beginCleanup() {
  Lock held = hold();
  // Listed messages are deleted first, so a reply that arrives during the pause finds no entry.
  deleteListMessages();
  printer().print("CommMngr::cleanup: communication with Group %Fs closed", getNameC());
  if (!deviceOpen()) return false;
  static const std::uint8_t kSpontaneousOff[] = {'p', 's', 's', 0, 0};
  // Number 100 keeps this telegram outside the list, so any answer to it is logged as an unknown
  // number; the write result is not checked.
  send(&device, sizeof kSpontaneousOff, kSpontaneousOff, 0, kSupervisionSeq);
  return true;
}

void CommMngr::endCleanup() {
  Lock held = hold();
  if (deviceOpen()) closeDevice();
  ioState = kClosed;
  // Resetting the retry state means a later reopening starts with no back-off pending and no
  // version lines logged.
  resetRetry();
}
