// What an instrument sends back to a communication manager, as the manager
// reads it: telegrams with any sequence number (one a waiting message holds,
// 0 for a spontaneous telegram, or one nobody holds) and any bytes, replies
// in pieces (first byte 0x81, with or without the end bit in byte 1), mixed
// with sending messages (also long ones that go out in pieces), taking
// replies, time-outs, dropping clients, failing writes and a connection that
// comes and goes. The manager runs over a scripted link in state 3; the "V"
// of its preparation is answered as a KM4404 (family 1).
//
// No input may crash, leak or touch freed memory, and:
//   - the message list never holds more than 10 messages;
//   - a message's telegram goes out whole up to 241 bytes, else in pieces
//     that carry its header and together its bytes, the last one marked;
//   - a finished reply is never longer than everything read with its
//     sequence number while the message held that number;
//   - a spontaneous message carries the bytes of a telegram read with
//     sequence number 0, in the order they were read;
//   - takeReplyBytes copies min(reply, buffer) bytes, never more than the
//     buffer, and they are the reply's first bytes;
//   - every message the manager accepted is deleted by the manager or
//     handed back, once.
//
// Input: one byte of settings (bit 0: message debug output on), then
// operations, each an operation byte and its argument bytes; missing bytes
// read as 0.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "comm/comm_mngr.h"
#include "comm/message.h"
#include "logging/log.h"
#include "support/comm_test_support.h"
#include "support/scripted_comm_link.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::NamedClient;
using lumbra::test::ScriptedCommLink;
using lumbra::test::TestGroup;
using Bytes = std::vector<uint8_t>;

#define REQUIRE(condition)                                                                 \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      fprintf(stderr, "get_message_fuzz: violated: %s (line %d)\n", #condition, __LINE__); \
      abort();                                                                             \
    }                                                                                      \
  } while (0)

struct Rig;

// A message that tells the rig when it is deleted, and counts the bytes read
// with its sequence number while it held it.
class TrackedMessage : public CMessage {
 public:
  TrackedMessage(Rig& rig, const Bytes& telegram, int kind, CommMngrClient* client);
  ~TrackedMessage() override;
  size_t credit = 0;

 private:
  Rig& rig;
};

// The scripted link, plus what every successful read delivered.
class ObservedLink : public ScriptedCommLink {
 public:
  explicit ObservedLink(Rig& rig) : rig(rig) {}
  int read(qk_dev_handle* handle, int* length, uint8_t* buffer, int* seq) override;

 private:
  Rig& rig;
};

struct Rig {
  Rig() : link(*this), group("FUZZ", 2) {
    // The preparation's "V" gets a KM4404's identification.
    link.onWrite = [this](const ScriptedCommLink::Telegram& t) {
      if (t.seq == CommMngr::kSupervisionSeq && t.data == Bytes{'V'}) {
        link.deliver(CommMngr::kSupervisionSeq, "QV4404 V1.00");
      }
    };
    manager = std::make_unique<CommMngr>(link);
    manager->init(&group, group.lock);
    manager->setSpontaneousReceiver(&spontaneous);
  }

  ObservedLink link;
  TestGroup group;
  NamedClient clientA{"A"};
  NamedClient clientB{"B"};
  NamedClient spontaneous{"SPONTANEOUS"};
  // Messages alive that the manager accepted, and those handed back.
  std::set<TrackedMessage*> live;
  // Which accepted message last got each sequence number.
  std::map<int, TrackedMessage*> seqHolder;
  // Telegrams read with sequence number 0, oldest first.
  std::deque<Bytes> spontaneousRead;
  // Declared last: destroyed first, while the bookkeeping above still exists.
  std::unique_ptr<CommMngr> manager;
};

TrackedMessage::TrackedMessage(Rig& rig, const Bytes& telegram, int kind, CommMngrClient* client)
    : CMessage(telegram, kind, client), rig(rig) {}

TrackedMessage::~TrackedMessage() {
  rig.live.erase(this);
  for (auto it = rig.seqHolder.begin(); it != rig.seqHolder.end();) {
    it = it->second == this ? rig.seqHolder.erase(it) : std::next(it);
  }
}

int ObservedLink::read(qk_dev_handle* handle, int* length, uint8_t* buffer, int* seq) {
  const int result = ScriptedCommLink::read(handle, length, buffer, seq);
  if (result != 0) return result;
  REQUIRE(*length >= 0 && *length <= 256);
  if (*seq == 0) rig.spontaneousRead.emplace_back(buffer, buffer + *length);
  auto holder = rig.seqHolder.find(*seq);
  if (holder != rig.seqHolder.end()) holder->second->credit += static_cast<size_t>(*length);
  return 0;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool more() const { return position < size; }
  uint8_t next() { return position < size ? data[position++] : 0; }

 private:
  const uint8_t* data;
  size_t size;
  size_t position = 0;
};

CommMngrClient* chooseClient(Rig& rig, uint8_t choice) {
  switch (choice % 3) {
    case 0: return &rig.clientA;
    case 1: return &rig.clientB;
    default: return &rig.spontaneous;
  }
}

// The pieces written for `message` since `before` put its telegram back
// together exactly.
void checkWritten(const Rig& rig, size_t before, const CMessage& message) {
  const Bytes& telegram = message.getTelegram();
  const auto& written = rig.link.written;
  REQUIRE(written.size() > before);
  if (telegram.size() <= CommMngr::kMaxPieceTelegram) {
    REQUIRE(written.size() == before + 1);
    REQUIRE(written[before].seq == message.getSeq());
    REQUIRE(written[before].data == telegram);
    return;
  }
  const size_t pieces = (telegram.size() - 4 + CommMngr::kPieceData - 1) / CommMngr::kPieceData;
  REQUIRE(written.size() == before + pieces);
  Bytes joined(telegram.begin(), telegram.begin() + 4);
  for (size_t i = 0; i < pieces; ++i) {
    const Bytes& piece = written[before + i].data;
    REQUIRE(written[before + i].seq == message.getSeq());
    REQUIRE(piece.size() > 4 && piece.size() <= CommMngr::kMaxPieceTelegram);
    REQUIRE(piece[0] == telegram[0] && piece[2] == telegram[2] && piece[3] == telegram[3]);
    REQUIRE(piece[1] == static_cast<uint8_t>(i + 1 == pieces ? 0x80 + i : i));
    joined.insert(joined.end(), piece.begin() + 4, piece.end());
  }
  joined[1] = telegram[1];
  REQUIRE(joined == telegram);
}

void sendOne(Rig& rig, Input& in) {
  const uint8_t how = in.next();
  static const size_t kEdges[] = {1, 240, 241, 242, 4 + CommMngr::kPieceData, 5 + CommMngr::kPieceData,
                                  4 + 2 * CommMngr::kPieceData, 5 + 2 * CommMngr::kPieceData};
  size_t length = 0;
  switch ((how >> 1) & 3) {
    case 0: length = in.next() % 16; break;  // 0: refused by the link
    case 1: length = in.next(); break;
    case 2: length = 242 + 3 * static_cast<size_t>(in.next()); break;
    default: length = kEdges[in.next() % std::size(kEdges)]; break;
  }
  const uint8_t fill = in.next();
  Bytes telegram(length);
  for (size_t i = 0; i < length; ++i) telegram[i] = static_cast<uint8_t>(fill + i);
  CommMngrClient* client = (how & 1) != 0 ? &rig.clientB : &rig.clientA;
  auto* message = new TrackedMessage(rig, telegram, CMessage::SIMPLE, client);

  const size_t before = rig.link.written.size();
  bool accepted = false;
  switch ((how >> 3) & 3) {
    case 2: accepted = rig.manager->postAlways(message, false); break;
    case 3: accepted = rig.manager->postIfNotBusy(message, false); break;
    default: accepted = rig.manager->sendMessage(message); break;
  }
  if (!accepted) {
    delete message;
    return;
  }
  REQUIRE(message->getSeq() >= 1 && message->getSeq() <= 255);
  checkWritten(rig, before, *message);
  rig.live.insert(message);
  rig.seqHolder[message->getSeq()] = message;
}

void deliverOne(Rig& rig, Input& in) {
  const uint8_t how = in.next();
  int seq = 0;
  switch (how & 3) {
    case 0:
    case 1:
      if (!rig.seqHolder.empty()) {
        auto holder = rig.seqHolder.begin();
        std::advance(holder, in.next() % rig.seqHolder.size());
        seq = holder->first;
      } else {
        seq = 1;
      }
      break;
    case 2: seq = 0; break;
    default: seq = in.next(); break;
  }
  size_t length = in.next();
  if ((how & 0x40) != 0) length += in.next();  // beyond 256: the link cuts it
  Bytes data(length);
  for (size_t i = 0; i < length; ++i) data[i] = in.more() && (how & 0x80) != 0 ? in.next() : static_cast<uint8_t>(i);
  switch ((how >> 2) & 3) {
    case 0:  // last or only piece
      if (length > 0) data[0] = 0x81;
      if (length > 1) data[1] |= 0x80;
      break;
    case 1:  // a piece with more to come
      if (length > 0) data[0] = 0x81;
      if (length > 1) data[1] &= 0x7f;
      break;
    default: break;  // as the input says
  }
  rig.link.deliver(seq, std::move(data));
}

void takeOne(Rig& rig, Input& in) {
  const uint8_t how = in.next();
  CommMngrClient* client = chooseClient(rig, how);
  CMessage* taken = nullptr;
  if ((how & 4) != 0) {
    taken = rig.manager->takeReply(client);
  } else {
    const size_t capacity = (how & 8) != 0 ? in.next() : 256;
    auto buffer = std::make_unique<uint8_t[]>(capacity);  // exactly this size: ASan sees any overrun
    int length = -1;
    taken = rig.manager->takeReplyBytes(client, buffer.get(), capacity, length);
    if (taken != nullptr) {
      const Bytes& reply = taken->getReply();
      REQUIRE(length >= 0 && static_cast<size_t>(length) <= capacity);
      REQUIRE(static_cast<size_t>(length) == std::min(reply.size(), capacity));
      REQUIRE(length == 0 || memcmp(buffer.get(), reply.data(), static_cast<size_t>(length)) == 0);
    }
  }
  if (taken == nullptr) return;
  REQUIRE(taken->getClient() == client || (client == &rig.spontaneous && taken->getClient() == rig.manager.get()));
  if (client == &rig.spontaneous) {
    REQUIRE(taken->getKind() == CMessage::SPONTAN);
    // Telegrams that supervision read and dropped are skipped.
    while (!rig.spontaneousRead.empty() && rig.spontaneousRead.front() != taken->getReply()) {
      rig.spontaneousRead.pop_front();
    }
    REQUIRE(!rig.spontaneousRead.empty());
    rig.spontaneousRead.pop_front();
    delete taken;
    return;
  }
  auto* tracked = dynamic_cast<TrackedMessage*>(taken);
  REQUIRE(tracked != nullptr && rig.live.count(tracked) == 1);
  REQUIRE(taken->getReply().size() <= tracked->credit);
  delete taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The manager's lines go nowhere (without a target they would go to
  // standard error).
  lumbra::test::discardLogLines();

  Input in(data, size);
  messageDebugLevel.store((in.next() & 1) != 0 ? 3 : 0);
  {
    Rig rig;
    for (int i = 0; i < 3; ++i) rig.manager->tick(0);
    REQUIRE(rig.manager->getState() == CommMngr::kCommunicating);

    while (in.more()) {
      switch (in.next() % 10) {
        case 0: sendOne(rig, in); break;
        case 1: deliverOne(rig, in); break;
        case 2: rig.manager->getMessage(); break;
        case 3: takeOne(rig, in); break;
        case 4: rig.manager->checkMessageTimeout(50 * in.next()); break;
        case 5: {
          CommMngrClient* client = chooseClient(rig, in.next());
          rig.manager->dropClient(client);
          if (client == &rig.spontaneous) rig.spontaneousRead.clear();
          break;
        }
        case 6: rig.manager->tick(20 * in.next()); break;
        case 7: rig.link.writeResults.push_back((in.next() & 1) != 0 ? -6 : -4); break;
        case 8: rig.link.aliveValue = in.next() & 1; break;
        default: rig.manager->setShutdownPending((in.next() & 1) != 0); break;
      }
      REQUIRE(rig.manager->pendingCount() >= 0 && rig.manager->pendingCount() <= 10);
    }
    // What is still waiting for its client comes back once.
    for (NamedClient* client : {&rig.clientA, &rig.clientB}) {
      while (CMessage* taken = rig.manager->takeReply(client)) {
        auto* tracked = dynamic_cast<TrackedMessage*>(taken);
        REQUIRE(tracked != nullptr && rig.live.count(tracked) == 1 && taken->getReply().size() <= tracked->credit);
        delete taken;
      }
    }
    rig.manager.reset();
    REQUIRE(rig.live.empty());
  }
  messageDebugLevel.store(0);
  return 0;
}
