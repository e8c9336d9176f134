// The RAM-loader library over one row holding arbitrary bytes (a gzip member
// or a plain image): unpacking, the RAM image parse, selection and features.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "hardware/hardware_details.h"

// Inputs that make the library throw CIncompatibleRamImageLib count as ordinary runs and end with
// 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  // The cap of 1 MiB bounds the copy and keeps the size within the row's 32-bit field.
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  // An empty input becomes a null image of size 0, and the second row carries no image either.
  HardwareStruct rows[2] = {
      {0x7E0000F1, kAnyBootrom, 2, 2, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(size), 0x80000000,
       0x8000FFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2, 5},
      {0x7E0000F1, kAnyBootrom, 3, 0, nullptr, 0, 0x80000000, 0x8000FFFF, 0xFFFFFFFF, 0xFFFFFFFF, 2, 3},
  };
  try {
    HardwareSpecifics hs(2, 0, rows, 2);
    uint32_t sum = hs.SelectForDevice(0x7E0000F1, true, kAnyBootrom);
    const uint8_t* image = nullptr;
    uint32_t bytesOut = 0, load = 0, transport = 0;
    LoaderImageParser* parser = nullptr;
    sum += hs.GetSelectedImage(&image, &bytesOut, &load, &transport, &parser);
    // Visits the 32 feature bits in turn: after 0x80000000 the unsigned shift gives 0 and ends the
    // loop.
    for (uint32_t bit = 1; bit != 0; bit <<= 1) sum += hs.SupportsFeature(bit);
    sum += hs.IsInsecureImage() + hs.HasCorvelTunnel() + hs.GetAllowedRangeEnd();
    sum += hs.SelectImage(3, &image, &bytesOut, &transport, &load);
    return sum == 1 ? 0 : 0;
  } catch (const CIncompatibleRamImageLib&) {
    return 0;
  }
}
