/*
 * Runs a UDP peer on one serving thread with two bound sockets: a data socket that acknowledges
 * and answers DATA datagrams, replies to ALIVE and counts CLOSE, and a spontaneous socket that
 * sends datagrams started by the caller and matches their acknowledgements. Callers on other
 * threads queue sends, set faults and read copies of the recorded traffic; that shared state sits
 * behind mutex_, and each queuing call wakes the thread. The serving loop alternates sendQueued,
 * which flushes the outbox and due resends, with a poll on both sockets and the wake descriptor.
 * Destinations are learned, so queued items wait until the driver's address is known.
 */
#include "udp_simulator.h"

#include <poll.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace lumbra::qksim {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The TID an acknowledgement carries under the wrong_ack_tid fault.
constexpr uint32_t kWrongTidOffset = 1000;
// Pause after a failed poll() before the next one, so that a lasting failure
// does not spin.
constexpr milliseconds kErrorPause{100};

std::string headerText(const DatagramHeader& header) {
  return "TID=" + std::to_string(header.tid) + " SEQ=" + std::to_string(header.sequence);
}

std::string bytesText(size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

// Checks both addresses and the application id before binding anything, so a bad argument fails
// without opening a socket; each failure sets error and returns null. The spontaneous port is
// derived from the low eight bits of the parsed address, and a zero data port is replaced by the
// application's default.
std::unique_ptr<UdpSimulator> UdpSimulator::create(UdpSimulatorConfig config, std::string* error) {
  std::optional<uint32_t> address = parseIPv4(config.address);
  if (!address) {
    *error = "\"" + config.address + "\" is not an IPv4 address a.b.c.d";
    return nullptr;
  }
  std::optional<uint32_t> driver;
  if (!config.driver_address.empty()) {
    driver = parseIPv4(config.driver_address);
    if (!driver) {
      *error = "\"" + config.driver_address + "\" is not an IPv4 address a.b.c.d";
      return nullptr;
    }
  }
  if (config.app_id < 'A' || config.app_id > 'Z') {
    *error = "the application id must be a letter A..Z";
    return nullptr;
  }
  if (config.data_port == 0) config.data_port = dataPortForApplication(config.app_id);
  auto data_socket = UdpSocket::bind({*address, config.data_port}, error);
  if (!data_socket) return nullptr;
  auto spontaneous_socket =
      UdpSocket::bind({*address, spontaneousPortFor(static_cast<uint8_t>(*address))}, error);
  if (!spontaneous_socket) return nullptr;
  return std::unique_ptr<UdpSimulator>(new UdpSimulator(
      std::move(config), std::move(data_socket), std::move(spontaneous_socket), driver));
}

UdpSimulator::UdpSimulator(UdpSimulatorConfig config, std::unique_ptr<UdpSocket> data_socket,
                           std::unique_ptr<UdpSocket> spontaneous_socket,
                           std::optional<uint32_t> driver_address)
    : config_(std::move(config)),
      data_socket_(std::move(data_socket)),
      spontaneous_socket_(std::move(spontaneous_socket)),
      configured_driver_(driver_address) {}

// Stops the serving thread before the members it uses are destroyed.
UdpSimulator::~UdpSimulator() { stop(); }

// listener_ is read on the serving thread without the mutex, so it may only change while that
// thread is not running.
void UdpSimulator::setExchangeListener(ExchangeListener listener) {
  assert(!thread_.running());
  listener_ = std::move(listener);
}

bool UdpSimulator::start(std::string* error) {
  return thread_.start([this] { serve(); }, error);
}

void UdpSimulator::stop() { thread_.stop(); }

bool UdpSimulator::running() const { return thread_.running(); }

// The configured address needs no lock because only the constructor sets it; otherwise the source
// of the latest data-port datagram is returned, or nothing before one has arrived.
std::optional<uint32_t> UdpSimulator::driverAddress() const {
  if (configured_driver_) return configured_driver_;
  std::lock_guard lock(mutex_);
  if (driver_data_) return driver_data_->address;
  return std::nullopt;
}

// TIDs are taken under the lock so concurrent callers get distinct ones, and they wrap from
// UINT32_MAX to 1, skipping 0. An explicit sequence is used as given and leaves the counter
// unchanged. The record starts with zero sends until sendQueued sends it.
DatagramHeader UdpSimulator::sendSpontaneous(Bytes data, uint16_t kind,
                                             std::optional<uint16_t> sequence) {
  DatagramHeader header;
  {
    std::lock_guard lock(mutex_);
    header = {.tid = next_tid_,
              .kind = kind,
              .sequence = sequence.value_or(next_sequence_),
              .data_length = static_cast<uint16_t>(data.size())};
    next_tid_ = next_tid_ == UINT32_MAX ? 1 : next_tid_ + 1;
    if (!sequence) ++next_sequence_;
    Bytes bytes = encodeDatagram(header, data);
    spontaneous_.push_back({header, std::move(data), 0, false});
    // spontaneous_sent_at_ is indexed like spontaneous_; its default time is unused until the
    // first send stamps it.
    spontaneous_sent_at_.emplace_back();
    // The stored index stays valid because records are only ever appended.
    outbox_.push_back({false, std::move(bytes), spontaneous_.size() - 1});
  }
  thread_.wake();
  return header;
}

// Raw bytes get no record, resend or acknowledgement matching; on_data_socket picks both the
// socket and the destination rule in sendQueued.
void UdpSimulator::sendRaw(bool on_data_socket, Bytes bytes) {
  {
    std::lock_guard lock(mutex_);
    outbox_.push_back({on_data_socket, std::move(bytes), std::nullopt});
  }
  thread_.wake();
}

// Clamping matters for oversized_replies: handleData stops replacing replies only when the count
// is zero, so a negative count would never stop it.
void UdpSimulator::setFaults(const UdpFaults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
  faults_.lost_acks = std::max(faults_.lost_acks, 0);
  faults_.wrong_ack_tid = std::max(faults_.wrong_ack_tid, 0);
  faults_.oversized_replies = std::max(faults_.oversized_replies, 0);
}

UdpFaults UdpSimulator::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<ReceivedData> UdpSimulator::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int UdpSimulator::aliveRequests() const {
  std::lock_guard lock(mutex_);
  return alive_requests_;
}

int UdpSimulator::closeDatagrams() const {
  std::lock_guard lock(mutex_);
  return close_datagrams_;
}

std::vector<SpontaneousDatagram> UdpSimulator::spontaneous() const {
  std::lock_guard lock(mutex_);
  return spontaneous_;
}

std::vector<SpontaneousAck> UdpSimulator::spontaneousAcks() const {
  std::lock_guard lock(mutex_);
  return acks_;
}

std::vector<MalformedDatagram> UdpSimulator::malformed() const {
  std::lock_guard lock(mutex_);
  return malformed_;
}

// ---------------------------------------------------------------------------
// Serving thread

void UdpSimulator::serve() {
  // Flushing at the top of each pass means anything queued while poll waited goes out once the
  // wake descriptor ends the wait.
  while (!thread_.stopRequested()) {
    sendQueued();
    struct pollfd entries[3] = {{data_socket_->fd(), POLLIN, 0},
                                {spontaneous_socket_->fd(), POLLIN, 0},
                                {thread_.wakeFd(), POLLIN, 0}};
    int ready = poll(entries, 3, waitMilliseconds());
    if (thread_.stopRequested()) break;
    if (ready < 0) {
      if (errno == EINTR) continue;
      log(std::string("poll failed: ") + std::strerror(errno));
      // The pause polls the wake descriptor, so a send request ends it early; it is not drained
      // here and is seen again by the next full poll.
      struct pollfd wake{thread_.wakeFd(), POLLIN, 0};
      poll(&wake, 1, static_cast<int>(kErrorPause.count()));
      continue;
    }
    // Draining wake-ups keeps a stale one from making the next poll return at once.
    if (entries[2].revents != 0) thread_.drainWakes();
    if (entries[0].revents != 0) receiveAll(*data_socket_, true);
    if (entries[1].revents != 0) receiveAll(*spontaneous_socket_, false);
  }
}

// How long the next poll() may wait: until the first resend falls due, else
// until a datagram or a wake-up comes.
int UdpSimulator::waitMilliseconds() const {
  // Without a positive resend interval nothing is resent, so poll waits only for traffic or a
  // wake-up.
  if (config_.resend_after.count() <= 0) return -1;
  std::lock_guard lock(mutex_);
  std::optional<steady_clock::time_point> first;
  for (size_t i = 0; i < spontaneous_.size(); ++i) {
    if (spontaneous_[i].sends == 0 || spontaneous_[i].acknowledged) continue;
    auto due = spontaneous_sent_at_[i] + config_.resend_after;
    if (!first || due < *first) first = due;
  }
  if (!first) return -1;
  // Rounding up avoids waking a fraction of a millisecond early and spinning with a zero timeout:
  // 300.2 ms left gives 301. An overdue deadline gives a negative count, clamped to 0 so poll
  // returns at once.
  auto wait = std::chrono::ceil<milliseconds>(*first - steady_clock::now());
  return static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, INT32_MAX));
}

// Sends what the outbox holds for known destinations, and the spontaneous
// datagrams whose resend fell due.
void UdpSimulator::sendQueued() {
  // Sends are collected under the lock and made after releasing it, so socket calls never block
  // the locking methods.
  struct Send {
    bool on_data_socket;
    Bytes bytes;
    UdpEndpoint to;
    std::string text;
  };
  std::vector<Send> sends;
  {
    std::lock_guard lock(mutex_);
    const auto now = steady_clock::now();
    // Spontaneous datagrams go to the configured driver address, else the learned one, at the same
    // port number the local spontaneous socket uses.
    std::optional<uint32_t> driver = configured_driver_;
    if (!driver && driver_data_) driver = driver_data_->address;
    const uint16_t spontaneous_port = spontaneous_socket_->local().port;
    // Items without a destination stay queued in order for a later pass; erase returns the next
    // item, so the loop advances without skipping.
    for (auto item = outbox_.begin(); item != outbox_.end();) {
      std::optional<UdpEndpoint> to;
      if (item->on_data_socket) {
        // Data-socket items go to the exact endpoint of the last data-port datagram, so they wait
        // until the driver has sent one.
        to = driver_data_;
      } else if (driver) {
        to = UdpEndpoint{*driver, spontaneous_port};
      }
      if (!to) {
        ++item;
        continue;
      }
      std::string text;
      if (item->spontaneous_index) {
        SpontaneousDatagram& datagram = spontaneous_[*item->spontaneous_index];
        // Counting the send and stamping its time arms the resend deadline read by
        // waitMilliseconds and the loop below.
        ++datagram.sends;
        spontaneous_sent_at_[*item->spontaneous_index] = now;
        text = (datagram.header.kind == kKindClose ? "spontaneous CLOSE " : "spontaneous ") +
               headerText(datagram.header) + " " + bytesText(datagram.data.size());
      } else {
        text = "raw datagram " + bytesText(item->bytes.size()) + " from the " +
               (item->on_data_socket ? "data" : "spontaneous") + " port";
      }
      sends.push_back({item->on_data_socket, std::move(item->bytes), *to, std::move(text)});
      item = outbox_.erase(item);
    }
    // A record sent above has sent time now, so with a positive interval it is not resent in the
    // same pass. With 500 ms, a record sent at t=0 and still unacknowledged goes out again on the
    // first pass at or after t=500 ms.
    if (config_.resend_after.count() > 0 && driver) {
      for (size_t i = 0; i < spontaneous_.size(); ++i) {
        SpontaneousDatagram& datagram = spontaneous_[i];
        if (datagram.sends == 0 || datagram.acknowledged ||
            now - spontaneous_sent_at_[i] < config_.resend_after) {
          continue;
        }
        ++datagram.sends;
        spontaneous_sent_at_[i] = now;
        // Re-encoding the stored header keeps the original TID and sequence an acknowledgement
        // must match.
        sends.push_back({false, encodeDatagram(datagram.header, datagram.data),
                         UdpEndpoint{*driver, spontaneous_port},
                         "spontaneous " + headerText(datagram.header) + " again (not acknowledged)"});
      }
    }
  }
  for (const Send& item : sends) {
    UdpSocket& socket = item.on_data_socket ? *data_socket_ : *spontaneous_socket_;
    // Only successful sends are logged here, since send() logs failures; events_ counts the
    // attempt either way.
    if (send(socket, item.bytes, item.to)) log(item.text + " -> " + item.to.text());
    ++events_;
  }
}

void UdpSimulator::receiveAll(UdpSocket& socket, bool data_port) {
  std::string error;
  while (auto datagram = socket.receive(&error)) {
    if (data_port) {
      handleDataPort(datagram->bytes, datagram->from);
    } else {
      handleSpontaneousPort(datagram->bytes, datagram->from);
    }
    ++events_;
    if (thread_.stopRequested()) return;
  }
  if (!error.empty()) log(std::string(data_port ? "data" : "spontaneous") + " port: " + error);
}

void UdpSimulator::handleDataPort(const Bytes& bytes, UdpEndpoint from) {
  bool new_source;
  {
    std::lock_guard lock(mutex_);
    // Every data-port datagram, even a malformed one, replaces the learned endpoint that
    // data-socket outbox items go to.
    new_source = driver_data_ != from;
    driver_data_ = from;
  }
  // handled_tid_ and handled_replies_ are used only on the serving thread, so they change outside
  // the lock.
  if (new_source) {
    // A new data socket of the driver: its TIDs start afresh. What waited
    // for its address goes out before the answer to this datagram.
    handled_tid_.reset();
    sendQueued();
  }
  std::string reason;
  std::optional<Datagram> datagram = parseDatagram(bytes, &reason);
  if (!datagram) {
    recordMalformed(true, bytes, reason);
    return;
  }
  const DatagramHeader& header = datagram->header;
  // A parsed datagram of unknown kind is recorded as malformed, with its kind as the reason.
  switch (header.kind) {
    case kKindData:
      handleData(*datagram, from);
      break;
    case kKindAlive: {
      bool answer;
      {
        std::lock_guard lock(mutex_);
        ++alive_requests_;
        // silent suppresses all answers, alive_unanswered only ALIVE replies; the request is
        // counted either way.
        answer = !faults_.silent && !faults_.alive_unanswered;
      }
      if (answer) send(*data_socket_, makeDatagram(0, kKindAlive, 0, 0), from);
      log(std::string("ALIVE -> ") + (answer ? "answered" : "no answer (fault)"));
      break;
    }
    case kKindClose: {
      {
        std::lock_guard lock(mutex_);
        ++close_datagrams_;
      }
      // Forgetting the handled TID makes a later DATA with the same TID run the layer again.
      handled_tid_.reset();
      log("CLOSE");
      break;
    }
    default:
      recordMalformed(true, bytes, "unknown kind " + std::to_string(header.kind));
      break;
  }
}

// Fault choice is ordered silent, replies_without_ack, lost_acks, wrong_ack_tid, so only the first
// active one applies to each datagram, and counted faults use one count per datagram. With
// lost_acks=2 and wrong_ack_tid=1, two ACKs are dropped and the third carries TID 7 as 1007.
void UdpSimulator::handleData(const Datagram& datagram, UdpEndpoint from) {
  const DatagramHeader& request = datagram.header;
  DataAnswer decided;
  bool repeat;
  {
    std::lock_guard lock(mutex_);
    // A repeat has the same TID as the previous DATA datagram from any source; it is still
    // recorded.
    repeat = !received_.empty() && received_.back().header.tid == request.tid;
    received_.push_back({request, datagram.data, from, repeat, steady_clock::now()});
    if (faults_.silent) {
      decided.silent = true;
    } else if (faults_.replies_without_ack) {
      decided.replies_without_ack = true;
    } else if (faults_.lost_acks > 0) {
      --faults_.lost_acks;
    } else if (faults_.wrong_ack_tid > 0) {
      --faults_.wrong_ack_tid;
      decided.ack_tid = request.tid + kWrongTidOffset;
    } else {
      decided.ack_tid = request.tid;
    }
  }
  std::string line = "DATA " + headerText(request) + " " + bytesText(datagram.data.size()) +
                     (repeat ? " (repeat)" : "") + " -> ";
  // Returning before the layer leaves handled_tid_ alone, so a resend after the fault is cleared
  // is processed in full.
  if (decided.silent) {
    log(line + "no answer (silent)");
    return;
  }
  if (decided.ack_tid) {
    send(*data_socket_, makeDatagram(*decided.ack_tid, kKindData, 0, request.sequence), from);
    line += *decided.ack_tid == request.tid ? "ACK" : "ACK with TID=" + std::to_string(*decided.ack_tid);
  } else {
    line += decided.replies_without_ack ? "no ACK (replies only)" : "no ACK (lost)";
  }

  // The layer sees each telegram once; a repeat gets its replies again only
  // where they stand in for the acknowledgement.
  std::vector<Reply> replies;
  // An empty handled_tid_ differs from every TID, so the first datagram after a reset always runs
  // the layer.
  if (handled_tid_ != request.tid) {
    Bytes body = datagram.data;
    // With sequence_prefix the low byte of the sequence goes first and each answer's first byte
    // becomes its reply sequence: sequence 0x0105 sends 05 first, and an answer 05 10 20 goes out
    // as SEQ=5 with data 10 20.
    if (config_.sequence_prefix) body.insert(body.begin(), static_cast<uint8_t>(request.sequence));
    for (Bytes& answer : runLayer(config_.layer, config_.table, config_.callback, body,
                                  config_.sequence_prefix ? 1 : 0)) {
      // Dropping empty answers also keeps front() below from reading an empty answer.
      if (answer.empty()) continue;
      Reply reply{request.sequence, std::move(answer)};
      if (config_.sequence_prefix) {
        reply.sequence = reply.data.front();
        reply.data.erase(reply.data.begin());
      }
      replies.push_back(std::move(reply));
    }
    {
      std::lock_guard lock(mutex_);
      for (Reply& reply : replies) {
        // Only the earliest replies are replaced, one count each: a count of 1 with three replies
        // enlarges only the first.
        if (faults_.oversized_replies == 0) break;
        --faults_.oversized_replies;
        reply.data = countingBytes(kOversizedLength);
      }
    }
    handled_tid_ = request.tid;
    // The stored replies include the oversized substitution, so a repeat under replies_without_ack
    // resends exactly what went out before.
    handled_replies_ = replies;
  } else if (decided.replies_without_ack) {
    replies = handled_replies_;
  }
  for (const Reply& reply : replies) {
    send(*data_socket_, makeDatagram(request.tid, kKindData, 0, reply.sequence, reply.data), from);
    line += ", reply " + bytesText(reply.data.size());
    if (reply.sequence != request.sequence) line += " SEQ=" + std::to_string(reply.sequence);
  }
  // A repeat without replies already carries the repeat mark, so no extra note is added.
  if (replies.empty() && !repeat) line += ", no reply";
  log(line);
}

void UdpSimulator::handleSpontaneousPort(const Bytes& bytes, UdpEndpoint from) {
  std::string reason;
  std::optional<Datagram> datagram = parseDatagram(bytes, &reason);
  if (!datagram) {
    recordMalformed(false, bytes, reason);
    return;
  }
  const DatagramHeader& header = datagram->header;
  bool matched = false;
  {
    std::lock_guard lock(mutex_);
    // An acknowledgement is a DATA header with kAckFlags and no data, matching the first sent,
    // unacknowledged record with equal TID and sequence. A second acknowledgement finds the record
    // done and is logged as unmatched; every parsed datagram still lands in acks_.
    if (header.kind == kKindData && header.flags == kAckFlags && header.data_length == 0) {
      for (SpontaneousDatagram& sent : spontaneous_) {
        // Records still in the outbox have zero sends and cannot be acknowledged yet.
        if (sent.sends > 0 && !sent.acknowledged && sent.header.tid == header.tid &&
            sent.header.sequence == header.sequence) {
          sent.acknowledged = true;
          matched = true;
          break;
        }
      }
    }
    acks_.push_back({header, from, matched});
  }
  if (matched) {
    log("spontaneous " + headerText(header) + " acknowledged");
  } else {
    char flags[8];
    std::snprintf(flags, sizeof flags, "0x%04X", header.flags);
    log("unmatched datagram on the spontaneous port: " + headerText(header) + " kind " +
        std::to_string(header.kind) + " flags " + flags + " " + bytesText(header.data_length));
  }
}

void UdpSimulator::recordMalformed(bool data_port, const Bytes& bytes, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    malformed_.push_back({data_port, bytes, reason});
  }
  log(std::string("malformed datagram on the ") + (data_port ? "data" : "spontaneous") +
      " port: " + reason);
}

// Failure is only logged; callers carry on.
bool UdpSimulator::send(UdpSocket& socket, const Bytes& bytes, UdpEndpoint to) {
  std::string error;
  if (socket.send(bytes, to, &error)) return true;
  log(error);
  return false;
}

// Runs on the serving thread; with no listener set, lines are dropped.
void UdpSimulator::log(const std::string& line) {
  if (listener_) listener_(line);
}

}  // namespace lumbra::qksim
