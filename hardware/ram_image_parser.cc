#include "hardware/ram_image_parser.h"

#include "core/byte_view.h"

namespace VTX_PXK {

void RamImageParser::Reset() {
  parsed_ = false;
  loadAddress_ = 0xFFFFFFFFu;
  (void)metrics_.Clear();  // clearing only resets the fields
}

ResultCode RamImageParser::ParseRamImage(const uint8_t* data, uint32_t size) {
  Reset();
  ByteView image(data, size);
  uint32_t magic = 0, load = 0, metricsAddress = 0;
  if (!image.ReadU32(4, &magic) || magic != kRamImageMagic) return Result::kFileNotValid;
  if (!image.ReadU32(8, &load) || !image.ReadU32(12, &metricsAddress)) return Result::kFileNotValid;
  const uint32_t offset = metricsAddress - load;
  if (offset >= size) return Result::kFileNotValid;
  const ResultCode rc = metrics_.SetMetrics(image.Sub(offset, size - offset), -1);
  if (rc != kSuccess) {
    (void)metrics_.Clear();  // the refusal is what is returned
    return rc;
  }
  loadAddress_ = load;
  parsed_ = true;
  return kSuccess;
}

ResultCode RamImageParser::ParseOSImage(const uint8_t*, uint32_t, uint32_t*, bool*) {
  Reset();
  return Result::kRamImageInvalid;
}

}  // namespace VTX_PXK
