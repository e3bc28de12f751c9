/*
 * Runs a serial port thread. The thread passes over the port's device records in turn. For each
 * record with a slave address, it writes queued telegrams as SOH…ENQ frames, which the instrument
 * answers with ACK or NAK. It then polls the instrument for one telegram, which is read, checked
 * by its XOR block check and put into an Rbuf for the owning application. Failures feed a
 * per-record retry delay and the SUSP, NOCOMM and BSUS flags, and a record marked INIT first gets
 * an exchange that drains the instrument's old output. run ends the thread through finishIfIdle.
 */
#include "serial_port.h"

#include <stdio.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "qk_shared.h"
#include "qk_slots.h"
#include "qkapi/qkapi.h"

using qk::load;
using qk::store;

namespace qkdriver {
namespace {

constexpr int kByteTimeoutMs = 200;  // 100 ms per byte plus 100 ms
constexpr int kWriteTimeoutMs = 1000;
constexpr int kMaxRetries = 10;
constexpr int kInitPolls = 20;
// The number of passes a failing record sits out before it is tried again.
constexpr int kRetryDelayPasses = 50;
// The extra polls made after a telegram while HEAVYPOLL is set.
constexpr int kHeavyPolls = 3;
// A body longer than an Rbuf holds (with its NUL) is read to its end and
// dropped; raw bytes beyond every escape of such a body mean no frame at all.
constexpr int kMaxBody = QK_BUF_DATA - 1;
constexpr int kMaxRawBody = 2 * kMaxBody + 2;

uint32_t calendarSeconds() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace

const char* byteName(int byte) {
  switch (byte) {
    case kSOH:
      return "SOH";
    case kSTX:
      return "STX";
    case kETX:
      return "ETX";
    case kEOT:
      return "EOT";
    case kENQ:
      return "ENQ";
    case kACK:
      return "ACK";
    case kNAK:
      return "NAK";
    default:
      return "???";
  }
}

// Frame layout: SOH, slave, STX, the app id when it is not zero, the body with each SOH, ETX, EOT
// and DLE preceded by DLE, then ETX, the BCC and ENQ. The BCC is the XOR of every byte from the
// app id through ETX, escape bytes included. For example, app id 0 and body {0x41} give BCC = 0x41
// ^ ETX. The caller sizes `frame` for up to 2*length + 7 bytes.
size_t buildWriteFrame(uint8_t slave, uint8_t app_id, const uint8_t* body, size_t length, uint8_t* frame) {
  size_t n = 0;
  uint8_t bcc = 0;
  frame[n++] = kSOH;
  frame[n++] = slave;
  frame[n++] = kSTX;
  if (app_id != 0) {
    frame[n++] = app_id;
    bcc ^= app_id;
  }
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = body[i];
    if (b == kSOH || b == kETX || b == kEOT || b == kDLE) {
      frame[n++] = kDLE;
      bcc ^= kDLE;
    }
    frame[n++] = b;
    bcc ^= b;
  }
  frame[n++] = kETX;
  bcc ^= kETX;
  frame[n++] = bcc;
  frame[n++] = kENQ;
  return n;
}

// rate_ drops a top byte of 7 exactly as openSerialLine does, leaving the plain rate for the
// pacing arithmetic.
SerialPort::SerialPort(qk_device* devices, LineIo* line, int baud, const DriverOptions& options,
                       std::atomic<int>* serving)
    : devices_(devices),
      line_(line),
      rate_((static_cast<unsigned>(baud) >> 24) == 7 ? (baud & 0xFFFFFF) : baud),
      options_(options),
      serving_(serving) {}

bool SerialPort::send(const uint8_t* bytes, size_t size) { return line_->writeAll(bytes, size, kWriteTimeoutMs); }

// Writes a frame, then waits until it has left the line: 12100 ms per 1000
// characters per baud (11 bits a character plus 10 percent), less the time the
// write took and 50 ms, so that the answer is not awaited too early.
bool SerialPort::sendFrame(const uint8_t* frame, size_t size) {
  const auto start = pacing_.now();
  if (!send(frame, size)) return false;
  // A rate of zero or less skips the wait, which also avoids dividing by it.
  if (rate_ <= 0) return true;
  // For example, 20 bytes at 9600 baud give 12100*20/9600 = 25 ms, which is within the 50 ms
  // margin, so there is no sleep. 200 bytes give 252 ms, so after a 10 ms write the method sleeps
  // 192 ms.
  const long transmission = 12100L * static_cast<long>(size) / rate_;
  const long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(pacing_.now() - start).count();
  if (took < transmission - 50) pacing_.sleep(static_cast<int>(transmission - took - 50));
  return true;
}

// Two rounds of at most 256 bytes each drop whatever is waiting, so stale bytes are not read as
// the answer to the next request.
void SerialPort::purge() {
  uint8_t scratch[256];
  for (int round = 0; round < 2; ++round) {
    int n = line_->waiting();
    if (n > 0) line_->readWaiting(scratch, n < 256 ? n : 256);
  }
}

// When timestamps are off the stamp is empty, and the line starts with a blank.
void SerialPort::printUnexpected(const char* context, int expected, int got) {
  const std::string stamp = options_.timestamps ? timeOfDayText() : std::string();
  printf("%s %s Exp: $%02X %s  Got: $%02X  %s\n", stamp.c_str(), context, expected, byteName(expected), got,
         byteName(got));
}

// kOk, kOwnerLeft and any other code not listed here count nothing.
void SerialPort::countResult(qk_device* dev, int rc) {
  switch (rc) {
    case kReadFailed:
      countUp(dev->read_err);
      break;
    case kWriteFailed:
      countUp(dev->write_err);
      break;
    case kWriteRetries:
    case kWrongAnswer:
      countUp(dev->wrrtry_ctr);
      break;
    case kPollRetries:
      countUp(dev->rrtry_ctr);
      break;
    default:
      break;
  }
}

// Sends one queued telegram and resends it on each NAK. Every ending other than ACK returns the
// Wbuf through finishTransmission(false) and closes the exchange with EOT. The caller must already
// have called startTransmission on this Wbuf.
int SerialPort::writeExchange(qk_device* dev, int app, int wbuf) {
  qk_buffer* buf = &dev->wbuf[wbuf];
  uint8_t frame[kMaxFrame];
  int length = buf->len;
  if (length < 0) length = 0;
  // A negative or oversized len read from the shared buffer is clamped before framing, so the
  // frame fits kMaxFrame.
  if (length > QK_MAX_TELEGRAM + 1) length = QK_MAX_TELEGRAM + 1;
  const size_t size = buildWriteFrame(static_cast<uint8_t>(load(dev->slave)), buf->app_id, buf->data,
                                      static_cast<size_t>(length), frame);
  int rc = kOk;
  int retries = 0;
  if (!sendFrame(frame, size)) {
    rc = kWriteFailed;
  } else {
    for (;;) {
      const int answer = line_->readByte(kByteTimeoutMs);
      if (answer < 0) {
        rc = kReadFailed;
        break;
      }
      if (answer == kNAK) {
        // For example, the eleventh NAK ends the exchange with kWriteRetries, after ten resends.
        if (++retries > kMaxRetries) {
          rc = kWriteRetries;
          break;
        }
        // An owner that is leaving waits for this exchange to end.
        if (qk::slotLeaving(dev, app)) {
          rc = kOwnerLeft;
          break;
        }
        printf("wr_retry %d\n", retries);
        if (!sendFrame(frame, size)) {
          rc = kWriteFailed;
          break;
        }
        continue;
      }
      if (answer == kACK) {
        // On ACK the method returns at once, without sending EOT.
        finishTransmission(dev, app, wbuf, true);
        countUp(dev->pkt_written);
        return kOk;
      }
      printUnexpected("wr_qki:", kACK, answer);
      rc = kWrongAnswer;
      break;
    }
  }
  finishTransmission(dev, app, wbuf, false);
  sendByte(kEOT);
  countResult(dev, rc);
  return rc;
}

// Reads the bytes after STX up to ETX, undoing the DLE escapes. Every raw byte, DLE and ETX
// included, is XORed into the check, which matches the BCC of buildWriteFrame. Bytes past kMaxBody
// are still read and checked but make the result kBad. kFailed means a time-out or more than
// kMaxRawBody raw bytes; kBad means a wrong check byte or a body that is too long.
SerialPort::Body SerialPort::readBody(qk_buffer* rbuf) {
  int length = 0, raw = 0;
  uint8_t bcc = 0;
  bool too_long = false;
  for (;;) {
    int b = line_->readByte(kByteTimeoutMs);
    if (b < 0 || ++raw > kMaxRawBody) return Body::kFailed;
    if (b == kETX) {
      bcc ^= kETX;
      break;
    }
    if (b == kDLE) {
      bcc ^= kDLE;
      b = line_->readByte(kByteTimeoutMs);
      if (b < 0 || ++raw > kMaxRawBody) return Body::kFailed;
    }
    bcc ^= static_cast<uint8_t>(b);
    if (length < kMaxBody) {
      rbuf->data[length++] = static_cast<uint8_t>(b);
    } else {
      too_long = true;
    }
  }
  const int check = line_->readByte(kByteTimeoutMs);
  if (check < 0) return Body::kFailed;
  if (check != bcc || too_long) return Body::kBad;
  // The terminating NUL is why kMaxBody is one less than QK_BUF_DATA.
  rbuf->data[length] = 0;
  rbuf->len = length;
  return Body::kGood;
}

// Hands a received Rbuf to an application slot. A QK1 record has a single slot, 0, with an id of
// 0. Any other record uses the first data byte as the app id and looks for the slot whose app_id
// matches. No match, an id of 0, or a full R-FIFO counts the telegram as thrown and leaves the
// buffer free.
void SerialPort::deliver(qk_device* dev, int rbuf) {
  qk_buffer* buf = &dev->rbuf[rbuf];
  const bool single = (load(dev->flags) & QK_DEV_QK1) != 0;
  const uint8_t id = single ? 0 : (buf->len > 0 ? buf->data[0] : 0);
  buf->slave = static_cast<uint8_t>(load(dev->slave));
  buf->app_id = id;
  int slot = -1;
  if (single) {
    slot = 0;
  } else if (id != 0) {
    for (int s = 0; s < QK_APPS_PER_DEV && slot < 0; ++s) {
      if (load(dev->app_id[s]) == id) slot = s;
    }
  }
  if (slot < 0) {
    countUp(dev->pkt_thrown);
    return;
  }
  buf->app_ix = slot;
  // The buffer belongs to the application from here on.
  store(buf->flags, QK_BUF_USED);
  if (fifo_wr(&dev->rfifo[slot], rbuf) != 0) {
    store(buf->flags, 0);
    countUp(dev->pkt_thrown);
  }
}

// Polls with SOH, slave, 'p', ENQ. EOT means the instrument has nothing to send. An SOH frame for
// this slave that starts with STX and has a good body is acknowledged, delivered and reported
// through *telegram. A wrong address, a missing STX, a bad body or an unexpected byte each cost
// one retry: the exchange sends NAK and reads the next byte, until kMaxRetries is exceeded.
int SerialPort::pollExchange(qk_device* dev, int rbuf, bool* telegram) {
  *telegram = false;
  purge();
  const uint8_t slave = static_cast<uint8_t>(load(dev->slave));
  // The last application may have cleared the slave address since pass read it; kNoSlave then ends
  // the poll without sending anything.
  if (slave == 0) return kNoSlave;
  qk_buffer* buf = &dev->rbuf[rbuf];
  const uint8_t poll[] = {kSOH, slave, 'p', kENQ};
  int rc = kOk;
  int retries = 0;
  bool bcc_error = false;
  int c = -1;
  if (!send(poll, sizeof poll)) {
    rc = kWriteFailed;
  } else if ((c = line_->readByte(kByteTimeoutMs)) < 0) {
    rc = kReadFailed;
  }
  while (rc == kOk) {
    // The EOT is echoed, and the poll counts as good with *telegram false.
    if (c == kEOT) {
      sendByte(kEOT);
      return kOk;
    }
    if (c == kSOH) {
      const int address = line_->readByte(kByteTimeoutMs);
      if (address < 0) {
        rc = kReadFailed;
        break;
      }
      if (address != slave) {
        printUnexpected("DevAdr", slave, address);
      } else {
        const int start = line_->readByte(kByteTimeoutMs);
        if (start < 0) {
          rc = kReadFailed;
          break;
        }
        if (start != kSTX) {
          printUnexpected("", kSTX, start);
        } else if (readBody(buf) == Body::kGood) {
          sendByte(kACK);
          deliver(dev, rbuf);
          countUp(dev->pkt_read);
          *telegram = true;
          return kOk;
        } else {
          countUp(dev->bcc_errs);
          bcc_error = true;
        }
      }
    } else {
      printUnexpected("", kSOH, c);
    }
    if (++retries > kMaxRetries) {
      rc = kPollRetries;
      break;
    }
    printf(bcc_error ? "BCC-Err retry %d\n" : "rd_retry %d\n", retries);
    purge();
    sendByte(kNAK);
    c = line_->readByte(kByteTimeoutMs);
    if (c < 0) rc = kReadFailed;
  }
  sendByte(kEOT);
  countResult(dev, rc);
  return rc;
}

// Makes up to kInitPolls polls to flush the instrument. EOT with nothing further waiting returns
// true. A time-out sends NAK EOT and returns false. An SOH reply is read through its block check,
// dropped, and answered with ACK EOT. Using up all the polls also returns true.
bool SerialPort::initialExchange(qk_device* dev) {
  const uint8_t slave = static_cast<uint8_t>(load(dev->slave));
  const uint8_t poll[] = {kSOH, slave, 'p', kENQ};
  const uint8_t ack_eot[] = {kACK, kEOT};
  for (int i = 0; i < kInitPolls; ++i) {
    send(poll, sizeof poll);
    const int c = line_->readByte(kByteTimeoutMs);
    if (c < 0) {
      const uint8_t nak_eot[] = {kNAK, kEOT};
      send(nak_eot, sizeof nak_eot);
      sleepMs(50);
      return false;
    }
    if (c == kEOT) {
      sendByte(kEOT);
      if (line_->waiting() == 0) return true;
      purge();
      continue;
    }
    if (c == kSOH) {
      // The instrument's old output: read to its block check and drop it.
      qk_buffer scratch;
      // The two reads take the address and STX that come before the body.
      if (line_->readByte(kByteTimeoutMs) >= 0 && line_->readByte(kByteTimeoutMs) >= 0) readBody(&scratch);
    }
    send(ack_eot, sizeof ack_eot);
  }
  return true;
}

// For example, retry_delay 0 becomes -1. From -1 the next failure would give -2, so retry_delay is
// reset to kRetryDelayPasses instead and BSUS is set, which stateUpdate later turns into SUSP or
// NOCOMM.
void SerialPort::countFailure(qk_device* dev) {
  const int delay = load(dev->retry_delay) - 1;
  if (delay < -1) {
    store(dev->retry_delay, kRetryDelayPasses);
    setDeviceFlags(dev, QK_DEV_BSUS);
  } else {
    store(dev->retry_delay, delay);
  }
}

// A record that is not yet suspect becomes SUSP now; a SUSP record that has
// been suspect for its time-out becomes NOCOMM instead.
void SerialPort::suspectOrNoComm(qk_device* dev) {
  const uint32_t flags = load(dev->flags);
  if (flags & QK_DEV_SUSP) {
    // The subtraction uses unsigned calendar seconds, with timeout in seconds. For example,
    // susp_since 1000 and timeout 30 give NOCOMM from second 1030 on. A record already marked
    // NOCOMM is left as it is.
    if (calendarSeconds() - load(dev->susp_since) >= load(dev->timeout)) changeDeviceFlags(dev, QK_DEV_NOCOMM, QK_DEV_SUSP);
  } else if (!(flags & QK_DEV_NOCOMM)) {
    store(dev->susp_since, calendarSeconds());
    setDeviceFlags(dev, QK_DEV_SUSP);
  }
}

// Runs at the end of every served record: BSUS, set by countFailure, becomes SUSP or NOCOMM and is
// then cleared.
void SerialPort::stateUpdate(qk_device* dev) {
  if (load(dev->flags) & QK_DEV_BSUS) suspectOrNoComm(dev);
  clearDeviceFlags(dev, QK_DEV_BSUS);
}

// A SUSP or NOCOMM record counts its retry delay down once per pass and is served only once the
// delay is 0 or less. Such a retry pass skips the writes and only polls.
void SerialPort::serveRecord(qk_device* dev, bool* exchanged) {
  bool retry_pass = false;
  if (load(dev->flags) & (QK_DEV_SUSP | QK_DEV_NOCOMM)) {
    const int delay = load(dev->retry_delay);
    store(dev->retry_delay, delay - 1);
    if (delay > 0) return;
    retry_pass = true;
  }
  *exchanged = true;
  if (load(dev->flags) & QK_DEV_INIT) {
    if (initialExchange(dev)) {
      clearDeviceFlags(dev, QK_DEV_INIT | QK_DEV_SUSP | QK_DEV_NOCOMM);
    } else {
      suspectOrNoComm(dev);
      // A failed INIT record waits kRetryDelayPasses passes before its next attempt.
      store(dev->retry_delay, kRetryDelayPasses);
    }
    return;
  }

  bool written = false;
  if (!retry_pass) {
    int successes = 0;
    // rotating_app_ carries over between passes, so the slots take turns being looked at first. A
    // pass writes at most two telegrams.
    for (int looked = 0; looked < QK_APPS_PER_DEV; ++looked) {
      const int app = rotating_app_;
      rotating_app_ = (rotating_app_ + 1) % QK_APPS_PER_DEV;
      const int head = fifo_get(&dev->wfifo[app]);
      // An empty FIFO or an index outside the Wbufs is skipped.
      if (head < 0 || head >= QK_NR_WBUFS) continue;
      if (!startTransmission(dev, head)) continue;
      written = true;
      const int rc = writeExchange(dev, app, head);
      if (rc == kOk) {
        clearDeviceFlags(dev, QK_DEV_SUSP | QK_DEV_NOCOMM);
        if (++successes == 2) break;
      } else if (rc == kWrongAnswer) {
        setDeviceFlags(dev, QK_DEV_HEAVYPOLL);
        break;
      } else if (rc != kOwnerLeft) {
        // kOwnerLeft is not counted against the record.
        countFailure(dev);
      }
    }
  }

  // With WAITPOLL set and a telegram written in this pass, the poll is left for a later pass. A
  // record with no free Rbuf is not polled at all.
  const int rbuf = freeRbuf(dev);
  if (rbuf < 0) {
    sleepMs(20);
    printf("No Rbuf\n");
  } else if (!((load(dev->flags) & QK_DEV_WAITPOLL) && written)) {
    bool telegram = false;
    if (pollExchange(dev, rbuf, &telegram) != kOk) {
      countFailure(dev);
    } else {
      if (telegram && (load(dev->flags) & QK_DEV_HEAVYPOLL)) {
        printf("Heavy poll\n");
        // Up to kHeavyPolls more polls are made while telegrams keep arriving, each into its own
        // free Rbuf.
        for (int follow = 0; follow < kHeavyPolls; ++follow) {
          const int next = freeRbuf(dev);
          if (next < 0) {
            printf("Not enough Rbufs\n");
            break;
          }
          bool more = false;
          if (pollExchange(dev, next, &more) != kOk) break;
          if (!more) {
            printf("No more data at heavy poll %d\n", follow);
            break;
          }
        }
      }
      // A good poll clears HEAVYPOLL whether or not any follow-up polls ran.
      clearDeviceFlags(dev, QK_DEV_HEAVYPOLL | QK_DEV_SUSP | QK_DEV_NOCOMM);
    }
  }
  stateUpdate(dev);
}

bool SerialPort::pass(bool* exchanged) {
  bool active = false;
  for (int d = 0; d < QK_DEVS_PER_PORT; ++d) {
    qk_device* dev = &devices_[d];
    // Announced before the slave address is read: a record whose address
    // is read as set is not set up anew until the thread has left it.
    if (serving_ != nullptr) serving_->store(d);
    if (load(dev->slave) == 0) continue;
    active = true;
    serveRecord(dev, exchanged);
  }
  // -1 between passes tells the main thread that no record is being served.
  if (serving_ != nullptr) serving_->store(-1);
  return active;
}

int SerialPort::run(PortContext& context) {
  for (;;) {
    bool exchanged = false;
    const bool active = pass(&exchanged);
    // finishIfIdle checks again under end_mutex; a record added in the meantime keeps the thread
    // running unless a stop was requested.
    if ((!active || context.runtime->stop_requested.load()) && context.finishIfIdle()) return 0;
    const uint32_t pause = load(context.entry->pause);
    if (pause != 0) {
      sleepMs(static_cast<int>(pause));
    } else if (!exchanged) {
      // Every record waits out its retry delay: do not spin a core meanwhile.
      sleepMs(10);
    }
  }
}

// The SerialPort lives as long as the thread, and run only ever returns 0.
int serialPortThread(PortContext& context) {
  SerialPort port(context.devices, context.runtime->line->io(), context.entry->baud, *context.options,
                  &context.runtime->serving);
  return port.run(context);
}

}  // namespace qkdriver
