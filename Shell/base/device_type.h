// The instrument model of a device group: which protocol variant (`family`)
// the server speaks, whether the instrument has a device database and how
// many weighing points it offers. A small value record, copied wherever it is
// needed; not shared between threads (each holder guards its own copy).
#ifndef LUMBRA_SHELL_BASE_DEVICE_TYPE_H
#define LUMBRA_SHELL_BASE_DEVICE_TYPE_H

#include <array>
#include <cstdint>

class DeviceType {
 public:
  // The model number of a record that knows no model.
  static constexpr std::int32_t kUnknownModel = 100;

  // A record of no model yet: model 100, no database, one weighing point,
  // family 0. (Setting model 100 explicitly gives zero weighing points.)
  DeviceType() = default;

  // For a model number of the model table (0 to 10 and 100) sets all four
  // fields from its row; any other number changes nothing.
  void setModel(std::int32_t model);

  std::int32_t getModel() const { return model; }
  bool getHasDatabase() const { return hasDatabase; }
  std::int16_t getWeighingPointCount() const { return weighingPointCount; }
  // 1, 2 or 3: the protocol variant; 0 for no known model.
  std::int32_t getFamily() const { return family; }

  void setWeighingPointCount(std::int16_t count) { weighingPointCount = count; }
  void setHasDatabase(bool flag) { hasDatabase = flag; }

  bool operator==(const DeviceType&) const = default;

 private:
  std::int32_t model = kUnknownModel;
  bool hasDatabase = false;
  std::int16_t weighingPointCount = 1;
  std::int32_t family = 0;
};

// The instrument names of models 0 to 10, indexed by model number (the
// entries of the group dialog's device-type list).
inline constexpr std::array<const char*, 11> kDeviceModelNames = {
    "KM4405", "KM4403, Z4, Z5, Z6", "KM4404", "KM4402", "KM4401", "Tarima",
    "Z3",     "KM6601/6602 (Ethernet Transmitter)", "NVT900", "KM6607", "KM6604"};

#endif  // LUMBRA_SHELL_BASE_DEVICE_TYPE_H
