// Memory maps from device replies: an MCT, a flash configuration record and
// an eMMC device-information record, then every query, check and print.
// Input: u16 MCT length, the MCT, u16 configuration length, the record, the
// eMMC record.
#include <cstddef>
#include <cstdint>

#include "core/byte_view.h"
#include "fuzz/fuzz_sink.h"
#include "hardware/memory_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  ByteView in(data, size);
  uint64_t at = 0;
  const uint16_t mctLen = in.U16(at);
  at += 2;
  ByteView mct = in.Sub(at, mctLen);
  at += mct.Size();
  const uint16_t cfgLen = in.U16(at);
  at += 2;
  ByteView cfg = in.Sub(at, cfgLen);
  at += cfg.Size();
  ByteView info = at <= size ? in.Sub(at, size - at) : ByteView();

  MemoryMap map(nullptr);
  (void)map.LoadMCT(
      mct.Data(), static_cast<uint32_t>(mct.Size()), 0,
      cfg.Empty() ? nullptr : cfg.Data(),  // any outcome will do; the target only needs the call to return
      static_cast<uint32_t>(cfg.Size()));
  uint64_t sum = map.GetTotalFlashSize() + map.GetFSAlignment() + map.GetTotalFSSize();
  MemoryRegion r;
  char text[200];
  for (uint32_t n = 0; n < 10; ++n) {
    uint64_t v = 0;
    uint8_t chip = 0, sub = 0;
    uint32_t w = 0, p = 0;
    sum += map.GetFlashChipAddress(n, &v) + map.GetFlashChipEnd(n, &v) + map.GetFlashChipKey(n, &chip, &sub);
    sum += map.GetFlashChipSize(chip, sub) + map.GetFlashChipAttribute(n, ~0ull, &w);
    sum += map.GetFlashRegion(n, &r) + map.GetFSPartitionRegion(static_cast<int32_t>(n), &r);
    sum += map.GetOSNVRegion(static_cast<int32_t>(n), &r) + map.GetDYRRegion(static_cast<int32_t>(n), &r);
    const uint32_t address = in.U32(4 * n, 0x01000000u * n);
    sum += map.GetSectorSize(address) + map.AlignToSector(address) + map.ToChipOffset(address);
    sum += map.GetMMCPartitionForAddress(address, &w, &p);
    MemoryRegion range = MemoryRegion::FromStartEnd(address & ~1u, (address | 1u) + 0x1000u * n, false);
    sum += map.CheckCommandRange(range, text, sizeof(text), n & 1) + map.CheckSecureCommandRange(range, text, 16);
    sum += map.CheckRamCommandRange(range, text, sizeof(text)) + map.CheckRegion(range);
  }
  sum += map.GetOSRegion(&r) + map.GetDSPOSRegion(&r) + map.GetQCNVRegion(&r) + map.GetPasswordRegion(&r);
  sum += map.GetBootromRegion(&r, 0) + map.GetHWVRegion(&r) + map.GetUMPRegion(&r) + map.GetInstallerRegion(&r);
  uint64_t ump = 0;
  sum += map.GetUMPSize(&ump);
  FuzzSink sink;
  map.Print(&sink, 2, "fuzz");
  map.PrintEMMCRegisters(info.Data(), static_cast<uint32_t>(info.Size()), &sink);
  return sum == 1 ? 0 : 0;
}
