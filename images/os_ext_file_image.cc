#include "images/os_ext_file_image.h"

#include <cstdio>
#include <cstring>

#include "core/byte_view.h"
#include "core/output_file.h"
#include "images/image_region_source.h"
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
ResultCode CheckStream(FILE* file, uint32_t* version) {
  uint8_t header[kOSExtHeaderSize];
  if (fread(header, 1, sizeof(header), file) != sizeof(header)) return 19;
  if (Le32(header) != kOSExtImageMagic) return 16;
  *version = Le32(header + 4);
  if ((*version >> 16) > kMaxMajorVersion) return 10;
  const uint64_t dataLength = Le32(header + 8);
  for (uint64_t total = 0; total < dataLength;) {
    uint8_t head[8];
    if (fread(head, 1, sizeof(head), file) != sizeof(head)) return 19;
    const uint32_t tag = Le32(head), length = Le32(head + 4);
    if (tag > 1 || length > dataLength) return 19;
    if (fseeko(file, static_cast<off_t>(length), SEEK_CUR) != 0) return 19;
    total += static_cast<uint64_t>(length) + 8;
  }
  return 0;
}

}  // namespace

ResultCode OSExtFileImage::LoadImageFileQuiet(const char* path) {
  ClearTrailers();
  SetValid(false);
  if (path == nullptr) return 4;
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return 17;
  ResultCode rc = CheckStream(file, &version_);
  if (rc == 0) rc = FileImage::LoadStreamQuiet(file, true, 0, 0);
  fclose(file);
  if (rc == 0) rc = UpdateTrailerCrc();
  if (rc == 0) rc = VerifySignature(kSignatureBest, true);
  if (rc != 0) SetValid(false);
  return rc;
}

ResultCode OSExtFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size, bool adopt) {
  ClearTrailers();
  SetValid(false);
  if (data == nullptr) return 2;
  const ByteView view(data, size);
  uint32_t magic = 0, version = 0, dataLength = 0;
  if (!view.ReadU32(0, &magic) || magic != kOSExtImageMagic) return 16;
  if (!view.ReadU32(4, &version) || !view.ReadU32(8, &dataLength)) return 16;
  if ((version >> 16) > kMaxMajorVersion) return 10;
  const uint64_t total = static_cast<uint64_t>(dataLength) + kOSExtOverhead;
  if (size < total) return 16;
  version_ = version;
  ResultCode rc = SetSize(total, !adopt);
  if (rc == 0) {
    if (adopt) {
      rc = SetExternalBuffer(const_cast<uint8_t*>(data));
    } else if (GetData() == nullptr) {
      rc = 2;
    } else {
      std::memcpy(GetData(), data, static_cast<size_t>(total));
    }
  }
  if (rc == 0) rc = VerifySignature(kSignatureBest, true);
  if (rc != 0) SetValid(false);
  return rc;
}

ResultCode OSExtFileImage::SaveImageFile(const char* path) {
  if (!IsValid()) return 2;
  if (path == nullptr) return 4;
  OutputFile out;
  if (!out.Open(path, false)) return 17;
  ResultCode rc = FileImage::WriteStream(out.Stream());
  if (rc != 0) {
    out.Abandon();
    return rc;
  }
  return out.Commit() ? 0 : 20;
}

ResultCode OSExtFileImage::SetRegionsFromMap(const FlashRegionMap* map) {
  const MapRegionSource regions(map);
  MemoryRegion region;
  if (!regions.IsUsable() || regions.GetOSExtendedRegion(&region) != 0) return 2;
  return PlaceImageInRegion(this, region, regions);
}

void OSExtFileImage::Print(Notifier* notifier, int32_t level) {
  if (notifier == nullptr || !IsValid()) return;
  notifier->Print("OS Extended:\n");
  if (level >= 2) notifier->Print("    Data Length:       0x%X\n", static_cast<uint32_t>(GetSize()));
  notifier->Print("\n");
}

}  // namespace VTX_PXK
