// The device type record: the model table, unknown model numbers and the
// record of a new group.
#include "base/device_type.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row is checked on a fresh record that first had another model set, and the name, when the
// row gives one, is looked up in kDeviceModelNames by the model number.
TEST(DeviceType, SetModelTakesTheWholeRowOfTheModelTable) {
  const struct {
    int model;
    const char* name;
    int family;
    bool hasDatabase;
    int weighingPointCount;
  } rows[] = {
      {0, "KM4405", 2, false, 4},
      {1, "KM4403, Z4, Z5, Z6", 2, true, 3},
      {2, "KM4404", 1, false, 1},
      {3, "KM4402", 1, false, 1},
      {4, "KM4401", 1, false, 1},
      {5, "Tarima", 3, true, 4},
      {6, "Z3", 3, false, 1},
      {7, "KM6601/6602 (Ethernet Transmitter)", 3, false, 1},
      {8, "NVT900", 3, true, 0},
      {9, "KM6607", 3, true, 4},
      {10, "KM6604", 3, true, 1},
      {100, nullptr, 0, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    // Starting from a record of another row shows that every field is set.
    DeviceType type;
    // The preset model is 5 except for row 5 itself, which gets 8, so the preset never equals the
    // row under test.
    type.setModel(row.model == 5 ? 8 : 5);
    type.setModel(row.model);
    EXPECT_EQ(type.getModel(), row.model);
    EXPECT_EQ(type.getFamily(), row.family);
    EXPECT_EQ(type.getHasDatabase(), row.hasDatabase);
    EXPECT_EQ(type.getWeighingPointCount(), row.weighingPointCount);
    // Row 100 has a null name, so its name is not looked up.
    if (row.name != nullptr) {
      EXPECT_EQ(std::string(kDeviceModelNames.at(row.model)), row.name);
    }
  }
}

// Every number here lies outside 0 to 10 and is not 100. The whole record must still equal its
// earlier state, including a weighing point count of 7 set by hand, which no table row gives.
TEST(DeviceType, NumbersOutsideTheTableChangeNothing) {
  for (int model : {11, 99, 101, -1}) {
    DeviceType type;
    type.setModel(2);
    type.setWeighingPointCount(7);
    const DeviceType before = type;
    type.setModel(model);
    EXPECT_EQ(type, before) << model;
    EXPECT_EQ(type.getModel(), 2);
    EXPECT_EQ(type.getFamily(), 1);
  }
}

// A default record reports model 100 with family 0 and no database, as the table's row 100 does.
// It has one weighing point, though, where setModel(100) gives 0.
TEST(DeviceType, NewRecordHasOneWeighingPointUnlikeModel100) {
  DeviceType fresh;
  EXPECT_EQ(fresh.getModel(), 100);
  EXPECT_EQ(fresh.getFamily(), 0);
  EXPECT_FALSE(fresh.getHasDatabase());
  EXPECT_EQ(fresh.getWeighingPointCount(), 1);

  DeviceType unknown;
  unknown.setModel(100);
  EXPECT_EQ(unknown.getWeighingPointCount(), 0);
}

// The database flag and the point count overwrite what setModel(0) gave (false and 4), while model
// and family stay those of row 0.
TEST(DeviceType, SingleFieldSetters) {
  DeviceType type;
  type.setModel(0);
  type.setHasDatabase(true);
  type.setWeighingPointCount(2);
  EXPECT_EQ(type.getModel(), 0);
  EXPECT_EQ(type.getFamily(), 2);
  EXPECT_TRUE(type.getHasDatabase());
  EXPECT_EQ(type.getWeighingPointCount(), 2);
}

}  // namespace
