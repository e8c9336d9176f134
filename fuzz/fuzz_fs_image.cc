// File-system images from memory (with and without a header, copied and
// lent): load, print, lay onto a small layout, upgrade, header build.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "images/file_system_image.h"

namespace {

/// Two fixed partitions of 0x20000-byte sectors.
class FuzzLayout : public VTX_PXK::FileSystemLayout {
 public:
  uint32_t GetSectorSize(uint32_t) const override { return 0x20000; }
  bool HasOnlyFixedFS() const override { return true; }
  uint32_t GetFSAlignment() const override { return 0x20000; }
  uint32_t GetFSPartitionCount() const override { return 2; }
  VTX_PXK::ResultCode GetFSPartitionRegion(int32_t n, VTX_PXK::MemoryRegion* region) const override {
    if (n < 0 || n > 1) return 4;
    *region = VTX_PXK::MemoryRegion(0x01000000u + 0x00400000u * n, 0x00100000, false);
    return 0;
  }
  bool IsNAND() const override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  FuzzSink sink;
  FuzzLayout layout;
  // A writable copy: the lent load hands the caller's memory to the image.
  std::vector<uint8_t> lent(data, data + size);
  for (int mode = 0; mode < 3; ++mode) {
    FileSystemImage image;
    const bool headerless = mode == 2;
    if (image.LoadImageBuffer(lent.empty() ? data : lent.data(), size, headerless, mode == 1) != 0) continue;
    image.Print(&sink, 2);
    uint8_t header[kFileSystemHeaderSize];
    image.BuildHeader(header);
    (void)image.SetRegionsFromLayout(layout);  // any outcome will do; the target only needs the call to return
    FileSystemImage upgraded;
    if (image.UpgradeSectorSize(layout, &upgraded) == 0)
      (void)upgraded.SetRegionsFromLayout(layout);  // any outcome will do; the target only needs the call to return
    for (uint32_t i = 0; i < 9; ++i) image.GetCompatInfo(i);
  }
  return 0;
}
