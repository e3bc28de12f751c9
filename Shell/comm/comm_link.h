// The link operations of a communication manager: the calls of the link
// client library that one device group makes, and the sleeps between them.
// `QkapiLink` is the real one; tests give a manager a scripted link (an
// instrument played in-process) so that message-list rules, time-outs and
// interleavings can be forced without a driver.
//
// Thread safety: a manager calls its link only under its group's lock, so an
// implementation is used by one thread at a time.
#ifndef LUMBRA_SHELL_COMM_COMM_LINK_H
#define LUMBRA_SHELL_COMM_COMM_LINK_H

#include <cstdint>

#include "qkapi/qkapi.h"

class CommLink {
 public:
  virtual ~CommLink() = default;

  // Each has the contract of the library function of the same name
  // (qkapi/qkapi.h): 0 or a negative result code.
  virtual int open(int appId, int flags, const char* name, int slave, int baud, qk_dev_handle* handle) = 0;
  virtual int close(qk_dev_handle* handle) = 0;
  virtual int write(qk_dev_handle* handle, int length, const std::uint8_t* data, std::uint32_t wparam, int seq) = 0;
  // `buffer` holds at least kReadBufferSize bytes.
  virtual int read(qk_dev_handle* handle, int* length, std::uint8_t* buffer, int* seq) = 0;
  // 1 when the instrument communicates, else 0.
  virtual int alive(qk_dev_handle* handle) = 0;
  virtual int gstat(qk_dev_handle* handle, int type, void* out) = 0;

  // Blocks the calling thread for `ms` milliseconds.
  virtual void sleepMs(int ms) = 0;

  // A read buffer: the longest telegram the library delivers (256 bytes)
  // and the NUL it stores behind it.
  static constexpr int kReadBufferSize = 257;
};

// The link client library and real sleeps. Stateless; one instance serves
// every manager.
class QkapiLink : public CommLink {
 public:
  int open(int appId, int flags, const char* name, int slave, int baud, qk_dev_handle* handle) override;
  int close(qk_dev_handle* handle) override;
  int write(qk_dev_handle* handle, int length, const std::uint8_t* data, std::uint32_t wparam, int seq) override;
  int read(qk_dev_handle* handle, int* length, std::uint8_t* buffer, int* seq) override;
  int alive(qk_dev_handle* handle) override;
  int gstat(qk_dev_handle* handle, int type, void* out) override;
  void sleepMs(int ms) override;

  static QkapiLink& instance();
};

#endif  // LUMBRA_SHELL_COMM_COMM_LINK_H
