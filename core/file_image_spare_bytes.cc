// FileImage's NAND dumps: the image written page by page with the spare
// bytes of the boot flash's geometry, interleaved per sector or after each
// page, with the split first block of some CPU versions.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/file_image.h"
#include "core/file_image_internal.h"
#include "core/nand_geometry.h"
#include "core/output_file.h"

namespace VTX_PXK {
namespace {

using namespace file_image_internal;

constexpr uint64_t kDashvelRamThreshold = 0x8000000;

// Stores the low byte first: 71 becomes 0x47, 0x00.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

ResultCode FileImage::SaveFileWithSpareBytes(const char* path, OutputFileMode mode, const HardwareVersionSource* hwv,
                                             Notifier* notifier) {
  if (dataFileEnabled_) {
    if (notifier != nullptr)
      notifier->Message(MessageLevel::kWarning, "SaveFileWithSpareBytes not supported when the data file is enabled.");
    return Result::kInternalError;
  }
  // An image that presents a file region has null data_, so the null check in the callee turns it
  // away.
  return SaveBufferWithSpareBytes(path, data_, size_, mode, hwv, notifier);
}

ResultCode FileImage::SaveBufferWithSpareBytes(const char* path, const uint8_t* data, uint64_t size,
                                               OutputFileMode mode, const HardwareVersionSource* hwv,
                                               Notifier* notifier) {
  const bool append = mode == OutputFileMode::kAppend;
  if (path == nullptr || data == nullptr || hwv == nullptr) return Result::kBadParameters;
  // Bits 8 to 15 of the boot flash ID pick the geometry: an ID of 0x12345678 looks up 0x56.
  const NandGeometry* row = FindNandGeometry(static_cast<uint8_t>(hwv->GetBootFlashID() >> 8));
  if (row == nullptr) return Result::kUnknownFlashChip;
  bool split = false;
  // The CPU version is read for 4096-byte pages alone, so its absence fails the save here but does
  // not matter for other page sizes.
  if (row->pageSize == 4096) {
    uint8_t cpuVersion = 0;
    if (!hwv->GetHWVClassValue(kHWVClassCpuVersion, &cpuVersion)) return Result::kNoHwvFile;
    split = IsSplitFirstBlockCpuVersion(cpuVersion);
  }
  if (row->spareBytesPerPage > 256) return Result::kBadParameters;
  // An encrypted image has no plain pages to write: refuse before the output opens.
  if (encrypted_) return Result::kBadParameters;
  OutputFile out;
  const ResultCode opened = out.Open(path, append, GetAbortSignal());
  if (opened != kSuccess) return opened;
  uint64_t pagesWritten = 0;
  ResultCode rc = WriteSpareDump(out.Stream(), data, size, *row, split, &pagesWritten);
  if (rc != kSuccess) {
    out.Abandon();
    return rc;
  }
  if (!out.Commit()) return Result::kWriteFailed;
  // Counts page bytes, padding included, but not spare bytes. The limit is 134217728 bytes: with
  // 2048-byte pages, 65536 pages stay silent and 65537 warn. The output is already committed, so
  // the result remains success.
  if (uint64_t(row->pageSize) * pagesWritten > kDashvelRamThreshold && notifier != nullptr)
    notifier->Message(MessageLevel::kWarning,
                      " **** WARNING: Image data has exceeded max threshold for Dashvel internal "
                      "RAM. This may cause performance issues when loading devices. **** ");
  return kSuccess;
}

// Walks the image block by block along one of three paths: a full block of 0xFF, the split first
// block, or ordinary pages. One spare buffer serves every page, so each path must set both markers
// before it writes.
ResultCode FileImage::WriteSpareDump(FILE* file, const uint8_t* data, uint64_t size, const NandGeometry& row,
                                     bool split, uint64_t* pagesWritten) {
  const uint32_t pageSize = row.pageSize;
  const uint32_t pagesPerBlock = row.pagesPerBlock;
  const uint64_t blockSize = row.blockSize;
  const uint32_t spareSize = row.spareBytesPerPage;
  // Put16 writes two bytes at each marker offset, so both must fit: with 64 spare bytes the
  // highest offset allowed is 62.
  if (pageSize == 0 || pagesPerBlock == 0 || blockSize == 0 || row.marker1Offset + 2u > spareSize ||
      row.marker2Offset + 2u > spareSize)
    return Result::kBadParameters;
  std::unique_ptr<uint8_t[]> spare(new (std::nothrow) uint8_t[spareSize]);
  std::unique_ptr<uint8_t[]> page(new (std::nothrow) uint8_t[pageSize]);
  std::unique_ptr<uint8_t[]> source(new (std::nothrow) uint8_t[pageSize]);
  if (!spare || !page || !source) return Result::kOutOfMemory;
  std::memset(spare.get(), 0xFF, spareSize);
  const uint16_t dataMarker = pageSize == 2048 ? 71 : 0;
  const uint16_t blockMarker = pageSize == 2048 ? 255 : 0;
  auto setMarkers = [&](uint16_t first, uint16_t second) {
    Put16(spare.get() + row.marker1Offset, first);
    Put16(spare.get() + row.marker2Offset, second);
  };
  // The page at `offset`, a partial last page completed with 0xFF.
  auto pageAt = [&](uint64_t offset, uint8_t* buffer) -> const uint8_t* {
    // Needs offset below size, or the subtraction wraps. Full pages are returned in place without
    // a copy. For a size of 10000 and 4096-byte pages, the page at 8192 has 1808 bytes left and
    // gets 2288 bytes of filler.
    uint64_t left = size - offset;
    if (left >= pageSize) return data + offset;
    std::memset(buffer, 0xFF, pageSize);
    std::memcpy(buffer, data + offset, static_cast<size_t>(left));
    return buffer;
  };
  auto write = [&](const uint8_t* p) -> ResultCode {
    ResultCode rc = WritePageWithSpare(p, spare.get(), row, file);
    if (rc == kSuccess) ++*pagesWritten;
    return rc;
  };

  *pagesWritten = 0;
  bool firstBlock = true;
  for (uint64_t offset = 0; offset < size; firstBlock = false) {
    // Blank blocks keep 0xFFFF in both markers, even on their first page, while a blank tail
    // shorter than a block takes a later path. The block size must cover pagesPerBlock pages, or
    // the writes below would read past the range checked here. The loop step also runs on
    // continue, so a blank first block uses up the split.
    if (size - offset >= blockSize && AllBytesAre(data + offset, blockSize, 0xFF)) {
      setMarkers(0xFFFF, 0xFFFF);
      for (uint32_t p = 0; p < pagesPerBlock; ++p) {
        ResultCode rc = write(data + offset + uint64_t(p) * pageSize);
        if (rc != kSuccess) return rc;
      }
      offset += blockSize;
      continue;
    }
    if (split && firstBlock) {
      // Each source page becomes two device pages of one half each, the
      // other half of the device page blank.
      const uint32_t half = pageSize / 2;
      // With 64 pages of 4096 bytes per block, 32 source pages become 64 device pages: one device
      // block from 131072 image bytes.
      for (uint32_t p = 0; p < pagesPerBlock / 2 && offset < size; ++p) {
        // Uses its own buffer because page is rebuilt for each half while src is still being read.
        const uint8_t* src = pageAt(offset, source.get());
        for (uint32_t h = 0; h < 2; ++h) {
          std::memset(page.get(), 0xFF, pageSize);
          std::memcpy(page.get(), src + h * half, half);
          // Judged for each half, so one source page can give a data page and a blank one.
          bool blank = AllBytesAre(page.get(), pageSize, 0xFF);
          setMarkers(blank ? 0xFFFF : dataMarker, (p == 0 && h == 0) ? blockMarker : 0xFFFF);
          ResultCode rc = write(page.get());
          if (rc != kSuccess) return rc;
        }
        offset += std::min<uint64_t>(pageSize, size - offset);
      }
      // The split consumes half a source block; the other half must be blank.
      for (uint32_t p = 0; p < pagesPerBlock / 2 && offset < size; ++p) {
        uint64_t n = std::min<uint64_t>(pageSize, size - offset);
        // These bytes get no page in the output, so anything but 0xFF fails the dump instead of
        // being dropped.
        if (!AllBytesAre(data + offset, n, 0xFF)) return Result::kFileNotValid;
        offset += n;
      }
      continue;
    }
    for (uint32_t p = 0; p < pagesPerBlock && offset < size; ++p) {
      const uint8_t* src = pageAt(offset, page.get());
      bool blank = AllBytesAre(src, pageSize, 0xFF);
      setMarkers(blank ? 0xFFFF : dataMarker, p == 0 ? blockMarker : 0xFFFF);
      ResultCode rc = write(src);
      if (rc != kSuccess) return rc;
      offset += std::min<uint64_t>(pageSize, size - offset);
    }
  }
  return kSuccess;
}

ResultCode FileImage::WritePageWithSpare(const uint8_t* page, const uint8_t* spare, const NandGeometry& row,
                                         FILE* file) {
  if (!interleavedSpare_) {
    if (fwrite(page, 1, row.pageSize, file) != row.pageSize) return Result::kWriteFailed;
    if (fwrite(spare, 1, row.spareBytesPerPage, file) != row.spareBytesPerPage) return Result::kWriteFailed;
    return kSuccess;
  }
  // A 2048-byte page with 512-byte sectors and 64 spare bytes goes out as 4 sectors, each followed
  // by 16 spare bytes. A sector size of zero, or one above the page size, gives no sectors and is
  // refused before any of the page is written.
  uint32_t sectors = row.bytesPerSector != 0 ? row.pageSize / row.bytesPerSector : 0;
  if (sectors == 0) return Result::kBadParameters;
  uint32_t sparePerSector = row.spareBytesPerPage / sectors;
  for (uint32_t s = 0; s < sectors; ++s) {
    if (fwrite(page + s * row.bytesPerSector, 1, row.bytesPerSector, file) != row.bytesPerSector)
      return Result::kWriteFailed;
    if (fwrite(spare + s * sparePerSector, 1, sparePerSector, file) != sparePerSector) return Result::kWriteFailed;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
