// Bootrom image files: container probes, metrics, the swapped form, print
// and the device hash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "hardware/bootrom_file_image.h"
#include "hardware/bootrom_metrics_locator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  uint32_t offset = 0;
  LocateBootromMetrics(data, size, &offset);
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  BootromFileImage image;
  // In the caller's memory when there is room, so that its bytes must stay unchanged.
  const bool external = size >= kBootromMinCapacity;
  (void)image.LoadFromMemory(
      bytes.data(), static_cast<uint32_t>(size),
      static_cast<uint32_t>(size < 1024 ? 1024
                                        : size),  // any outcome will do; the target only needs the call to return
      external);
  if (external && !std::equal(bytes.begin(), bytes.end(), data)) __builtin_trap();
  FuzzSink sink;
  image.PrintInfo(&sink, 2);
  // The hash pads to the bootrom size; keep the padding small enough to run fast.
  if (image.GetBootrom().GetBootromSize() <= (4u << 20) || image.GetBootrom().GetMetricsVersion() < 0x0004000D) {
    uint8_t digest[20];
    (void)image.ComputeHash(digest);  // any outcome will do; the target only needs the call to return
  }
  return 0;
}
