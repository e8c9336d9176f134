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
#include "images/file_system_image.h"

namespace VTX_PXK {

namespace {

/// Bytes of the message buffer the memory map composes range refusals into.
constexpr size_t kRangeTextSize = 256;

/// The MCT entry types whose regions `Erase` may list; their counts bound the list.
constexpr int32_t kEraseListTypes[] = {
    MCT_OS_FIXED,       MCT_OS_DYNAMIC,       MCT_OS_FIXED_NAND,     MCT_OS_DYNAMIC_NAND,
    MCT_DSP_OS,         MCT_OS_EXTENDED,      MCT_OS_EXTENDED_NAND,  MCT_UMP_FIXED_NAND,
    MCT_MBR_NAND,       MCT_RADIO_FIXED_NAND, MCT_FS_FIXED,          MCT_FS_DYNAMIC,
    MCT_FS_FIXED_NAND,  MCT_FS_DYNAMIC_NAND,  MCT_FS_FIXED_MINSTART, MCT_FS_DYNAMIC_MINSTART,
    MCT_FS_NATIVE_NAND,
};

/// The FS code version from which a file system carries an AppFS part.
constexpr uint32_t kAppFSCodeVersion = 0x0A000000u;

}  // namespace

// Works in two phases: the regions are first collected into a list, then erased in list order
// inside one "E" action-log bracket. A failure while listing returns before any listed region is
// erased, though the installer is already gone by then.
ResultCode PXK_Imp::Erase(EraseScope scope) {
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  // A whole erase leaves the device OS's metrics out of its state reads.
  const DeviceOSMetrics stateMetrics =
      scope == EraseScope::kEverything ? DeviceOSMetrics::kSkip : DeviceOSMetrics::kRead;
  result = ReadDeviceState(stateMetrics);
  if (result != kSuccess) return result;
  // The engine's own state check is done above; the installer goes first.
  result = loader_.RemoveInstaller();
  if (result != kSuccess) return result;
  // Removing the installer can change the layout, so the state is read a second time; the regions
  // listed below must come from the map as it stands afterwards.
  result = ReadDeviceState(stateMetrics);
  if (result != kSuccess) return result;

  std::vector<MemoryRegion> regions;
  try {
    uint32_t capacity = 0;
    for (int32_t type : kEraseListTypes) capacity += memoryMap_.GetMCT().CountEntries(type);
    regions.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return Result::kOutOfMemory;
  }
  // Copies the region, so the caller can reuse one variable for several getters. Allocation
  // failure becomes a result code here and no exception leaves the method.
  auto add = [&regions](const MemoryRegion& region) -> ResultCode {
    try {
      regions.push_back(region);
    } catch (const std::bad_alloc&) {
      return Result::kOutOfMemory;
    }
    return kSuccess;
  };
  // Every file-system partition; one the map cannot place yet (22) is left out.
  auto addFileSystems = [&]() -> ResultCode {
    const uint32_t count = memoryMap_.GetFSPartitionCount();
    for (uint32_t n = 0; n < count; ++n) {
      MemoryRegion region;
      const ResultCode rc = memoryMap_.GetFSPartitionRegion(static_cast<int32_t>(n), &region);
      if (rc == Result::kNoOSForFileSystem) continue;
      if (rc != kSuccess) return rc;
      const ResultCode added = add(region);
      if (added != kSuccess) return added;
    }
    return kSuccess;
  };

  // The narrow path lists file-system partitions alone and needs both map tests to hold plus a
  // usable device OS. If either test fails, a file-system erase takes the other branch and lists
  // the OS and the other image regions too.
  if (scope == EraseScope::kFileSystem && memoryMap_.HasOnlyFixedFS() && memoryMap_.HasOSRange()) {
    result = deviceOS_.GetStatus();
    if (result != kSuccess) return result;
  } else {
    const bool nand = memoryMap_.IsNAND();
    MemoryRegion region;
    // A getter that does not succeed means the region is left out and the erase goes on; only a
    // failing add ends it. The same pattern holds for the five lookups that follow.
    if (memoryMap_.GetOSRegion(&region) == kSuccess && (result = add(region)) != kSuccess) return result;
    if (memoryMap_.GetDSPOSRegion(&region) == kSuccess && (result = add(region)) != kSuccess) return result;
    const ResultCode ext = nand ? memoryMap_.GetOSExtendedNANDRegion(&region) : memoryMap_.GetOSExtendedRegion(&region);
    if (ext == kSuccess && (result = add(region)) != kSuccess) return result;
    if (memoryMap_.GetUMPRegion(&region) == kSuccess && (result = add(region)) != kSuccess) return result;
    if (memoryMap_.GetMBRRegion(&region) == kSuccess && (result = add(region)) != kSuccess) return result;
    if (memoryMap_.GetRadioFixedRegion(&region) == kSuccess && (result = add(region)) != kSuccess) return result;
  }
  result = addFileSystems();
  if (result != kSuccess) return result;

  return BracketActionLog("E", [&]() -> ResultCode {
    // The total is summed before the first erase so that each call gets the full amount and the
    // bytes finished before it. Regions of 1 MiB and 3 MiB give a total of 4 MiB, with done at 0
    // and then 1 MiB. The first failure stops the loop and leaves the later regions as they were.
    uint64_t total = 0;
    for (const MemoryRegion& region : regions) total += region.GetLengthInBytes(memoryMap_);
    uint64_t done = 0;
    for (const MemoryRegion& region : regions) {
      const ResultCode rc = loader_.EraseRegion(region, total, done);
      if (rc != kSuccess) return rc;
      done += region.GetLengthInBytes(memoryMap_);
    }
    return kSuccess;
  });
}

// Erases one range under an "EF" log entry after a fresh state read. RemoveMCT and
// WipeMovedPartitions come through here as well, so they get the same loader, range and region
// checks.
ResultCode PXK_Imp::EraseFlashRegion(const MemoryRegion* region, SecureRanges secure) {
  if (region == nullptr || !region->IsValid()) return Result::kBadParameters;
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  MemoryRegion target = *region;
  // Set on a copy, so the caller's region stays unchanged. It has to precede the checks and the
  // length calculation, which all work on the target as marked here.
  if (memoryMap_.IsNAND()) target.SetInUnits(true);
  char text[kRangeTextSize] = {};
  result = memoryMap_.CheckCommandRange(target, text, sizeof(text), secure == SecureRanges::kIgnore);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, text);
    return result;
  }
  // A second check, separate from the command range check; its failure is returned without a
  // message.
  result = memoryMap_.CheckRegion(target);
  if (result != kSuccess) return result;
  return BracketActionLog(
      "EF", [&]() -> ResultCode { return loader_.EraseRegion(target, target.GetLengthInBytes(memoryMap_), 0); });
}

// Refuses in a fixed order: bad image, no loader, misaligned region 0, then a forbidden range.
// Only the range refusal is reported through the notifier, since the map supplies a text for it.
ResultCode PXK_Imp::WriteFlashImage(FileImage* image, SecureRanges secure, UnchangedBlocks unchanged) {
  if (image == nullptr || !image->IsValid()) return Result::kBadParameters;
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  if (!image->IsRegionStartSectorAligned(0, &memoryMap_) || !image->IsRegionEndAligned(0, 2))
    return Result::kWriteNotAligned;
  char text[kRangeTextSize] = {};
  result = image->CheckCommandRanges(&memoryMap_, text, sizeof(text), secure == SecureRanges::kIgnore);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, text);
    return result;
  }
  return BracketActionLog("WF", [&]() { return loader_.FlashProgram(image, unchanged, SectorErase::kErase); });
}

ResultCode PXK_Imp::WriteFlashBuffered(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                       uint32_t fileOffset, WriteCheck check) {
  // A range past the flash is refused before the first erase, as the
  // in-memory write refuses it; a file the range cannot be taken from is
  // left to the programmer's own refusal.
  uint64_t bytes = 0;
  // The byte count depends on the file, the block range and the offset, so the loader works it out
  // first. The check goes by the memory map as it stands on entry, because this method does not
  // read the device state itself.
  if (loader_.GetFileProgramLength(fileName, firstBlock, lastBlock, fileOffset, &bytes) == kSuccess) {
    char text[kRangeTextSize] = {};
    const ResultCode result =
        memoryMap_.CheckFlashRange(memoryMap_.GetWriteRegion(firstBlock, bytes), text, sizeof(text));
    if (result != kSuccess) {
      notifier_->Message(MessageLevel::kError, text);
      return result;
    }
  }
  return BracketActionLog(
      "WFBF", [&]() { return loader_.ProgramFlashFromFile(fileName, firstBlock, lastBlock, fileOffset, check); });
}

// Reads into the caller's image, whose regions must already be set. An encrypted image is accepted
// without the plain-read feature. SaveAllUMPs uses this method to fetch partitions.
ResultCode PXK_Imp::ReadFlash(FileImage* image, ReadRanges ranges, SecureRanges secure) {
  if (image == nullptr || !image->IsValid()) return Result::kBadParameters;
  if (!image->IsEncrypted() && !Supports(kFeaturePlainReads)) return Result::kNotSupported;
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  char text[kRangeTextSize] = {};
  uint32_t blockSize = 0;
  const bool ignoreSecure = secure == SecureRanges::kIgnore;
  // Only the secure check can choose a block size: a 2048-byte page gives 4096 and any other page
  // size gives 8192. The command check and eMMC flash leave it at 0.
  if (ranges == ReadRanges::kCommand) {
    result = image->CheckCommandRanges(&memoryMap_, text, sizeof(text), ignoreSecure);
  } else {
    result = image->CheckSecureCommandRanges(&memoryMap_, text, sizeof(text));
    if (memoryMap_.GetFlashConfigType() != kFlashKindEMMC) blockSize = memoryMap_.GetPageSize() == 2048 ? 4096 : 8192;
  }
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, text);
    return result;
  }
  // Encrypted data is taken in whole sectors, so both ends of region 0 must lie on sector
  // boundaries. Plain reads skip this test.
  if (image->IsEncrypted() &&
      (!image->IsRegionStartSectorAligned(0, &memoryMap_) || !image->IsRegionEndSectorAligned(0, &memoryMap_)))
    return Result::kRegionNotSectorAligned;
  // The range option also asks for the flash raw.
  return loader_.DumpFlash(image, ignoreSecure ? FlashDumpSession::kRaw : FlashDumpSession::kCrypted, blockSize);
}

ResultCode PXK_Imp::ReadFlashBuffered(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                      OutputFileMode output) {
  // The buffered road stores plain bytes: a loader without plain reads (a
  // secure device) is refused before the file is opened, as ReadFlash does.
  if (!Supports(kFeaturePlainReads)) return Result::kNotSupported;
  return BracketActionLog("RFBF", [&]() { return loader_.DumpFlashToFile(fileName, firstBlock, lastBlock, output); });
}

// Builds the image's length, mapping and header versions from the memory map and the device OS,
// then lets the loader fill it. The device OS must therefore be readable, and the caller supplies
// no range.
ResultCode PXK_Imp::ReadFileSystem(FileSystemImage* image, FileSystemDump dump) {
  if (image == nullptr) return Result::kBadParameters;
  if (!image->IsEncrypted() && !Supports(kFeaturePlainReads)) return Result::kNotSupported;
  ResultCode result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  result = deviceOS_.GetStatus();
  if (result != kSuccess) return result;
  if (!memoryMap_.HasOnlyFixedFS()) return Result::kNoOSForFileSystem;

  result = image->SetNumRegions(1);
  if (result != kSuccess) return result;
  const bool nand = memoryMap_.IsNAND();
  uint32_t sectorSize = 0;
  uint64_t size = 0;
  if (nand) {
    // On NAND the size counts sectors, not bytes, so the image's unit size is set before its
    // length. A zero sector size is refused because it could not serve as a unit.
    size = memoryMap_.GetTotalFSSize();
    sectorSize = memoryMap_.GetSectorSize(0);
    if (sectorSize == 0) return Result::kInternalError;
    image->SetUnitSize(sectorSize);
  } else {
    // The partitions' bytes in whole file-system sectors: the file system's
    // own sectors may be larger than the flash sectors the partitions are
    // counted in (128 KiB sectors on 64 KiB flash sectors).
    const uint32_t alignment = memoryMap_.GetFSAlignment();
    // Rounds down to whole file-system sectors: five 64 KiB flash sectors hold 320 KiB, which
    // becomes 256 KiB with 128 KiB alignment. An alignment of 0 yields size 0, avoids the division
    // and is refused below.
    size = alignment == 0 ? 0 : memoryMap_.GetTotalFSBytes() / alignment * alignment;
  }
  if (size == 0 || size > 0xFFFFFFFFu) {
    notifier_->Message(MessageLevel::kError, "Unable to set length of file system object");
    return Result::kBadParameters;
  }
  if (image->IsEncrypted()) {
    // Region 0 and the encrypted data size take the length; the dump keeps
    // no plain bytes, so nothing is allocated.
    result = image->SetSize(size, DataStorage::kRelease);
    if (result != kSuccess) return result;
    // The data size is in bytes, so a NAND count is multiplied out: 100 sectors of 131072 bytes
    // give 13107200. The product is formed in 64 bits.
    image->SetDataSize(nand ? size * sectorSize : size);
  } else {
    result = image->SetSize(size, DataStorage::kAllocate);
    // An abort is passed on silently; other failures also get an error message.
    if (result == Result::kAborted) return result;
    if (result != kSuccess) {
      notifier_->Message(MessageLevel::kError, "Unable to set length of file system object");
      return result;
    }
  }
  result = image->SetRegionsFromMap(&memoryMap_);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Unable to set mappings on file system object");
    return result;
  }

  image->SetFsCodeVersion(deviceOS_.GetFSCodeVersion());
  image->SetAppFsCodeVersion(deviceOS_.GetAppFSVersion());
  image->SetHardwareID(deviceOS_.GetHardwareID());
  // A device with an AppFS version but an older FS version has the image's version raised, for
  // example from 0x07000000 to 0x0A000000, so that the header agrees with the AppFS part it
  // carries. Without an AppFS version the device's number is kept.
  if (image->GetAppFsCodeVersion() != 0 && image->GetFsCodeVersion() < kAppFSCodeVersion) {
    image->SetFsCodeVersion(kAppFSCodeVersion);
    image->SetCompatInfo(0, 10);
  }
  // The sector dump gets the file-system alignment on flash other than NAND and 0 on NAND, where
  // the image already counts in sectors.
  if (dump == FileSystemDump::kSectors) return loader_.DumpSectors(image, nand ? 0 : memoryMap_.GetFSAlignment());
  return loader_.DumpFlash(image, FlashDumpSession::kCrypted, 0);
}

ResultCode PXK_Imp::EncryptedDump(FileImage* image) {
  if (image == nullptr) return Result::kBadParameters;
  if (!image->IsEncrypted() && !Supports(kFeaturePlainReads)) return Result::kNotSupported;
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  return loader_.EncryptedDump(image);
}

// Prefers the device-side command. Without that feature the region is looked up in the memory map
// and erased as an ordinary range, which adds the state read and the "EF" log entry of
// EraseFlashRegion.
ResultCode PXK_Imp::RemoveMCT() {
  const ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  if (Supports(kFeatureRemoveMCT)) {
    notifier_->Message(MessageLevel::kStep, "Removing old and backup MCT via device-side command");
    return loader_.EraseAllMCT();
  }
  notifier_->Message(MessageLevel::kStep, "Removing MCT with only flash erase.");
  MemoryRegion region;
  if (memoryMap_.GetHWVRegion(&region) != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not find MCT region.");
    return Result::kInternalError;
  }
  // Secure ranges are ignored here so that the range check does not refuse the erase on their
  // account.
  return EraseFlashRegion(&region, SecureRanges::kIgnore);
}

// The table is replaced before the state is read again, so a failure from that last read does not
// mean that the old table is still active.
ResultCode PXK_Imp::UpdateMCT(const uint8_t* buffer, uint32_t length) {
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Backing up and updating active MCT via device-side command");
  result = loader_.SetActiveMCT(buffer, length);
  if (result != kSuccess) return result;
  // The map follows the table the device now holds.
  return ReadDeviceState(DeviceOSMetrics::kRead);
}

ResultCode PXK_Imp::ConnectWithExtraHandshake(int32_t timeoutMs) {
  // The flag holds for this one connection. It is reset before the result is examined, so a failed
  // connection cannot leave the extra handshake on for later ones.
  extraHandshake_ = ExtraHandshake::kSend;
  const ResultCode result = ConnectToDefaultRamImage(timeoutMs, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck);
  extraHandshake_ = ExtraHandshake::kSkip;
  return result;
}

ResultCode PXK_Imp::DumpRam(FileImage* image) {
  if (image == nullptr || !image->IsValid()) return Result::kBadParameters;
  ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  result = ReadDeviceState(DeviceOSMetrics::kRead);
  if (result != kSuccess) return result;
  return loader_.DumpRam(image);
}

// Makes its own connection, unlike the other reads here. The NAND test has to follow it, because
// the map describes the device only once connected.
ResultCode PXK_Imp::ReadImage(FileImage* image, int32_t timeoutMs) {
  if (image == nullptr) return Result::kBadParameters;
  ResultCode result = ConnectWithExtraHandshake(timeoutMs);
  if (result != kSuccess) return result;
  if (!memoryMap_.IsNAND()) return Result::kNandOnly;
  result = RequireLoader();
  if (result != kSuccess) return result;
  return loader_.ReadImage(image);
}

}  // namespace VTX_PXK
