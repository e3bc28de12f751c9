// The interface through which a communication manager knows its clients
// (the update manager, database branches and tables) and its owner (the
// device group): whoever receives messages from a manager is one. `Branch`,
// `UpdateMngr` and `CommMngr` derive from it.
//
// Thread safety: an implementation guards its name and device type with its
// owner's lock (the tree lock); the interface itself holds no data.
#ifndef LUMBRA_SHELL_COMM_COMM_MNGR_CLIENT_H
#define LUMBRA_SHELL_COMM_COMM_MNGR_CLIENT_H

#include <string>

#include "base/device_type.h"

class CommMngrClient {
 public:
  // The operations in slot order. An implementation that overrides one
  // `setName` overrides both (or brings the other in with a using
  // declaration), so that neither is hidden.

  // The client's name as a zero-terminated text; valid until the name changes.
  virtual const char* getNameC() const = 0;
  virtual void setName(const std::string& name) = 0;
  virtual void setName(const char* name) = 0;
  virtual const std::string& getName() const = 0;
  // The owner's device type by value; here a newly made record (model 100).
  virtual DeviceType getDeviceType() const { return DeviceType(); }

  virtual ~CommMngrClient() = default;
};

#endif  // LUMBRA_SHELL_COMM_COMM_MNGR_CLIENT_H
