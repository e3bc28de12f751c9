// A simulated instrument on the network: the instrument side of the link's
// UDP protocol, served by one thread on two sockets bound to the instrument's
// IPv4 address.
//
// Data socket (instrument address : data port, 11000 + 2 x (application id
// letter - 'A') unless given), where the driver's connected data socket sends:
//   DATA  (kind 0, driver's TID, sequence, n bytes)  ->  an acknowledgement
//         (same TID and sequence, kind 0, flags 0, no data), then the layer's
//         answers as replies (kind 0, the request's TID and sequence, or
//         the layer's sequence under sequence_prefix, the answer as data).
//         A DATA datagram with the TID of the one handled
//         before it is the same telegram again: it is acknowledged again, but
//         the layer does not see it twice.
//   ALIVE (kind 1)  ->  kind 1, TID 0, no data.
//   CLOSE (kind 2)  ->  counted; the next DATA is a new telegram whatever its
//         TID (the driver's next port starts its TIDs afresh).
// Every answer goes to the address and port the request came from.
//
// Spontaneous socket (instrument address : 11100 + the address's last byte):
// spontaneous telegrams go from here to the driver's address at that same
// port, and the driver acknowledges each there (TID and sequence copied,
// kind 0, flags 0x8000, no data). The driver's address is the configured one,
// else the source address of the latest datagram on the data port; until it
// is known, spontaneous datagrams wait in the outbox.
//
// On the network a telegram has no prefix bytes: the datagram's data is the
// whole body the layer sees, and each answer is the whole data of a reply
// that carries the request's sequence number. With `sequence_prefix` the
// layer sees the request's sequence number (its low byte) as a one-byte
// prefix in front of the data, and the first byte of each answer becomes the
// reply's sequence number, the rest its data. So an instrument can answer
// with a sequence number of its own choosing, as one without sequence
// numbers does: its error telegram "e" 01 01 CC 00 becomes sequence 0x65
// ('e') and data 01 01 CC 00, as on the serial line. An answer of the
// sequence byte alone is a reply without data, which the driver takes for an
// acknowledgement.
//
// It records what the driver did, for tests: every DATA datagram, the ALIVE
// requests and CLOSE datagrams, the acknowledgements of spontaneous datagrams
// and every malformed datagram.
//
// Typical use:
//   std::string error;
//   auto sim = UdpSimulator::create({.address = "127.0.0.201",
//                                    .layer = InstrumentLayer::kEcho}, &error);
//   sim->start();  // the driver may now open "\\127.0.0.201" with id 'B'
//   DatagramHeader sent = sim->sendSpontaneous(Bytes{'W', 1});
//   eventually([&] { return sim->spontaneous().at(0).acknowledged; });
//   sim->setFaults({.lost_acks = 2});
//
// Thread safety: every public member may be called from any thread, except
// setExchangeListener (before start() only). Faults, observations, the
// outbox and the learnt driver address are guarded by mutex_. Members marked
// "serving thread" are touched by that thread only, or while it does not run.
// The layer and the listener run on the serving thread without mutex_ held,
// so a callback may call sendSpontaneous().
#ifndef TOOLS_QKSIM_UDP_SIMULATOR_H
#define TOOLS_QKSIM_UDP_SIMULATOR_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "datagram.h"
#include "frame.h"
#include "instrument_layer.h"
#include "reply_table.h"
#include "serving_thread.h"
#include "udp_socket.h"

namespace lumbra::qksim {

struct UdpSimulatorConfig {
  std::string address{};       // the instrument's IPv4 address, e.g. "127.0.0.201"
  uint16_t data_port = 0;      // 0: follows from app_id
  char app_id = 'B';           // 'A'..'Z'; only chooses the default data port
  std::string driver_address{};  // IPv4; empty: learnt from the data port's datagrams
  InstrumentLayer layer = InstrumentLayer::kNone;
  ReplyTable table{};           // kTable
  TelegramCallback callback{};  // kCallback
  // The header's sequence number travels as a one-byte body prefix to the
  // layer and back (see above); the acknowledgement keeps the request's.
  bool sequence_prefix = false;
  // An unacknowledged spontaneous datagram goes out again (same header and
  // data) after this long, as often as it takes; 0: never.
  std::chrono::milliseconds resend_after{0};
};

// The faults the instrument shows. Counts go down by one with every datagram
// they affect; they take effect with the next datagram handled.
struct UdpFaults {
  bool silent = false;               // no answer at all: no ACK, no reply, no ALIVE answer
  int lost_acks = 0;                 // the next n DATA datagrams get no ACK (the layer still answers)
  bool replies_without_ack = false;  // no ACK: the replies are the only answer; a repeated
                                     // TID gets the replies again
  int wrong_ack_tid = 0;             // the next n ACKs carry TID + 1000
  int oversized_replies = 0;         // the next n replies carry kOversizedLength counting
                                     // bytes instead of the layer's answer
  bool alive_unanswered = false;     // ALIVE requests get no answer
};

// A DATA datagram as the simulator received it on its data port.
struct ReceivedData {
  DatagramHeader header;
  Bytes data;
  UdpEndpoint from;
  bool repeat = false;  // its TID equals that of the DATA datagram before it
  std::chrono::steady_clock::time_point arrival;
};

// A spontaneous datagram the simulator was asked to send.
struct SpontaneousDatagram {
  DatagramHeader header;
  Bytes data;
  int sends = 0;  // 0 while it waits for the driver's address
  bool acknowledged = false;
};

// A well-formed datagram that arrived on the spontaneous socket.
struct SpontaneousAck {
  DatagramHeader header;
  UdpEndpoint from;
  // An acknowledgement (kind 0, flags 0x8000, no data) of a sent spontaneous
  // datagram with this TID and sequence that was not acknowledged before.
  bool matched = false;
};

struct MalformedDatagram {
  bool on_data_port = true;  // else on the spontaneous port
  Bytes bytes;
  std::string reason;  // from parseDatagram(), or "unknown kind N"
};

class UdpSimulator {
 public:
  // One line per exchange, e.g. "DATA TID=5 SEQ=3 6 bytes -> ACK, reply 6 bytes".
  using ExchangeListener = std::function<void(const std::string& line)>;

  // The data length of oversized replies: every datagram carrying it is
  // longer than the driver's receive area.
  static constexpr size_t kOversizedLength = 300;

  // Binds the data and spontaneous sockets. Returns nullptr with a reason in
  // `error` when an address does not parse, app_id is not a letter 'A'..'Z',
  // or a socket cannot be bound ("... is not an address of this computer",
  // "UDP port ... is in use").
  static std::unique_ptr<UdpSimulator> create(UdpSimulatorConfig config, std::string* error);
  // Stops the serving thread and waits for it.
  ~UdpSimulator();
  UdpSimulator(const UdpSimulator&) = delete;
  UdpSimulator& operator=(const UdpSimulator&) = delete;

  // Called on the serving thread for every exchange. REQUIRES: not running.
  void setExchangeListener(ExchangeListener listener);

  // Starts the serving thread; false (reason in `error`) when it runs already
  // or cannot be started.
  bool start(std::string* error = nullptr);
  // Asks the serving thread to end and waits for it (it wakes at once).
  // Nothing happens when it does not run. The sockets stay bound; faults,
  // the outbox and observations stay; start() may follow.
  void stop();
  bool running() const;

  UdpEndpoint dataEndpoint() const { return data_socket_->local(); }
  UdpEndpoint spontaneousEndpoint() const { return spontaneous_socket_->local(); }
  // The configured driver address, else the learnt one; nullopt while unknown.
  std::optional<uint32_t> driverAddress() const;

  // ---- Sending (the serving thread sends, once the destination is known)
  // Queues a spontaneous datagram: the next TID (1, 2, ...), kind `kind`,
  // flags 0, `sequence` or else the next sequence number (1, 2, ...), then
  // `data`. Returns its header. REQUIRES: data.size() <= 65507 - 14.
  DatagramHeader sendSpontaneous(Bytes data, uint16_t kind = kKindData,
                                 std::optional<uint16_t> sequence = std::nullopt);
  // Queues `bytes` as one datagram exactly as given: on the data socket to
  // the driver's data socket (the source of the latest datagram on the data
  // port), or on the spontaneous socket to the driver's spontaneous port. It
  // is not tracked; an acknowledgement of it counts as unmatched.
  void sendRaw(bool on_data_socket, Bytes bytes);

  // ---- Faults
  void setFaults(const UdpFaults& faults);
  void clearFaults() { setFaults({}); }
  UdpFaults faults() const;

  // ---- Observations
  std::vector<ReceivedData> received() const;
  int aliveRequests() const;
  int closeDatagrams() const;
  std::vector<SpontaneousDatagram> spontaneous() const;
  std::vector<SpontaneousAck> spontaneousAcks() const;
  std::vector<MalformedDatagram> malformed() const;
  // Grows by one with every datagram received (after it was handled and
  // answered) and every queued datagram sent; for waiting.
  uint64_t events() const { return events_.load(); }

 private:
  struct Outgoing {
    bool on_data_socket = false;
    Bytes bytes;
    std::optional<size_t> spontaneous_index;  // into spontaneous_
  };
  // What the serving thread decided for a DATA datagram, under mutex_.
  struct DataAnswer {
    bool silent = false;
    std::optional<uint32_t> ack_tid;  // none: no acknowledgement
    bool replies_without_ack = false;
  };

  UdpSimulator(UdpSimulatorConfig config, std::unique_ptr<UdpSocket> data_socket,
               std::unique_ptr<UdpSocket> spontaneous_socket, std::optional<uint32_t> driver_address);

  void serve();
  int waitMilliseconds() const;
  void sendQueued();
  void receiveAll(UdpSocket& socket, bool data_port);
  void handleDataPort(const Bytes& bytes, UdpEndpoint from);
  void handleData(const Datagram& datagram, UdpEndpoint from);
  void handleSpontaneousPort(const Bytes& bytes, UdpEndpoint from);
  void recordMalformed(bool data_port, const Bytes& bytes, const std::string& reason);
  bool send(UdpSocket& socket, const Bytes& bytes, UdpEndpoint to);
  void log(const std::string& line);

  // Constant after construction.
  const UdpSimulatorConfig config_;
  const std::unique_ptr<UdpSocket> data_socket_;
  const std::unique_ptr<UdpSocket> spontaneous_socket_;
  const std::optional<uint32_t> configured_driver_;

  mutable std::mutex mutex_;
  UdpFaults faults_;                              // guarded by mutex_
  std::vector<ReceivedData> received_;            // guarded by mutex_
  int alive_requests_ = 0;                        // guarded by mutex_
  int close_datagrams_ = 0;                       // guarded by mutex_
  std::vector<SpontaneousDatagram> spontaneous_;  // guarded by mutex_
  // Send times of spontaneous_ (same index), for resending.
  std::vector<std::chrono::steady_clock::time_point> spontaneous_sent_at_;  // guarded by mutex_
  std::vector<SpontaneousAck> acks_;              // guarded by mutex_
  std::vector<MalformedDatagram> malformed_;      // guarded by mutex_
  std::deque<Outgoing> outbox_;                   // guarded by mutex_
  std::optional<UdpEndpoint> driver_data_;        // guarded by mutex_: source of the latest datagram on the data port
  uint32_t next_tid_ = 1;                         // guarded by mutex_
  uint16_t next_sequence_ = 1;                    // guarded by mutex_

  std::atomic<uint64_t> events_{0};
  ServingThread thread_;

  // Serving thread.
  ExchangeListener listener_;
  std::optional<uint32_t> handled_tid_;  // the TID of the DATA telegram the layer saw last
  struct Reply {
    uint16_t sequence = 0;
    Bytes data;
  };
  std::vector<Reply> handled_replies_;   // the replies sent for it
};

}  // namespace lumbra::qksim

#endif  // TOOLS_QKSIM_UDP_SIMULATOR_H
