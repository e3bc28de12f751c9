// Operations on device records that both the library (an application leaving
// its device, process-end cleanup) and the driver (freeing the slots of
// processes that died) perform, so that all of them free a slot the same way.
// Internal to libqkapi and qkdriver.
#ifndef QKAPI_QK_SLOTS_H
#define QKAPI_QK_SLOTS_H

#include <sys/types.h>

#include <functional>

#include "qkapi/qk_link_area.h"

namespace qk {

// Gives every queue of the record its size of 11 slots, empty.
void initQueues(qk_device* dev);

// Longest time a leaving application waits for the port thread to finish
// transmitting one of its telegrams. The thread stops repeating a telegram
// whose owner has left, so it needs at most one frame and its answer.
inline constexpr int kSendSettleMs = 5000;

// True when the owner of application slot `app` of `dev` has started to
// leave: its id is cleared (on a single-application record, its slave
// address). The port thread then stops repeating the owner's telegram.
bool slotLeaving(const qk_device* dev, int app);

// Frees application slot `app` of `dev` as a leaving application does:
// 1. clears the slot's id (and, on a single-application record, the slave
//    address, so the port thread stops serving it);
// 2. waits `settle_ms` so the port thread finishes handing a telegram to the
//    slot, then up to kSendSettleMs for it to finish transmitting the slot's
//    telegrams (QK_BUF_SENDING);
// 3. returns the slot's buffers (those whose application index is `app`:
//    the slot is not given to anyone else before this ends) with
//    compare-and-swap, so a concurrent claim or transmission is never undone;
//    a buffer still on the line loses USED and the port thread frees it;
// 4. empties the slot's queues;
// 5. under `lock` (the caller's command mutex; the driver's main thread passes
//    none): clears the slot's process id, which makes the slot free, and frees
//    the record when no slot has an id or a process id any more. A record that
//    another application is still leaving is freed by whoever finishes last.
// `sleep_ms` blocks for the given milliseconds. Returns true when the record
// became free.
bool leaveDevice(qk_device* dev, int app, int settle_ms, const std::function<void(int)>& sleep_ms,
                 bool (*lock)(void*), void (*unlock)(void*), void* lock_arg);

// True when application slot `app` is free: no id and no process id (a
// process id without an id marks an owner that is still leaving).
bool slotFree(const qk_device* dev, int app);

// True when some slot of the record has an id or a process id.
bool recordHasOwners(const qk_device* dev);

// Frees a record (flags, then the slave address, which the port thread
// reads to decide whether to serve it).
void freeRecord(qk_device* dev);

// True when process `pid` no longer exists.
bool processGone(pid_t pid);

}  // namespace qk

#endif  // QKAPI_QK_SLOTS_H
