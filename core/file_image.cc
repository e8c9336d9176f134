/*
 * Holds an image's bytes in memory (owned or lent), in a temporary data file or as a range of a
 * shared input file, and moves them between there and the files that are loaded and saved. SetSize
 * fixes the byte count and then makes or drops the storage; the load and buffer calls build on it,
 * and ReadBytes reads from whichever place is in use. size_ has to be stored before storage is
 * made, since MakeStorage takes no size. The regions are a separate list whose lengths, added up
 * in order, place each region within those bytes.
 */
#include "core/file_image.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/file_image_internal.h"
#include "core/output_file.h"
#include "crypto/sha1.h"
#include "platform/input_file.h"
#include "platform/temp_file.h"

namespace VTX_PXK {
namespace {

using namespace file_image_internal;

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr size_t kCopyChunk = 1048576;
constexpr size_t kFillBlock = 65536;
// Bytes of memory filled or written out between two looks at the abort.
constexpr size_t kAbortPiece = size_t(16) << 20;
const char kDataFilePrefix[] = "pxkdata.";

}  // namespace

FileImage::FileImage() {}

FileImage::~FileImage() { FreeData(); }

// ---------------------------------------------------------------- storage

bool FileImage::UsesUnits() const {
  // One region in units is enough, so the image can be in units while unitSize_ is still 0;
  // SetSize refuses that state.
  if (unitSize_ != 0) return true;
  for (const MemoryRegion& r : regions_)
    if (r.IsInUnits()) return true;
  return false;
}

// `size` counts units when the image is in units, and bytes otherwise: with a unitSize_ of 2048, a
// size of 3 gives a size_ of 6144 while a lone region gets length 3. The refusals come before
// size_ or the storage is touched. kRelease leaves size_ set with nothing behind it, for the
// caller to supply.
ResultCode FileImage::SetSize(uint64_t size, DataStorage storage) {
  if (!dataFileEnabled_ && size >= k4GiB) {
    valid_ = false;
    return Result::kBadParameters;
  }
  bool units = UsesUnits();
  uint64_t bytes = size;
  if (units) {
    if (unitSize_ == 0) return Result::kInvalidObject;
    // Dividing the limit keeps the test itself from overflowing, which multiplying first would
    // not.
    if (size > UINT64_MAX / unitSize_) {
      valid_ = false;
      return Result::kBadParameters;
    }
    bytes = size * unitSize_;
    // Units that come to 4 GiB or more cannot be held in memory: the
    // allocation is refused as one that fails (callers such as READ then
    // take their buffered road).
    if (!dataFileEnabled_ && bytes >= k4GiB) {
      valid_ = false;
      return Result::kOutOfMemory;
    }
  }
  size_ = bytes;
  if (encrypted_) SetDataSize(bytes);
  // Only a lone region can be taken to cover the whole image; with several, their lengths are left
  // for the caller to set.
  if (regions_.size() == 1) {
    MemoryRegion& r = regions_[0];
    r.SetInUnits(units);
    if (size <= 0xFFFFFFFFull)
      r.SetLength(static_cast<uint32_t>(size));
    else
      r.SetStart(r.GetStart(), false);  // a region cannot describe this size
  }
  ResultCode rc = kSuccess;
  if (storage == DataStorage::kAllocate)
    rc = Allocate();
  else
    FreeData();
  // MakeStorage marks an empty image valid, and this takes it back.
  if (bytes == 0) valid_ = false;
  return rc;
}

ResultCode FileImage::Allocate() { return MakeStorage(true); }

// Needs size_ to be set already. Without `fill` the contents are left unset, for a caller that
// writes the bytes next. A fill that fails or is aborted frees the new storage again, so no
// half-filled image remains.
ResultCode FileImage::MakeStorage(bool fill) {
  FreeData();
  if (size_ == 0) {
    valid_ = true;
    return kSuccess;
  }
  if (dataFileEnabled_) {
    dataFile_ = CreateTempFile(kDataFilePrefix, &dataFileName_);
    if (dataFile_ == nullptr) {
      dataFileName_.clear();
      valid_ = false;
      return Result::kOpenFailed;
    }
    ResultCode rc = fill ? FillDataFile(fillByte_, 0) : kSuccess;
    if (rc != kSuccess) {
      FreeData();
      valid_ = false;
      return rc;
    }
  } else {
    data_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size_)));
    if (data_ == nullptr) {
      valid_ = false;
      return Result::kOutOfMemory;
    }
    if (fill) {
      const ResultCode rc = FillMemory(fillByte_);
      if (rc != kSuccess) {
        FreeData();
        valid_ = false;
        return rc;
      }
    }
  }
  valid_ = true;
  return kSuccess;
}

// Works in pieces so that an abort is noticed between them: 40 MiB takes three, of 16, 16 and 8
// MiB. Bytes set before an abort stay set.
ResultCode FileImage::FillMemory(uint8_t value) {
  const size_t size = static_cast<size_t>(size_);
  for (size_t done = 0; done < size;) {
    if (IsAbortRequested()) return Result::kAborted;
    const size_t n = std::min(size - done, kAbortPiece);
    std::memset(data_ + done, value, n);
    done += n;
  }
  return kSuccess;
}

// Sets bytes [from, size) of the data file to `value` and cuts the file to
// the image's size. Zeros are left as a hole, so the file keeps its length.
ResultCode FileImage::FillDataFile(uint8_t value, uint64_t from) {
  // Buffered bytes have to reach the descriptor before ftruncate works on it, or they would be
  // written after the cut.
  if (fflush(dataFile_) != 0) return Result::kWriteFailed;
  int fd = fileno(dataFile_);
  // Cutting at `from` first drops the old bytes behind it, so that lengthening the file again
  // brings zeros and not earlier contents.
  if (ftruncate(fd, static_cast<off_t>(from)) != 0) return Result::kWriteFailed;
  if (value == 0) {
    if (ftruncate(fd, static_cast<off_t>(size_)) != 0) return Result::kWriteFailed;
    return fseeko(dataFile_, 0, SEEK_SET) == 0 ? kSuccess : Result::kSeekFailed;
  }
  // This path leaves the stream at the end of the file and the zero path leaves it at the start,
  // so users of the data file seek before they read or write.
  if (fseeko(dataFile_, static_cast<off_t>(from), SEEK_SET) != 0) return Result::kSeekFailed;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kFillBlock]);
  if (!block) return Result::kOutOfMemory;
  std::memset(block.get(), value, kFillBlock);
  for (uint64_t left = size_ - from; left > 0;) {
    if (IsAbortRequested()) return Result::kAborted;
    size_t n = left < kFillBlock ? static_cast<size_t>(left) : kFillBlock;
    if (fwrite(block.get(), 1, n, dataFile_) != n) return Result::kWriteFailed;
    left -= n;
  }
  return fflush(dataFile_) == 0 ? kSuccess : Result::kWriteFailed;
}

// Drops whichever storage is held and may be repeated. size_ stays as it is, because SetSize
// stores the new size before calling this and MakeStorage reads it right afterwards.
void FileImage::FreeData() {
  // An encrypted image can be valid without plain bytes in data_, as CheckPlainSave allows, so
  // losing the storage does not make it invalid.
  if (!encrypted_) valid_ = false;
  region_.reset();
  checked_.reset();
  regionOffset_ = 0;
  if (dataFile_ != nullptr) {
    fclose(dataFile_);
    dataFile_ = nullptr;
    unlink(dataFileName_.c_str());
    dataFileName_.clear();
  }
  // A lent buffer is only forgotten; freeing it stays with its owner.
  if (data_ != nullptr && !external_) std::free(data_);
  data_ = nullptr;
  external_ = false;
}

// Switching drops the present bytes and the size, so a SetSize or a load has to follow. A second
// call is refused before it could drop a data file in use.
ResultCode FileImage::EnableDataFile() {
  if (dataFileEnabled_) return Result::kInternalError;
  FreeData();
  size_ = 0;
  dataFileEnabled_ = true;
  return kSuccess;
}

// Unlike EnableDataFile this may be repeated, and it also drops bytes held in memory when no data
// file was enabled.
void FileImage::DisableDataFile() {
  FreeData();
  size_ = 0;
  dataFileEnabled_ = false;
}

// No length is passed, so size_ must already describe the buffer; TakeBuffer calls SetSize with
// kRelease first for this. An owned block is refused, since overwriting its pointer would leak it,
// while one lent buffer may replace another.
ResultCode FileImage::SetExternalBuffer(uint8_t* buffer) {
  if (buffer == nullptr || (data_ != nullptr && !external_)) return Result::kBadParameters;
  data_ = buffer;
  external_ = true;
  valid_ = true;
  return kSuccess;
}

// A null `*data` asks for the image's own bytes, and the pointer and size are then filled in from
// them. A caller's own pair passes through without the minOwnSize test. valid_ is cleared and not
// set again here, so that is left to the parse that follows.
ResultCode FileImage::StartParse(const uint8_t** data, uint64_t* size, uint64_t minOwnSize, bool* own) {
  valid_ = false;
  *own = *data == nullptr;
  if (!*own) return kSuccess;
  *data = GetData();
  *size = GetSize();
  return *data == nullptr || *size < minOwnSize ? Result::kFileNotValid : kSuccess;
}

// Adopting keeps the caller's pointer, so those bytes must outlive the image's use of them, and
// later writes through the image change them. Copying allocates a block first and leaves the
// caller's bytes alone.
ResultCode FileImage::TakeBuffer(const uint8_t* data, uint64_t size, BufferUse use) {
  const bool adopt = use == BufferUse::kAdopt;
  ResultCode rc = SetSize(size, adopt ? DataStorage::kRelease : DataStorage::kAllocate);
  if (rc != kSuccess) return rc;
  if (adopt) return SetExternalBuffer(const_cast<uint8_t*>(data));
  if (GetData() == nullptr) return size == 0 ? Result::kFileNotValid : Result::kInternalError;
  std::memcpy(GetData(), data, static_cast<size_t>(size));
  return kSuccess;
}

// Nothing is read here; the image only remembers the range and keeps the file object alive through
// the shared pointer. Testing `offset` first keeps the subtraction from wrapping.
ResultCode FileImage::SetFileRegion(std::shared_ptr<SharedInputFile> file, uint64_t offset, uint64_t size) {
  if (!file || offset > file->Size() || size > file->Size() - offset || dataFileEnabled_) return Result::kBadParameters;
  // `file` is held by value, so it survives even when it is the same object as the region_ dropped
  // here.
  FreeData();
  region_ = std::move(file);
  checked_.reset();
  regionOffset_ = offset;
  size_ = size;
  valid_ = true;
  return kSuccess;
}

ResultCode FileImage::ShareFileRegion(const FileImage& from) {
  if (!from.region_) return Result::kBadParameters;
  const ResultCode rc = SetFileRegion(from.region_, from.regionOffset_, from.size_);
  // The checked windows fit the new image too, because it covers the same range from the same
  // offset.
  if (rc == kSuccess) checked_ = from.checked_;
  return rc;
}

ResultCode FileImage::SetCheckedWindows(std::shared_ptr<const CheckedWindows> windows) {
  // Windows are found by their offset within the range, so only a finished set over exactly size_
  // bytes can be used. Once set, they make ReadBytes go through ReadCheckedRegion.
  if (!region_ || !windows || !windows->IsComplete() || windows->Size() != size_) return Result::kInternalError;
  checked_ = std::move(windows);
  return kSuccess;
}

// Relies on ReadBytes having bounded the range. In a larger image, 80000 bytes from offset 60000
// take 5536 from the window at 0, the whole window at 65536, and 8928 from the one at 131072. The
// first and last pass through `part`.
ResultCode FileImage::ReadCheckedRegion(uint64_t offset, uint64_t length, uint8_t* out) {
  // Whole windows are read and held to their checked CRCs; a window the
  // range covers in part passes through a buffer.
  std::vector<uint8_t> part;
  for (uint64_t at = offset; at < offset + length;) {
    const uint64_t start = at - at % CheckedWindows::kWindow;
    // The last window may be short, and its CRC covers just the bytes up to size_.
    const uint64_t bytes = std::min(CheckedWindows::kWindow, size_ - start);
    const bool whole = start == at && offset + length - at >= bytes;
    uint8_t* to = out + (at - offset);
    if (!whole) {
      if (part.empty()) part.resize(static_cast<size_t>(CheckedWindows::kWindow));
      to = part.data();
    }
    if (!region_->ReadAt(regionOffset_ + start, bytes, to)) return Result::kReadFailed;
    // A whole window is already in `out` when it is compared, so `out` must not be used unless the
    // result is kSuccess.
    if (!checked_->Matches(start, to, bytes)) return Result::kFileNotValid;
    const uint64_t end = std::min(start + bytes, offset + length);
    if (!whole) std::memcpy(out + (at - offset), part.data() + (at - start), static_cast<size_t>(end - at));
    at = end;
  }
  return kSuccess;
}

ResultCode FileImage::ReadBytes(uint64_t offset, uint64_t length, uint8_t* out) {
  if (offset > size_ || length > size_ - offset || (length != 0 && out == nullptr)) return Result::kInternalError;
  if (length == 0) return kSuccess;
  // Memory is tried first, then the shared file range, then the data file; checked windows matter
  // only for the range.
  if (data_ != nullptr) {
    std::memcpy(out, data_ + offset, static_cast<size_t>(length));
    return kSuccess;
  }
  if (region_ && checked_) return ReadCheckedRegion(offset, length, out);
  if (region_) return region_->ReadAt(regionOffset_ + offset, length, out) ? kSuccess : Result::kReadFailed;
  if (dataFile_ != nullptr) {
    // The stream serves both writing and reading, and C requires a flush or a seek when changing
    // from one to the other.
    if (fflush(dataFile_) != 0 || fseeko(dataFile_, static_cast<off_t>(offset), SEEK_SET) != 0)
      return Result::kSeekFailed;
    return fread(out, 1, static_cast<size_t>(length), dataFile_) == length ? kSuccess : Result::kReadFailed;
  }
  return Result::kInternalError;
}

// In data file mode a missing file is created and given size_ bytes. In memory mode with no block
// there is nothing to fill, and the call succeeds.
ResultCode FileImage::Fill(uint8_t value) {
  if (dataFileEnabled_) {
    if (dataFile_ == nullptr) {
      dataFile_ = CreateTempFile(kDataFilePrefix, &dataFileName_);
      if (dataFile_ == nullptr) {
        dataFileName_.clear();
        return Result::kOpenFailed;
      }
    }
    ResultCode rc = FillDataFile(value, 0);
    if (rc != kSuccess) valid_ = false;
    return rc;
  }
  return data_ != nullptr ? FillMemory(value) : kSuccess;
}

// Writes only inside the present size and never grows the image. An image that is just a range of
// a shared input file has no data_ and is refused.
ResultCode FileImage::WriteData(uint64_t offset, uint64_t length, const uint8_t* bytes) {
  if (bytes == nullptr && length != 0) return Result::kBadParameters;
  bool haveData = dataFileEnabled_ ? dataFile_ != nullptr : data_ != nullptr;
  if (!haveData || offset > size_ || length > size_ - offset) return Result::kInternalError;
  if (dataFileEnabled_) {
    if (fseeko(dataFile_, static_cast<off_t>(offset), SEEK_SET) != 0) return Result::kSeekFailed;
    if (length != 0 && fwrite(bytes, 1, static_cast<size_t>(length), dataFile_) != length) return Result::kWriteFailed;
    // Flushing now makes a failed disk write show in this call's result and not in a later one.
    return fflush(dataFile_) == 0 ? kSuccess : Result::kWriteFailed;
  }
  if (length != 0) std::memcpy(data_ + offset, bytes, static_cast<size_t>(length));
  return kSuccess;
}

// Only the count shrinks: the block or data file and the region lengths stay as they are. A larger
// size is ignored.
void FileImage::Truncate(uint64_t newSize) {
  if (newSize < size_) size_ = newSize;
  if (size_ == 0) valid_ = false;
}

// Blank means filled with fillByte_, which need not be zero. Without memory or a data file, just a
// size of 0 counts as blank. A false result can also mean that the data file could not be read.
bool FileImage::IsBlank() {
  if (!dataFileEnabled_) {
    if (data_ == nullptr) return size_ == 0;
    return AllBytesAre(data_, size_, fillByte_);
  }
  if (dataFile_ == nullptr) return size_ == 0;
  if (fseeko(dataFile_, 0, SEEK_SET) != 0) {
    valid_ = false;
    return false;
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!buffer) return false;
  for (uint64_t left = size_; left > 0;) {
    size_t n = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    if (fread(buffer.get(), 1, n, dataFile_) != n) return false;
    if (!AllBytesAre(buffer.get(), n, fillByte_)) return false;
    left -= n;
  }
  return true;
}

// ---------------------------------------------------------------- regions

ResultCode FileImage::SetNumRegions(uint32_t n) {
  // Asked before the list is cleared, because the regions may be all that marks the image as being
  // in units.
  bool units = UsesUnits();
  valid_ = false;
  regions_.clear();
  if (n == 0) return Result::kBadParameters;
  try {
    regions_.assign(n, MemoryRegion());
  } catch (const std::bad_alloc&) {
    regions_.clear();
    return Result::kOutOfMemory;
  }
  for (MemoryRegion& r : regions_) r.SetInUnits(units);
  valid_ = true;
  return kSuccess;
}

ResultCode FileImage::GetRegion(uint32_t n, MemoryRegion* out) const {
  if (out == nullptr || n >= regions_.size()) return Result::kBadParameters;
  *out = regions_[n];
  return kSuccess;
}

ResultCode FileImage::SetRegion(uint32_t n, const MemoryRegion& in) {
  if (n >= regions_.size()) return Result::kBadParameters;
  // Asked before the assignment, which may replace the only region in units.
  bool units = UsesUnits();
  regions_[n] = in;
  if (units) regions_[n].SetInUnits(true);
  return kSuccess;
}

bool FileImage::IsRegionValid(uint32_t n) const { return n < regions_.size() && regions_[n].IsValid(); }

uint32_t FileImage::GetRegionLength(uint32_t n) const { return n < regions_.size() ? regions_[n].GetLength() : 0; }

ResultCode FileImage::SetRegionLength(uint32_t n, uint32_t length) {
  if (n >= regions_.size()) return Result::kBadParameters;
  regions_[n].SetLength(length);
  return kSuccess;
}

uint8_t* FileImage::GetRegionData(uint32_t n) {
  uint64_t offset = 0;
  if (data_ == nullptr || !GetRegionOffset(n, &offset)) return nullptr;
  return data_ + offset;
}

// Regions lie back to back in the image, whatever their start addresses: with lengths 2 and 3 in
// units of 512 bytes, region 2 begins at byte 2560.
bool FileImage::GetRegionOffset(uint32_t n, uint64_t* offset) const {
  if (n >= regions_.size()) return false;
  uint64_t at = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t length = regions_[i].GetLength();
    if (regions_[i].IsInUnits() && unitSize_ != 0) length *= unitSize_;
    at += length;
  }
  // An offset equal to size_ passes, so an empty last region still has a place; GetRegionData then
  // points just past the last byte, where nothing may be read.
  if (at > size_) return false;
  *offset = at;
  return true;
}

// Turns the existing regions to units but does not recompute size_, so it belongs before SetSize
// or a load.
void FileImage::SetUnitSize(uint32_t bytes) {
  unitSize_ = bytes;
  for (MemoryRegion& r : regions_) r.SetInUnits(true);
}

bool FileImage::IsRegionStartAligned(uint32_t n, uint32_t bytes) const {
  return n < regions_.size() && regions_[n].IsStartAligned(bytes);
}

bool FileImage::IsRegionEndAligned(uint32_t n, uint32_t bytes) const {
  return n < regions_.size() && regions_[n].IsEndAligned(bytes);
}

// A missing map or an unknown region also gives false, so false alone does not prove a misaligned
// start.
bool FileImage::IsRegionStartSectorAligned(uint32_t n, const SectorSizeSource* map) const {
  return map != nullptr && n < regions_.size() && regions_[n].IsStartSectorAligned(*map);
}

bool FileImage::IsRegionEndSectorAligned(uint32_t n, const SectorSizeSource* map) const {
  return map != nullptr && n < regions_.size() && regions_[n].IsEndSectorAligned(*map);
}

ResultCode FileImage::CheckCommandRanges(const FlashRegionMap* map, char* text, size_t textSize,
                                         bool ignoreSecure) const {
  // The loop below stops at the first region the map refuses and returns its code, so later
  // regions go unchecked. An image without regions passes.
  if (map == nullptr) return Result::kBadParameters;
  for (const MemoryRegion& r : regions_) {
    ResultCode rc = map->CheckCommandRange(r, text, textSize, ignoreSecure);
    if (rc != kSuccess) return rc;
  }
  return kSuccess;
}

ResultCode FileImage::CheckSecureCommandRanges(const FlashRegionMap* map, char* text, size_t textSize) const {
  if (map == nullptr) return Result::kBadParameters;
  for (const MemoryRegion& r : regions_) {
    ResultCode rc = map->CheckSecureCommandRange(r, text, textSize);
    if (rc != kSuccess) return rc;
  }
  return kSuccess;
}

ResultCode FileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  if (map == nullptr) return Result::kBadParameters;
  uint32_t slots = map->GetFlashChipSlotCount();
  ResultCode rc = SetNumRegions(slots);
  if (rc != kSuccess) return rc;
  bool units = UsesUnits();
  // The map ends its list by failing, so the loop has no count of its own. With 4 slots and 2
  // regions, entries 2 and 3 stay default ones; a region beyond the slots is an error.
  for (uint32_t i = 0;; ++i) {
    MemoryRegion r;
    if (map->GetFlashRegion(i, &r) != kSuccess) break;
    if (i >= slots) return Result::kBadParameters;
    if (units) r.SetInUnits(true);
    regions_[i] = r;
  }
  return kSuccess;
}

// ---------------------------------------------------------------- loading

ResultCode FileImage::LoadFile(const char* path, Notifier* notifier, ImageSize sizing, uint64_t fileOffset,
                               uint64_t imageOffset) {
  if (path == nullptr) {
    valid_ = false;
    return Result::kBadParameters;
  }
  FILE* file = OpenInputFile(path);
  if (file == nullptr) {
    valid_ = false;
    return Result::kOpenFailed;
  }
  ResultCode rc = LoadStream(file, notifier, sizing, fileOffset, imageOffset);
  // LoadStream leaves the stream open whatever its result, so it is closed here, and direct
  // callers of LoadStream close their own.
  fclose(file);
  return rc;
}

ResultCode FileImage::LoadFileQuiet(const char* path, ImageSize sizing, uint64_t fileOffset, uint64_t imageOffset) {
  return LoadFile(path, SilentNotifier(), sizing, fileOffset, imageOffset);
}

ResultCode FileImage::LoadStreamQuiet(FILE* file, ImageSize sizing, uint64_t fileOffset, uint64_t imageOffset) {
  return LoadStream(file, SilentNotifier(), sizing, fileOffset, imageOffset);
}

// Readies the storage first, then copies in chunks. kFitFile sizes the image to the file when
// imageOffset is 0, and otherwise needs enough room to be there already. The other sizing keeps
// the image's size and takes just enough of the file to fill it from imageOffset on.
ResultCode FileImage::LoadStream(FILE* file, Notifier* notifier, ImageSize sizing, uint64_t fileOffset,
                                 uint64_t imageOffset) {
  if (file == nullptr) {
    valid_ = false;
    return Result::kBadParameters;
  }
  // The length is found by seeking, so a stream that cannot seek, such as a pipe, fails here.
  if (fseeko(file, 0, SEEK_END) != 0) {
    valid_ = false;
    return Result::kSeekFailed;
  }
  off_t end = ftello(file);
  if (end < 0) {
    valid_ = false;
    return Result::kSeekFailed;
  }
  uint64_t fileLength = static_cast<uint64_t>(end);
  if (fileOffset > fileLength) {
    valid_ = false;
    return Result::kBadParameters;
  }
  uint64_t count = fileLength - fileOffset;
  uint64_t toRead = count;
  if (sizing == ImageSize::kFitFile) {
    uint64_t needed = count;
    if (UsesUnits()) {
      if (unitSize_ == 0) {
        valid_ = false;
        return Result::kFsSectorSizeMismatch;
      }
      // Rounds up without a sum that could overflow: 5000 bytes in units of 2048 make 3 units, so
      // `needed` is 6144.
      uint64_t units = count / unitSize_ + (count % unitSize_ != 0 ? 1 : 0);
      needed = units * unitSize_;
      if (imageOffset == 0) {
        ResultCode rc = SetSize(units, DataStorage::kRelease);
        // Memory is filled whole before loading, the data file just from `count` on. Either way
        // the bytes after the file's end, 1144 in the example above, hold fillByte_.
        if (rc == kSuccess) rc = MakeStorage(!dataFileEnabled_);
        if (rc == kSuccess && dataFileEnabled_) rc = FillDataFile(fillByte_, count);
        if (units == 0) valid_ = false;
        if (rc != kSuccess) {
          valid_ = false;
          return rc;
        }
      }
    } else if (imageOffset == 0) {
      // The loaded bytes overwrite the whole data file, so it is not filled first.
      ResultCode rc = SetSize(count, DataStorage::kRelease);
      if (rc == kSuccess) rc = MakeStorage(false);
      // MakeStorage calls an empty image valid; cleared here, an empty file ends in kBadParameters
      // at the valid_ test below.
      if (count == 0) valid_ = false;
      if (rc != kSuccess) {
        valid_ = false;
        return rc;
      }
    }
    // With an imageOffset other than 0 nothing was resized, so the present image must have the
    // room. In units this includes the rest of the last unit, although only `count` bytes are
    // read.
    if (imageOffset > size_ || size_ - imageOffset < needed) return Result::kBadParameters;
  } else {
    if (imageOffset == 0) (void)FillBlank();  // a failed fill of the data file is not reported (kept as it was)
    if (imageOffset > size_) return Result::kBadParameters;
    uint64_t room = size_ - imageOffset;
    // The file must hold at least as many bytes as there is room for: 1000 bytes of room take the
    // first 1000 of 1500, while a file of 900 is refused.
    if (room >= k4GiB || room > count) return Result::kBadParameters;
    toRead = room;
  }
  if (!valid_) return Result::kBadParameters;
  if (fseeko(file, static_cast<off_t>(fileOffset), SEEK_SET) != 0) return Result::kSeekFailed;

  std::unique_ptr<uint8_t[]> buffer;
  uint8_t* target = nullptr;
  if (dataFileEnabled_) {
    if (dataFile_ == nullptr) return Result::kInternalError;
    size_t bufferSize = static_cast<size_t>(std::min<uint64_t>(toRead, kFileImageTransferChunk));
    buffer.reset(new (std::nothrow) uint8_t[bufferSize == 0 ? 1 : bufferSize]);
    if (!buffer) return Result::kOutOfMemory;
    if (fseeko(dataFile_, static_cast<off_t>(imageOffset), SEEK_SET) != 0) return Result::kSeekFailed;
  } else {
    if (data_ == nullptr) return Result::kInternalError;
    target = data_ + imageOffset;
  }

  Notifier& n = *OrNullNotifier(notifier);
  n.Progress(kPhaseReadingFile, 0, 0);
  for (uint64_t done = 0; done < toRead;) {
    if (IsAbortRequested()) {
      valid_ = false;
      return Result::kAborted;
    }
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(toRead - done, kFileImageTransferChunk));
    uint8_t* into = dataFileEnabled_ ? buffer.get() : target + done;
    // The length was measured beforehand, so a short read is a failure. Part of the image is
    // already overwritten by then, which is why it stops being valid.
    if (ReadInput(file, into, chunk) != chunk) {
      valid_ = false;
      return Result::kReadFailed;
    }
    if (dataFileEnabled_ && (fwrite(into, 1, chunk, dataFile_) != chunk || fflush(dataFile_) != 0)) {
      valid_ = false;
      return Result::kWriteFailed;
    }
    done += chunk;
    n.Progress(kPhaseReadingFile, ProgressPercent(done, toRead), 0);
  }
  return kSuccess;
}

// ---------------------------------------------------------------- saving

// What WriteStream would refuse before writing a byte.
ResultCode FileImage::CheckPlainSave() const {
  // An encrypted image may lack plain bytes because it is written as a container. Others need
  // theirs in memory; SaveFile copies a data file by a path of its own.
  if (!valid_ || (data_ == nullptr && !encrypted_)) return Result::kBadParameters;
  if (encrypted_) return CheckContainer();
  if (dataFileEnabled_ || data_ == nullptr) return Result::kInternalError;
  if (size_ >= k4GiB) return Result::kWriteFailed;
  return kSuccess;
}

// Writes from the stream's present position and does not close it. A failure or an abort can leave
// part of the image written, and SaveFile then abandons the output.
ResultCode FileImage::WriteStream(FILE* file) {
  if (file == nullptr) return Result::kBadParameters;
  ResultCode rc = CheckPlainSave();
  if (rc != kSuccess) return rc;
  if (encrypted_) return WriteContainer(file);
  const size_t size = static_cast<size_t>(size_);
  for (size_t done = 0; done < size;) {
    if (IsAbortRequested()) return Result::kAborted;
    const size_t n = std::min(size - done, kAbortPiece);
    if (fwrite(data_ + done, 1, n, file) != n) return Result::kWriteFailed;
    done += n;
  }
  return kSuccess;
}

// Expects the data file to be flushed, as SaveFile does. Just size_ bytes are copied, so what
// Truncate cut off stays out even though the data file still holds it.
ResultCode FileImage::CopyDataFile(FILE* out) {
  if (fseeko(dataFile_, 0, SEEK_SET) != 0) return Result::kWriteFailed;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyChunk]);
  if (!buffer) return Result::kOutOfMemory;
  for (uint64_t left = size_; left > 0;) {
    if (IsAbortRequested()) return Result::kAborted;
    size_t n = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    // A failed read from the data file is also reported as kWriteFailed, so that code does not
    // prove the output at fault.
    if (fread(buffer.get(), 1, n, dataFile_) != n) return Result::kWriteFailed;
    if (fwrite(buffer.get(), 1, n, out) != n) return Result::kWriteFailed;
    left -= n;
  }
  return kSuccess;
}

// Data files are copied in chunks and cannot be appended or encrypted; memory and encrypted images
// go through WriteStream. Once the output is open, both paths end in Abandon after a failure and
// in Commit otherwise.
ResultCode FileImage::SaveFile(const char* path, OutputFileMode mode) {
  const bool append = mode == OutputFileMode::kAppend;
  if (path == nullptr) return Result::kBadParameters;
  if (dataFileEnabled_) {
    if (append || encrypted_) return Result::kBadParameters;
    if (dataFile_ == nullptr) return Result::kOpenFailed;
    if (fflush(dataFile_) != 0) return Result::kInternalError;
    OutputFile out;
    ResultCode rc = out.Open(path, false, GetAbortSignal());
    if (rc != kSuccess) return rc;
    rc = CopyDataFile(out.Stream());
    if (rc != kSuccess) {
      out.Abandon();
      return rc;
    }
    rc = out.Commit(GetAbortSignal());
    // Only a failed commit is turned into kInternalError; a write that fails during the copy keeps
    // its own code.
    return rc == Result::kWriteFailed ? Result::kInternalError : rc;
  }
  if (data_ != nullptr || GetDataSize() != 0) {
    // Refuse before the output opens, so that an existing file stays whole.
    ResultCode rc = CheckPlainSave();
    if (rc != kSuccess) return rc;
    OutputFile out;
    rc = out.Open(path, append, GetAbortSignal());
    if (rc != kSuccess) return rc;
    rc = WriteStream(out.Stream());
    if (rc != kSuccess) {
      out.Abandon();
      return rc;
    }
    return out.Commit(GetAbortSignal());
  }
  return Result::kInternalError;
}

// Writes the SHA-1 of the bytes in memory as 40 uppercase hex digits, with no line end or
// terminator. The high half of each byte comes first, so 0xA5 becomes A and then 5.
ResultCode FileImage::WriteHashFile(const char* path) {
  if (dataFileEnabled_) return Result::kInternalError;
  if (path == nullptr) return Result::kBadParameters;
  if (data_ == nullptr && size_ != 0) return Result::kInternalError;
  static const uint8_t kNothing = 0;
  uint8_t digest[20];
  // An empty image is hashed with length 0 through a pointer to a real byte, so the hash function
  // is not handed null.
  Sha1Digest64(data_ != nullptr ? data_ : &kNothing, size_, digest);
  static const char kHex[] = "0123456789ABCDEF";
  char text[40];
  for (int i = 0; i < 20; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  OutputFile out;
  if (!out.Open(path, false)) return Result::kOpenFailed;
  if (fwrite(text, 1, sizeof(text), out.Stream()) != sizeof(text)) {
    out.Abandon();
    return Result::kWriteFailed;
  }
  return out.Commit() ? kSuccess : Result::kWriteFailed;
}

}  // namespace VTX_PXK
