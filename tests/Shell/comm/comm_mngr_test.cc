// The communication manager in-process, over a scripted link: the message
// list (sequence numbers, capacity, load levels), long telegrams in pieces
// and replies in pieces, spontaneous telegrams, sendMessageAndWait, time-outs
// per message kind, cleanup, and connection supervision's order of
// telegrams, its refusals and the pace at which it retries.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/comm_mngr.h"
#include "comm/message.h"
#include "items/bit_block.h"
#include "items/qk_point.h"
#include "logging/log.h"
#include "support/comm_test_support.h"
#include "support/scripted_comm_link.h"
#include "support/shell_test_support.h"

namespace {

using lumbra::test::CapturedLog;
using lumbra::test::CountingReconnectClient;
using lumbra::test::NamedClient;
using lumbra::test::ScriptedCommLink;
using lumbra::test::TestGroup;
using lumbra::test::TestOwner;
using Bytes = std::vector<std::uint8_t>;

// Copies each char into one byte, so a std::string built with an explicit length keeps its
// embedded NULs; telegrams and replies are compared as byte vectors throughout.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Counts the lines that end with `text`.
int count(const CapturedLog& log, const std::string& text) {
  int n = 0;
  // Only the end of a line is compared, so the prefix a log line carries before the group name
  // does not matter, and each line counts at most once.
  for (const std::string& line : log.lines()) n += line.ends_with(text) ? 1 : 0;
  return n;
}

// A message that counts its destruction, to show who deleted it.
class CountedMessage : public CMessage {
 public:
  // The kind defaults to SIMPLE; the counter behind deaths must outlive the message, because the
  // destructor writes through it.
  CountedMessage(const Bytes& telegram, CommMngrClient* client, int* deaths, int kind = CMessage::SIMPLE)
      : CMessage(telegram, kind, client), deaths(deaths) {}
  // Each destruction adds one, so a test compares the counter before and after a call to see
  // whether the manager or the caller deleted the message.
  ~CountedMessage() override { ++*deaths; }

 private:
  // Not owned; it points at the fixture's counter, which is declared before the manager.
  int* deaths;
};

// A manager over a scripted link, brought to state 3 without any exchange
// (model 2 is family 1: identification alone prepares it).
class CommMngrTest : public ::testing::Test {
 protected:
  // The model is set before init, and the spontaneous receiver is a separate client, so tests can
  // tell spontaneous telegrams apart from replies to client.
  void SetUp() override {
    group.setModel(2);
    manager.init(&group, group.lock);
    manager.setSpontaneousReceiver(&spontaneous);
  }

  // Drives the manager to state 3: open, alive, identification answered.
  void connect() {
    // Only the identification telegram "V" is answered, under the same sequence number it was
    // written with; any other telegram written while connecting gets no answer.
    link.onWrite = [this](const ScriptedCommLink::Telegram& t) {
      if (t.data == bytesOf("V")) link.deliver(t.seq, "QV4404 V1.00");
    };
    // At most three ticks of 50 ms, stopping early once connected; the ASSERT ends a test whose
    // manager does not connect within them.
    for (int i = 0; i < 3 && !manager.isConnected(); ++i) manager.tick(50);
    ASSERT_TRUE(manager.isConnected());
    // The responder and the record of written telegrams are cleared, so each test scripts its own
    // answers and sees only the telegrams it caused.
    link.onWrite = nullptr;
    link.written.clear();
  }

  // Sends a message of `client` and returns its sequence number.
  int sendOne(CommMngrClient* client, const std::string& telegram = std::string("mrd\x00\x0d", 5)) {
    // The default telegram is five bytes with an embedded NUL, hence the explicit length; once
    // sendMessage accepts it, the message is deleted by takeReply's caller, by dropClient or by
    // cleanup.
    auto* message = new CMessage(bytesOf(telegram), CMessage::SIMPLE, client);
    // EXPECT and not ASSERT, because the helper returns a value; after a refusal getSeq gives -1,
    // as the full-list test shows.
    EXPECT_TRUE(manager.sendMessage(message));
    return message->getSeq();
  }

  // Members are destroyed in reverse order, so the log outlives the manager and catches every line
  // it writes, including lines written on destruction.
  CapturedLog log;
  // Destroyed after the manager, which may still delete counted messages.
  int deaths = 0;
  // Declared before the manager, which binds to it in its member initializer; the link therefore
  // exists before the manager and is destroyed after it.
  ScriptedCommLink link;
  // init receives it together with its lock; tests change its model, time-out, port, slave address
  // and configuration id before the first tick that uses them.
  TestGroup group;
  NamedClient client{"UpdateMngr"};
  // Receives telegrams delivered under sequence number 0, unless a test sets another receiver or
  // none.
  NamedClient spontaneous{"Spontaneous"};
  // Initialized in declaration order, after link, so the reference it takes is to a constructed
  // object.
  CommMngr manager{link};
};

// ---------------------------------------------------------------------------
// Sequence numbers, capacity, load

TEST_F(CommMngrTest, SequenceNumbersWrapTo1AndSkipNumbersStillWaitingAnd100) {
  connect();
  EXPECT_EQ(sendOne(&client), 1);  // stays waiting throughout
  // Every other message is answered and taken at once, so at most two are ever waiting while the
  // numbers run once through 2 to 255.
  for (int expected = 2; expected <= 255; ++expected) {
    if (expected == 100) continue;  // the connection check's number
    const int seq = sendOne(&client);
    ASSERT_EQ(seq, expected);
    // The answer must carry the message's own number; getMessage files it as finished for client,
    // and takeReply hands the message back for deletion.
    link.deliver(seq, "q");
    manager.getMessage();
    delete manager.takeReply(&client);
  }
  // Traced: the last number given out was 255; the next wraps to 1, which is still waiting, so the
  // manager moves on to 2.
  EXPECT_EQ(sendOne(&client), 2) << "1 is still waiting, 0 is never used";
  // The unanswered 1 plus the new 2.
  EXPECT_EQ(manager.pendingCount(), 2);
}

TEST_F(CommMngrTest, FullListRefusesAndPostDeletesWhatItRefuses) {
  connect();
  // A global switch; this test sets it and resets it at its end, since other tests see the same
  // variable.
  debugEnabled = 1;
  // Ten accepted messages fill the list; the pendingCount of 10 at the end confirms the capacity.
  for (int i = 0; i < 10; ++i) sendOne(&client);
  EXPECT_TRUE(manager.isListFull());

  deaths = 0;
  auto* refused = new CountedMessage(bytesOf("mrd"), &client, &deaths);
  EXPECT_FALSE(manager.sendMessage(refused));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CTopic.sendMessage: m_messageList full"));
  EXPECT_EQ(deaths, 0) << "sendMessage leaves a refused message to its caller";
  // -1 shows that a refused message never received a sequence number.
  EXPECT_EQ(refused->getSeq(), -1);
  // With false as second argument, postAlways refuses without deleting, so the same pointer is
  // still valid for the next call.
  EXPECT_FALSE(manager.postAlways(refused, false));
  EXPECT_EQ(deaths, 0);
  // With the default argument, the refusal also deletes; refused must not be used after this.
  EXPECT_FALSE(manager.postAlways(refused));
  EXPECT_EQ(deaths, 1) << "postAlways deletes by default";
  EXPECT_EQ(manager.pendingCount(), 10);
  debugEnabled = 0;
}

TEST_F(CommMngrTest, LoadLevelsFollowTheListWithAHysteresisBand) {
  connect();
  // Messages in the list after each step, and the level then.
  const struct {
    // Going up, the level is 0 at 1 message, 1 from 2, 2 at 9 and 3 at 10; coming down, it stays 2
    // at 8 and 6 and falls to 1 only at 5, so 6 to 8 messages give 1 or 2 depending on the
    // direction of travel.
    int count;
    int level;
  } steps[] = {{1, 0}, {2, 1}, {5, 1}, {6, 1}, {8, 1}, {9, 2}, {10, 3},
               {9, 2}, {8, 2}, {6, 2}, {5, 1}, {6, 1}, {2, 1}, {1, 0}, {0, 0}};
  // Sequence numbers of the waiting messages; answers are delivered from the back, so the newest
  // message leaves first.
  std::vector<int> waiting;
  for (const auto& step : steps) {
    while (static_cast<int>(waiting.size()) < step.count) waiting.push_back(sendOne(&client));
    // Each pass answers and takes exactly one message, so the list shrinks by one per pass and the
    // level is read at each exact count.
    while (static_cast<int>(waiting.size()) > step.count) {
      link.deliver(waiting.back(), "q");
      waiting.pop_back();
      manager.getMessage();
      delete manager.takeReply(&client);
    }
    EXPECT_EQ(manager.getLoad(), step.level) << "with " << step.count << " messages";
  }
}

TEST_F(CommMngrTest, PostsRefuseWhileNotConnectedAndPollsGiveWayAtLoadTwo) {
  deaths = 0;
  // Before connect() the manager is not connected: post and postAlways both refuse and delete,
  // which accounts for the two deaths.
  EXPECT_FALSE(manager.post(new CountedMessage(bytesOf("mrd"), &client, &deaths)));
  EXPECT_FALSE(manager.postAlways(new CountedMessage(bytesOf("mrd"), &client, &deaths)));
  auto* kept = new CountedMessage(bytesOf("mrd"), &client, &deaths);
  // postIfNotBusy with false refuses without deleting, so the test deletes kept itself and then
  // resets the counter.
  EXPECT_FALSE(manager.postIfNotBusy(kept, false));
  EXPECT_EQ(deaths, 2);
  delete kept;
  deaths = 0;
  // Nothing reached the link while disconnected.
  EXPECT_TRUE(link.written.empty());

  connect();
  // Nine waiting messages give load 2, as in the load-level table.
  for (int i = 0; i < 9; ++i) sendOne(&client);
  ASSERT_EQ(manager.getLoad(), 2);
  // At load 2 a poll post is refused and deleted.
  EXPECT_FALSE(manager.post(new CountedMessage(bytesOf("mrd"), &client, &deaths)));
  EXPECT_EQ(deaths, 1);
  // "mww" is still accepted at load 2, which brings the list to ten.
  EXPECT_TRUE(manager.postAlways(new CountedMessage(bytesOf("mww"), &client, &deaths)))
      << "writes and database commands still go";
  EXPECT_EQ(manager.pendingCount(), 10);
}

TEST_F(CommMngrTest, FailedWriteTakesTheMessageOutAndLogsUnlessBuffersAreFull) {
  connect();
  deaths = 0;
  // Each entry in writeResults is used by one write; the failed message is taken out again, so
  // nothing stays pending and the test deletes it itself.
  for (const int result : {-6, -16}) {
    link.writeResults = {result};
    auto* message = new CountedMessage(bytesOf("mrd"), &client, &deaths);
    EXPECT_FALSE(manager.sendMessage(message));
    EXPECT_EQ(manager.pendingCount(), 0);
    delete message;
  }
  // Only the -16 failure is logged; SEQ=1 and SEQ=2 show that each failed attempt used up a
  // sequence number.
  EXPECT_FALSE(log.hasLineEndingWith("CommMngr::sendMessage: error in qk_dev_write : -6  SEQ=1"));
  EXPECT_TRUE(log.hasLineEndingWith("CommMngr::sendMessage: error in qk_dev_write : -16  SEQ=2"));
  // A refusal by the link is a refusal of post: the message is deleted.
  link.writeResults = {-16};
  // post deletes a message the link refuses: two deaths come from the test's own deletes, the
  // third from post.
  EXPECT_FALSE(manager.post(new CountedMessage(bytesOf("mrd"), &client, &deaths)));
  EXPECT_EQ(deaths, 3);
}

// ---------------------------------------------------------------------------
// Pieces

TEST_F(CommMngrTest, LongTelegramsGoOutInNumberedPieces) {
  connect();
  const struct {
    std::size_t length;
    std::vector<std::pair<int, std::size_t>> pieces;  // second header byte, data bytes behind the header
  } cases[] = {
      {241, {{-1, 237}}},  // one piece, as it is
      {242, {{0x00, 237}, {0x81, 1}}},
      {478, {{0x00, 237}, {0x81, 237}}},
      {600, {{0x00, 237}, {0x01, 237}, {0x82, 122}}},
  };
  // Traced: the header is four bytes and a piece carries at most 237 data bytes, so 241 bytes go
  // out whole; 242 gives 237+1, 478 gives 237+237 and 600 gives 237+237+122. The second header
  // byte counts pieces from 0, and the last one has 0x80 added (0x81, 0x82).
  for (const auto& c : cases) {
    link.written.clear();
    Bytes telegram(c.length);
    // Data bytes follow i*7, so any loss or reordering of data shows up in the rebuilt comparison.
    for (std::size_t i = 0; i < c.length; ++i) telegram[i] = static_cast<std::uint8_t>(i * 7);
    // The first byte is fixed, and every piece must repeat it.
    telegram[0] = 0x81;
    auto* message = new CMessage(telegram, CMessage::SIMPLE, &client);
    ASSERT_TRUE(manager.sendMessage(message));
    ASSERT_EQ(link.written.size(), c.pieces.size()) << c.length;
    // -1 marks the single-piece case: the telegram goes out unchanged, its own second byte
    // included.
    if (c.pieces[0].first < 0) {
      EXPECT_EQ(link.written[0].data, telegram);
    } else {
      // The rebuild starts from the original four header bytes; each piece then adds only the
      // bytes behind its own header.
      Bytes rebuilt(telegram.begin(), telegram.begin() + 4);
      for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        const Bytes& piece = link.written[i].data;
        // All pieces carry the message's single sequence number.
        EXPECT_EQ(link.written[i].seq, message->getSeq());
        ASSERT_EQ(piece.size(), 4 + c.pieces[i].second) << c.length << " piece " << i;
        EXPECT_EQ(piece[0], telegram[0]);
        EXPECT_EQ(piece[1], c.pieces[i].first) << c.length << " piece " << i;
        EXPECT_EQ(piece[2], telegram[2]);
        EXPECT_EQ(piece[3], telegram[3]);
        rebuilt.insert(rebuilt.end(), piece.begin() + 4, piece.end());
      }
      // The second byte is the only header byte a piece changes, so restoring it must give back
      // the telegram exactly.
      rebuilt[1] = telegram[1];
      EXPECT_EQ(rebuilt, telegram) << "the pieces carry the whole telegram in order";
    }
    // Answered and taken, so the list is empty before the next case.
    link.deliver(message->getSeq(), "q");
    manager.getMessage();
    delete manager.takeReply(&client);
  }
}

TEST_F(CommMngrTest, RepliesInPiecesAreJoinedUntilTheEndMark) {
  connect();
  const int seq = sendOne(&client, std::string("\x81\x80\x00\x01", 4));
  // The first piece has second byte 0x00 and no end mark; its whole four-byte header stays at the
  // front of the joined reply.
  link.deliver(seq, Bytes{0x81, 0x00, 0xAA, 0xBB, 1, 2, 3});
  manager.getMessage();
  EXPECT_EQ(manager.takeReply(&client), nullptr) << "not complete without the end mark";
  link.deliver(seq, Bytes{0x81, 0x01, 0xCC, 0xDD, 4, 5});
  // 0x82 has the high bit set and ends the reply. Traced: the first piece whole (81 00 AA BB 1 2
  // 3), then only the data of the later pieces (4 5, then 6); their headers CC DD and EE FF are
  // dropped.
  link.deliver(seq, Bytes{0x81, 0x82, 0xEE, 0xFF, 6});
  manager.getMessage();
  std::unique_ptr<CMessage> reply(manager.takeReply(&client));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->getReply(), (Bytes{0x81, 0x00, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(manager.pendingCount(), 0);

  // Bytes beyond a small buffer stay with the message.
  const int next = sendOne(&client);
  // An eight-byte reply, for a buffer that holds four.
  link.deliver(next, "qmrd\x12\x34\x56\x78");
  manager.getMessage();
  std::uint8_t buffer[4];
  int length = -1;
  // Only as many bytes as fit are copied, and that count is returned in length; the message keeps
  // all eight bytes.
  std::unique_ptr<CMessage> small(manager.takeReplyBytes(&client, buffer, sizeof buffer, length));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), bytesOf("qmrd"));
  EXPECT_EQ(small->getReply().size(), 8u);
}

// ---------------------------------------------------------------------------
// Receiving

TEST_F(CommMngrTest, RepliesGoToTheirClientsAndStrangersAreDropped) {
  connect();
  NamedClient database{"DB"};
  const int poll = sendOne(&client);
  const int command = sendOne(&database, std::string("\x81\x80\x00\x01", 4));
  // 77 matches no waiting message, so it is logged with its length and bytes, each followed by a
  // space, and dropped.
  link.deliver(77, "qab");
  // Sequence 0 files the telegram for the spontaneous receiver instead of looking for a waiting
  // message.
  link.deliver(0, std::string("sps\x10\x00\x03\xA0\x00\x00", 9));
  // Answers come in reverse order of sending; each still reaches its own client by its number.
  link.deliver(command, "q1");
  link.deliver(poll, "q2");
  // A single call handles all four queued telegrams.
  manager.getMessage();

  EXPECT_TRUE(log.hasLineEndingWith(
      "GROUP1: CommMngr::getMessage: got message with wrong sequence number SEQ=77 l=3 <q a b >"));
  std::unique_ptr<CMessage> mine(manager.takeReply(&client));
  std::unique_ptr<CMessage> theirs(manager.takeReply(&database));
  std::unique_ptr<CMessage> spont(manager.takeReply(&spontaneous));
  ASSERT_TRUE(mine && theirs && spont);
  EXPECT_EQ(mine->getReply(), bytesOf("q2"));
  EXPECT_EQ(theirs->getReply(), bytesOf("q1"));
  EXPECT_EQ(spont->getKind(), CMessage::SPONTAN);
  // The spontaneous message names the manager itself as its client, not the receiver it was filed
  // for.
  EXPECT_EQ(spont->getClient(), &manager);
  EXPECT_EQ(spont->getReply(), bytesOf(std::string("sps\x10\x00\x03\xA0\x00\x00", 9)));
  // Each client had exactly one finished message.
  EXPECT_EQ(manager.takeReply(&client), nullptr);

  // Without a receiver a spontaneous telegram is dropped without a line.
  manager.setSpontaneousReceiver(nullptr);
  // Compared with the line count after dropping: a spontaneous telegram without a receiver adds no
  // log line at all.
  const std::size_t lines = log.lines().size();
  link.deliver(0, "slsb");
  manager.getMessage();
  EXPECT_EQ(manager.takeReply(&spontaneous), nullptr);
  EXPECT_EQ(log.lines().size(), lines);
}

TEST_F(CommMngrTest, DropClientDeletesItsFinishedAndWaitingMessages) {
  connect();
  NamedClient other{"DB"};
  deaths = 0;
  auto* finished = new CountedMessage(bytesOf("mrd"), &client, &deaths);
  ASSERT_TRUE(manager.sendMessage(finished));
  link.deliver(finished->getSeq(), "q");
  manager.getMessage();
  ASSERT_TRUE(manager.sendMessage(new CountedMessage(bytesOf("mrd"), &client, &deaths)));
  ASSERT_TRUE(manager.sendMessage(new CountedMessage(bytesOf("mrd"), &other, &deaths)));

  // Deletes the client's answered message and its waiting one (two deaths); the other client's
  // message stays pending.
  manager.dropClient(&client);
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(manager.pendingCount(), 1);
  EXPECT_EQ(manager.takeReply(&client), nullptr);
}

// ---------------------------------------------------------------------------
// sendMessageAndWait

TEST_F(CommMngrTest, SendMessageAndWaitReportsEveryKindOfAnswer) {
  connect();
  const struct {
    const char* what;
    Bytes reply;  // empty: no reply
    bool result;
    const char* line;
  } cases[] = {
      {"q", bytesOf("q\x07\x00\x00\x00"), true, nullptr},
      {"e", Bytes{'e', 0x01, 0x2A, 0x03}, false, "GROUP1: CommMngr::sendMessageAndWait: got error msg: 1 2a"},
      {"wrong reply", bytesOf("x"), false, "GROUP1: CommMngr::sendMessageAndWait: got wrong reply "},
      {"no reply", Bytes{}, false, "GROUP1: CommMngr::sendMessageAndWait: error: no reply"},
  };
  for (const auto& c : cases) {
    // The reply is delivered from within the write, so it is already there at the first look; the
    // empty case delivers nothing.
    link.onWrite = [&](const ScriptedCommLink::Telegram& t) {
      if (!c.reply.empty()) link.deliver(t.seq, c.reply);
    };
    // sleptMs adds up the link's pauses and is reset for each case, so the total checked after the
    // loop comes from the no-reply case alone.
    link.sleptMs = 0;
    deaths = 0;
    auto* message = new CountedMessage(bytesOf("av"), &client, &deaths);
    EXPECT_EQ(manager.sendMessageAndWait(message), c.result) << c.what;
    // An answered message stays with the caller; on any failure the manager deletes it.
    if (c.result) {
      EXPECT_EQ(deaths, 0) << "the caller owns the answered message";
      EXPECT_EQ(message->getReply(), c.reply);
      delete message;
    } else {
      EXPECT_EQ(deaths, 1) << c.what;
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.hasLineEndingWith(c.line)) << c.what;
    }
    EXPECT_EQ(manager.pendingCount(), 0) << c.what;
  }
  // Twenty looks at 50 ms each give 1000 ms before "no reply".
  EXPECT_EQ(link.sleptMs, 20 * 50) << "twenty looks, 50 ms apart, for no reply";
}

// What else finishes for the client while it waits (an earlier reply, a
// spontaneous telegram with an instrument's values) stays for the client,
// in the order it came.
TEST_F(CommMngrTest, SendMessageAndWaitLeavesOtherFinishedMessagesOfItsClient) {
  connect();
  // Spontaneous telegrams now go to the waiting client itself.
  manager.setSpontaneousReceiver(&client);
  deaths = 0;
  auto* earlier = new CountedMessage(bytesOf("mrd"), &client, &deaths);
  ASSERT_TRUE(manager.sendMessage(earlier));
  // Three telegrams arrive during the awaited write: an earlier reply, a spontaneous one and the
  // awaited reply; the wait has to pick its own by sequence number.
  link.onWrite = [&](const ScriptedCommLink::Telegram& t) {
    link.deliver(earlier->getSeq(), "qold");
    link.deliver(0, "spa42");
    link.deliver(t.seq, "qnew");
  };
  auto* message = new CMessage(bytesOf("av"), CMessage::SIMPLE, &client);
  ASSERT_TRUE(manager.sendMessageAndWait(message));
  std::unique_ptr<CMessage> answered(message);
  EXPECT_EQ(answered->getReply(), bytesOf("qnew"));
  EXPECT_EQ(deaths, 0);
  std::unique_ptr<CMessage> first(manager.takeReply(&client));
  std::unique_ptr<CMessage> second(manager.takeReply(&client));
  ASSERT_TRUE(first && second);
  // The earlier message comes first, in order of arrival, and is the very object that was sent.
  EXPECT_EQ(first.get(), earlier);
  EXPECT_EQ(first->getReply(), bytesOf("qold"));
  EXPECT_EQ(second->getKind(), CMessage::SPONTAN);
  EXPECT_EQ(second->getReply(), bytesOf("spa42"));
  EXPECT_EQ(manager.takeReply(&client), nullptr);
  // The other finished messages are kept for the client and not reported as wrong replies.
  EXPECT_FALSE(log.hasLineEndingWith("got wrong message"));
}

// A client that stops waiting takes its message back; one that was
// answered or has expired meanwhile, or belongs to another client, is
// left alone.
TEST_F(CommMngrTest, WithdrawTakesBackOnlyTheClientsWaitingMessage) {
  connect();
  deaths = 0;
  auto* mine = new CountedMessage(bytesOf("as"), &client, &deaths, CMessage::PHCONFIG);
  auto* other = new CountedMessage(bytesOf("mrd"), &spontaneous, &deaths);
  ASSERT_TRUE(manager.sendMessage(mine));
  ASSERT_TRUE(manager.sendMessage(other));
  const int mineSeq = mine->getSeq();
  // The number belongs to another client's message, so nothing is taken back.
  manager.withdraw(other->getSeq(), &client);
  EXPECT_EQ(manager.pendingCount(), 2) << "not the client's";
  // The client's own waiting message is removed and deleted.
  manager.withdraw(mineSeq, &client);
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(manager.pendingCount(), 1);
  manager.withdraw(mineSeq, &client);  // gone already
  EXPECT_EQ(deaths, 1);
}

TEST_F(CommMngrTest, SendMessageAndWaitThatCannotSendDeletesAndSaysWhat) {
  connect();
  // Ten waiting messages fill the list, so the send below cannot go out.
  for (int i = 0; i < 10; ++i) sendOne(&client);
  deaths = 0;
  EXPECT_FALSE(manager.sendMessageAndWait(new CountedMessage(bytesOf("av"), &client, &deaths)));
  EXPECT_EQ(deaths, 1);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CommMngr::sendMessageAndWait: could not send message:"));
  // printDebug names the kind and writes each data byte as a character followed by a space.
  EXPECT_TRUE(log.hasLineEndingWith("CMessage::printDebug SIMPLE Data: a v "));
}

// ---------------------------------------------------------------------------
// Time-outs

TEST_F(CommMngrTest, TimeOutsTellTheItemByKind) {
  connect();
  // The messages below expire once more than 100 ms have passed.
  group.messageTimeout = 100;
  TestOwner owner;

  CQKPoint poked;
  poked.setName("PH.cmd");
  poked.setOwner(&owner);
  poked.setCanonicalType(VT_BOOL);
  poked.setFlag(CQKPoint::itemLogical);
  poked.setLogicalType('U');
  poked.setValue(true);
  // Two pokes are pending on the item; the time-out gives up one of them.
  poked.incrementPendingPokes();
  poked.incrementPendingPokes();

  CQKPoint polled;
  polled.setName("md13");
  polled.setCanonicalType(VT_I4);
  polled.setFlag(CQKPoint::itemSpm);
  polled.setElementIndex(13);
  polled.setState(PollItem::pollSent);

  CBitBlock block;
  block.init(1);
  block.setState(PollItem::pollSent);

  // Five messages, one per kind: poke, poll, block, PHCONFIG and the bare kind 9.
  ASSERT_TRUE(manager.sendMessage(new CMessage(&poked, CMessage::POKE, &client)));
  ASSERT_TRUE(manager.sendMessage(new CMessage(&polled, CMessage::POLL, &client)));
  ASSERT_TRUE(manager.sendMessage(new CMessage(&block, &client)));
  ASSERT_TRUE(manager.sendMessage(new CMessage(bytesOf("av"), CMessage::PHCONFIG, &client)));
  ASSERT_TRUE(manager.sendMessage(new CMessage(bytesOf("??"), 9, &client)));

  // The first call passes 100 ms, which is not beyond the time-out; the second adds 1, so after
  // 101 ms all five expire together.
  EXPECT_FALSE(manager.checkMessageTimeout(100)) << "expires only beyond the time-out";
  EXPECT_TRUE(manager.checkMessageTimeout(1));
  EXPECT_EQ(manager.pendingCount(), 0);
  EXPECT_EQ(manager.getLoad(), 0);

  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: checkMessageTimeout: timeout for message with sequence number <1>"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: checkMessageTimeout: timeout for poke-msg Seq=1 P:PH.cmd"));
  // One write of the two is still pending until the test removes it here.
  EXPECT_FALSE(poked.noPendingPokes()) << "one write of two is given up";
  poked.decrementPendingPokes();
  EXPECT_TRUE(poked.noPendingPokes());
  EXPECT_EQ(poked.getReadValue().value.vt, VT_BOOL);
  EXPECT_EQ(poked.getReadValue().value.boolVal, VARIANT_FALSE) << "a command item falls back to false";

  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: checkMessageTimeout: timeout for poll-msg Seq=2 P:md13"));
  // It was pollSent before the time-out.
  EXPECT_EQ(polled.getState(), PollItem::updated) << "polled again";
  // The block line names an address, A:64 for a block set up with init(1).
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: checkMessageTimeout: timeout for block-msg Seq=3 A:64"));
  EXPECT_EQ(block.getState(), PollItem::updated);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CommMngr::checkMessageTimeout: wrong message type"));
}

TEST_F(CommMngrTest, TimeOutOfAWithdrawnItemTouchesNothing) {
  connect();
  // With time-out 0, any time that passes expires the message.
  group.messageTimeout = 0;
  auto item = std::make_unique<CQKPoint>();
  item->setName("md13");
  item->setCanonicalType(VT_I4);
  item->setFlag(CQKPoint::itemSpm);
  ASSERT_TRUE(manager.sendMessage(new CMessage(item.get(), CMessage::POLL, &client)));
  // The item is deleted while its poll is still in the list.
  item.reset();  // deleted while its poll is out
  EXPECT_TRUE(manager.checkMessageTimeout(1));
  // The message still expires, but no poll line naming the deleted item appears.
  EXPECT_FALSE(log.hasLineEndingWith("timeout for poll-msg Seq=1 P:md13"));
}

// A closing group waits for its messages, so they must still expire: one
// kept for ever would keep the close (and its log) going.
TEST_F(CommMngrTest, WhileShuttingDownExpiredMessagesAreLoggedOnceAndLeave) {
  connect();
  group.messageTimeout = 0;
  sendOne(&client);
  manager.setShutdownPending(true);
  // The first call expires the message and returns true; the later calls find nothing, and the
  // shutdown line stays at one.
  EXPECT_TRUE(manager.checkMessageTimeout(50));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(manager.checkMessageTimeout(50));
  EXPECT_EQ(manager.pendingCount(), 0);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkMessageTimeout: message timeout while group: GROUP1 shutdown pending"), 1);
}

TEST_F(CommMngrTest, ItemIsInvalidUnlinksTheItemButKeepsTheMessage) {
  connect();
  debugEnabled = 1;
  CQKPoint item;
  item.setName("md13");
  item.setCanonicalType(VT_I4);
  item.setFlag(CQKPoint::itemSpm);
  auto* message = new CMessage(&item, CMessage::POLL, &client);
  ASSERT_TRUE(manager.sendMessage(message));
  // The message loses its item (item id 0) but keeps its place and number in the list.
  manager.itemIsInvalid(&item);
  EXPECT_EQ(message->getItemId(), 0u);
  EXPECT_EQ(manager.pendingCount(), 1);
  EXPECT_TRUE(log.hasLineEndingWith(
      "GROUP1: CommMngr::itemIsInvalid: removed invalid item md13 from message list. Sequence number:<1>"));
  debugEnabled = 0;
}

// ---------------------------------------------------------------------------
// Dump and cleanup

TEST_F(CommMngrTest, DumpAndCleanup) {
  std::string dump = "old";
  // The dump string is emptied even while closed, so the old text does not survive.
  EXPECT_EQ(manager.getDump(dump), 0);
  EXPECT_EQ(dump, "") << "no dump while closed";
  connect();
  EXPECT_EQ(manager.getDump(dump), 0);
  EXPECT_EQ(dump, "line one\nline two\n");

  deaths = 0;
  ASSERT_TRUE(manager.sendMessage(new CountedMessage(bytesOf("mrd"), &client, &deaths)));
  link.written.clear();
  link.sleptMs = 0;
  // Traced: the waiting message is deleted, one telegram "pss" plus two zero bytes is written
  // under number 100, then 200 ms of pause, one close and state kClosed.
  manager.cleanup();
  EXPECT_EQ(deaths, 1);
  ASSERT_EQ(link.written.size(), 1u);
  EXPECT_EQ(link.written[0].data, (Bytes{'p', 's', 's', 0, 0}));
  EXPECT_EQ(link.written[0].seq, 100);
  EXPECT_EQ(link.sleptMs, 200);
  EXPECT_EQ(link.closes, 1);
  EXPECT_EQ(manager.getState(), CommMngr::kClosed);
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CommMngr::cleanup: communication with Group GROUP1 closed"));

  manager.cleanup();  // closed: nothing more is written or closed
  EXPECT_EQ(link.written.size(), 1u);
  EXPECT_EQ(link.closes, 1);
}

// ---------------------------------------------------------------------------
// Connection supervision over the scripted link

// An instrument of a model that answers supervision's telegrams.
struct PlayedInstrument {
  std::string model = "4405";
  std::string vmb = "qvmb440500200081";
  std::uint32_t configId = 0;
  void attach(ScriptedCommLink& link) {
    // Answers by exact bytes: "V" with "QV", the model and a version; "vmb" with the stored text;
    // "av" with 'q' followed by the configuration id in four bytes, lowest byte first.
    link.onWrite = [this, &link](const ScriptedCommLink::Telegram& t) {
      if (t.data == bytesOf("V")) link.deliver(t.seq, "QV" + model + " V1.00");
      if (t.data == bytesOf("vmb")) link.deliver(t.seq, vmb);
      if (t.data == bytesOf("av")) {
        link.deliver(t.seq, Bytes{'q', static_cast<std::uint8_t>(configId), static_cast<std::uint8_t>(configId >> 8),
                                  static_cast<std::uint8_t>(configId >> 16), static_cast<std::uint8_t>(configId >> 24)});
      }
    };
  }
};

// Keeps only the data, not the sequence numbers, so the order of telegrams can be compared as a
// whole.
std::vector<Bytes> telegramsOf(const ScriptedCommLink& link) {
  std::vector<Bytes> telegrams;
  for (const auto& t : link.written) telegrams.push_back(t.data);
  return telegrams;
}

TEST_F(CommMngrTest, PreparationOfAFamilyTwoInstrumentInOrder) {
  group.setModel(0);
  group.configId = 0x01020304;
  CountingReconnectClient updates;
  manager.setUpdateManager(&updates);
  PlayedInstrument instrument;
  instrument.configId = 0x01020304;
  instrument.attach(link);
  // This telegram is waiting before the open, and the open must read it away, as waiting() being 0
  // checks.
  link.deliver(5, "stale");  // read away right after the open

  // The first tick only opens the link.
  manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kOpen);
  EXPECT_EQ(link.lastOpenAppId, '?');
  EXPECT_EQ(link.lastOpenFlags, QK_APP_SEQ | QK_APP_INIT_DOWN);
  EXPECT_EQ(link.lastOpenName, "COM1");
  EXPECT_EQ(link.lastOpenSlave, 'A');
  EXPECT_EQ(link.waiting(), 0u);

  // The second tick moves to preparation and the third finishes it.
  manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kPreparing);
  manager.tick(50);
  ASSERT_EQ(manager.getState(), CommMngr::kCommunicating);

  const std::vector<Bytes> expected = {Bytes{'p', 's', 's', 0, 0}, bytesOf("V"), Bytes{'p', 's', 's', 0, 0},
                                       bytesOf("vmb"), bytesOf("av")};
  EXPECT_EQ(telegramsOf(link), expected);
  // The supervision telegrams all go out under number 100, outside the message list.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(link.written[i].seq, 100) << i;
  EXPECT_NE(link.written[4].seq, 100) << "\"av\" goes through the message list";
  // The instrument's configuration id equals the group's, so logicals are enabled and updates are
  // re-requested once.
  EXPECT_EQ(updates.reactivations, 1);
  EXPECT_EQ(updates.reRequests, 1);
  EXPECT_TRUE(manager.isLogicalsEnabled());
  EXPECT_EQ(manager.getDeviceVersion(), "4405 V1.00");
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CommMngr::device identifies as <4405 V1.00>"));
  EXPECT_TRUE(log.hasLineEndingWith("GROUP1: CommMngr::checkCommStatus: Communication initialized"));
}

TEST_F(CommMngrTest, NetworkDevicesOpenWithApplicationIdB) {
  // A port name that begins with two backslashes (escaped here) opens with application id 'B'.
  group.comPort = "\\\\127.0.0.9";
  // Slave address 2 is opened as 'C'.
  group.slaveAddress = 2;
  manager.tick(50);
  EXPECT_EQ(link.lastOpenAppId, 'B');
  EXPECT_EQ(link.lastOpenSlave, 'C');
}

TEST_F(CommMngrTest, IdentificationVerdicts) {
  const struct {
    int groupModel;
    std::string reply;  // to "V"
    std::string vmb;
    bool accepted;
    const char* line;
  } cases[] = {
      {3, "QV4402 V1.00", "", true, nullptr},
      {4, "QV4402 V1.00", "", false, "CommMngr::checkCommSTatus: device identifies as <KM4402>. Check Group config"},
      {7, "QV6602", "qvmb6602", true, nullptr},
      {8, "QVNVT900 X", "qvmb", true, nullptr},
      {100, "QV4405 V1.00", "", false, "CommMngr::checkCommSTatus: device identifies as <KM4405>. Check Group config"},
      {100, "QV7777 V1.00", "qvmb", true, nullptr},
      {0, "QV4405", "qvmb440500190081", false, "CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version"},
      {0, "QV4405", "qvmb440500200080", false, "CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version"},
      {0, "QV4405", "qvmb44050020008x", false, "CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version"},
      {0, "QV4405", "qvmb4403", false, "CommMngr::checkCommStatus: wrong vmb answer"},
      {0, "XV4405", "", false, nullptr},
  };
  // Each case gets its own log, link, group and manager, so no state carries over between
  // verdicts.
  for (const auto& c : cases) {
    CapturedLog caseLog;
    ScriptedCommLink caseLink;
    TestGroup caseGroup("G", c.groupModel);
    CommMngr caseManager(caseLink);
    caseManager.init(&caseGroup, caseGroup.lock);
    caseLink.onWrite = [&](const ScriptedCommLink::Telegram& t) {
      if (t.data == bytesOf("V")) caseLink.deliver(t.seq, c.reply);
      if (t.data == bytesOf("vmb")) caseLink.deliver(t.seq, c.vmb);
      if (t.data == bytesOf("av")) caseLink.deliver(t.seq, Bytes{'q', 0, 0, 0, 0});
    };
    // Three ticks are enough to open, prepare and decide.
    for (int i = 0; i < 3; ++i) caseManager.tick(50);
    EXPECT_EQ(caseManager.isConnected(), c.accepted) << c.groupModel << " " << c.reply << " " << c.vmb;
    if (c.line != nullptr) {
      // The group here is named "G", so lines start with "G: " instead of "GROUP1: ".
      EXPECT_TRUE(caseLog.hasLineEndingWith(std::string("G: ") + c.line)) << c.reply;
    }
  }
}

TEST_F(CommMngrTest, NoSequenceNumbersIsRecognisedByItsExactErrorTelegram) {
  const struct {
    int seq;
    Bytes data;
    bool recognised;
  } cases[] = {
      {'e', Bytes{1, 1, 0x42, 0}, true},
      {'e', Bytes{1, 1, 0x00, 1}, false},
      {'e', Bytes{1, 2, 0x00, 0}, false},
      {'e', Bytes{1, 1, 0x00, 0, 0}, false},
      {100, Bytes{1, 1, 0x00, 0}, false},
  };
  for (const auto& c : cases) {
    CapturedLog caseLog;
    ScriptedCommLink caseLink;
    TestGroup caseGroup("G", 3);
    CommMngr caseManager(caseLink);
    caseManager.init(&caseGroup, caseGroup.lock);
    caseLink.onWrite = [&](const ScriptedCommLink::Telegram& t) {
      // The reply to "V" comes under the case's number, which is the character 'e' in four cases.
      // Only the exact four bytes 1, 1, 0x42, 0 are recognised; a changed second or fourth byte, a
      // fifth byte, or number 100 is not.
      if (t.data == bytesOf("V")) caseLink.deliver(c.seq, c.data);
    };
    for (int i = 0; i < 3; ++i) caseManager.tick(50);
    // Whether or not the reply is recognised, the manager stays in preparation.
    EXPECT_EQ(caseManager.getState(), CommMngr::kPreparing);
    EXPECT_EQ(caseLog.hasLineEndingWith(
                  "G: CommMngr::checkCommStatus: KM44xx must have software config:sequence number enabled"),
              c.recognised)
        << c.seq << " " << c.data.size();
  }
}

TEST_F(CommMngrTest, ConfigurationIdThatDiffersDisablesLogicals) {
  group.setModel(1);  // family 2
  group.configId = 6;
  CountingReconnectClient updates;
  manager.setUpdateManager(&updates);
  PlayedInstrument instrument;
  instrument.model = "4403";
  // The instrument reports 7 against the group's 6, so logicals are disabled and nothing is
  // re-requested.
  instrument.configId = 7;
  instrument.attach(link);
  for (int i = 0; i < 3; ++i) manager.tick(50);
  ASSERT_TRUE(manager.isConnected());
  EXPECT_FALSE(manager.isLogicalsEnabled());
  EXPECT_EQ(updates.reRequests, 0);
  EXPECT_TRUE(log.hasLineEndingWith(
      "GROUP1: CommMngr::checkConfigInfo: phase configuration NOT ok (version), logicals disabled GROUP1"));

  // An "av" answer without its four bytes is no usable answer.
  CapturedLog shortLog;
  link.onWrite = [&](const ScriptedCommLink::Telegram& t) {
    if (t.data == bytesOf("V")) link.deliver(t.seq, "QV4403");
    if (t.data == bytesOf("vmb")) link.deliver(t.seq, "qvmb4403");
    // The "av" answer is 'q' followed by one byte, not four.
    if (t.data == bytesOf("av")) link.deliver(t.seq, "q\x07");
  };
  // One silent tick drops back to kOpen and starts a new episode, which then prepares with the
  // short answer.
  link.aliveValue = 0;
  manager.tick(50);
  link.aliveValue = 1;
  for (int i = 0; i < 3; ++i) manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kPreparing);
  EXPECT_TRUE(shortLog.hasLineEndingWith(
      "GROUP1: CommMngr::checkConfigInfo: could not get phase config version info for group: GROUP1"));
}

TEST_F(CommMngrTest, FailingPreparationBacksOffAndLogsTheMismatchTwice) {
  // Group model 4 against an instrument answering 4402 is refused, as in the verdict table.
  group.setModel(4);
  PlayedInstrument instrument;
  instrument.model = "4402";
  instrument.attach(link);
  auto identifications = [&] {
    int n = 0;
    for (const auto& t : link.written) n += t.data == bytesOf("V") ? 1 : 0;
    return n;
  };

  // 0 -> 1 -> 2, then 20 s of 50 ms ticks.
  for (int i = 0; i < 2 + 400; ++i) manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kPreparing);
  // Attempts after 0, 0, 100, 200, 400, ... 6400 and then every 10 s of
  // waiting: 10 attempts in 20 s instead of 400.
  EXPECT_GE(identifications(), 9);
  EXPECT_LE(identifications(), 11);
  // The mismatch line appears twice in one episode, not once per attempt.
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommSTatus: device identifies as <KM4402>. Check Group config"), 2);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommStatus: initializing communication. Waiting..."), 1);

  // The right group: success at the next attempt; a later episode starts
  // again without a pause.
  group.setModel(3);
  for (int i = 0; i < 200 && !manager.isConnected(); ++i) manager.tick(50);
  ASSERT_TRUE(manager.isConnected());
  // A single silent tick drops back to kOpen and logs "No communication" once.
  link.aliveValue = 0;
  manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kOpen);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommStatus: No communication"), 1);
  link.aliveValue = 1;
  group.setModel(4);
  const int before = identifications();
  for (int i = 0; i < 3; ++i) manager.tick(50);  // to 2, attempt, attempt
  // Two attempts in three ticks: in a new episode the back-off starts again from zero.
  EXPECT_EQ(identifications(), before + 2);
  // The new episode logs its two mismatch lines, four in all.
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommSTatus: device identifies as <KM4402>. Check Group config"), 4);
}

TEST_F(CommMngrTest, VersionRefusalsAreLoggedOncePerEpisode) {
  group.setModel(0);
  PlayedInstrument instrument;
  instrument.vmb = "qvmb440500190081";
  instrument.attach(link);
  // About 2 s of ticks after preparation.
  for (int i = 0; i < 2 + 40; ++i) manager.tick(50);
  int versions = 0;
  for (const auto& t : link.written) versions += t.data == bytesOf("vmb") ? 1 : 0;
  // Attempts go on (at least four "vmb" telegrams), yet the version line is written only once.
  EXPECT_GE(versions, 4);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version"), 1);

  // A new episode after the instrument fell silent says it again.
  link.aliveValue = 0;
  manager.tick(50);
  link.aliveValue = 1;
  for (int i = 0; i < 3; ++i) manager.tick(50);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommStatus: wrong KM4405 / KM4403 HW or SW version"), 2);
}

TEST_F(CommMngrTest, OpenFailuresAndSilenceAreLoggedOncePerEpisode) {
  link.openResult = -18;
  for (int i = 0; i < 5; ++i) manager.tick(50);
  EXPECT_EQ(link.opens, 5) << "opening is retried on every tick";
  // Each line appears once, although all five opens failed.
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommStatus: Can't activate Group"), 1);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::IOTopicOpenForPoll(): qk_dev_open return = -18    ERROR"), 1);

  link.openResult = 0;
  // Now the open succeeds, but the link reports no life, so the manager stays in kOpen.
  link.aliveValue = 0;
  for (int i = 0; i < 5; ++i) manager.tick(50);
  EXPECT_EQ(manager.getState(), CommMngr::kOpen);
  EXPECT_EQ(count(log, "GROUP1: CommMngr::checkCommStatus: No communication. Waiting..."), 1);
}

// An instrument (or driver) that never stops delivering cannot hold the
// open or the preparation for ever: each drain stops after a bounded number
// of telegrams, and opening pauses for none of them.
TEST_F(CommMngrTest, DrainingTheReadQueueIsBounded) {
  link.onRead = [this] { link.deliver(0, "slsb"); };  // always one more
  link.sleptMs = 0;
  // The open drains the read queue; the reads stop at kDrainMaxTelegrams, and no pause is taken
  // per telegram.
  ASSERT_TRUE(manager.IOTopicOpenForPoll("COM1", 0, 19200));
  EXPECT_EQ(link.reads, CommMngr::kDrainMaxTelegrams);
  EXPECT_EQ(link.sleptMs, 0) << "no pause per telegram on open";

  link.reads = 0;
  bool flood = true;
  // The flood goes on until "V" is written, which then answers the identification.
  link.onRead = [&] {
    if (flood) link.deliver(0, "slsb");
  };
  link.onWrite = [&](const ScriptedCommLink::Telegram& t) {
    if (t.data != bytesOf("V")) return;
    flood = false;
    link.deliver(t.seq, "QV4404 V1.00");
  };
  // The manager is put straight into preparation, without an opening tick.
  manager.setIoState(CommMngr::kPreparing);
  manager.tick(50);
  EXPECT_TRUE(manager.isConnected()) << "the preparation ends despite the flood";
  // One bounded drain plus a margin of two reads.
  EXPECT_LE(link.reads, CommMngr::kDrainMaxTelegrams + 2);
  // The handler holds a reference to the local flood, so it is cleared before the test body
  // returns.
  link.onRead = nullptr;
}

}  // namespace
