// Loads of one part: signed flash-image containers, an OS, a file system or
// a DSP OS on its own, and the clearing of the file-system sectors a file
// system image does not cover.
#include <memory>
#include <vector>

#include "core/byte_view.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "device/loader_container.h"
#include "device/pxk_imp.h"
#include "hardware/blocked_os_list.h"
#include "hardware/hwv_checks.h"
#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/os_file_image.h"
#include "images/tesk_file_image.h"

namespace VTX_PXK {

namespace {

// The first size that no longer fits in 32 bits. Partition sizes are held below it before they are
// narrowed for ResizeMCTPartition; exactly 0x100000000 would otherwise narrow to 0.
constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint32_t kOSTypeUnsignedFactory = 6;
constexpr uint32_t kPartitionOS = 0;
constexpr uint32_t kPartitionFS = 2;
constexpr uint32_t kZeroWordBytes = 4;

/// An OS of type 6 loads unsigned on a device in boot mode 1.
bool IsUnsignedFactoryLoad(const Bootrom& bootrom, const OS& os) {
  const BootModeRecord* mode = bootrom.GetBootMode();
  // Only the low byte of the protocol version is compared, so 0x0106 counts as type 6. A missing
  // boot mode record gives false, which leaves the signature check in LoadOS in force.
  return mode != nullptr && mode->mode == 1 && (os.GetSTPProtocolVersion() & 0xFF) == kOSTypeUnsignedFactory;
}

}  // namespace

// Every check comes before LoadTESK, the one call that hands the container to the loader, so a
// refused container is never passed on. The first failing check decides the result.
ResultCode PXK_Imp::LoadTESKFile(TESKFileImage* container, TESKRegion region, BlockedOSCheck blockedOS) {
  if (container == nullptr || !container->IsLoaded()) return Result::kFileNotValid;
  ResultCode result = container->IsDeviceAppropriate(bootrom_, &memoryMap_.GetMCT(), notifier_);
  if (result != kSuccess) return result;
  // Only a container whose OS metrics were found has a version to look up;
  // an OS chunk without them has nothing the list could name.
  if (blockedOS == BlockedOSCheck::kCheck && Supports(kFeatureBlockedOSList) && container->ContainsIFS()) {
    BlockedOSList list;
    result = loader_.GetDeviceBlockedOSnPXK(&list);
    // A list that cannot be read stops the load; it is not treated as an empty list.
    if (result != kSuccess) return result;
    const OS metrics(ByteView(container->GetOSMetrics(), kOSMetricsSize), -1);
    if (list.IsBlocked(metrics.GetVersion(), metrics.GetSTPProtocolVersion() & 0xFF)) return Result::kOSBlocked;
  }
  // The missing signature is reported on every device, but it ends the load only when security is
  // enabled and the boot mode is not 1. A device without a boot mode record is treated like one
  // outside mode 1.
  if (!container->HasSignatureTrailer()) {
    notifier_->Message(MessageLevel::kStep, "TESK file is missing signature.");
    const BootModeRecord* mode = bootrom_.GetBootMode();
    if (bootrom_.IsSecurityEnabled() && (mode == nullptr || mode->mode != 1))
      return Fail(MessageLevel::kError, "Secure device requires signed TESK file.", Result::kOSNotSigned);
  }
  result = container->CheckMemoryConfiguration(memoryMap_, notifier_);
  if (result != kSuccess) return Fail(MessageLevel::kError, "Invalid TESK file detected.", result);
  const LoaderContainerOf<TESKFileImage> view(container);
  return loader_.LoadTESK(&view, region);
}

// Checks run from the image alone to the device and then to the memory map. The resize and the
// erases come only after compatibility and signature have passed, so a refused image leaves the
// flash as it was.
ResultCode PXK_Imp::LoadOS(OSFileImage* image) {
  if (image == nullptr || !image->IsValid()) return Result::kBadParameters;
  const OS& metrics = image->GetOS();
  ResultCode result = metrics.GetStatus();
  if (result != kSuccess) return result;
  if (HasCompanionBinary(metrics)) {
    const uint8_t* split = nullptr;
    const uint64_t size = image->GetSize();
    // The size must fit in 32 bits before it is narrowed, and four bytes must remain at the split
    // before the word there is read. With a split at 0x1000 in an image of 0x1003 bytes, 0x1004
    // exceeds the size and nothing is read. A nonzero word means the OS needs its companion data;
    // a zero word, or a split that is not found, lets the load go on.
    if (size <= 0xFFFFFFFFull &&
        GetCompanionBinaryData(image->GetData(), static_cast<uint32_t>(size), metrics, &split) == kSuccess &&
        split != nullptr && static_cast<uint64_t>(split - image->GetData()) + 4 <= size &&
        ByteView(split, 4).U32(0) != 0)
      return Fail(MessageLevel::kError,
                  "OS requires additional LDR data file to load. This file cannot be loaded on its own.",
                  Result::kInternalError);
  }
  result = RequireLoader();
  if (result != kSuccess) return result;
  result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  MemoryRegion installer;
  // Either sign of an installer is enough to refuse the load: an installer OS that is present, or
  // an installer region in the map. The region itself is not used, only whether the lookup
  // succeeds.
  if ((installerOS_.IsValid() && installerOS_.IsPresent()) || memoryMap_.GetInstallerRegion(&installer) == kSuccess)
    return Result::kOtaInProgress;
  result = CheckOSCompatibility(bootrom_, &metrics, &memoryMap_.GetMCT(), false, notifier_);
  if (result != kSuccess) return result;
  if (bootrom_.IsSecurityEnabled() && !IsUnsignedFactoryLoad(bootrom_, metrics)) {
    result = image->VerifySignature(kSignatureBest, false);
    if (result != kSuccess) return result;
  }
  if (memoryMap_.HasUMPPartition()) {
    if (image->GetSize() >= k4GiB)
      return Fail(MessageLevel::kError, "Trying to resize OS partition to a size greater than a DWORD.",
                  Result::kOSTooBig);
    // The resize changes the partition table on the device, so the state is read again before the
    // image is placed. Placing the image with the earlier map would use the old partition bounds.
    result = loader_.ResizeMCTPartition(kPartitionOS, static_cast<uint32_t>(image->GetSize()));
    if (result == kSuccess) result = ReadDeviceState(DeviceOSMetrics::kRead);
    if (result != kSuccess) return result;
  }
  result = image->SetRegionsFromMap(&memoryMap_);
  if (result != kSuccess) return result;
  MemoryRegion osRegion;
  result = memoryMap_.GetOSRegion(&osRegion);
  if (result != kSuccess) return result;
  MemoryRegion placed;
  result = image->GetRegion(0, &placed);
  if (result != kSuccess) return result;
  // A: the OS region's end, B: the image's end, each raised to a whole sector.
  const uint32_t regionSector = memoryMap_.GetSectorSize(osRegion.GetEnd());
  // Computed in 64 bits because an image that ends at the top of the address space has an
  // exclusive end of 0x100000000. The sector lookup below takes the last byte, one less, to stay
  // inside the image.
  const uint64_t imageEnd = static_cast<uint64_t>(placed.GetStart()) + image->GetSize();
  const uint32_t imageSector = memoryMap_.GetSectorSize(static_cast<uint32_t>(imageEnd - 1));
  // Both sector sizes are divisors in the rounding below, so an address without a known sector
  // ends the load here.
  if (regionSector == 0 || imageSector == 0) return Result::kInternalError;
  // GetEnd is the last address inside the region, so a full sector is added here, while the
  // exclusive image end gets a sector less one. With sectors of 0x10000, a region end of 0x1FFFF
  // gives 0x20000, and an image end of 0x18001 also gives 0x20000.
  const uint64_t a = (static_cast<uint64_t>(osRegion.GetEnd()) + regionSector) / regionSector * regionSector;
  const uint64_t b = (imageEnd + imageSector - 1) / imageSector * imageSector;
  bool dynamic = false;
  // A map that cannot say whether its OS is dynamic is treated as not dynamic, and no erase is
  // done ahead of programming.
  if (memoryMap_.IsOSDynamic(&dynamic) == kSuccess && dynamic) {
    const bool noOS = !deviceOS_.IsValid() || !deviceOS_.IsPresent();
    // With no OS on the device, or an image that needs more sectors than the OS region has,
    // everything is erased. When both ends round to the same address, no erase is needed here.
    if (noOS || b > a) {
      result = Erase(EraseScope::kEverything);
      if (result != kSuccess) return result;
    } else if (b < a) {
      const uint64_t start =
          (static_cast<uint64_t>(deviceOS_.GetEndAddress()) + imageSector) / imageSector * imageSector;
      const MemoryRegion rest(static_cast<uint32_t>(start), static_cast<uint32_t>(a - b), false);
      result = EraseFlashRegion(&rest, SecureRanges::kEnforce);
      if (result != kSuccess) return result;
    }
  }
  return BracketActionLog("LOS",
                          [&]() { return loader_.FlashProgram(image, UnchangedBlocks::kWrite, SectorErase::kErase); });
}

// Each step runs only if the ones before it succeeded, and the first failure is returned before
// the action log is opened. Placement comes last because it needs the map that ReadDeviceState
// refreshes.
ResultCode PXK_Imp::LoadDSPOS(DSPOSFileImage* image, UnchangedBlocks unchanged) {
  if (image == nullptr || !image->IsValid()) return Result::kBadParameters;
  ResultCode result = RequireLoader();
  if (result == kSuccess) result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result == kSuccess) result = CheckDSPOSHardwareID(bootrom_, &image->GetDSPOS());
  if (result == kSuccess) result = image->SetRegionsFromMap(&memoryMap_);
  if (result != kSuccess) return result;
  return BracketActionLog("DSP", [&]() { return loader_.FlashProgram(image, unchanged, SectorErase::kErase); });
}

// The device is examined before the image, so a device without an OS answers kNoOSForFileSystem
// even when the image is null.
ResultCode PXK_Imp::LoadFileSystem(FileSystemImage* image, UnchangedBlocks unchanged) {
  ResultCode result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  result = deviceOS_.GetStatus();
  if (result != kSuccess) return result;
  if (!deviceOS_.IsValid() || !deviceOS_.IsPresent()) return Result::kNoOSForFileSystem;
  if (image == nullptr || !image->IsValid()) return Result::kBadParameters;
  if (!memoryMap_.HasOnlyFixedFS()) return Result::kNoOSForFileSystem;
  result = deviceOS_.CheckFileSystemCompatibility(*image);
  if (result != kSuccess) return result;
  if (image->IsEncrypted()) return Result::kEncryptedFileSystem;
  if (memoryMap_.HasUMPPartition()) {
    uint64_t size = 0;
    result = memoryMap_.GetUMPSize(&size);
    if (result != kSuccess) return result;
    if (size >= k4GiB)
      return Fail(MessageLevel::kError, "Trying to resize FS partition to a size greater than a DWORD.",
                  Result::kFileSystemTooLarge);
    result = loader_.ResizeMCTPartition(kPartitionFS, static_cast<uint32_t>(size));
    if (result == kSuccess)
      result = ReadDeviceState(deviceOS_.IsValid() ? DeviceOSMetrics::kSkip : DeviceOSMetrics::kRead);
    if (result != kSuccess) return result;
  }
  // Points at the image that is really programmed, either the caller's or the upgraded copy. The
  // copy is owned by the local below and must live until FlashProgram returns.
  FileSystemImage* placed = image;
  std::unique_ptr<FileSystemImage> upgraded;
  // The unit size has to be set before the regions are placed, because placement on NAND depends
  // on the block size.
  if (memoryMap_.IsNAND()) image->SetUnitSize(memoryMap_.GetSectorSize(0));
  result = image->SetRegionsFromMap(&memoryMap_);
  // Only NOR gets a converted copy, which then needs its own regions. On NAND the mismatch is
  // returned as an error.
  if (result == Result::kFsSectorSizeMismatch && !memoryMap_.IsNAND()) {
    upgraded.reset(new FileSystemImage());
    result = image->UpgradeSectorSize(memoryMap_, upgraded.get());
    if (result != kSuccess) return Fail(MessageLevel::kError, "Could not upgrade FS image sector size.", result);
    placed = upgraded.get();
    result = placed->SetRegionsFromMap(&memoryMap_);
  }
  if (result != kSuccess) return result;
  // If the start entry cannot be written, nothing is erased. Once it is written, every later path
  // writes the matching DONE entry with its outcome.
  result = AppendActionLog("LFS", kOperationStarted);
  if (result != kSuccess) return result;
  result = EraseFileSystemDelta(placed, image->GetSectorCount());
  if (result != kSuccess) {
    (void)AppendActionLog("DONE:LFS", result);  // the erase failure is the result
    return result;
  }
  result = loader_.FlashProgram(placed, unchanged, SectorErase::kErase);
  const ResultCode end = AppendActionLog("DONE:LFS", result);
  // A programming failure outranks a failure to write the closing log entry.
  return result != kSuccess ? result : end;
}

// Takes the sector count from the image itself. The overload with an explicit count uses the image
// without a null check, so the check is made here.
ResultCode PXK_Imp::EraseFileSystemDelta(FileSystemImage* image) {
  if (image == nullptr) return Result::kBadParameters;
  return EraseFileSystemDelta(image, image->GetSectorCount());
}

ResultCode PXK_Imp::ZeroFileSystemDelta(FileSystemImage* image, UnchangedBlocks unchanged) {
  if (image == nullptr) return Result::kBadParameters;
  return ZeroFileSystemDelta(image, image->GetSectorCount(), unchanged);
}

uint64_t PXK_Imp::FSSectorsOf(const MemoryRegion& partition, uint32_t sectorSize) const {
  // NAND counts blocks; NOR counts the image's file-system sectors, which
  // may span several device sectors.
  if (memoryMap_.IsNAND()) return partition.GetLengthInSectors(memoryMap_);
  // A zero sector size gives no sectors, which avoids a division by zero. A partial sector at the
  // end is dropped: 0x150000 bytes in sectors of 0x40000 count as 5.
  return sectorSize == 0 ? 0 : partition.GetLengthInBytes(memoryMap_) / sectorSize;
}

// Partitions of 8 and 4 sectors with an image of 9 leave 3 free. A partition whose region cannot
// be read adds nothing to the total.
uint64_t PXK_Imp::FSDeltaSectors(FileSystemImage* image, uint32_t imageSectors) const {
  uint64_t total = 0;
  const uint32_t count = memoryMap_.GetFSPartitionCount();
  for (uint32_t n = 0; n < count; ++n) {
    MemoryRegion partition;
    if (memoryMap_.GetFSPartitionRegion(static_cast<int32_t>(n), &partition) == kSuccess)
      total += FSSectorsOf(partition, image->GetSectorSize());
  }
  // The comparison keeps the unsigned subtraction from wrapping when the image fills or exceeds
  // the partitions.
  return total > imageSectors ? total - imageSectors : 0;
}

// The image fills the partitions from the first one on, so the free sectors lie at the end and the
// walk goes backwards. With partitions of 8 and 4 sectors and an image of 6, it visits the whole
// last partition and then the last 2 sectors of the first.
ResultCode PXK_Imp::ForEachFSDeltaRegion(FileSystemImage* image, uint32_t imageSectors,
                                         const std::function<ResultCode(const MemoryRegion&)>& visit) {
  uint64_t remaining = FSDeltaSectors(image, imageSectors);
  const uint32_t sectorSize = image->GetSectorSize();
  int32_t n = static_cast<int32_t>(memoryMap_.GetFSPartitionCount()) - 1;
  while (remaining > 0) {
    // Sectors left over after the first partition mean that the count and the map disagree.
    if (n < 0) return Result::kInternalError;
    MemoryRegion partition;
    ResultCode result = memoryMap_.GetFSPartitionRegion(n, &partition);
    if (result != kSuccess) return result;
    const uint64_t sectors = FSSectorsOf(partition, sectorSize);
    // Strictly less: when exactly one partition's worth remains, the whole partition is visited
    // below and the loop ends with zero left.
    if (remaining < sectors) {
      // A NAND region is measured in blocks and a NOR region in bytes, so the span must use the
      // same unit as the region's start and end.
      const uint64_t span = memoryMap_.IsNAND() ? remaining : remaining * sectorSize;
      // The end is inclusive, hence the added one, and 64 bits keep it from wrapping at
      // 0xFFFFFFFF. On NOR with an end of 0x3FFFFF and two sectors of 0x40000, the start is
      // 0x380000.
      const uint32_t start = static_cast<uint32_t>(static_cast<uint64_t>(partition.GetEnd()) + 1 - span);
      return visit(MemoryRegion::FromStartEnd(start, partition.GetEnd(), partition.IsInUnits()));
    }
    result = visit(partition);
    if (result != kSuccess) return result;
    remaining -= sectors;
    --n;
  }
  return kSuccess;
}

ResultCode PXK_Imp::EraseFileSystemDelta(FileSystemImage* image, uint32_t imageSectors) {
  const uint64_t delta = FSDeltaSectors(image, imageSectors);
  // The erase counts its progress in bytes: NAND sectors are device blocks.
  const uint64_t sectorBytes = memoryMap_.IsNAND() ? memoryMap_.GetSectorSize(0) : image->GetSectorSize();
  const uint64_t progressTotal = delta * sectorBytes;
  uint64_t done = 0;
  return ForEachFSDeltaRegion(image, imageSectors, [&](const MemoryRegion& region) {
    // The bytes finished before this region are passed as the starting point, so progress runs on
    // across regions. With sectors of 0x20000, a first region of 4 sectors starts at 0 and the
    // next at 0x80000.
    const ResultCode result = loader_.EraseRegion(region, progressTotal, done);
    done += region.GetLengthInBytes(memoryMap_);
    return result;
  });
}

ResultCode PXK_Imp::ZeroFileSystemDelta(FileSystemImage* image, uint32_t imageSectors, UnchangedBlocks unchanged) {
  if (memoryMap_.IsNAND()) return EraseFileSystemDelta(image, imageSectors);
  // Every free sector gets one zero word at its first address, written
  // without erasing the sector.
  std::vector<uint32_t> starts;
  const uint32_t sectorSize = image->GetSectorSize();
  ResultCode result = ForEachFSDeltaRegion(image, imageSectors, [&](const MemoryRegion& region) {
    // The address is 64 bits wide so that the loop ends for a region reaching 0xFFFFFFFF. Only
    // whole sectors are taken, and a zero sector size ends the loop at once, since the step would
    // never advance.
    for (uint64_t a = region.GetStart(); a + sectorSize - 1 <= region.GetEnd() && sectorSize != 0; a += sectorSize)
      starts.push_back(static_cast<uint32_t>(a));
    return kSuccess;
  });
  if (result != kSuccess) return result;
  if (starts.empty()) return kSuccess;
  FileImage zeros;
  // The image holds the words back to back, while its regions scatter them over the flash: three
  // free sectors make 12 bytes and three regions of 4 bytes.
  if (zeros.SetSize(starts.size() * kZeroWordBytes, DataStorage::kAllocate) != kSuccess || zeros.ZeroFill() != kSuccess)
    return Fail(MessageLevel::kError, "Unable to allocate memory for zero image when erasing FS delta.",
                Result::kOutOfMemory);
  result = zeros.SetNumRegions(static_cast<uint32_t>(starts.size()));
  if (result != kSuccess) return result;
  for (uint32_t i = 0; i < starts.size(); ++i) {
    result = zeros.SetRegion(i, MemoryRegion(starts[i], kZeroWordBytes, false));
    if (result != kSuccess) return result;
  }
  // Programming NOR flash can only turn ones into zeros, so a zero word can be written over
  // whatever the sector holds without an erase.
  return loader_.FlashProgram(&zeros, unchanged, SectorErase::kSkip);
}

}  // namespace VTX_PXK
