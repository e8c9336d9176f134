#include "radio/corvel_plant_reader.h"

#include "radio/corvel_file_image.h"

namespace VTX_PXK {

ResultCode CorvelPlantReader::ReadPlatforms(const uint8_t* data, uint64_t size, uint32_t* ids, uint32_t capacity,
                                            uint32_t* count) const {
  if (data == nullptr || count == nullptr) return 2;
  CorvelFileImage image;
  ResultCode rc = image.LoadFromMemory(data, size);
  if (rc != 0) return rc;
  uint32_t n = capacity;
  // A list longer than the capacity comes back as none.
  if (image.GetSupportedPlatforms(&n, ids) != 0) n = 0;
  *count = n;
  return 0;
}

void CorvelPlantReader::Print(const uint8_t* data, uint64_t size, Notifier* notifier, int32_t level) const {
  if (data == nullptr) return;
  CorvelFileImage image;
  if (image.LoadFromMemory(data, size) == 0) image.Print(notifier, level);
}

const CorvelPlantReader& CorvelPlantReader::Instance() {
  static const CorvelPlantReader reader;
  return reader;
}

}  // namespace VTX_PXK
