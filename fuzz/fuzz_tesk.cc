// Signed flash-image containers from memory and from a stream: parsed,
// validated, printed at every level, their regions listed, and checked
// against a bootrom and a memory map built from the input's own bytes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_sink.h"
#include "hardware/bootrom.h"
#include "hardware/memory_config_table.h"
#include "images/tesk_file_image.h"

namespace {

using namespace VTX_PXK;

struct PassingChecker : TESKHWVChecker {
  ResultCode CheckHWV(const Bootrom&, const TESKHWVMapping& mapping, const MemoryConfigTable*,
                      Notifier*) const override {
    return mapping.entries.size() % 3 == 2 ? 67 : 0;
  }
};

/// A memory map whose MCT is taken from the input; the FS region from its
/// first words.
struct FuzzLayout : TESKMemoryLayout {
  MemoryConfigTable mct;
  uint32_t fsStart = 0, fsEnd = 0;
  bool IsFlashConfigured() const override { return true; }
  const MemoryConfigTable& GetMCT() const override { return mct; }
  ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const override {
    if (n != 0 || fsEnd < fsStart) return 2;
    *region = MemoryRegion::FromStartEnd(fsStart, fsEnd, true);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSink sink;
  uint32_t version = 0;
  ValidateHeaders(data, size, &version);
  std::vector<uint8_t> record;
  for (uint32_t i = 0; i < 4; ++i) TESKFileImage::FindV1RunRecord(data, size, i, &record);

  TESKFileImage image;
  (void)image.OpenMemory(data, size, &sink);  // any outcome will do; the target only needs the call to return
  for (int level = 0; level < 4; ++level) image.Print(&sink, level);
  MemoryRegion region;
  for (uint32_t n = 0; n < image.GetRegionCount() + 1; ++n)
    (void)image.GetRegion(n, &region);  // any outcome will do; the target only needs the call to return
  uint16_t length = 0;
  const uint8_t* trailer = image.GetSignatureTrailer(&length);
  if (trailer && length == 0) __builtin_trap();
  (void)image.CheckPayloadCrc();  // any outcome will do; the target only needs the call to return

  FuzzLayout map;
  // An MCT somewhere in the input: the bytes after the first magic word.
  for (size_t i = 0; i + 8 <= size; ++i) {
    if (data[i] == 0x4A && data[i + 1] == 0x56 && data[i + 2] == 0xBE && data[i + 3] == 0x92) {
      (void)map.mct.Load(data + i, static_cast<uint32_t>(size - i),
                         0);  // any outcome will do; the target only needs the call to return
      break;
    }
  }
  map.fsEnd = size > 40 ? data[40] * 8u : 0;
  (void)image.CheckMemoryConfiguration(map, &sink);  // any outcome will do; the target only needs the call to return
  (void)image.ApplyMemoryConfiguration(map, &sink);  // any outcome will do; the target only needs the call to return
  for (uint32_t n = 0; n < image.GetRegionCount(); ++n)
    (void)image.GetRegion(n, &region);  // any outcome will do; the target only needs the call to return
  Bootrom bootrom(data, size);
  PassingChecker checker;
  (void)image.IsDeviceAppropriate(bootrom, nullptr, &sink,
                                  checker);  // any outcome will do; the target only needs the call to return
  (void)image.IsDeviceAppropriate(bootrom, nullptr,
                                  &sink);  // any outcome will do; the target only needs the call to return

  std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
  TESKFileImage streamed;
  (void)streamed.OpenStream(stream, nullptr);  // any outcome will do; the target only needs the call to return
  if (streamed.IsLoaded() != image.IsLoaded()) __builtin_trap();
  return 0;
}
