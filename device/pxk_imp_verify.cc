// Verification of flash against images by CRC-32 (the loader computes the
// device side region by region, one CRC running across an image's regions),
// and the loader's comparison of a range with one byte value.
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <new>

#include "core/file_image.h"
#include "core/flash_kind.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "crypto/crc32.h"
#include "device/pxk_imp.h"

namespace VTX_PXK {

namespace {

constexpr uint32_t kCrcStart = 0xFFFFFFFFu;
/// Bytes read at a time from an image kept in a backing data file.
constexpr size_t kCrcChunk = 1u << 20;

/// The CRC register after the image's bytes, from memory or from its data file.
[[nodiscard]] ResultCode ImageCrc(FileImage* image, uint32_t* reg) {
  const uint64_t size = image->GetSize();
  if (size == 0) return kSuccess;
  if (const uint8_t* data = image->GetData()) {
    *reg = Crc32Update(*reg, data, size);
    return kSuccess;
  }
  if (image->IsFileRegion()) {
    // Every byte sent of a checked region was held to the check, so the
    // bytes sent have the checked CRC: the file, which another program may
    // have changed since, is not read again.
    const CheckedWindows* checked = image->GetCheckedWindows();
    if (checked != nullptr && *reg == kCrcStart) {
      *reg = checked->Register();
      return kSuccess;
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCrcChunk]);
    if (!buffer) return Result::kOutOfMemory;
    for (uint64_t done = 0; done < size;) {
      const size_t n = static_cast<size_t>(size - done < kCrcChunk ? size - done : kCrcChunk);
      const ResultCode rc = image->ReadBytes(done, n, buffer.get());
      if (rc != kSuccess) return rc;
      *reg = Crc32Update(*reg, buffer.get(), n);
      done += n;
    }
    return kSuccess;
  }
  FILE* file = image->IsDataFileEnabled() ? image->GetDataFileHandle() : nullptr;
  if (file == nullptr) return Result::kInternalError;
  if (fflush(file) != 0 || fseeko(file, 0, SEEK_SET) != 0) return Result::kSeekFailed;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCrcChunk]);
  if (!buffer) return Result::kOutOfMemory;
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(size - done < kCrcChunk ? size - done : kCrcChunk);
    if (fread(buffer.get(), 1, n, file) != n) return Result::kReadFailed;
    *reg = Crc32Update(*reg, buffer.get(), n);
    done += n;
  }
  return kSuccess;
}

/// On NAND maps the file side runs on over the bytes the regions cover past
/// the data, with the value erased flash reads as.
uint32_t FillRule(const MemoryMap& map, uint32_t reg, uint64_t covered, uint64_t local) {
  if (!map.IsNAND() || covered <= local) return reg;
  return Crc32UpdateRepeated(reg, covered - local, ErasedFlashValue(map.IsNAND(), map.GetFlashConfigType()));
}

/// Runs the device CRC on over `region` and reports one more of `total` regions verified.
ResultCode VerifyRegionOnDevice(BootImageInterface& loader, Notifier* notifier, const MemoryRegion& region,
                                uint32_t* device, uint32_t* count, uint32_t total) {
  const ResultCode result = loader.CRCVerify(region, *device, device);
  if (result != kSuccess) return result;
  ++*count;
  notifier->Progress(kPhaseVerifyingLoad, ProgressPercent(*count, total), static_cast<int32_t>(region.GetEnd()));
  return kSuccess;
}

}  // namespace

ResultCode PXK_Imp::VerifyFlashCRC(FileImage* image, uint32_t total, uint32_t* count, const uint8_t* extra,
                                   uint32_t extraLength) {
  if (image == nullptr || !image->IsValid() || image->GetNumRegions() == 0) return Result::kInvalidObject;
  uint32_t localCount = 0;
  if (total == 0) {
    notifier_->Progress(kPhaseVerifyingLoad, 0, 0);
    total = image->GetNumRegions();
    count = &localCount;
  }
  if (count == nullptr) count = &localCount;

  uint32_t device = kCrcStart;
  uint64_t covered = 0;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    MemoryRegion region;
    ResultCode result = image->GetRegion(n, &region);
    if (result != kSuccess) return result;
    covered += region.GetLengthInBytes(memoryMap_);
    result = VerifyRegionOnDevice(loader_, notifier_, region, &device, count, total);
    if (result != kSuccess) return result;
  }

  uint32_t local = kCrcStart;
  const ResultCode result = ImageCrc(image, &local);
  if (result != kSuccess) return result;
  uint64_t localLength = image->GetSize();
  if (extra != nullptr && extraLength != 0) {
    local = Crc32Update(local, extra, extraLength);
    localLength += extraLength;
  }
  local = FillRule(memoryMap_, local, covered, localLength);

  const uint32_t fileCrc = ~local;
  const uint32_t deviceCrc = ~device;
  if (fileCrc == deviceCrc) return kSuccess;
  notifier_->MessageF(MessageLevel::kError, "Flash verification failed. File CRC: 0x%8x, Device CRC: 0x%8x", fileCrc,
                      deviceCrc);
  return Result::kVerifyFailed;
}

ResultCode PXK_Imp::VerifyRegionCRC(FileImage* image, uint32_t total, uint32_t* count) {
  return VerifyFlashCRC(image, total, count, nullptr, 0);
}

ResultCode PXK_Imp::VerifyImagesCRC(FileImage* image, uint32_t total, uint32_t* count) {
  const uint32_t partitions = memoryMap_.GetFSPartitionCount();
  if (image == nullptr || !image->IsValid() || partitions == 0) return Result::kInvalidObject;
  uint32_t localCount = 0;
  if (total == 0) {
    notifier_->Progress(kPhaseVerifyingLoad, 0, 0);
    total = partitions;
    count = &localCount;
  }
  if (count == nullptr) count = &localCount;

  const uint64_t size = image->GetSize();
  uint32_t device = kCrcStart;
  uint64_t covered = 0;
  for (uint32_t n = 0; n < partitions && covered < size; ++n) {
    MemoryRegion region;
    ResultCode result = memoryMap_.GetFSPartitionRegion(static_cast<int32_t>(n), &region);
    if (result != kSuccess) return result;
    const uint64_t bytes = region.GetLengthInBytes(memoryMap_);
    if (covered + bytes > size) {
      // Only the part of the partition the image reaches; a sector-counted
      // region keeps whole sectors, and the fill rule covers the rest.
      region.SetLengthFromBytes(size - covered, memoryMap_);
      if (!region.IsValid()) return Result::kInternalError;
      covered += region.GetLengthInBytes(memoryMap_);
    } else {
      covered += bytes;
    }
    result = VerifyRegionOnDevice(loader_, notifier_, region, &device, count, total);
    if (result != kSuccess) return result;
  }

  uint32_t local = kCrcStart;
  const ResultCode result = ImageCrc(image, &local);
  if (result != kSuccess) return result;
  local = FillRule(memoryMap_, local, covered, size);
  return ~local == ~device ? kSuccess : Result::kVerifyFailed;
}

ResultCode PXK_Imp::ReadVerify(const MemoryRegion& region, uint8_t expected) {
  const ResultCode result = RequireLoader();
  if (result != kSuccess) return result;
  return loader_.ReadVerify(region, expected);
}

}  // namespace VTX_PXK
