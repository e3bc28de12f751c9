// libqkapi: the link client library.
//
// Applications exchange telegrams with instruments through these plain C
// functions; they work directly on the shared link area (qk_link_area.h) that
// the driver process qkdriver owns. Every function returns 0 for success and a
// negative code for failure unless stated otherwise; the codes never change
// meaning. No function throws, and none starts a thread.
//
// Thread safety: the library takes no lock of its own. Commands (open, stop)
// are serialised system-wide by the command mutex. One handle must be used by
// one thread at a time (its queues are single-producer single-consumer).
//
// Environment: QK_NAMESPACE (optional, [A-Za-z0-9._-], at most 64 characters)
// prefixes the names of every shared object, so several installations or tests
// run side by side. QK_DRIVER names the driver program for qk_start_drvr.
#ifndef QKAPI_QKAPI_H
#define QKAPI_QKAPI_H

#include <stdint.h>

#include "qkapi/qk_link_area.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QKAPI_BUILDING)
#define QKAPI_EXPORT __attribute__((visibility("default")))
#else
#define QKAPI_EXPORT
#endif

/* Result codes of the library and of the driver's OPEN. */
#define QK_OK 0
#define QK_E_BAUD_MISMATCH (-2)   /* port open with another baud rate */
#define QK_E_SLAVE (-3)           /* slave address outside "A".."Z" */
#define QK_E_LENGTH (-4)          /* write length outside 1..256; read: nothing */
#define QK_E_NAME (-5)            /* name too long; line/address not usable */
#define QK_E_FULL (-6)            /* no Wbuf / W-FIFO full; no device record */
#define QK_E_NO_PORT (-8)         /* no free port entry or UDP data port */
#define QK_E_BLOCK (-9)           /* per-port block cannot be created/mapped */
#define QK_E_APP_ID (-10)         /* invalid application id */
#define QK_E_QK1 (-11)            /* single-application device already open */
#define QK_E_THREAD (-12)         /* port thread cannot be started */
#define QK_E_NO_SLOT (-13)        /* no free application slot or id letter */
#define QK_E_ID_IN_USE (-14)      /* application id already used on device */
#define QK_E_TYPE (-15)           /* no handle given (open); unknown type */
#define QK_E_UNREACHABLE (-16)    /* driver cannot be reached */
#define QK_E_NO_ANSWER (-17)      /* driver did not answer in time */
#define QK_E_NO_DRIVER (-18)      /* no live driver / block not mappable */
#define QK_E_SEQ (-19)            /* SEQ bit differs from the device's */
#define QK_E_NO_NETWORK (-20)     /* network name, no network service */
#define QK_E_UDP_PORT (-21)       /* UDP data port used by another port */
#define QK_E_BAD_HANDLE (-20)     /* bad handle (library) */

/* Device handle, owned by the caller. Every field is -1 after a failed open or
 * a close. The device view points at the caller's record inside its own view
 * of the per-port block; block is the descriptor of that block. */
typedef struct qk_dev_handle {
  int32_t port;
  int32_t dev;
  int32_t app;
  qk_device* view;
  intptr_t block;
} qk_dev_handle;

/* Buffer sizes that always hold a qk_dev_gstat dump: one device (types 0 and
 * -133) and all devices of all ports (types -134 and -135). A dump is never
 * longer than these; it is a series of NUL-terminated lines ended by an empty
 * line. */
#define QK_DUMP_DEVICE_SIZE 8192
#define QK_DUMP_ALL_SIZE (QK_MAX_PORTS * (QK_DEVS_PER_PORT * (QK_DUMP_DEVICE_SIZE + 2) + 4) + 2)

/* Opens the device `name` ("COMn", or "\\host[:port]" for the network) for the
 * slave letter `slave` and posts the OPEN command to the driver.
 *   app_id: "A".."Z", 0 for a single-application (QK1) device, or '?'.
 *   flags: QK_APP_SEQ, QK_APP_SEQ_ONE, QK_APP_INIT_DOWN.
 * Blocks up to 10 s for the command mutex and up to 10 s for the answer.
 * Returns 0, -5 (name over 32 characters), -15 (no handle), -16 (mutex/event
 * missing or mutex not obtained), -17 (no answer), -18 (no live driver, or the
 * per-port block cannot be opened or mapped; dll_lasterror then holds errno),
 * or the driver's OPEN refusal (-2, -3, -5, -6, -8..-14, -19..-21). */
QKAPI_EXPORT int qk_dev_open(int app_id, int flags, const char* name, int slave, int baud,
                             uint32_t window, qk_dev_handle* handle);

/* Leaves the device: frees the caller's slot and buffers; the last
 * application frees the record. Sleeps 100 ms (and 200 ms more when the record
 * became free). Returns 0, or -20 (bad handle) / -16 (area not mapped, driver
 * marked dead) from the handle check. */
QKAPI_EXPORT int qk_dev_close(qk_dev_handle* handle);

/* Queues `len` bytes for the instrument. Never blocks.
 * Returns 0, -4 (len outside 1..256), -20, -16 (also: the port's driver is
 * gone), -6 (no free Wbuf or the caller's W-FIFO is full). */
QKAPI_EXPORT int qk_dev_write(qk_dev_handle* handle, int len, const void* data, uint32_t wparam,
                              int seq);

/* Takes the oldest telegram for the caller. `buffer` needs room for the
 * telegram plus a terminating NUL (257 bytes always suffice). Never blocks.
 * Returns 0, -20, -16, or -4 (nothing waiting; outputs untouched). */
QKAPI_EXPORT int qk_dev_read(qk_dev_handle* handle, int* len, void* buffer, int* seq);

/* 1 when the device communicates; 0 when NOCOMM is set, when INIT is set and
 * the caller opened with QK_APP_INIT_DOWN, when the driver is gone, or for a
 * bad handle. */
QKAPI_EXPORT int qk_dev_alive(qk_dev_handle* handle);

/* Status queries: 0 dump of the caller's device, 1 driver version text, 2
 * library version text (both at most 19 characters plus NUL), 3 running flag
 * (int: 1/0), -133 dump of the handle's port/device, -134/-135 dump of all
 * ports. Returns 0, -15 (unknown type), -18 (no live driver; block errors of
 * the dumps), or the handle check's codes for type 0. */
QKAPI_EXPORT int qk_dev_gstat(qk_dev_handle* handle, int type, void* out);

/* Settings: 0 swaps the device's SUSP time-out (io[0] in, old value to io[1]);
 * -1347 stops the driver and releases this process's view; -1743 stops the
 * driver and returns -15 on success; -1437 releases the view. */
QKAPI_EXPORT int qk_dev_sstat(qk_dev_handle* handle, int type, int* io);

/* Starts qkdriver detached when no driver runs and waits up to 1 s for its
 * area. Returns 0 started, -1 a driver already runs, -2 it did not come up. */
QKAPI_EXPORT int qk_start_drvr(void);

/* Ring operations of the link area's queues. */
QKAPI_EXPORT int fifo_wr(qk_fifo* fifo, int index);
QKAPI_EXPORT int fifo_rd(qk_fifo* fifo);
QKAPI_EXPORT int fifo_get(qk_fifo* fifo);
QKAPI_EXPORT int fifo_free(qk_fifo* fifo);

/* Does nothing; lets a program bind the library. */
QKAPI_EXPORT void dll_dummy(void);

/* errno of the last failure to open or map a per-port block in qk_dev_open. */
QKAPI_EXPORT extern int dll_lasterror;

/* Product version text of this library, "1, 0, 0, 1" style. */
QKAPI_EXPORT const char* qk_lib_version(void);

/* Serial-slave helpers: numbered serial ports and slaves on them. */
QKAPI_EXPORT int asycom_open(int* index, int port_number, int baud);
QKAPI_EXPORT int asycom_close(int index);
QKAPI_EXPORT int asycom_open_slave(int* slave, int index, int mode, int app_id, uint32_t window);
QKAPI_EXPORT int asycom_close_slave(int slave);
QKAPI_EXPORT int asycom_write_slave(int slave, int len, const void* data, uint32_t wparam);
QKAPI_EXPORT int asycom_read_slave(int slave, int* len, void* buffer);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QKAPI_QKAPI_H
