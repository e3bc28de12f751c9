// Test support for the server's code: log targets that keep the lines they
// receive, a controller that hands printer lines to the application's log,
// a communication client with a name and a device type, and a device group
// as the items see it.
#ifndef TESTS_SUPPORT_SHELL_TEST_SUPPORT_H
#define TESTS_SUPPORT_SHELL_TEST_SUPPORT_H

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm_mngr_client.h"
#include "base/device_type.h"
#include "items/item_owner.h"
#include "logging/debug_printer.h"
#include "logging/log.h"

namespace lumbra::test {

// Keeps every line it receives; safe from any thread.
class CollectingTarget : public LogTarget {
 public:
  void writeLine(const std::string& line) override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  // Whether a line ends with `text` (printer lines begin with a time stamp
  // and the printer's name).
  bool hasLineEndingWith(const std::string& text) const {
    for (const std::string& line : lines()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A CollectingTarget attached to the application's log for its life.
class CapturedLog : public CollectingTarget {
 public:
  CapturedLog() { CShellApp::addLogTarget(this); }
  ~CapturedLog() override { CShellApp::removeLogTarget(this); }
};

// Attaches, once per process, a log target that drops every line, so that
// a fuzz target does not flood standard error.
inline void discardLogLines() {
  static struct Discard : LogTarget {
    void writeLine(const std::string&) override {}
  } discard;
  static const bool attached = (CShellApp::addLogTarget(&discard), true);
  (void)attached;
}

// The server callback's part: hands each printer line to the application's log.
class ForwardingController : public IController {
 public:
  bool saveConfiguration() override { return true; }
  void logLine(std::string text) override { CShellApp::logLine(text); }
};

// A device type of protocol family `family` (models from the model table:
// 5 is family 3, 0 family 2, 2 family 1); 0 gives a new record, which knows
// no model.
inline DeviceType ofFamily(int family) {
  DeviceType type;
  if (family != 0) type.setModel(family == 3 ? 5 : family == 2 ? 0 : 2);
  return type;
}

// A communication client with a name and a device type.
class NamedClient : public CommMngrClient {
 public:
  explicit NamedClient(std::string name = "GROUP1", DeviceType type = DeviceType())
      : name_(std::move(name)), type_(type) {}
  const char* getNameC() const override { return name_.c_str(); }
  void setName(const std::string& name) override { name_ = name; }
  void setName(const char* name) override { name_ = name; }
  const std::string& getName() const override { return name_; }
  DeviceType getDeviceType() const override { return type_; }

 private:
  std::string name_;
  DeviceType type_;
};

// A device group as the items see it: printer "GROUP1", closing on request.
class TestOwner : public ItemOwner {
 public:
  DebugPrinter& printer() override { return printer_; }
  bool isShutdownPending() override { return closing.load(); }

  std::atomic<bool> closing{false};

 private:
  ForwardingController controller_;
  DebugPrinter printer_{"GROUP1", &controller_};
};

// `text` written `count` times in a row.
inline std::string repeated(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_SHELL_TEST_SUPPORT_H
