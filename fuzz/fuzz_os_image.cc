// OS, DSP OS, OS-extension, RAM-loader and application images from memory:
// the first byte picks the kind, the rest is the image. Each parsed image is
// queried, placed in a small map and printed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "images/app_file_image.h"
#include "images/dsp_os_file_image.h"
#include "images/map_region_source.h"
#include "images/os_ext_file_image.h"
#include "images/os_file_image.h"
#include "images/ram_image_file_image.h"

namespace {

using namespace VTX_PXK;

class FuzzMap : public FlashRegionMap, public ImageRegionSource {
 public:
  uint32_t GetSectorSize(uint32_t) const override { return 0x10000; }
  uint32_t GetFlashChipSlotCount() const override { return 1; }
  ResultCode GetFlashRegion(uint32_t, MemoryRegion*) const override { return 4; }
  ResultCode CheckCommandRange(const MemoryRegion&, char*, size_t, bool) const override { return 0; }
  ResultCode CheckSecureCommandRange(const MemoryRegion&, char*, size_t) const override { return 0; }
  ResultCode GetOSRegion(MemoryRegion* r) const override {
    *r = MemoryRegion(0x01010000, 64, true);
    return 0;
  }
  ResultCode GetDSPOSRegion(MemoryRegion* r) const override {
    *r = MemoryRegion(0x02000000, 0x100000, false);
    return 0;
  }
  ResultCode GetOSExtendedRegion(MemoryRegion* r) const override {
    *r = MemoryRegion(0x03000000, 0x40000, false);
    return 0;
  }
  bool IsFlashConfigured() const override { return true; }
  const ImageRegionSource* GetImageRegionSource() const override { return this; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 5;
  // A private copy: adopted buffers are written (the CRC word).
  std::vector<uint8_t> bytes(data + 1, data + size);
  const uint8_t* image = bytes.empty() ? nullptr : bytes.data();
  FuzzSink sink;
  FuzzMap map;
  switch (kind) {
    case 0: {
      OSFileImage os;
      if (os.LoadImageBuffer(image, bytes.size(), (data[0] & 0x80) != 0) != 0) {
        (void)os.Parse(image, bytes.size());  // any outcome will do; the target only needs the call to return
        return 0;
      }
      CodeSignatureEntry entry;
      for (uint32_t i = 0; i < os.GetCodeSignatureCount() && i < 64; ++i) os.GetCodeSignatureEntry(i, &entry);
      os.AddressToData(os.GetOS().GetLDRBlocks());
      (void)os.SetRegionsFromMap(&map);  // any outcome will do; the target only needs the call to return
      os.Print(&sink, 2);
      break;
    }
    case 1: {
      DSPOSFileImage dsp;
      if (dsp.LoadImageBuffer(image, bytes.size(), (data[0] & 0x80) != 0) != 0) return 0;
      (void)dsp.SetRegionsFromMap(&map);  // any outcome will do; the target only needs the call to return
      dsp.Print(&sink, 2);
      break;
    }
    case 2: {
      OSExtFileImage ext;
      if (ext.LoadImageBuffer(image, bytes.size(), (data[0] & 0x80) != 0) != 0) return 0;
      (void)ext.SetRegionsFromMap(&map);  // any outcome will do; the target only needs the call to return
      ext.Print(&sink, 2);
      break;
    }
    case 3: {
      RamImageFileImage ram;
      if (ram.LoadImageBuffer(image, bytes.size()) != 0) return 0;
      ram.Print(&sink, 2);
      break;
    }
    default: {
      AppFileImage app;
      if (app.LoadImageBuffer(image, bytes.size(), (data[0] & 0x80) != 0) != 0) return 0;
      app.Print(&sink, 2);
      break;
    }
  }
  return 0;
}
