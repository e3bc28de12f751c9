// Access to fields of the link area that another process or thread changes
// concurrently. Each is one aligned load or store: acquire where ownership is
// taken, release where it is handed over. Internal to libqkapi and qkdriver.
#ifndef QKAPI_QK_SHARED_H
#define QKAPI_QK_SHARED_H

#include <atomic>

namespace qk {

template <typename T>
inline T load(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <typename T, typename V>
inline void store(T& field, V value) {
  std::atomic_ref<T>(field).store(static_cast<T>(value), std::memory_order_release);
}

}  // namespace qk

#endif  // QKAPI_QK_SHARED_H
