// CommMngr: the communication manager of one device group, the only object
// that talks to the link client library for that group's instrument.
//
// It numbers the messages it sends with sequence numbers 1 to 255, keeps them
// in its message list until a reply with that number arrives or they expire,
// cuts telegrams longer than 241 bytes into numbered pieces and puts replies
// in pieces (first byte 0x81) back together, hands finished messages to the
// client that sent them, turns telegrams that the instrument sent by itself
// (sequence number 0) into SPONTAN messages for its spontaneous receiver, and
// supervises the connection: it opens the device, watches whether the
// instrument answers, identifies it and prepares it for polling (states 0 to
// 3, see `checkCommStatus`).
//
// Ownership: a message handed to post, postIfNotBusy, postAlways,
// sendMessage or sendMessageAndWait belongs to the manager once accepted.
// The manager deletes it on time-out, in dropClient, cleanup and at
// destruction, or hands it to its client through takeReply /
// takeReplyBytes; the client then deletes it.
//
// Thread safety: every public operation takes the group's lock (given to
// init; re-entrant, so the operations may call each other), and the link is
// used only while it is held. The lock is the process-wide tree lock: lock
// order callback lock, tree lock, pointLock, log locks. Connection
// supervision and sendMessageAndWait sleep while holding it (up to about a
// second per call).
#ifndef LUMBRA_SHELL_COMM_COMM_MNGR_H
#define LUMBRA_SHELL_COMM_COMM_MNGR_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/device_type.h"
#include "comm/comm_link.h"
#include "comm/comm_mngr_client.h"
#include "comm/message.h"
#include "logging/debug_printer.h"
#include "qkapi/qkapi.h"

class CQKPoint;

// What a communication manager needs of its owner, the device group: the
// printer through which every line of the manager goes (prefixed with the
// group's name), and the group's settings. The item tree's topic implements
// it. Each accessor may take the group's lock (the manager holds it when it
// asks).
class CommGroup : public virtual CommMngrClient {
 public:
  virtual DebugPrinter& printer() = 0;
  // A serial port name such as "COM1", or two backslashes and a network
  // address ("\\192.168.1.20").
  virtual std::string getComPort() const = 0;
  // 0 for slave "A", 1 for "B", ...
  virtual int getSlaveAddress() const = 0;
  virtual int getBaudRate() const = 0;
  // Milliseconds a message waits for its reply.
  virtual int getMessageTimeout() const = 0;
  // The phase configuration identity the instrument must report.
  virtual int getConfigId() const = 0;
};

// What connection supervision asks of the group's update manager when the
// instrument comes up again. The update manager implements it.
class ReconnectClient {
 public:
  // Clears the request queues and the spontaneous values, puts logical
  // items that took spontaneous values back on the poll list until their
  // next one, and queues the spontaneous switch (when an active item needs
  // it) and the weight requests again.
  virtual void reactivateWeightPoints() = 0;
  // Queues the value requests of every active logical item again.
  virtual void reRequestSpontaneous() = 0;

 protected:
  virtual ~ReconnectClient() = default;
};

class CommMngr : public CommMngrClient {
 public:
  // Connection states (`ioState`).
  enum IoState : int {
    kClosed = 0,        // device closed
    kOpen = 1,          // device open, instrument not (yet) answering
    kPreparing = 2,     // instrument answers; identification and preparation under way
    kCommunicating = 3, // replies are read, polls and writes are sent
  };

  // Load levels of the message list (getLoad).
  static constexpr int kLoadBusy = 2;  // postIfNotBusy refuses
  static constexpr int kLoadFull = 3;

  static constexpr std::size_t kCapacity = 10;
  // Telegrams longer than this go out in pieces.
  static constexpr std::size_t kMaxPieceTelegram = 241;
  // Data bytes of one piece behind its 4-byte header.
  static constexpr std::size_t kPieceData = 237;
  // The sequence number of supervision's telegrams, outside the list.
  static constexpr int kSupervisionSeq = 100;
  // sendMessageAndWait: this many looks, this far apart.
  static constexpr int kWaitAttempts = 20;
  static constexpr int kWaitStepMs = 50;
  // A failing preparation is retried after a pause that starts at the next
  // tick and doubles from kRetryFirstMs up to kRetryMaxMs (see
  // checkCommStatus).
  static constexpr int kRetryFirstMs = 100;
  static constexpr int kRetryMaxMs = 10000;
  // Emptying the read queue (on open and during the preparation) stops
  // after this many telegrams or this long, and pauses kDrainPauseMs after
  // each telegram during the preparation.
  static constexpr int kDrainMaxTelegrams = 64;
  static constexpr int kDrainMaxMs = 500;
  static constexpr int kDrainPauseMs = 20;

  // ioState 0, no spontaneous receiver, deviceVersion "???", capacity 10,
  // the device closed. `link` (not owned) is the library; tests pass a
  // scripted one.
  explicit CommMngr(CommLink& link = QkapiLink::instance());
  // Deletes every message waiting in a client's reply list and in the
  // message list, and closes the device when it is still open.
  ~CommMngr() override;
  CommMngr(const CommMngr&) = delete;
  CommMngr& operator=(const CommMngr&) = delete;

  // ---- CommMngrClient: slots 0 to 4 forward to the owner (so the
  // manager's name is the group's name); without owner an empty name and a
  // new device type.
  const char* getNameC() const override;
  void setName(const std::string& name) override;
  void setName(const char* name) override;
  const std::string& getName() const override;
  DeviceType getDeviceType() const override;

  // Stores the owner (not owned) and the group's lock (not owned; must be
  // re-entrant and outlive the manager). Until init the manager uses a lock
  // of its own.
  void init(CommGroup* owner, std::recursive_mutex& lock);
  // ioState 0, logicalsEnabled false, device handle closed (port index -1;
  // an open device is not closed here), capacity 10, failCount 0,
  // shutdownPending false.
  void reset();
  void setUpdateManager(ReconnectClient* manager);
  void setSpontaneousReceiver(CommMngrClient* client);

  // One tick, `ms` since the previous one: connection supervision
  // (checkCommStatus); in state 3 getMessage(); then
  // checkMessageTimeout(ms).
  virtual void tick(int ms);

  int getState() const;
  // Sets the connection state. kPreparing (phase initialisation's last
  // step) makes the next tick identify and prepare the instrument again,
  // without a pause, which also checks its configuration id.
  void setIoState(int state);
  bool isConnected() const;
  bool isListFull() const;
  int pendingCount() const;
  int getLoad() const;
  bool isLogicalsEnabled() const;
  std::string getDeviceVersion() const;
  bool isShutdownPending() const;
  void setShutdownPending(bool pending);
  int getFailCount() const;
  // The group's message time-out in ms (0 without owner).
  int getMessageTimeout() const;
  // How many replies have completed a message of the list so far (a count
  // that only grows): a client compares two readings to learn whether the
  // instrument answered anything in between.
  std::uint64_t answeredCount() const;

  // ---- Sending. Each returns true when the message was accepted (it then
  // belongs to the manager).
  // postIfNotBusy with deletion on refusal.
  bool post(CMessage* message);
  // Refuses when not connected (state 3) or at load level 2, and when
  // sendMessage fails; deletes a refused message when `deleteOnRefusal`.
  bool postIfNotBusy(CMessage* message, bool deleteOnRefusal);
  // Refuses only when not connected, or when sendMessage fails.
  bool postAlways(CMessage* message, bool deleteOnRefusal = true);
  // Gives the message the next free sequence number, enters it in the list
  // and writes its telegram (in pieces above 241 bytes). False when the list
  // is full (line "CTopic.sendMessage: m_messageList full" with debug output)
  // or a write failed (the message is taken out of the list again; not
  // deleted; pieces already written stay written).
  bool sendMessage(CMessage* message);
  // Sends and waits for the reply: up to 20 looks 50 ms apart. True only
  // when the reply begins with "q"; the caller then owns the message and
  // deletes it. On every false result the message is deleted here. Other
  // finished messages of the same client (spontaneous telegrams that
  // arrive meanwhile, earlier replies) stay where they are, in order, for
  // the client's own takeReply.
  bool sendMessageAndWait(CMessage* message);
  // Takes the message with sequence number `seq` out of the list and
  // deletes it, if it is there and belongs to `client`; nothing otherwise
  // (it was answered or has expired). For a client that stops waiting for
  // the reply of a message it sent (which it may no longer dereference:
  // an expired message is deleted).
  void withdraw(int seq, const CommMngrClient* client);

  // Reads everything the instrument sent (see the .cc for the rules).
  void getMessage();

  // ---- Finished messages. The oldest finished message of `client`, or
  // null; the caller owns it.
  CMessage* takeReply(CommMngrClient* client);
  // As takeReply; copies the reply into `buffer` (at most `capacity`
  // bytes) and stores the number copied in `length`. A reply longer than
  // the buffer is copied as far as it fits; the message keeps it whole.
  CMessage* takeReplyBytes(CommMngrClient* client, std::uint8_t* buffer, std::size_t capacity, int& length);

  // Deletes the client's finished messages and every message in the list
  // whose client it is.
  void dropClient(CommMngrClient* client);
  // Forgets `item` in every message of the list that concerns it (the
  // messages stay and expire or are answered as usual).
  void itemIsInvalid(const CQKPoint* item);
  // One line per message in the list.
  void dumpMessageList();
  // Empties `out`; when the state is not 0, fills it with the library's dump
  // of the device (lines joined by line feeds) and returns the library's
  // result; else returns 0.
  int getDump(std::string& out);
  // Ages every message of the list by `ms`; expires those older than the
  // group's message time-out (also while the group is closing, then with
  // the line "... shutdown pending" first). True when any expired.
  bool checkMessageTimeout(int ms);
  // Closes the device ("qk_dev_close()" with debug output). True.
  bool closeDevice();
  // Deletes every message in the list, logs "CommMngr::cleanup:
  // communication with Group <name> closed", and when the device is open
  // switches spontaneous telegrams off ("pss" 0 0, sequence number 100),
  // waits kCleanupPauseMs (so that the driver sends it) and closes it;
  // state 0. Sleeps with the lock held.
  void cleanup();
  // cleanup in two halves, for a caller that does not wait with the lock
  // held: beginCleanup does everything up to the switch-off and returns
  // whether it sent one (then the caller lets kCleanupPauseMs pass before
  // endCleanup); endCleanup closes the device (when open) and sets state 0.
  bool beginCleanup();
  void endCleanup();
  static constexpr int kCleanupPauseMs = 200;

  // ---- Connection supervision
  // One step of the state machine.
  void checkCommStatus();
  // Opens the device: application id "?" ("B" for a network name), flags
  // QK_APP_SEQ | QK_APP_INIT_DOWN, slave "A" + slave; then drains the read
  // queue (bounded, see drain). False when the library refuses; the line
  // "... qk_dev_open return = <code>    ERROR" is written for the first
  // refusal of an episode only (failCount 0).
  bool IOTopicOpenForPoll(const std::string& name, int slave, int baud);
  // Asks the instrument for its phase configuration id ("av") and compares
  // it with the group's; a difference disables logical items. False only
  // when no usable answer came.
  bool checkConfigInfo();

  // Sleeps `ms` milliseconds on the manager's link (the update manager's
  // waits while it closes the device; a scripted link does not sleep).
  void sleepMs(int ms) { link.sleepMs(ms); }

  // ---- The library calls (the only calls of write and read).
  int send(qk_dev_handle* dev, int length, const std::uint8_t* bytes, std::uint32_t wparam, int seq);
  int read(qk_dev_handle* dev, int* length, std::uint8_t* buffer, int* seq);

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;
  Lock hold() const { return Lock(*lock); }
  DebugPrinter& printer() const;
  bool deviceOpen() const { return device.port != -1; }
  void markClosed();

  // The next free sequence number (1 to 255 but 100), or 0 when every
  // number is taken.
  int nextSeq();
  void updateLoad();
  // Takes the message with `seq` out of the list (not deleted).
  CMessage* unlist(int seq);
  // Takes `message` out of `client`'s finished messages; false when it is
  // not among them.
  bool takeFinished(CommMngrClient* client, CMessage* message);
  void deleteListMessages();
  // The preparation of state 2; true when the instrument is ready.
  bool prepare();
  // Reads and drops what waits in the read queue, `pauseMs` after each
  // telegram ("Data received on qk_dev_open() seq=%d" for each with debug
  // output when `logEach`); at most kDrainMaxTelegrams telegrams and about
  // kDrainMaxMs, whatever keeps arriving.
  void drain(int pauseMs, bool logEach);
  // Reads one telegram; false when nothing is waiting.
  bool readOne(std::vector<std::uint8_t>& data, int& seq);
  bool modelAccepted(const std::vector<std::uint8_t>& reply, const DeviceType& type, std::string& modelText) const;
  // Ends a preparation episode: no pause, no line logged yet.
  void resetRetry();
  // Prints `text` unless line `line` (a bit) was printed in this episode.
  void logOnce(unsigned line, const char* text);
  static constexpr unsigned kLineVersionNoSequence = 1;
  static constexpr unsigned kLineWrongVmb = 2;
  static constexpr unsigned kLineOldVersion = 4;

  CommLink& link;
  // Until init.
  mutable std::recursive_mutex ownLock;

  // Guarded by *lock.
  CommGroup* owner = nullptr;
  std::map<int, CMessage*> m_messageList;  // owns its messages
  std::size_t capacity = kCapacity;
  int lastSeq = 0;
  CommMngrClient* spontaneousReceiver = nullptr;
  int ioState = kClosed;
  qk_dev_handle device{-1, -1, -1, nullptr, -1};
  std::map<CommMngrClient*, std::list<CMessage*>> replies;  // owns the messages
  int failCount = 0;
  bool logicalsEnabled = false;
  ReconnectClient* updateManager = nullptr;
  int load = 0;
  mutable std::recursive_mutex* lock = &ownLock;
  bool shutdownPending = false;
  std::string deviceVersion = "???";
  std::uint64_t answered = 0;
  // Pause before the next preparation attempt, and the pause after the
  // next failure.
  int retryWaitMs = 0;
  int retryNextMs = 0;
  // The version lines printed in this preparation episode (kLine... bits).
  unsigned linesLogged = 0;
};

#endif  // LUMBRA_SHELL_COMM_COMM_MNGR_H
