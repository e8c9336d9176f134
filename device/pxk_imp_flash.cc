// Engine operations that erase, read and write flash directly: the erase of
// the device's image partitions and of a range, the writes and reads of a
// range, the file-system read, the dumps and the direct MCT changes.
#include <cstring>
#include <new>
#include <vector>

#include "core/file_image.h"
#include "core/notifier.h"
#include "device/pxk_imp.h"
#include "hardware/memory_config_table.h"

namespace VTX_PXK {

namespace {

/// Bytes of the message buffer the memory map composes range refusals into.
constexpr size_t kRangeTextSize = 256;

/// The MCT entry types whose regions `Erase` may list; their counts bound the list.
constexpr int32_t kEraseListTypes[] = {
    MCT_OS_FIXED,        MCT_OS_DYNAMIC,         MCT_OS_FIXED_NAND,    MCT_OS_DYNAMIC_NAND,
    MCT_DSP_OS,          MCT_OS_EXTENDED,        MCT_OS_EXTENDED_NAND, MCT_UMP_FIXED_NAND,
    MCT_MBR_NAND,        MCT_RADIO_FIXED_NAND,   MCT_FS_FIXED,         MCT_FS_DYNAMIC,
    MCT_FS_FIXED_NAND,   MCT_FS_DYNAMIC_NAND,    MCT_FS_FIXED_MINSTART, MCT_FS_DYNAMIC_MINSTART,
    MCT_FS_NATIVE_NAND,
};

}  // namespace

ResultCode PXK_Imp::Erase(bool everything) {
  ResultCode result = RequireLoader();
  if (result != 0) return result;
  result = ReadDeviceState(everything);
  if (result != 0) return result;
  // The engine's own state check is done above; the installer goes first.
  result = loader_.RemoveInstaller();
  if (result != 0) return result;
  result = ReadDeviceState(everything);
  if (result != 0) return result;

  std::vector<MemoryRegion> regions;
  try {
    uint32_t capacity = 0;
    for (int32_t type : kEraseListTypes) capacity += memoryMap_.GetMCT().CountEntries(type);
    regions.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return 3;
  }
  auto add = [&regions](const MemoryRegion& region) -> ResultCode {
    try {
      regions.push_back(region);
    } catch (const std::bad_alloc&) {
      return 3;
    }
    return 0;
  };
  // Every file-system partition; one the map cannot place yet (22) is left out.
  auto addFileSystems = [&]() -> ResultCode {
    const uint32_t count = memoryMap_.GetFSPartitionCount();
    for (uint32_t n = 0; n < count; ++n) {
      MemoryRegion region;
      const ResultCode rc = memoryMap_.GetFSPartitionRegion(static_cast<int32_t>(n), &region);
      if (rc == 22) continue;
      if (rc != 0) return rc;
      const ResultCode added = add(region);
      if (added != 0) return added;
    }
    return 0;
  };

  if (!everything && memoryMap_.HasOnlyFixedFS() && memoryMap_.HasOSRange()) {
    result = deviceOS_.GetStatus();
    if (result != 0) return result;
  } else {
    const bool nand = memoryMap_.IsNAND();
    MemoryRegion region;
    if (memoryMap_.GetOSRegion(&region) == 0 && (result = add(region)) != 0) return result;
    if (memoryMap_.GetDSPOSRegion(&region) == 0 && (result = add(region)) != 0) return result;
    const ResultCode ext = nand ? memoryMap_.GetOSExtendedNANDRegion(&region) : memoryMap_.GetOSExtendedRegion(&region);
    if (ext == 0 && (result = add(region)) != 0) return result;
    if (memoryMap_.GetUMPRegion(&region) == 0 && (result = add(region)) != 0) return result;
    if (memoryMap_.GetMBRRegion(&region) == 0 && (result = add(region)) != 0) return result;
    if (memoryMap_.GetRadioFixedRegion(&region) == 0 && (result = add(region)) != 0) return result;
  }
  result = addFileSystems();
  if (result != 0) return result;

  return BracketActionLog("E", [&]() -> ResultCode {
    uint64_t total = 0;
    for (const MemoryRegion& region : regions) total += region.GetLengthInBytes(memoryMap_);
    uint64_t done = 0;
    for (const MemoryRegion& region : regions) {
      const ResultCode rc = loader_.EraseRegion(region, total, done);
      if (rc != 0) return rc;
      done += region.GetLengthInBytes(memoryMap_);
    }
    return 0;
  });
}

ResultCode PXK_Imp::EraseFlashRegion(const MemoryRegion* region, bool option) {
  if (region == nullptr || !region->IsValid()) return 4;
  ResultCode result = RequireLoader();
  if (result != 0) return result;
  result = ReadDeviceState(false);
  if (result != 0) return result;
  MemoryRegion target = *region;
  if (memoryMap_.IsNAND()) target.SetInUnits(true);
  char text[kRangeTextSize] = {};
  result = memoryMap_.CheckCommandRange(target, text, sizeof(text), option);
  if (result != 0) {
    notifier_->Message(1, text);
    return result;
  }
  result = memoryMap_.CheckRegion(target);
  if (result != 0) return result;
  return BracketActionLog("EF", [&]() -> ResultCode {
    return loader_.EraseRegion(target, target.GetLengthInBytes(memoryMap_), 0);
  });
}

}  // namespace VTX_PXK
