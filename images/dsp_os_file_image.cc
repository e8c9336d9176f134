/*
 * Loads a DSP OS image from a file or from memory, and places it in the flash region a map gives
 * for it. Parse goes from the header to the metrics and from there to the kernel metrics. It
 * bounds its reads by the image size, so the loaders set that size before calling it.
 * FinishSignedLoad follows once the bytes are in place, and a load that fails at any step leaves
 * the image not valid.
 */
#include "images/dsp_os_file_image.h"

#include "core/file_head.h"

#include <cstring>

#include "core/byte_view.h"
#include "images/map_region_source.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint64_t kMinOwnSize = 1024;
constexpr uint32_t kHeaderMagicAt = 12;
constexpr uint32_t kKernelMetricsLength = 124;

}  // namespace

ResultCode DSPOSFileImage::Parse(const uint8_t* data) {
  // Cleared first, so each early return below leaves the image not valid.
  SetValid(false);
  const bool own = data == nullptr;
  if (own) {
    data = GetData();
    if (data == nullptr || GetSize() < kMinOwnSize) return Result::kFileNotValid;
  }
  // The bound is the image's size even for caller data, so that memory must hold at least
  // GetSize() bytes.
  const ByteView image(data, GetSize());
  uint32_t magic = 0, base = 0, metricsAddress = 0;
  if (!image.ReadU32(kHeaderMagicAt, &magic) || magic != kDSPOSImageMagic) return Result::kFileNotValid;
  if (!image.ReadU32(16, &base) || !image.ReadU32(20, &metricsAddress)) return Result::kFileNotValid;
  const uint32_t offset = metricsAddress - base;
  metricsOffset_ = offset;
  if (!image.Has(offset, kDSPOSMetricsSize)) return Result::kFileNotValid;
  dspos_ = DSPOS();
  // SetMetrics gets everything from the record to the end of the image; the check above only
  // guarantees the minimum length.
  ResultCode rc = dspos_.SetMetrics(image.Sub(offset, image.Size() - offset), -1);
  if (rc != kSuccess) return rc;
  // Without a parsed and present DSP OS there are no kernel metrics to follow, and the image is
  // still accepted.
  if (dspos_.IsParsed() && dspos_.IsPresent()) {
    // The kernel address counts from the same base as the metrics address: 0x8400 with base 0x8000
    // is offset 0x400.
    const uint32_t kernel = dspos_.GetKernelMetricsAddress() - base;
    if (!image.Has(kernel, kKernelMetricsLength)) return Result::kFileNotValid;
    rc = dspos_.SetKernelMetrics(image.Sub(kernel, kKernelMetricsLength), -1);
    if (rc != kSuccess) return rc;
  }
  SetValid(true);
  return kSuccess;
}

ResultCode DSPOSFileImage::LoadImageFile(const char* path, Notifier* notifier) {
  // Trailers of an earlier load must not survive if this one fails early.
  ClearTrailers();
  ResultCode rc = FileImage::LoadFile(path, notifier, ImageSize::kFitFile, 0, 0);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  if (GetSize() % 2 != 0 || GetSize() >= k4GiB) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  rc = Parse(nullptr);
  if (rc == kSuccess) rc = FinishSignedLoad();
  // Overflow code is looked at only for metrics versions above 0x00010002 that report a nonzero
  // overflow size.
  if (rc == kSuccess && dspos_.GetMetricsVersion() > 0x00010002u && dspos_.GetOverflowSize() != 0) {
    // Overflow code must lie outside the DSP OS itself.
    const uint32_t start = dspos_.GetStartAddress(), end = dspos_.GetEndAddress();
    const uint32_t overflowStart = dspos_.GetOverflowStart();
    const uint32_t overflowEnd = overflowStart + dspos_.GetOverflowSize();
    // Both bounds count as inside. With the DSP OS starting at 0x2000, overflow code at 0x1000 of
    // length 0x1000 has its end value at 0x2000 and is refused.
    auto inside = [&](uint32_t a) { return a >= start && a <= end; };
    if (inside(overflowStart) || inside(overflowEnd)) rc = Result::kFileNotValid;
  }
  if (rc != kSuccess) SetValid(false);
  return rc;
}

bool DSPOSFileImage::RulesOut(const FileHead& head) {
  if (!head.CanRuleOut()) return false;
  const uint64_t size = head.size;
  return size % 2 != 0 || size >= k4GiB || size < kMinOwnSize || head.Head().U32(kHeaderMagicAt) != kDSPOSImageMagic;
}

ResultCode DSPOSFileImage::LoadImageFileQuiet(const char* path) {
  // A file refused by its head leaves the same state as a failed load: no trailers and not valid.
  if (RulesOut(FileHead::Read(path))) {
    ClearTrailers();
    SetValid(false);
    return Result::kFileNotValid;
  }
  return LoadImageFile(path, SilentNotifier());
}

ResultCode DSPOSFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt) {
  ClearTrailers();
  if (data == nullptr) {
    SetValid(false);
    return Result::kInternalError;
  }
  // The size comes first because Parse takes its bounds from it. Storage is allocated only after
  // Parse accepts the data, so refused data is never copied.
  ResultCode rc = SetSize(size, DataStorage::kRelease);
  if (rc == kSuccess) rc = Parse(data);
  if (rc == kSuccess) {
    if (adopt) {
      // No copy is made here: the image works on the caller's bytes, and the cast only drops the
      // const.
      rc = SetExternalBuffer(const_cast<uint8_t*>(data));
    } else {
      rc = Allocate();
      if (rc == kSuccess && GetData() == nullptr) rc = Result::kInternalError;
      if (rc == kSuccess) std::memcpy(GetData(), data, static_cast<size_t>(size));
    }
  }
  // Runs last because by now the image has its own or adopted bytes to work on.
  if (rc == kSuccess) rc = FinishSignedLoad();
  if (rc != kSuccess) SetValid(false);
  return rc;
}

ResultCode DSPOSFileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  const MapRegionSource regions(map);
  MemoryRegion region;
  // An unusable map and a map without a DSP OS region give the same result.
  if (!regions.IsUsable() || regions.GetDSPOSRegion(&region) != kSuccess) return Result::kInternalError;
  return PlaceImageInRegion(this, region, regions);
}

void DSPOSFileImage::Print(Notifier* notifier, int32_t level) {
  if (notifier == nullptr || !IsValid()) return;
  dspos_.Print(notifier, level);
  PrintSignatures(notifier, level, "DSP OS");
}

}  // namespace VTX_PXK
