/*
 * Builds the readable report of one device record as a string of NUL-separated lines, then copies
 * it into a caller buffer. appendDeviceDump writes a header, the status flags, the application ids
 * and the counters from a local snapshot. It then hands the snapshot's read and write queues and
 * buffers to dumpQueues and dumpBuffers, which cross-check buffer flags against the queue contents
 * read by queueEntries. writeReport is called last, on the collected lines, and cuts only at a
 * line end.
 */
#include "qk_dump.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qk_shared.h"

namespace qk {
namespace {

// A letter slot that holds 0 is shown as a blank: a NUL inside a line would
// cut the line in two for every reader of the report.
char letter(unsigned value) { return value == 0 ? ' ' : static_cast<char>(value); }

// Formats into a 256-byte scratch buffer. vsnprintf returns the untruncated length, so longer text
// is cut to 255 characters, and a negative result appends nothing.
void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n > 0) out->append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// Lines end in a NUL rather than a newline, and writeReport uses these NULs as its only cut
// points.
void endLine(std::string* out) { out->push_back('\0'); }

// The buffer indexes a queue lists, oldest first. A damaged queue (bad size
// or index) lists at most its slot count.
int queueEntries(const qk_fifo& f, int* entries) {
  // A size outside 1..QK_FIFO_SLOTS is replaced by the slot count, and an rd or wr outside the
  // size gives an empty list. With size 4, rd 3 and wr 1, the walk wraps and yields slot[3], then
  // slot[0].
  int size = f.size;
  if (size <= 0 || size > QK_FIFO_SLOTS) size = QK_FIFO_SLOTS;
  int rd = f.rd, wr = f.wr, n = 0;
  if (rd < 0 || rd >= size || wr < 0 || wr >= size) return 0;
  while (rd != wr && n < size) {
    entries[n++] = f.slot[rd];
    rd = (rd + 1 == size) ? 0 : rd + 1;
  }
  return n;
}

int queueFree(const qk_fifo& f) {
  // One slot always stays empty so that rd == wr means empty. With size 8, rd 2 and wr 5: 2-5-1 =
  // -4, plus 8 gives 4 free slots.
  int free = f.rd - f.wr - 1;
  if (free < 0) free += f.size;
  return free;
}

void dumpQueues(const qk_fifo* queues, const char* kind, std::string* out) {
  // The first line lists every empty queue by index; each non-empty queue then gets its own line
  // with its buffer indexes and free count.
  appendf(out, "Empty %s-fifos: ", kind);
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    if (queues[i].rd == queues[i].wr) appendf(out, "%d ", i);
  }
  endLine(out);
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    if (queues[i].rd == queues[i].wr) continue;
    int entries[QK_FIFO_SLOTS];
    int n = queueEntries(queues[i], entries);
    appendf(out, "%s-FIFO %d owns %sbufs: ", kind, i, kind);
    for (int k = 0; k < n; ++k) appendf(out, "[%d] ", entries[k]);
    appendf(out, " Free: %d", queueFree(queues[i]));
    endLine(out);
  }
}

void dumpBuffers(const qk_buffer* bufs, int count, const qk_fifo* queues, const char* kind,
                 const char* fifo_word, std::string* out) {
  appendf(out, "Unused %s-buffers: ", kind);
  for (int i = 0; i < count; ++i) {
    if (bufs[i].flags == 0) appendf(out, "%d ", i);
  }
  endLine(out);
  for (int i = 0; i < count; ++i) {
    const qk_buffer& b = bufs[i];
    if (b.flags == 0) continue;
    // A buffer with QK_BUF_USED set is reported as used; any other non-zero flag value is reported
    // as locked.
    if (b.flags & QK_BUF_USED) {
      appendf(out, "%sbuf %d: USED by app_id: %c  len: %3d  wparam: %ld", kind, i, letter(b.app_id), b.len,
              static_cast<long>(b.wparam));
    } else {
      appendf(out, "%sbuf %d: LOCKED probably by app_id: %c  len: %d  wparam: %ld", kind, i, letter(b.app_id),
              b.len, static_cast<long>(b.wparam));
    }
    endLine(out);
  }
  // Sized for the larger buffer array so the same code serves read and write buffers. Queue
  // entries outside 0..count-1 are ignored.
  bool listed[QK_NR_RBUFS > QK_NR_WBUFS ? QK_NR_RBUFS : QK_NR_WBUFS] = {};
  for (int q = 0; q < QK_APPS_PER_DEV; ++q) {
    int entries[QK_FIFO_SLOTS];
    int n = queueEntries(queues[q], entries);
    for (int k = 0; k < n; ++k) {
      if (entries[k] >= 0 && entries[k] < count) listed[entries[k]] = true;
    }
  }
  for (int i = 0; i < count; ++i) {
    // A buffer flagged used that no queue lists gets a warning line.
    if ((bufs[i].flags & QK_BUF_USED) && !listed[i]) {
      appendf(out, "!! %sbuf %d used but not in %s !!", kind, i, fifo_word);
      endLine(out);
    }
  }
}

}  // namespace

void appendLine(std::string* out, const char* text) {
  out->append(text);
  endLine(out);
}

void appendDeviceDump(const qk_link_area* area, int port, int dev, int app, const qk_device* rec,
                      std::string* out) {
  qk_device snap;
  memcpy(&snap, rec, sizeof snap);
  // The last byte is forced to NUL, so a name without a terminator in the shared area cannot run
  // past its field.
  char port_name[sizeof area->ports[0].name];
  memcpy(port_name, area->ports[port].name, sizeof port_name);
  port_name[sizeof port_name - 1] = '\0';

  appendf(out, "### Start dump port %d/\"%s\" QK device %d/\"%c\" ###", port, port_name, dev, letter(snap.slave));
  endLine(out);
  if (load(area->driver_state) == QK_DRV_DEAD) appendLine(out, "!! Driver is DEAD !!");

  static const struct {
    uint32_t bit;
    const char* name;
  } kFlagNames[] = {{QK_DEV_QK1, "QK1 "},       {QK_DEV_RUN, "RUN "},       {QK_DEV_LOCKED, "LOCKED "},
                    {QK_DEV_DEAD, "DEAD "},     {QK_DEV_INIT, "INIT "},     {QK_DEV_NOCOMM, "NOCOMM "},
                    {QK_DEV_WAITPOLL, "WAITPOLL "}, {QK_DEV_SEQ, "SEQ"},    {QK_DEV_BSUS, "BSUS"},
                    {QK_DEV_SUSP, "SUSP"}};
  out->append("Device status:");
  for (const auto& f : kFlagNames) {
    if (snap.flags & f.bit) out->append(f.name);
  }
  endLine(out);

  // A device flagged QK1 shows no application letter; the 0 prints as a blank.
  unsigned app_letter = (snap.flags & QK_DEV_QK1) ? 0 : snap.app_id[app];
  appendf(out, "app_ix=%d app_id=%c NR_RBUFS=%d NR_WBUFS=%d APPS/DEV=%d DEVS/PORT=%d", app, letter(app_letter),
          QK_NR_RBUFS, QK_NR_WBUFS, QK_APPS_PER_DEV, QK_DEVS_PER_PORT);
  endLine(out);

  out->append("Active Apps (ix/id/PID): ");
  for (int i = 0; i < QK_APPS_PER_DEV; ++i) {
    if (snap.app_id[i] != 0) appendf(out, "%d/%c/%d ", i, snap.app_id[i], static_cast<int>(snap.app_pid[i]));
  }
  endLine(out);

  appendf(out, "BCC_errs: %ld  RRTRY_ctr: %ld  WRRTRY_ctr: %ld  PKT_thrown: %ld", static_cast<long>(snap.bcc_errs),
          static_cast<long>(snap.rrtry_ctr), static_cast<long>(snap.wrrtry_ctr), static_cast<long>(snap.pkt_thrown));
  endLine(out);
  appendf(out, "PKT_written: %ld WRITE_err: %ld PKT_read: %ld  READ_err: %ld", static_cast<long>(snap.pkt_written),
          static_cast<long>(snap.write_err), static_cast<long>(snap.pkt_read), static_cast<long>(snap.read_err));
  endLine(out);

  dumpQueues(snap.rfifo, "R", out);
  dumpQueues(snap.wfifo, "W", out);
  dumpBuffers(snap.rbuf, QK_NR_RBUFS, snap.rfifo, "R", "Rfifos", out);
  dumpBuffers(snap.wbuf, QK_NR_WBUFS, snap.wfifo, "W", "Wfifos", out);
  appendLine(out, "### End QK device dump ###");
}

// Suppose capacity is 10 and the lines take 14 bytes: n starts at 9 and steps back to just after
// the last NUL among the first 9 bytes, or to 0 if there is none. The NUL at dest[n] then forms
// the empty line that ends the report.
void writeReport(const std::string& lines, char* dest, size_t capacity) {
  if (capacity < 2) return;
  size_t n = lines.size();
  if (n > capacity - 1) {
    // Cut behind the last complete line that fits.
    n = capacity - 1;
    while (n > 0 && lines[n - 1] != '\0') --n;
  }
  memcpy(dest, lines.data(), n);
  dest[n] = '\0';
}

}  // namespace qk
