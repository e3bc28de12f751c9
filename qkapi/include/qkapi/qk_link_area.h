// The byte layout of the shared link area: the central block "QKDLLMEM", the
// per-port blocks "qk_shmem%03d", their device records, buffers and queues.
//
// The link driver (qkdriver) and every application using libqkapi map these
// blocks at the same time, so the sizes and offsets below are a binary contract
// between separately built programs. Every offset is pinned by a static_assert.
//
// Thread and process safety: the structures themselves carry no lock. Each
// flags word and each queue index is written with one aligned store; fields
// that another process or thread changes concurrently are read with acquire
// and written with release atomic operations of their own width. Numbers are
// little-endian, except the network header inside a buffer, which is
// big-endian and accessed byte by byte.
#ifndef QKAPI_QK_LINK_AREA_H
#define QKAPI_QK_LINK_AREA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Limits. */
#define QK_MAX_PORTS 16
#define QK_DEVS_PER_PORT 16
#define QK_APPS_PER_DEV 8
#define QK_NR_RBUFS 10
#define QK_NR_WBUFS 10
#define QK_FIFO_SLOTS 11
#define QK_MAX_TELEGRAM 256
#define QK_MAX_NAME 32
#define QK_BUF_DATA 258

/* Names of the kernel objects as the area and the console show them; the
 * platform layer adds "/" and the optional QK_NAMESPACE in front. */
#define QK_AREA_NAME "QKDLLMEM"
#define QK_MUTEX_NAME "qk_mutex"
#define QK_EVENT_NAME "qk_event"
#define QK_PORT_BLOCK_FORMAT "qk_shmem%03d"

/* Driver state word. */
#define QK_DRV_RUNNING 0x2
#define QK_DRV_DEAD 0x8

/* Commands of the mailbox. */
#define QK_CMD_NONE 0
#define QK_CMD_OPEN 1
#define QK_CMD_STOP 2

/* Port flags. */
#define QK_PORT_SETUP 0x01
#define QK_PORT_STARTED 0x02
#define QK_PORT_RUNNING 0x04
#define QK_PORT_ENDED 0x10
#define QK_PORT_NET 0x40

/* Device flags. */
#define QK_DEV_QK1 0x001
#define QK_DEV_RUN 0x002
#define QK_DEV_LOCKED 0x004
#define QK_DEV_DEAD 0x008
#define QK_DEV_INIT 0x010
#define QK_DEV_NOCOMM 0x020
#define QK_DEV_WAITPOLL 0x040
#define QK_DEV_SEQ 0x080
#define QK_DEV_BSUS 0x100
#define QK_DEV_SUSP 0x200
#define QK_DEV_HEAVYPOLL 0x400
#define QK_DEV_NET 0x800

/* Application flags given with OPEN. */
#define QK_APP_SEQ 0x1
#define QK_APP_SEQ_ONE 0x2
#define QK_APP_INIT_DOWN 0x4

/* Buffer flags. */
#define QK_BUF_USED 0x1
#define QK_BUF_LOCKED 0x2
/* Set beside USED by the driver's port thread while it transmits a Wbuf and
   awaits the instrument's answer. A leaving application never frees such a
   buffer itself: it takes USED away and the port thread frees the buffer when
   its exchange ends, so a buffer is never reused while it is on the line. */
#define QK_BUF_SENDING 0x4

/* Network header kinds and flags. */
#define QK_NET_DATA 0
#define QK_NET_ALIVE 1
#define QK_NET_CLOSE 2
#define QK_NET_ACK 0x8000

/* Window notifications (kept for the layout; nothing is posted on Linux). */
#define QK_MSG_RECEIVED 0x4FF
#define QK_MSG_WRITTEN 0x500

/* A ring of buffer indexes; one slot always stays unused. */
typedef struct qk_fifo {
  int16_t rd;                   /* read index, moved by the consumer only */
  int16_t wr;                   /* write index, moved by the producer only */
  int16_t size;                 /* number of slots, QK_FIFO_SLOTS */
  int16_t slot[QK_FIFO_SLOTS];  /* buffer indexes 0..9 */
} qk_fifo;

/* One read or write buffer of a device record. */
typedef struct qk_buffer {
  uint32_t flags;          /* QK_BUF_USED, QK_BUF_LOCKED, QK_BUF_SENDING; 0 = free */
  uint8_t slave;           /* slave address letter of the device */
  uint8_t app_id;          /* application id letter; 0 on QK1 devices */
  uint8_t reserved[2];
  int32_t app_ix;          /* owning application slot 0..7 */
  uint32_t wparam;         /* Wbuf: QK_MSG_WRITTEN parameter, 0 for none */
  int32_t len;             /* bytes at data[] (prefix bytes included) */
  uint8_t net_header[14];  /* big-endian network header, see qk_net_* */
  uint8_t data[QK_BUF_DATA];
} qk_buffer;

/* Offsets inside net_header (relative to the buffer: add 20). */
#define QK_NETHDR_HLEN 0  /* 2 bytes: header length after this field, 12 */
#define QK_NETHDR_TID 2   /* 4 bytes: transaction id */
#define QK_NETHDR_KIND 6  /* 2 bytes: QK_NET_DATA, _ALIVE, _CLOSE */
#define QK_NETHDR_FLAGS 8 /* 2 bytes: QK_NET_ACK */
#define QK_NETHDR_SEQ 10  /* 2 bytes: sequence number 0..255 */
#define QK_NETHDR_DLEN 12 /* 2 bytes: data length */

/* One instrument shared by the driver and up to 8 applications. */
typedef struct qk_device {
  uint32_t slave;       /* "A".."Z"; 0 = not in use / last application left */
  uint32_t flags;       /* QK_DEV_* */
  int32_t retry_delay;  /* passes to skip before the next try */
  uint32_t alive_time;  /* network: ms tick of last ALIVE or datagram */
  uint32_t timeout;     /* seconds in SUSP before NOCOMM; 5 at creation */
  uint32_t susp_since;  /* calendar seconds when SUSP was set */
  int32_t next_app_id;  /* next letter tried for "?"; 'a' at creation */
  uint8_t app_id[QK_APPS_PER_DEV];
  uint32_t app_window[QK_APPS_PER_DEV];
  uint32_t app_param[QK_APPS_PER_DEV];
  uint32_t app_flags[QK_APPS_PER_DEV];
  uint32_t app_pid[QK_APPS_PER_DEV];
  qk_fifo wfifo[QK_APPS_PER_DEV];
  qk_fifo rfifo[QK_APPS_PER_DEV];
  uint32_t bcc_errs;
  uint32_t rrtry_ctr;
  uint32_t wrrtry_ctr;
  uint32_t pkt_thrown;
  uint32_t pkt_written;
  uint32_t pkt_read;
  uint32_t read_err;
  uint32_t write_err;
  qk_buffer rbuf[QK_NR_RBUFS];
  qk_buffer wbuf[QK_NR_WBUFS];
} qk_device;

/* One entry of the port table; written by the driver only. The handle and
 * address slots hold 32-bit diagnostic values: the driver keeps its real
 * descriptors and pointers in a table of its own. */
typedef struct qk_port_entry {
  uint32_t flags;  /* QK_PORT_* ; 0 = free */
  uint32_t reserved;
  char name[36];        /* device name of the creating OPEN, NUL-terminated */
  int32_t baud;         /* serial: baud rate; network: instrument UDP port */
  uint32_t ip;          /* network: IPv4 address, network byte order */
  uint32_t line_handle; /* serial: diagnostic value of the line handle */
  uint32_t thread_handle;
  uint32_t thread_id;
  char block_name[12];  /* "qk_shmem%03d" */
  uint32_t block_handle;
  uint32_t block_address;
  uint32_t pause;       /* ms to sleep after each pass; 0 */
} qk_port_entry;

/* The central block "QKDLLMEM". */
typedef struct qk_link_area {
  char mutex_name[12];
  char event_name[12];
  char driver_version[20];
  char library_version[20];
  uint32_t driver_pid;
  uint32_t driver_state;  /* QK_DRV_RUNNING, QK_DRV_DEAD */
  uint32_t command;       /* QK_CMD_*; written and cleared by applications */
  int32_t status;         /* 0 pending, 1 done, -1 failed */
  int32_t result;         /* OPEN: port index or negative error */
  char dev_name[36];
  int32_t baud_or_app_ix;   /* in: baud rate; out: application index */
  int32_t slave_or_dev_ix;  /* in: slave letter; out: device index */
  uint32_t requester_pid;
  int32_t app_id;           /* in: letter, 0 or '?'; out: chosen letter */
  uint32_t notify_window;
  uint32_t notify_param;
  uint32_t app_flags;
  qk_port_entry ports[QK_MAX_PORTS];
} qk_link_area;

#define QK_AREA_SIZE 1556
#define QK_DEVICE_SIZE 6484
#define QK_PORT_BLOCK_SIZE (QK_DEVS_PER_PORT * QK_DEVICE_SIZE)

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(qk_fifo) == 28);
static_assert(offsetof(qk_fifo, size) == 4 && offsetof(qk_fifo, slot) == 6);

static_assert(sizeof(qk_buffer) == 292);
static_assert(offsetof(qk_buffer, slave) == 4);
static_assert(offsetof(qk_buffer, app_id) == 5);
static_assert(offsetof(qk_buffer, app_ix) == 8);
static_assert(offsetof(qk_buffer, wparam) == 12);
static_assert(offsetof(qk_buffer, len) == 16);
static_assert(offsetof(qk_buffer, net_header) == 20);
static_assert(offsetof(qk_buffer, data) == 34);

static_assert(sizeof(qk_device) == QK_DEVICE_SIZE);
static_assert(offsetof(qk_device, flags) == 4);
static_assert(offsetof(qk_device, retry_delay) == 8);
static_assert(offsetof(qk_device, alive_time) == 12);
static_assert(offsetof(qk_device, timeout) == 16);
static_assert(offsetof(qk_device, susp_since) == 20);
static_assert(offsetof(qk_device, next_app_id) == 24);
static_assert(offsetof(qk_device, app_id) == 28);
static_assert(offsetof(qk_device, app_window) == 36);
static_assert(offsetof(qk_device, app_param) == 68);
static_assert(offsetof(qk_device, app_flags) == 100);
static_assert(offsetof(qk_device, app_pid) == 132);
static_assert(offsetof(qk_device, wfifo) == 164);
static_assert(offsetof(qk_device, rfifo) == 388);
static_assert(offsetof(qk_device, bcc_errs) == 612);
static_assert(offsetof(qk_device, rrtry_ctr) == 616);
static_assert(offsetof(qk_device, wrrtry_ctr) == 620);
static_assert(offsetof(qk_device, pkt_thrown) == 624);
static_assert(offsetof(qk_device, pkt_written) == 628);
static_assert(offsetof(qk_device, pkt_read) == 632);
static_assert(offsetof(qk_device, read_err) == 636);
static_assert(offsetof(qk_device, write_err) == 640);
static_assert(offsetof(qk_device, rbuf) == 644);
static_assert(offsetof(qk_device, wbuf) == 3564);

static_assert(sizeof(qk_port_entry) == 88);
static_assert(offsetof(qk_port_entry, name) == 8);
static_assert(offsetof(qk_port_entry, baud) == 44);
static_assert(offsetof(qk_port_entry, ip) == 48);
static_assert(offsetof(qk_port_entry, line_handle) == 52);
static_assert(offsetof(qk_port_entry, thread_handle) == 56);
static_assert(offsetof(qk_port_entry, thread_id) == 60);
static_assert(offsetof(qk_port_entry, block_name) == 64);
static_assert(offsetof(qk_port_entry, block_handle) == 76);
static_assert(offsetof(qk_port_entry, block_address) == 80);
static_assert(offsetof(qk_port_entry, pause) == 84);

static_assert(sizeof(qk_link_area) == QK_AREA_SIZE);
static_assert(offsetof(qk_link_area, event_name) == 12);
static_assert(offsetof(qk_link_area, driver_version) == 24);
static_assert(offsetof(qk_link_area, library_version) == 44);
static_assert(offsetof(qk_link_area, driver_pid) == 64);
static_assert(offsetof(qk_link_area, driver_state) == 68);
static_assert(offsetof(qk_link_area, command) == 72);
static_assert(offsetof(qk_link_area, status) == 76);
static_assert(offsetof(qk_link_area, result) == 80);
static_assert(offsetof(qk_link_area, dev_name) == 84);
static_assert(offsetof(qk_link_area, baud_or_app_ix) == 120);
static_assert(offsetof(qk_link_area, slave_or_dev_ix) == 124);
static_assert(offsetof(qk_link_area, requester_pid) == 128);
static_assert(offsetof(qk_link_area, app_id) == 132);
static_assert(offsetof(qk_link_area, notify_window) == 136);
static_assert(offsetof(qk_link_area, notify_param) == 140);
static_assert(offsetof(qk_link_area, app_flags) == 144);
static_assert(offsetof(qk_link_area, ports) == 148);
static_assert(QK_PORT_BLOCK_SIZE == 103744);
#endif

#endif  // QKAPI_QK_LINK_AREA_H
