// Test support for communication and update managers: a device group as
// each sees it (name, device type, settings, items by name, a printer that
// reaches the application's log), and a re-entrant group lock.
#ifndef TESTS_SUPPORT_COMM_TEST_SUPPORT_H
#define TESTS_SUPPORT_COMM_TEST_SUPPORT_H

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "comm/comm_mngr.h"
#include "items/update_mngr.h"
#include "support/shell_test_support.h"

namespace lumbra::test {

// A group named `name` of device type `model` (model table numbers; 100
// knows no model), port "COM1", slave "A", time-out 5000 ms, config id 0.
class TestGroup : public CommGroup {
 public:
  explicit TestGroup(std::string name = "GROUP1", int model = 0) : name_(std::move(name)), printer_(name_, &controller_) {
    type_.setModel(model);
  }
  const char* getNameC() const override { return name_.c_str(); }
  void setName(const std::string& name) override { name_ = name; }
  void setName(const char* name) override { name_ = name; }
  const std::string& getName() const override { return name_; }
  DeviceType getDeviceType() const override { return type_; }
  DebugPrinter& printer() override { return printer_; }
  std::string getComPort() const override { return comPort; }
  int getSlaveAddress() const override { return slaveAddress; }
  int getBaudRate() const override { return baudRate; }
  int getMessageTimeout() const override { return messageTimeout; }
  int getConfigId() const override { return configId; }

  void setModel(int model) { type_.setModel(model); }

  std::string comPort = "COM1";
  int slaveAddress = 0;
  int baudRate = 19200;
  int messageTimeout = 5000;
  int configId = 0;
  std::recursive_mutex lock;

 private:
  std::string name_;
  DeviceType type_;
  ForwardingController controller_;
  DebugPrinter printer_;
};

// Counts the calls supervision makes into the update manager.
class CountingReconnectClient : public ReconnectClient {
 public:
  void reactivateWeightPoints() override { ++reactivations; }
  void reRequestSpontaneous() override { ++reRequests; }
  int reactivations = 0;
  int reRequests = 0;
};

// The group as an update manager sees it: items by name, its device type,
// and the shutdown state of its communication manager.
class TestUpdateGroup : public UpdateGroup {
 public:
  DebugPrinter& printer() override { return printer_; }
  bool isShutdownPending() override { return comm != nullptr && comm->isShutdownPending(); }
  CQKPoint* findTag(const std::string& name) override {
    auto entry = items.find(name);
    return entry != items.end() ? entry->second : nullptr;
  }
  CQKPoint* findNamedItem(const std::string& name) override { return findTag(name); }
  DeviceType getDeviceType() const override { return type; }
  // A phase file is "read" when its path is a key of `phaseFiles`: its
  // function blocks and maxUnits replace the group's.
  PhaseFile usePhaseFile(const std::string& path) override {
    auto file = phaseFiles.find(path);
    if (file == phaseFiles.end()) return PhaseFile::kCannotOpen;
    if (file->second.getFbCount() == 0) return PhaseFile::kNoFunctionBlocks;
    translation.takeFunctionBlocks(file->second);
    return PhaseFile::kRead;
  }
  CTransLogic* getTransLogic() override { return &translation; }
  int getConfigId() const override { return configId; }
  bool touchConfigId() override {
    ++touches;
    if (!saveWorks) return false;
    configId = 1000 + touches;
    return true;
  }
  void deviceClosed() override { ++closes; }

  DeviceType type;
  CommMngr* comm = nullptr;
  std::map<std::string, CQKPoint*> items;
  std::map<std::string, CTransLogic> phaseFiles;
  CTransLogic translation;
  int configId = 0;
  bool saveWorks = true;
  int touches = 0;
  int closes = 0;

 private:
  ForwardingController controller_;
  DebugPrinter printer_{"GROUP1", &controller_};
};

}  // namespace lumbra::test

#endif  // TESTS_SUPPORT_COMM_TEST_SUPPORT_H
