/*
 * Recognises an application image and loads it from a file or from caller memory. Both loaders go
 * through Parse, which follows the header to the metrics record and fills app_; they then use the
 * memory map found there to check the size and set region 0. RulesOut applies the cheap tests to
 * the file's head, so an unsuitable file is refused before it is loaded.
 */
#include "images/app_file_image.h"

#include "core/file_head.h"

#include <algorithm>

#include "core/byte_view.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint64_t kMinOwnSize = 1024;

}  // namespace

ResultCode AppFileImage::Parse(const uint8_t* data, uint64_t bound) {
  bool own = false;
  const ResultCode started = StartParse(&data, &bound, kMinOwnSize, &own);
  if (started != kSuccess) return started;
  const ByteView image(data, bound);
  uint32_t magic = 0, base = 0, metricsAddress = 0;
  if (!image.ReadU32(0, &magic) || magic != kAppImageMagic) return Result::kFileNotValid;
  if (!image.ReadU32(4, &base) || !image.ReadU32(8, &metricsAddress)) return Result::kFileNotValid;
  // Addresses become image offsets by subtracting the base: 0x00400100 with base 0x00400000 is
  // offset 0x100. An address below the base wraps to a large offset, which must still pass the
  // bounds checks below.
  const uint32_t offset = metricsAddress - base;
  metricsOffset_ = offset;
  ResultCode rc = SetNumRegions(1);
  // The image stays not valid until every check below has passed, so the early returns need no
  // cleanup.
  SetValid(false);
  if (rc != kSuccess) return rc;
  // The record, as long as its length field says (at most the whole record).
  uint32_t length = 0;
  if (!image.ReadU32(static_cast<uint64_t>(offset) + 4, &length)) return Result::kFileNotValid;
  // At least the first two words are taken, since the length field is the second: a length of 3
  // becomes 8.
  const uint64_t recordLength = std::max<uint64_t>(8, std::min<uint64_t>(length, kAppMetricsSize));
  if (!image.Has(offset, recordLength)) return Result::kFileNotValid;
  mapping_.SetOffset(base);
  app_.Clear();
  if (!app_.Load(image.Sub(offset, recordLength), -1, &mapping_, image) || !app_.IsValid())
    return Result::kFileNotValid;
  // The image's own data must match the memory map exactly. Caller memory may be longer, and
  // LoadImageBuffer compares it with the bound instead.
  if (own && static_cast<uint64_t>(app_.GetMemoryMapEnd() - app_.GetMemoryMapStart()) != GetSize())
    return Result::kFileNotValid;
  SetValid(true);
  return kSuccess;
}

bool AppFileImage::RulesOut(const FileHead& head) {
  if (!head.CanRuleOut()) return false;
  const uint64_t size = head.size;
  return size % 4 != 0 || size >= k4GiB || size < kMinOwnSize || head.Head().U32(0) != kAppImageMagic;
}

ResultCode AppFileImage::LoadImageFile(const char* path) {
  if (RulesOut(FileHead::Read(path))) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  ResultCode rc = FileImage::LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  // Below 4 GiB, the cast of the size to 32 bits for the region loses nothing.
  if (rc == kSuccess && (GetSize() % 4 != 0 || GetSize() >= k4GiB)) rc = Result::kFileNotValid;
  if (rc == kSuccess) rc = Parse(nullptr, 0);
  if (rc == kSuccess)
    rc = SetRegion(0, MemoryRegion(app_.GetMemoryMapStart(), static_cast<uint32_t>(GetSize()), false));
  if (rc == kSuccess && app_.GetMemoryMapEnd() - app_.GetMemoryMapStart() != GetSize()) rc = Result::kFileNotValid;
  if (rc != kSuccess) SetValid(false);
  return rc;
}

ResultCode AppFileImage::LoadImageBuffer(const uint8_t* data, uint64_t bound, bool adopt) {
  SetValid(false);
  if (data == nullptr) return Result::kInternalError;
  ResultCode rc = Parse(data, bound);
  if (rc != kSuccess) return rc;
  const uint32_t start = app_.GetMemoryMapStart(), end = app_.GetMemoryMapEnd();
  const uint64_t size = static_cast<uint32_t>(end - start);
  // The map's end is one past the last byte: start 0x1000 and end 0x3000 make a size of 0x2000 and
  // a region ending at 0x2FFF.
  rc = SetRegion(0, MemoryRegion::FromStartEnd(start, end - 1, false));
  // Must come before TakeBuffer, or a copy could read past the bytes the caller has.
  if (rc == kSuccess && size > bound) rc = Result::kFileNotValid;
  if (rc == kSuccess) rc = TakeBuffer(data, size, adopt ? BufferUse::kAdopt : BufferUse::kCopy);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  SetValid(true);
  return kSuccess;
}

}  // namespace VTX_PXK
