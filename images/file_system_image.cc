/*
 * Loads, saves, places and converts file-system images made of equal sectors. The data can come
 * from a file, from caller memory or from a region of a shared input file that is read on demand.
 * In each case the header, or the fixed headerless values, sets the sector size and count first,
 * then the data is attached, and DetectEncryption looks at its first bytes last. Saving and
 * placing rely on those fields and on PlacedSize, which differs for encrypted images.
 */
#include "images/file_system_image.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/byte_view.h"
#include "core/file_head.h"
#include "core/output_file.h"
#include "images/part_bytes.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint32_t kHeaderlessSectorSize = 0x10000;
constexpr size_t kCopyChunk = 1048576;

// Copies the whole backing data file of `image` to `out`.
[[nodiscard]] ResultCode CopyBackingFile(FileImage& image, FILE* out) {
  FILE* in = image.GetDataFileHandle();
  // Flushing and seeking are required between writing and reading the same stream; they also make
  // the copy start at byte 0 with pending writes included.
  if (in == nullptr || fflush(in) != 0 || fseeko(in, 0, SEEK_SET) != 0) return Result::kInternalError;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!buffer) return Result::kOutOfMemory;
  // Copies at most 1 MiB per turn, so 2.5 MiB takes three turns, and an abort request is noticed
  // between them.
  for (uint64_t left = image.GetSize(); left > 0;) {
    if (image.IsAbortRequested()) return Result::kAborted;
    size_t n = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    if (fread(buffer.get(), 1, n, in) != n) return Result::kWriteFailed;
    if (fwrite(buffer.get(), 1, n, out) != n) return Result::kWriteFailed;
    left -= n;
  }
  return kSuccess;
}

// Copies the image's bytes, a region of its input file, to `out` a piece at a time.
[[nodiscard]] ResultCode CopyFileRegion(FileImage& image, FILE* out) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPartBytesPiece]);
  if (!buffer) return Result::kOutOfMemory;
  // ReadPartBytes fetches each piece from the input file, so the image never has to be in memory
  // as a whole.
  for (uint64_t done = 0; done < image.GetSize();) {
    if (image.IsAbortRequested()) return Result::kAborted;
    const uint64_t n = image.GetSize() - done < kPartBytesPiece ? image.GetSize() - done : kPartBytesPiece;
    const ResultCode rc = ReadPartBytes(image, done, n, buffer.get());
    if (rc != kSuccess) return rc;
    if (fwrite(buffer.get(), 1, static_cast<size_t>(n), out) != n) return Result::kWriteFailed;
    done += n;
  }
  return kSuccess;
}

}  // namespace

void FileSystemImage::DetectEncryption() {
  uint8_t d[12];
  // A container has "FORM" at byte 0 and "VXDM" at byte 8; bytes 4 to 7 are not looked at. An
  // image under 12 bytes is not read and counts as unencrypted, as does one whose read fails.
  const bool container = GetSize() >= 12 && ReadBytes(0, sizeof(d), d) == kSuccess && std::memcmp(d, "FORM", 4) == 0 &&
                         std::memcmp(d + 8, "VXDM", 4) == 0;
  SetEncrypted(container);
}

uint64_t FileSystemImage::PlacedSize() const {
  return IsEncrypted() ? GetDataSize() : const_cast<FileSystemImage*>(this)->GetSize();
}

// Only the magic and room for a full header are tested. Version and sector counts are left to the
// load.
bool FileSystemImage::RulesOut(const FileHead& head) {
  uint32_t magic = 0;
  return head.CanRuleOut() &&
         (head.headBytes < kFileSystemHeaderSize || !head.Head().ReadU32(0, &magic) || magic != kFileSystemHeaderMagic);
}

ResultCode FileSystemImage::LoadImageFile(const char* path, Notifier* notifier) {
  if (path == nullptr) return FailLoad(4);
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return FailLoad(17);
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, fclose);
  uint8_t record[kFileSystemHeaderSize];
  if (ReadInput(file, record, sizeof(record)) != sizeof(record)) return FailLoad(19);
  ByteView v(record, sizeof(record));
  if (v.U32(0) != kFileSystemHeaderMagic) return FailLoad(16);
  const uint32_t version = v.U32(4);
  // The high half is the major version: 0 and 1 are accepted, while 0x00020000 is refused.
  if ((version >> 16) > 1) return FailLoad(10);
  sectorSizeSet_ = true;
  TakeHeaderFields(record, version);
  const uint32_t headerLength = v.U32(8);
  // The data starts where the header says, not at byte 40, so a longer header is skipped
  // correctly.
  if (fseeko(file, static_cast<off_t>(headerLength), SEEK_SET) != 0) return FailLoad(18);
  sectorCount_ = v.U32(12);
  ResultCode rc = LoadStream(file, notifier, ImageSize::kFitFile, headerLength, 0);
  closer.reset();
  if (rc != kSuccess) return FailLoad(rc);
  // A zero sector size cannot describe the data: 2, the one failure that
  // leaves the loaded image valid.
  if (sectorSize_ == 0) return Result::kInternalError;
  // The zero test above keeps this from dividing by zero. Only whole sectors count: 0x28000 bytes
  // in sectors of 0x10000 match a count of 2.
  if (GetSize() / sectorSize_ != sectorCount_) return FailLoad(16);
  // Has to follow the load, because it reads the image's own bytes.
  DetectEncryption();
  return kSuccess;
}

ResultCode FileSystemImage::LoadImageFileQuiet(const char* path) { return LoadImageFile(path, SilentNotifier()); }

ResultCode FileSystemImage::LoadImageBuffer(const uint8_t* data, uint64_t size, bool headerless, bool useCallerMemory) {
  if (data == nullptr) return FailLoad(2);
  uint64_t dataOffset = 0;
  if (headerless) {
    // Bare data has no geometry, so 64 KiB sectors are assumed and the tail of an incomplete
    // sector is dropped: 150000 bytes become 2 sectors, 131072 bytes. Version 0xFFFFFFFF is what
    // Print shows as unknown.
    sectorSize_ = kHeaderlessSectorSize;
    sectorSizeSet_ = true;
    // The count has to fit in 32 bits before the cast below.
    if (size / kHeaderlessSectorSize > 0xFFFFFFFFull) return FailLoad(4);
    sectorCount_ = static_cast<uint32_t>(size / kHeaderlessSectorSize);
    fsCodeVersion_ = 0xFFFFFFFF;
    std::memset(compat_, 0, sizeof(compat_));
    compat_[0] = 0xFF;
    appFsCodeVersion_ = 0;
  } else {
    const ResultCode rc = TakeBufferHeader(ByteView(data, size), size, &dataOffset);
    if (rc != kSuccess) return FailLoad(rc);
  }
  // No sectors is an empty file system: an image of 0 bytes.
  const uint64_t bytes = uint64_t(sectorCount_) * sectorSize_;
  // Sized without the fill: every byte is copied over at once.
  ResultCode rc = SetSize(bytes, DataStorage::kRelease);
  // Caller memory needs no storage of its own.
  if (rc == kSuccess && !useCallerMemory) rc = MakeStorageUnfilled();
  if (rc != kSuccess) return FailLoad(rc);
  if (useCallerMemory) {
    // The image uses the caller's bytes in place, starting after the header, so they must outlive
    // that use.
    rc = SetExternalBuffer(const_cast<uint8_t*>(data + dataOffset));
    if (rc != kSuccess) return FailLoad(rc);
  } else if (bytes != 0) {
    rc = WriteData(0, bytes, data + dataOffset);
    if (rc != kSuccess) return FailLoad(rc);
  }
  // The sector size cannot be zero here: it is the headerless 64 KiB, the default for old headers,
  // or a value TakeBufferHeader has checked.
  if (GetSize() / sectorSize_ != sectorCount_) return FailLoad(16);
  DetectEncryption();
  return kSuccess;
}

// Checks the header for both the buffer and the region load and reports where the data starts.
// `size` is the full length available, which may exceed the bytes in the view, so only the header
// itself is read through the view.
ResultCode FileSystemImage::TakeBufferHeader(const ByteView& v, uint64_t size, uint64_t* dataOffset) {
  if (size < kFileSystemHeaderSize || v.U32(0) != kFileSystemHeaderMagic) return 16;
  const uint32_t version = v.U32(4);
  if ((version >> 16) > 1) return 10;
  // Older headers have no sector size field to check. From this version on it must be a nonzero
  // multiple of 64 KiB: 0x20000 passes, 0x18000 does not.
  if (version >= 0x10001) {
    uint32_t headerSectorSize = v.U32(16);
    if (headerSectorSize == 0 || headerSectorSize % 0x10000 != 0) return 16;
  }
  sectorSizeSet_ = true;
  TakeHeaderFields(v.Data(), version);
  sectorCount_ = v.U32(12);
  *dataOffset = v.U32(8);
  // Widened before multiplying: 0x20000 sectors of 0x10000 bytes are 8 GiB, which would wrap to 0
  // in 32 bits.
  const uint64_t needed = uint64_t(sectorCount_) * sectorSize_;
  // The offset is compared first so that the subtraction cannot wrap. Bytes left over after the
  // last sector are allowed.
  if (*dataOffset > size || size - *dataOffset < needed) return 16;
  return kSuccess;
}

ResultCode FileSystemImage::LoadImageRegion(std::shared_ptr<SharedInputFile> file, uint64_t offset, uint64_t size) {
  if (!file) return FailLoad(2);
  uint8_t record[kFileSystemHeaderSize] = {};
  // A region shorter than a header is read only as far as it goes; TakeBufferHeader then refuses
  // it by its size.
  const uint64_t headBytes = size < sizeof(record) ? size : sizeof(record);
  if (!file->ReadAt(offset, headBytes, record)) return FailLoad(19);
  uint64_t dataOffset = 0;
  ResultCode rc = TakeBufferHeader(ByteView(record, headBytes), size, &dataOffset);
  if (rc != kSuccess) return FailLoad(rc);
  // Only the header has been read so far; the data stays in the file. The region covers exactly
  // the sectors, placed relative to the image's own offset in the file.
  rc = SetFileRegion(std::move(file), offset + dataOffset, uint64_t(sectorCount_) * sectorSize_);
  if (rc != kSuccess) return FailLoad(rc);
  DetectEncryption();
  return kSuccess;
}

ResultCode FileSystemImage::SaveImageFile(const char* path) {
  // A zero sector size would make the divisions below fail.
  if (!IsValid() || GetSize() >= k4GiB || sectorSize_ == 0) return Result::kInternalError;
  const uint64_t size = PlacedSize();
  if (size / sectorSize_ > 0xFFFFFFFFull) return Result::kInternalError;
  // The count is recomputed so that the header describes the bytes being placed. The object keeps
  // this new count even if the save fails later.
  sectorCount_ = static_cast<uint32_t>(size / sectorSize_);
  // The header can state whole sectors only, so a partial last sector is refused before a file is
  // opened.
  if (path == nullptr || size % sectorSize_ != 0) return Result::kBadParameters;
  uint8_t record[kFileSystemHeaderSize];
  BuildHeader(record);
  OutputFile out;
  const ResultCode opened = out.Open(path, false, GetAbortSignal());
  if (opened != kSuccess) return opened;
  if (fwrite(record, 1, sizeof(record), out.Stream()) != sizeof(record)) {
    out.Abandon();
    return Result::kWriteFailed;
  }
  // The source depends on where the data lives: an unencrypted data file is copied directly, a
  // file region is read piece by piece, and everything else, including an encrypted image that is
  // not a file region, goes through WriteStream.
  ResultCode rc = (IsDataFileEnabled() && !IsEncrypted()) ? CopyBackingFile(*this, out.Stream())
                  : IsFileRegion()                        ? CopyFileRegion(*this, out.Stream())
                                                          : WriteStream(out.Stream());
  if (rc != kSuccess) {
    // Each failure after the open abandons the output; only the Commit below completes it.
    out.Abandon();
    return rc;
  }
  return out.Commit(GetAbortSignal());
}

ResultCode FileSystemImage::SetRegionsFromMap(const FlashRegionMap* map) {
  // Only a map that knows the file-system partitions will do.
  const FileSystemLayout* layout = map != nullptr ? map->GetFileSystemLayout() : nullptr;
  if (layout == nullptr) return Result::kBadParameters;
  return SetRegionsFromLayout(*layout);
}

ResultCode FileSystemImage::SetRegionsFromLayout(const FileSystemLayout& layout) {
  const uint64_t size = PlacedSize();
  if (!layout.HasOnlyFixedFS()) return Result::kNoOSForFileSystem;
  const uint32_t alignment = layout.GetFSAlignment();
  // A known sector size must equal the layout's, while an unknown one is taken from the layout.
  if (sectorSizeSet_ && sectorSize_ != alignment) return Result::kFsSectorSizeMismatch;
  if (!sectorSizeSet_) {
    sectorSize_ = alignment;
    sectorSizeSet_ = true;
  }
  const uint32_t partitions = layout.GetFSPartitionCount();
  ResultCode rc = SetNumRegions(partitions);
  if (rc != kSuccess) return rc;
  const bool units = UsesUnits();
  // In units the amount still to place counts whole device sectors.
  uint64_t wanted = size;
  // Rounds up so that a partial last sector still gets a place: 100000 bytes in sectors of 65536
  // need 2 units.
  if (units) wanted = alignment == 0 ? 0 : (size + alignment - 1) / alignment;
  uint64_t placed = 0;
  for (uint32_t n = 0; n < partitions; ++n) {
    MemoryRegion region;
    // A partition that cannot be looked up ends the placement; the final size check decides
    // whether what was found is enough.
    if (layout.GetFSPartitionRegion(static_cast<int32_t>(n), &region) != kSuccess) break;
    region.ShrinkToSectors(layout);
    // Shrinking to whole sectors can move the end before the start, which means that no whole
    // sector fits.
    if (region.GetEnd() >= region.GetStart()) {
      region.SetEnd(region.GetEnd());  // the length after the shrink
    } else {
      region.SetLength(0);  // no whole sector inside
      region.SetStart(region.GetStart(), false);
    }
    // With no data, the partitions keep their full shrunken regions.
    if (size != 0) {
      uint64_t remaining = placed < wanted ? wanted - placed : 0;
      // Widened so that the sum cannot wrap at the top of the address space. Start 0x100000 with
      // 0x30000 remaining gives 0x130000, so a larger partition is cut to end at 0x12FFFF. A
      // partition too small for the rest is used whole, and the next one takes the remainder.
      uint64_t lastWanted = uint64_t(region.GetStart()) + remaining;  // end + 1
      if (remaining == 0) {
        // Past the data: an empty region that is not valid.
        region.SetLength(0);
        region.SetStart(region.GetStart(), false);
      } else if (lastWanted <= region.GetEnd()) {
        region.SetEnd(static_cast<uint32_t>(lastWanted - 1));
      }
    }
    rc = SetRegion(n, region);
    if (rc != kSuccess) return rc;
    // Empty regions are not valid and must not count as placed.
    if (region.IsValid()) placed += region.GetLength();
  }
  // Brings units back to bytes before comparing: 2 units of 65536 reach 131072, enough for 100000.
  // The regions are already set when the result is "too large".
  const uint64_t reach = units ? placed * alignment : placed;
  if (reach < size) return Result::kFileSystemTooLarge;
  return kSuccess;
}

// Copies the image to `destination` with larger sectors, one old sector to one new sector. This
// image is not changed; the destination can be partly filled if a step fails.
ResultCode FileSystemImage::UpgradeSectorSize(const FileSystemLayout& layout, FileSystemImage* destination) const {
  if (UsesUnits() || layout.IsNAND()) return Result::kNotSupported;
  if (!layout.HasOnlyFixedFS()) return Result::kNoOSForFileSystem;
  if (!IsValid()) return Result::kInvalidObject;
  const uint32_t newSize = layout.GetFSAlignment();
  if (!sectorSizeSet_) return Result::kFsSectorSizeMismatch;
  // Only growth is possible: an equal size is reported as not supported and a smaller one as a
  // mismatch.
  if (newSize == sectorSize_) return Result::kNotSupported;
  if (newSize < sectorSize_) return Result::kFsSectorSizeMismatch;
  // Writing into itself would resize the very data being read.
  if (destination == nullptr || destination == this) return Result::kBadParameters;
  FileSystemImage& self = *const_cast<FileSystemImage*>(this);
  const uint8_t* source = self.GetData();
  const uint64_t oldBytes = uint64_t(sectorCount_) * sectorSize_;
  // Without data in memory, only a file region can supply the sectors. The size test keeps the
  // loop's reads inside the image.
  if ((source == nullptr && !self.IsFileRegion()) || self.GetSize() < oldBytes) return Result::kInternalError;
  ResultCode rc = destination->SetSize(uint64_t(sectorCount_) * newSize, DataStorage::kAllocate);
  if (rc != kSuccess) return rc;
  for (uint32_t i = 0; i < sectorCount_; ++i) {
    uint8_t* to = destination->GetData();
    if (to == nullptr) return Result::kInternalError;
    // A sector of a file region is read straight into its new place.
    rc = source != nullptr
             ? destination->WriteData(uint64_t(i) * newSize, sectorSize_, source + uint64_t(i) * sectorSize_)
             : self.ReadBytes(uint64_t(i) * sectorSize_, sectorSize_, to + uint64_t(i) * newSize);
    if (rc != kSuccess) return rc;
  }
  // The version and compatibility fields are not carried over here, and SaveImageFile works out
  // the sector count itself.
  destination->sectorSize_ = newSize;
  destination->sectorSizeSet_ = true;
  destination->SetValid(IsValid());
  return kSuccess;
}

void FileSystemImage::Print(Notifier* notifier, int32_t level) const {
  if (notifier == nullptr || !IsValid() || level < 2) return;
  auto byte = [](uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); };
  notifier->Print("File System Image:\n");
  notifier->Print("    Sectors Loaded:    %d\n", static_cast<int>(sectorCount_));
  notifier->Print("       Sector Size:    %d\n", static_cast<int>(sectorSize_));
  // An unknown version also leaves out the application version, hardware id and compatibility
  // lines.
  if (fsCodeVersion_ == 0xFFFFFFFF) {
    notifier->Print("   FS Code Version:    unknown\n");
  } else {
    notifier->Print("   FS Code Version:    %d.%d.%d.%d\n", byte(fsCodeVersion_, 24), byte(fsCodeVersion_, 16),
                    byte(fsCodeVersion_, 8), byte(fsCodeVersion_, 0));
    // A zero application version is still shown once the file-system version reaches 10.0.0.0.
    if (appFsCodeVersion_ != 0 || fsCodeVersion_ >= 0x0A000000)
      notifier->Print("   App FS Code Ver:    %d.%d.%d.%d\n", byte(appFsCodeVersion_, 24), byte(appFsCodeVersion_, 16),
                      byte(appFsCodeVersion_, 8), byte(appFsCodeVersion_, 0));
    if (hardwareId_ == 0)
      notifier->Print("       Hardware ID:    *unknown*\n");
    else
      notifier->Print("       Hardware ID:    0x%08X\n", hardwareId_);
    // The list ends at the first zero byte: 3, 4, 0, 5 prints only 3 and 4.
    for (uint32_t i = 0; i < kFileSystemCompatBytes && compat_[i] != 0; ++i)
      notifier->Print("    FS Compat info:    %d.x.x.x\n", static_cast<int>(compat_[i]));
  }
  notifier->Print(IsEncrypted() ? "         Encrypted:    yes" : "         Encrypted:    no");
  notifier->Print("\n");
}

}  // namespace VTX_PXK
