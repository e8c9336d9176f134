/*
 * Loads an image that has a magic word at byte 4, its load address at byte 8 and the address of
 * its metrics record at byte 12. Parse checks these, fills metrics_ and makes one region of the
 * whole image. The file load brings the bytes in first and parses the image's own data, while the
 * buffer load parses the caller's bytes and copies them afterwards. Both then rewrite the CRC word
 * and locate the signature trailers, without checking any signature.
 */
#include "images/ram_image_file_image.h"

#include "core/byte_view.h"
#include "core/file_head.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

constexpr uint64_t kMinOwnSize = 1024;
// Equals 180 + 188 + 188 + 4, the bytes that the three trailers and the CRC word take together.
constexpr uint64_t kMinBufferSize = 560;

const char* ImageTypeName(uint32_t type) {
  static const char* const names[] = {"insecure\n", "secure\n", "non-image\n", "BRL\n",     "EDW\n", "STP\n",
                                      "ASIC\n",     "corvel\n", "RMA\n",       "desktop\n", "fix\n"};
  // Types count from 1, so type 4 gives names[3], "BRL". The range test keeps 0 and values above
  // 11 out of the table.
  return type >= 1 && type <= 11 ? names[type - 1] : "unknown\n";
}

}  // namespace

ResultCode RamImageFileImage::Parse(const uint8_t* data, uint64_t size) {
  bool own = false;
  const ResultCode started = StartParse(&data, &size, kMinOwnSize, &own);
  if (started != kSuccess) return started;
  const ByteView image(data, size);
  uint32_t magic = 0, load = 0, metricsAddress = 0;
  if (!image.ReadU32(4, &magic) || magic != kRamImageMagic) return Result::kFileNotValid;
  if (!image.ReadU32(8, &load) || !image.ReadU32(12, &metricsAddress)) return Result::kFileNotValid;
  loadAddress_ = load;
  // Turns an address into an offset: load 0x42000000 and metrics 0x42000400 give 0x400. A metrics
  // address below the load address wraps to a large value, such as 0xFFFFFFFC for 4 bytes below,
  // which the size check then refuses.
  const uint32_t offset = metricsAddress - load;
  metricsOffset_ = offset;
  if (offset > size) return Result::kFileNotValid;
  ResultCode rc = metrics_.SetMetrics(image.Sub(offset, size - offset), -1);
  if (rc != kSuccess) return rc;
  rc = SetNumRegions(1);
  if (rc == kSuccess) rc = SetRegion(0, MemoryRegion(0, static_cast<uint32_t>(size), false));
  SetValid(false);
  if (rc != kSuccess) return rc;
  if (own && size != GetSize()) return Result::kFileNotValid;
  SetValid(true);
  return kSuccess;
}

bool RamImageFileImage::RulesOut(const FileHead& head) {
  // When the head cannot settle the matter, the load goes on and reports its own error.
  if (!head.CanRuleOut()) return false;
  const uint64_t size = head.size;
  return size % 4 != 0 || size < kMinOwnSize || head.Head().U32(4) != kRamImageMagic;
}

ResultCode RamImageFileImage::LoadImageFileQuiet(const char* path) {
  ClearTrailers();
  if (RulesOut(FileHead::Read(path))) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  ResultCode rc = FileImage::LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  if (rc == kSuccess && GetSize() % 4 != 0) rc = Result::kFileNotValid;
  if (rc == kSuccess) rc = Parse(nullptr, GetSize());
  // Has to follow Parse, because the CRC step refuses an image that is not marked valid.
  if (rc == kSuccess) rc = UpdateTrailerCrc();
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) SetValid(false);
  return rc;
}

ResultCode RamImageFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size) {
  ClearTrailers();
  SetValid(false);
  if (data == nullptr) return Result::kInternalError;
  ResultCode rc = Parse(data, size);
  if (rc == kSuccess && size < kMinBufferSize) rc = Result::kFileNotValid;
  // The copy comes before the CRC step, which writes into the image's own bytes and must not touch
  // the caller's.
  if (rc == kSuccess) rc = TakeBuffer(data, size, BufferUse::kCopy);
  if (rc == kSuccess) rc = UpdateTrailerCrc();
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) SetValid(false);
  return rc;
}

void RamImageFileImage::Print(Notifier* n, int32_t level) {
  if (n == nullptr || !IsValid()) return;
  const RamImageMetrics& m = metrics_;
  const uint32_t format = m.GetFormatVersion();
  n->Print("RamImage (Format Version %d.%d)\n", format >> 16, format & 0xFFFF);
  if (level < 2) {
    n->Print("\n");
    return;
  }
  const uint32_t protocol = m.GetProtocolVersion();
  n->Print("    BootImageProtocol  %d.%d\n", protocol >> 16, protocol & 0xFFFF);
  n->Print("    Image Type:        ");
  n->Print("%s", ImageTypeName(m.GetImageType()));
  const uint32_t transport = m.GetTransportType();
  n->Print(transport == 2   ? "    Transport Type:    USB\n"
           : transport == 1 ? "    Transport Type:    serial\n"
                            : "    Transport Type:    none\n");
  // Each of these lines has its own least format version: 0x00010005, shown as 1.5, prints the RAM
  // size and the AuthType and skips the rest.
  if (format >= 0x00010004u) n->Print("    RAM Size:          0x%X\n", m.GetRAMSize());
  if (format >= 0x00010005u) n->Print("    AuthType:          0x%X\n", m.GetAuthType());
  if (format >= 0x00010006u) n->Print("    PXK Version:       0x%X\n", m.GetPXKVersion());
  if (format >= 0x00010007u) n->Print("    Corvel tunnel:    %d\n", m.HasCorvelTunnel() ? 1 : 0);
  if (format >= 0x00010008u) n->Print("    BlockMap Version:  0x%X\n", m.GetBlockMapVersion());
  PrintSignatures(n, level, "RamImage");
}

}  // namespace VTX_PXK
