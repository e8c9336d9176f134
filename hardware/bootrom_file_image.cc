/*
 * Loads a bootrom image from a path or a memory buffer, finds its metrics record and hands that to
 * a Bootrom object, then places, prints or hashes the image. Both loaders go through ParseMetrics
 * unless an earlier check ends the load, and FindMetrics turns the address stored beside a marker
 * into a file position. LoadFromMemory first undoes a swapped byte order, and swapped_ tells
 * ParseMetrics about it. SetRegionsFromMap needs a loaded image, and must precede ComputeHash for
 * metrics below 4.13, whose padding length comes from the region.
 */
#include "hardware/bootrom_file_image.h"

#include "core/file_head.h"

#include <algorithm>
#include <cstring>

#include "core/byte_view.h"
#include "crypto/sha1.h"
#include "hardware/bootrom_metrics_locator.h"
#include "hardware/hwv_class_table.h"
#include "hardware/memory_map.h"
#include "platform/input_file.h"

namespace VTX_PXK {

namespace {

// Packs a version so that plain integer comparison orders it: V(4, 13) is 0x0004000D.
constexpr uint32_t V(uint32_t major, uint32_t minor) { return (major << 16) | minor; }

// Swapping is its own inverse, and an odd last byte stays put: 01 02 03 becomes 02 01 03.
void SwapBytesOf16(uint8_t* p, uint64_t length) {
  for (uint64_t i = 0; i + 1 < length; i += 2) std::swap(p[i], p[i + 1]);
}

// Turns 01 02 03 04 into 03 04 01 02. A second call restores the input, which ParseMetrics relies
// on; up to three trailing bytes are left alone.
void SwapHalvesOf32(uint8_t* p, uint64_t length) {
  for (uint64_t i = 0; i + 3 < length; i += 4) {
    std::swap(p[i], p[i + 2]);
    std::swap(p[i + 1], p[i + 3]);
  }
}

/// SHA-1 fed in pieces, keeping the total length.
class HashStream {
 public:
  HashStream() { Sha1Init(&ctx_); }
  void Add(const uint8_t* p, uint64_t n) {
    while (n > 0) {
      // Sha1Update gets its length as an int32_t, so larger inputs go in steps of at most 1 GiB.
      int32_t step = static_cast<int32_t>(std::min<uint64_t>(n, 1u << 30));
      Sha1Update(&ctx_, p, step);
      p += step;
      n -= static_cast<uint64_t>(step);
      total_ += step;
    }
  }
  // Hashes n copies of value without allocating them: 10000 bytes go in as 4096, 4096 and 1808.
  void AddFill(uint8_t value, uint64_t n) {
    uint8_t block[4096];
    memset(block, value, sizeof(block));
    while (n > 0) {
      uint64_t step = std::min<uint64_t>(n, sizeof(block));
      Add(block, step);
      n -= step;
    }
  }
  // Call this last and once, since the total length is needed to close the digest.
  void Finish(uint8_t digest[20]) { Sha1Final(&ctx_, digest, total_); }

 private:
  Sha1Context ctx_;
  int64_t total_ = 0;
};

}  // namespace

// A marker 0x11223344 stored as 33 44 11 22 reads back correctly here, which identifies the
// swapped order. Buffers too short to hold the word count as not swapped.
bool IsSwappedBootromImage(const uint8_t* bytes, uint64_t length) {
  ByteView f(bytes, length);
  if (length < kBootromWordOffset + 4) return false;
  const uint8_t* w = f.At(kBootromWordOffset, 4);
  // Bytes b1 b0 b3 b2 read as a word.
  const uint32_t swapped = static_cast<uint32_t>(w[1]) | (static_cast<uint32_t>(w[0]) << 8) |
                           (static_cast<uint32_t>(w[3]) << 16) | (static_cast<uint32_t>(w[2]) << 24);
  return swapped == kBootromWordMarker;
}

BootromFileImage::BootromFileImage() {}

BootromFileImage::~BootromFileImage() {}

// Reads the first bytes only when they rule a bootrom image out: without a
// container that places it elsewhere, the bootrom's marker stands at one of
// two fixed offsets near the start.
bool BootromFileImage::RulesOut(const FileHead& head) {
  static_assert(FileHead::kHeadBytes >= kBootromContainerHeadSize, "the head holds a container's head");
  const size_t got = head.headBytes < kBootromContainerHeadSize ? head.headBytes : kBootromContainerHeadSize;
  // When the head already covers the whole file there is nothing to save, so the full parse
  // decides; an unopened file is left for the loader to report.
  if (!head.opened || head.size <= got) return false;
  if (ClaimsBootromContainer(head.head, got, head.size)) return false;
  const ByteView f(head.head, got);
  uint32_t word = 0;
  if (f.ReadU32(kBootromMarkerOffset, &word) && word == kBootromMarker) return false;
  if (f.ReadU32(kBootromMarkerFallbackOffset, &word) && word == kBootromMarker) return false;
  return true;
}

ResultCode BootromFileImage::LoadAndParse(const char* path) {
  SetValid(false);
  // The result the parse of the whole file would give, without loading it.
  if (RulesOut(FileHead::Read(path))) return Result::kFileNotValid;
  ResultCode rc = LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  return ParseMetrics();
}

// On success, container and metrics are positions in the file. On failure, markerMissing separates
// an absent marker from other causes. With markerAtContainerOnly the fallback position is not
// tried.
bool BootromFileImage::FindMetrics(bool markerAtContainerOnly, uint32_t* container, uint64_t* metrics,
                                   bool* markerMissing) {
  *markerMissing = false;
  const uint8_t* data = GetData();
  const uint64_t size = GetSize();
  if (data == nullptr || !LocateBootromMetrics(data, size, container)) return false;
  ByteView f(data, size);
  if (static_cast<uint64_t>(*container) + 64 > size) return false;
  uint64_t block = static_cast<uint64_t>(*container) + kBootromMarkerOffset;
  if (f.U32(block) != kBootromMarker) {
    *markerMissing = true;
    if (markerAtContainerOnly) return false;
    // Unlike the first position, this one counts from the start of the file, not from the
    // container.
    block = kBootromMarkerFallbackOffset;
    if (f.U32(block) != kBootromMarker) return false;
    *markerMissing = false;
  }
  const uint32_t load = f.U32(block + 4), address = f.U32(block + 8);
  // The two words after the marker are the load address and the metrics address. Their mapping is
  // anchored at the container, so the load address corresponds to the container's position.
  mapping_.SetOffset(load - *container);
  *metrics = mapping_.Unmap(address);
  // The address comes from the file, so a position past the end is refused before anyone forms a
  // pointer from it.
  return *metrics < size;
}

ResultCode BootromFileImage::ParseMetrics() {
  SetValid(false);
  uint32_t container = 0;
  uint64_t m = 0;
  bool markerMissing = false;
  if (!FindMetrics(false, &container, &m, &markerMissing)) return Result::kFileNotValid;
  uint8_t* data = GetData();
  const uint64_t size = GetSize();
  ByteView record(data + m, size - m);
  const uint32_t version = record.U32(0);
  const uint32_t bootromSize = record.U32(164);

  ResultCode rc;
  // Past this branch the file holds at least bootromSize bytes, which keeps the tail computed
  // below inside the data.
  if (version < V(4, 13) || bootromSize == 0 || size < bootromSize) {
    rc = bootrom_.LoadMetrics(data + m, static_cast<size_t>(size - m));
  } else if (version >= V(4, 14) && (record.U32(132) & 1) != 0) {
    // The HWV pairs and then the MCT fill the last bytes before the bootrom size.
    const int32_t pairs = static_cast<int32_t>(record.U32(144));
    // A count of 0xFFFFFFFF, the "no pairs" value, becomes -1 and is refused here.
    if (pairs < 0) return Result::kFileNotValid;
    const uint64_t pairBytes = 2ull * static_cast<uint32_t>(pairs);
    const uint64_t mctBytes = 4ull * record.U32(152);
    if (pairBytes + mctBytes > bootromSize) return Result::kFileNotValid;
    // Pairs take 2 bytes and the MCT size is in 32-bit words. With a bootrom size of 1000, 3 pairs
    // and 50 words, the pairs start at 794 and the MCT at 800. The sums are 64-bit, so large
    // counts cannot wrap past the check above.
    const uint64_t tail = bootromSize - pairBytes - mctBytes;
    // LoadFromMemory has already swapped everything after the header; swapping the tail again puts
    // it back as it was delivered.
    if (swapped_) SwapHalvesOf32(data + tail, pairBytes + mctBytes);
    rc = bootrom_.LoadMetricsExternal(data + m, static_cast<size_t>(size - m), data + tail + pairBytes,
                                      static_cast<size_t>(mctBytes), data + tail, static_cast<size_t>(pairBytes));
  } else {
    rc = Result::kFileNotValid;
  }
  if (rc != kSuccess) return rc;
  (void)bootrom_.SetReportedHardwareID(bootrom_.GetHardwareID());  // cannot fail
  const bool valid = bootrom_.IsValid();
  SetValid(valid);
  return valid ? kSuccess : Result::kFileNotValid;
}

// With useCallerMemory and an unswapped image the object works directly on buffer, which must then
// span capacity bytes and outlive its use here. Otherwise length bytes are copied.
ResultCode BootromFileImage::LoadFromMemory(uint8_t* buffer, uint32_t length, uint32_t capacity, bool useCallerMemory) {
  if (buffer == nullptr) {
    SetValid(false);
    return Result::kBadParameters;
  }
  // The source would be this object's own storage, which SetSize is about to replace; the current
  // image stays untouched.
  if (buffer == GetData()) return Result::kFileNotValid;
  if (capacity < kBootromMinCapacity || length > capacity) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  // A swapped image is restored in a copy, never in the caller's memory.
  const bool swapped = IsSwappedBootromImage(buffer, length);
  const bool external = useCallerMemory && !swapped;
  // Cleared before parsing, so that a flag from an earlier image cannot make ParseMetrics swap
  // this one's tail.
  swapped_ = 0;
  ResultCode rc = SetSize(capacity, external ? DataStorage::kRelease : DataStorage::kAllocate);
  if (rc == kSuccess) {
    if (external) {
      rc = SetExternalBuffer(buffer);
    } else if (GetData() == nullptr) {
      rc = Result::kOutOfMemory;
    } else {
      memcpy(GetData(), buffer, length);
    }
  }
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  uint8_t* data = GetData();
  if (swapped) {
    // Restore only the bytes that are there: the header per 16 bits, then
    // the whole words after it per 16-bit halves.
    const uint32_t head = std::min(length, kSwappedHeaderSize);
    SwapBytesOf16(data, head);
    if (length > kSwappedHeaderSize) SwapHalvesOf32(data + kSwappedHeaderSize, length - kSwappedHeaderSize);
    // Must be set before ParseMetrics runs, which consults it for the tail.
    swapped_ = 1;
  }
  // An image with this word is accepted as it is, without looking for metrics.
  if (ByteView(data, GetSize()).U32(4) == kBootromRawImageWord) return kSuccess;

  rc = ParseMetrics();
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  if (swapped_) {
    // The external tail is not part of the image.
    const MemoryConfigTable* mct = nullptr;
    uint32_t mctBytes = 0;
    if (bootrom_.GetMCT(&mct, &mctBytes) != kSuccess) {
      SetValid(false);
      return Result::kFileNotValid;
    }
    // CountHWVPairs gives 0 for "none", where GetHWVEntryCount would give 0xFFFFFFFF and spoil the
    // product. Only the pairs of the metrics count, since the MCT size is added separately.
    const uint64_t pairBytes = 2ull * bootrom_.CountHWVPairs(nullptr, true);
    const uint64_t bootromSize = bootrom_.GetBootromSize();
    if (pairBytes + mctBytes > bootromSize) {
      SetValid(false);
      return Result::kFileNotValid;
    }
    Truncate(bootromSize - pairBytes - mctBytes);
  }
  return kSuccess;
}

ResultCode BootromFileImage::SetRegionsFromMap(const FlashRegionMap* flashMap) {
  const DeviceRegionSource* regions = flashMap != nullptr ? flashMap->GetDeviceRegionSource() : nullptr;
  if (regions == nullptr) return Result::kBadParameters;
  MemoryRegion region;
  ResultCode rc = regions->GetBootromRegion(&region, 0);
  if (rc != kSuccess) return rc;
  const uint64_t bytes = region.GetLengthInBytes(*flashMap);
  if (GetSize() > bytes) return Result::kOSTooBig;
  // Keeps the full region length, clamped to 32 bits, as the padding target for ComputeHash; the
  // region placed below is shortened to the image size.
  padSize_ = static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFull));
  rc = SetNumRegions(1);
  if (rc != kSuccess) return rc;
  MemoryRegion placed = region;
  placed.SetLengthFromBytes(GetSize(), *flashMap);
  rc = SetRegion(0, placed);
  if (rc != kSuccess) return rc;
  return placed.IsValid() && IsValid() ? kSuccess : Result::kInvalidObject;
}

void BootromFileImage::PrintInfo(Notifier* notifier, int32_t level) const {
  if (!IsValid()) return;
  // Passing true for fromFile leaves device-only records as empty lines, since a file has no
  // device to ask.
  bootrom_.Print(notifier, level, 0, 0, true, GetHWVClassName);
}

// Hashes the image as if padded with 0xFF to its full size, leaving out the band-map words, the
// HWV pairs and the MCT, so changes to those do not alter the digest.
ResultCode BootromFileImage::ComputeHash(uint8_t digest[20]) {
  if (!IsValid() || !bootrom_.IsValid() || digest == nullptr) return Result::kFileNotValid;
  uint32_t container = 0;
  uint64_t m = 0;
  bool markerMissing = false;
  // Only the marker at the container is accepted here, so an image parsed through the fallback
  // position gets kNoBootrom.
  if (!FindMetrics(true, &container, &m, &markerMissing))
    return markerMissing ? Result::kNoBootrom : Result::kFileNotValid;
  const uint8_t* data = GetData();
  const uint64_t size = GetSize();
  if (size == 0) return Result::kFileNotValid;

  // From metrics 4.13 on the record states the size; older ones depend on the length
  // SetRegionsFromMap stored.
  const uint64_t padded = bootrom_.GetMetricsVersion() >= V(4, 13) ? bootrom_.GetBootromSize() : padSize_;
  if (padded == 0) return Result::kBadParameters;
  ByteView record(data + m, size - m);
  const uint64_t hwvOffset = record.U32(140);
  const uint64_t mctEnd = m + record.U32(148) + 4ull * record.U32(152);
  const uint64_t last = size - 1;

  HashStream h;
  // Clips the end to limit and adds nothing for an empty or reversed range, so offsets from the
  // record cannot lead past the data.
  auto range = [&](uint64_t from, uint64_t to, uint64_t limit) {
    to = std::min(to, limit);
    if (from < to) h.Add(data + from, to - from);
  };
  range(0, m + 128, size);              // up to the band-map words
  range(m + 132, m + hwvOffset, size);  // up to the HWV pairs
  range(mctEnd, last, last);            // after the MCT, without the last byte
  // The fill starts at the dropped last byte: size 1000 and padded 1024 give 25 bytes of 0xFF from
  // position 999.
  if (padded > last) h.AddFill(0xFF, padded - last);
  h.Finish(digest);
  return kSuccess;
}

}  // namespace VTX_PXK
