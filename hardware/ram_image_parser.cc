/*
 * Reads a loader image by following its header to the metrics record and handing that record to
 * metrics_. Both parse calls start with Reset, so a failed parse, or any OS image parse, drops the
 * RAM image held before. OS images go to a reader shared by the whole process.
 */
#include "hardware/ram_image_parser.h"

#include <atomic>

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
  // Load 0x80000000 with metrics at 0x80000100 gives offset 0x100. An address below the load
  // address wraps to a huge offset, so the one comparison below covers both directions.
  const uint32_t offset = metricsAddress - load;
  if (offset >= size) return Result::kFileNotValid;
  const ResultCode rc = metrics_.SetMetrics(image.Sub(offset, size - offset), -1);
  if (rc != kSuccess) {
    (void)metrics_.Clear();  // the refusal is what is returned
    return rc;
  }
  // Set last, since the getters report defaults until parsed_ is true.
  loadAddress_ = load;
  parsed_ = true;
  return kSuccess;
}

namespace {
// Only the pointer is atomic. The reader is not owned here and must outlive the parses using it.
std::atomic<const OSImageReader*> gOSImageReader{nullptr};
}  // namespace

void SetOSImageReader(const OSImageReader* reader) { gOSImageReader.store(reader); }
const OSImageReader* GetOSImageReader() { return gOSImageReader.load(); }

ResultCode RamImageParser::ParseOSImage(const uint8_t* data, uint32_t size, uint32_t* startAddress,
                                        bool* declaresLoader) {
  Reset();
  const OSImageReader* reader = GetOSImageReader();
  if (reader == nullptr || data == nullptr) return Result::kRamImageInvalid;
  // Locals keep the caller's outputs untouched when the reader fails.
  uint32_t start = 0;
  bool declares = false;
  if (reader->ParseOSImage(data, size, &start, &declares) != kSuccess) return Result::kRamImageInvalid;
  *startAddress = start;
  *declaresLoader = declares;
  return kSuccess;
}

}  // namespace VTX_PXK
