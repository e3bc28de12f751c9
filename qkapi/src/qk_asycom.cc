// Serial-slave helpers: numbered serial ports, registered once with their baud
// rate, and slaves opened on them by slave address.
//
// The port table is shared by every process of the installation through a
// small named shared memory object; the slave table holds device handles,
// whose views belong to one process, so it stays per process.
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "qk_asycom_codes.h"
#include "qk_platform.h"
#include "qk_shared.h"
#include "qk_slots.h"
#include "qkapi/qkapi.h"

namespace {

constexpr int kPorts = 4;
constexpr int kSlaves = 16;
constexpr const char* kPortTableName = "qk_asycom";

// An entry belongs to the process whose id it holds; an entry whose process
// no longer exists is free again, so programs that ended without closing
// their ports do not use the table up.
struct PortTable {
  int32_t port_number[kPorts];  // 0 while the entry is free or being claimed
  int32_t baud[kPorts];
  int32_t owner_pid[kPorts];    // 0 = free entry
};

struct Slave {
  int32_t owner = 0;  // port table index + 1; 0 = free
  qk_dev_handle handle{};
};

// Maps the shared port table, creating it when no process has yet. Returns
// nullptr when it cannot be had.
PortTable* portTable() {
  static std::mutex mutex;
  static qk::SharedBlock* block = nullptr;
  std::lock_guard<std::mutex> guard(mutex);
  if (block != nullptr) return static_cast<PortTable*>(block->data());
  auto* candidate = new qk::SharedBlock;
  int err = candidate->open(kPortTableName, sizeof(PortTable), sizeof(PortTable));
  if (err == EINVAL) {
    // A table of an older layout (smaller): its entries cannot be read with
    // owners, so it is replaced.
    qk::unlinkObject(kPortTableName);
    err = ENOENT;
  }
  if (err == ENOENT) {
    err = candidate->create(kPortTableName, sizeof(PortTable), false);
    if (err == EEXIST) err = candidate->open(kPortTableName, sizeof(PortTable), sizeof(PortTable));
  }
  if (err != 0) {
    delete candidate;
    return nullptr;
  }
  block = candidate;
  return static_cast<PortTable*>(block->data());
}

std::mutex g_slaves_mutex;
Slave g_slaves[kSlaves];  // owner guarded by g_slaves_mutex

Slave* usedSlave(int slave) {
  if (slave < 0 || slave >= kSlaves) return nullptr;
  std::lock_guard<std::mutex> guard(g_slaves_mutex);
  return g_slaves[slave].owner != 0 ? &g_slaves[slave] : nullptr;
}

}  // namespace

extern "C" {

int asycom_open(int* index, int port_number, int baud) {
  if (port_number < 1) return -5;
  if (index == nullptr) return -15;
  PortTable* table = portTable();
  if (table == nullptr) return -6;
  const int32_t self = static_cast<int32_t>(getpid());
  for (int i = 0; i < kPorts; ++i) {
    std::atomic_ref<int32_t> owner(table->owner_pid[i]);
    int32_t seen = owner.load(std::memory_order_acquire);
    if (seen != 0 && !qk::processGone(seen)) continue;
    // Claims the entry with one compare-and-swap: processes share the table.
    if (!owner.compare_exchange_strong(seen, self, std::memory_order_acq_rel)) continue;
    qk::store(table->baud[i], baud);
    qk::store(table->port_number[i], port_number);
    *index = i;
    return 0;
  }
  return -6;
}

int asycom_close(int index) {
  if (index < 0 || index >= kPorts) return -1;
  {
    std::lock_guard<std::mutex> guard(g_slaves_mutex);
    for (const Slave& s : g_slaves) {
      if (s.owner == index + 1) return -2;
    }
  }
  PortTable* table = portTable();
  if (table != nullptr) {
    qk::store(table->port_number[index], 0);
    qk::store(table->owner_pid[index], 0);
  }
  return 0;
}

int asycom_open_slave(int* slave, int index, int mode, int app_id, uint32_t window) {
  if (index < 0 || index >= kPorts) return -3;
  if (slave == nullptr) return -15;
  PortTable* table = portTable();
  if (table == nullptr) return -5;
  int entry = -1;
  {
    std::lock_guard<std::mutex> guard(g_slaves_mutex);
    for (int i = 0; i < kSlaves && entry < 0; ++i) {
      if (g_slaves[i].owner == 0) {
        entry = i;
        g_slaves[i].owner = -1;  // reserved while the open runs
      }
    }
  }
  if (entry < 0) return -6;
  char name[16];
  snprintf(name, sizeof name, "COM%d", static_cast<int>(qk::load(table->port_number[index])));
  qk_dev_handle handle;
  int rc = qk_dev_open(app_id, mode >> 8, name, mode & 0xff, qk::load(table->baud[index]), window, &handle);
  std::lock_guard<std::mutex> guard(g_slaves_mutex);
  if (rc != 0) {
    g_slaves[entry].owner = 0;
    return qk::asycomOpenError(rc);
  }
  g_slaves[entry].handle = handle;
  g_slaves[entry].owner = index + 1;
  *slave = entry;
  return 0;
}

int asycom_close_slave(int slave) {
  Slave* s = usedSlave(slave);
  if (s == nullptr || s->owner < 0) return -1;
  int rc = qk_dev_close(&s->handle);
  std::lock_guard<std::mutex> guard(g_slaves_mutex);
  s->owner = 0;
  return rc;
}

int asycom_write_slave(int slave, int len, const void* data, uint32_t wparam) {
  Slave* s = usedSlave(slave);
  if (s == nullptr || s->owner < 0) return -3;
  int rc = qk_dev_write(&s->handle, len, data, wparam, 0);
  bool alive = rc != 0 && rc != -16 && rc != -6 && rc != -4 && qk_dev_alive(&s->handle) == 1;
  return qk::asycomWriteResult(rc, alive);
}

int asycom_read_slave(int slave, int* len, void* buffer) {
  Slave* s = usedSlave(slave);
  if (s == nullptr || s->owner < 0) return -3;
  int seq = 0;
  int rc = qk_dev_read(&s->handle, len, buffer, &seq);
  bool alive = rc == -4 && qk_dev_alive(&s->handle) == 1;
  return qk::asycomReadResult(rc, alive);
}

}  // extern "C"
