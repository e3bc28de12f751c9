// Operations on device records that both the library (an application leaving
// its device, process-end cleanup) and the driver (freeing the slots of
// processes that died) perform, so that all of them free a slot the same way.
// Internal to libqkapi and qkdriver.
#ifndef QKAPI_QK_SLOTS_H
#define QKAPI_QK_SLOTS_H

#include <sys/types.h>

#include "qkapi/qk_link_area.h"

namespace qk {

// Gives every queue of the record its size of 11 slots, empty.
void initQueues(qk_device* dev);

// True when some application slot of the record holds an id letter.
bool recordHasApplications(const qk_device* dev);

// Frees application slot `app` of `dev` as a leaving application does:
// clears the slot's id (and, on a single-application record, the slave
// address, so the port thread stops serving it), waits `settle_ms` for the
// port thread to finish a telegram of that application, returns its buffers
// and empties its queues, and frees the record when no application is left.
// `lock` and `unlock` guard the record's release (the command mutex of the
// caller; the driver's main thread passes none). Returns true when the record
// became free.
bool leaveDevice(qk_device* dev, int app, int settle_ms, bool (*lock)(void*), void (*unlock)(void*),
                 void* lock_arg);

// True when process `pid` no longer exists.
bool processGone(pid_t pid);

}  // namespace qk

#endif  // QKAPI_QK_SLOTS_H
