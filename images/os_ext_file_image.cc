/*
 * Loads, saves and places an OS-extension image. A file is checked through its header and
 * sub-block chain, then for a trailer, and only then read whole; a buffer is checked by its header
 * and cut to the length stated there. Both loads end with the signature check and leave the image
 * invalid on failure, which SaveImageFile and Print rely on.
 */
#include "images/os_ext_file_image.h"

#include <cstdio>

#include "core/byte_view.h"
#include "core/output_file.h"
#include "images/map_region_source.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kMaxMajorVersion = 1;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

/// Reads the header and walks the sub-blocks {tag 0 or 1, length, bytes}
/// until their total reaches the data length.
[[nodiscard]] ResultCode CheckStream(FILE* file, uint32_t* version) {
  uint8_t header[kOSExtHeaderSize];
  if (fread(header, 1, sizeof(header), file) != sizeof(header)) return Result::kReadFailed;
  if (Le32(header) != kOSExtImageMagic) return Result::kFileNotValid;
  *version = Le32(header + 4);
  // The major version is the upper half: 0x00010005 passes, 0x00020000 does not.
  if ((*version >> 16) > kMaxMajorVersion) return Result::kLoaderTooOld;
  const uint64_t dataLength = Le32(header + 8);
  // Each block counts its 8-byte head too: two blocks of 8 bytes make 32 and end the walk over a
  // data length of 32. The head alone moves the total on, so blocks of length 0 cannot hold up the
  // loop.
  for (uint64_t total = 0; total < dataLength;) {
    uint8_t head[8];
    if (fread(head, 1, sizeof(head), file) != sizeof(head)) return Result::kReadFailed;
    const uint32_t tag = Le32(head), length = Le32(head + 4);
    if (tag > 1 || length > dataLength) return Result::kReadFailed;
    if (fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0) return Result::kReadFailed;
    total += static_cast<uint64_t>(length) + 8;
  }
  return kSuccess;
}

}  // namespace

bool OSExtFileImage::RulesOut(const FileHead& head) {
  if (!head.CanRuleOut()) return false;
  const ByteView bytes = head.Head();
  uint32_t magic = 0, version = 0;
  if (head.size < kOSExtHeaderSize || !bytes.ReadU32(0, &magic) || magic != kOSExtImageMagic) return true;
  if (!bytes.ReadU32(4, &version) || (version >> 16) > kMaxMajorVersion) return false;
  // The CRC update after the read needs a trailer before the CRC word.
  return !SignedFileImage::TailShowsTrailer(head);
}

ResultCode OSExtFileImage::LoadImageFileQuiet(const char* path) {
  ClearTrailers();
  SetValid(false);
  if (path == nullptr) return Result::kBadParameters;
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return Result::kOpenFailed;
  // The walk leaves version_ set once the magic has matched, even if a later step fails.
  ResultCode rc = CheckStream(file, &version_);
  // A file without a trailer is refused before its bytes are read, as the
  // CRC update after the read would refuse it.
  if (rc == kSuccess && !SignedFileImage::TailShowsTrailer(FileHead::Read(path))) rc = Result::kFileNotValid;
  if (rc == kSuccess) rc = FileImage::LoadStreamQuiet(file, ImageSize::kFitFile, 0, 0);
  // Failures up to here are carried in rc rather than returned, so the stream is closed on each
  // path.
  fclose(file);
  if (rc == kSuccess) rc = UpdateTrailerCrc();
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) SetValid(false);
  return rc;
}

ResultCode OSExtFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt) {
  ClearTrailers();
  SetValid(false);
  if (data == nullptr) return Result::kInternalError;
  const ByteView view(data, size);
  uint32_t magic = 0, version = 0, dataLength = 0;
  if (!view.ReadU32(0, &magic) || magic != kOSExtImageMagic) return Result::kFileNotValid;
  if (!view.ReadU32(4, &version) || !view.ReadU32(8, &dataLength)) return Result::kFileNotValid;
  if ((version >> 16) > kMaxMajorVersion) return Result::kLoaderTooOld;
  // Widened first, so a data length near 0xFFFFFFFF cannot wrap and pass the size test. A data
  // length of 0x1000 takes 4096 + 196 = 4292 bytes; what follows in the buffer is ignored.
  const uint64_t total = static_cast<uint64_t>(dataLength) + kOSExtOverhead;
  if (size < total) return Result::kFileNotValid;
  // Set only after the header checks, so a refused header leaves the former version.
  version_ = version;
  ResultCode rc = TakeBuffer(data, total, adopt ? BufferUse::kAdopt : BufferUse::kCopy);
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) SetValid(false);
  return rc;
}

ResultCode OSExtFileImage::SaveImageFile(const char* path) {
  if (!IsValid()) return Result::kInternalError;
  if (path == nullptr) return Result::kBadParameters;
  OutputFile out;
  if (!out.Open(path, false)) return Result::kOpenFailed;
  ResultCode rc = FileImage::WriteStream(out.Stream());
  // A failed write is abandoned and its code returned, so a partial image is never committed.
  if (rc != kSuccess) {
    out.Abandon();
    return rc;
  }
  return out.Commit() ? kSuccess : Result::kWriteFailed;
}

ResultCode OSExtFileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  const MapRegionSource regions(map);
  MemoryRegion region;
  // A map without a source and one without an extended region give the same code.
  if (!regions.IsUsable() || regions.GetOSExtendedRegion(&region) != kSuccess) return Result::kInternalError;
  return PlaceImageInRegion(this, region, regions);
}

void OSExtFileImage::Print(Notifier* notifier, int32_t level) {
  if (notifier == nullptr || !IsValid()) return;
  notifier->Print("OS Extended:\n");
  if (level >= 2) notifier->Print("    Data Length:       0x%X\n", static_cast<uint32_t>(GetSize()));
  notifier->Print("\n");
}

}  // namespace VTX_PXK
