/*
 * Looks up a model number in a fixed table by linear search and copies that row's family, database
 * flag and weighing-point count into the record. A number absent from the table leaves all four
 * fields unchanged.
 */
#include "base/device_type.h"

namespace {

struct ModelRow {
  std::int32_t model;
  std::int32_t family;
  bool hasDatabase;
  std::int16_t weighingPointCount;
};

constexpr ModelRow kModels[] = {
    {0, 2, false, 4},  {1, 2, true, 3},  {2, 1, false, 1},  {3, 1, false, 1},
    {4, 1, false, 1},  {5, 3, true, 4},  {6, 3, false, 1},  {7, 3, false, 1},
    {8, 3, true, 0},   {9, 3, true, 4},  {10, 3, true, 1},  {DeviceType::kUnknownModel, 0, false, 0},
};

}  // namespace

void DeviceType::setModel(std::int32_t newModel) {
  for (const ModelRow& row : kModels) {
    if (row.model != newModel) continue;
    model = row.model;
    family = row.family;
    hasDatabase = row.hasDatabase;
    weighingPointCount = row.weighingPointCount;
    return;
  }
}
