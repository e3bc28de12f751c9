/*
 * Each link operation calls the library function of the same name with its arguments unchanged;
 * open also passes a fixed 0 that the interface does not expose. sleepMs blocks the calling
 * thread, and instance returns one function-local static that every caller shares.
 */
#include "comm/comm_link.h"

#include <chrono>
#include <thread>

int QkapiLink::open(int appId, int flags, const char* name, int slave, int baud, qk_dev_handle* handle) {
  return qk_dev_open(appId, flags, name, slave, baud, 0, handle);
}

int QkapiLink::close(qk_dev_handle* handle) { return qk_dev_close(handle); }

int QkapiLink::write(qk_dev_handle* handle, int length, const std::uint8_t* data, std::uint32_t wparam, int seq) {
  return qk_dev_write(handle, length, data, wparam, seq);
}

int QkapiLink::read(qk_dev_handle* handle, int* length, std::uint8_t* buffer, int* seq) {
  return qk_dev_read(handle, length, buffer, seq);
}

int QkapiLink::alive(qk_dev_handle* handle) { return qk_dev_alive(handle); }

int QkapiLink::gstat(qk_dev_handle* handle, int type, void* out) { return qk_dev_gstat(handle, type, out); }

void QkapiLink::sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

QkapiLink& QkapiLink::instance() {
  static QkapiLink link;
  return link;
}
