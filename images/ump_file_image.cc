/*
 * Loads a UMP package, checks its header against its size and opens the ELF image inside. Both
 * load paths fill the image's own storage, then run Parse on it, then FillTrailerCrc, which needs
 * the valid mark that Parse sets. RulesOut allows an early refusal from the file's head, and Print
 * reports the header and the ELF metrics.
 */
#include "images/ump_file_image.h"

#include "core/file_head.h"

#include "core/byte_view.h"
#include "crypto/crc32.h"
#include "hardware/version_format.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kUMPNameSize = 32;

}  // namespace

// With null `data` it parses the image's own storage, as the load methods do.
ResultCode UMPFileImage::Parse(const uint8_t* data, uint64_t size) {
  if (data == nullptr) {
    data = GetData();
    size = data != nullptr ? GetSize() : 0;
  }
  ByteView v(data, size);
  if (v.U32(0, 0) != kUMPHeaderMagic || !v.Has(0, 4)) return FailLoad(16);
  ResultCode rc = SetNumRegions(1);
  if (rc != kSuccess) return FailLoad(rc);
  const uint32_t version = v.U32(4);
  if ((version >> 16) != 1) return FailLoad(16);
  const uint32_t minor = version & 0xFFFF;
  const uint32_t headerLength = v.U32(8);
  header_.Clear();
  uint32_t copy = kUMPHeaderSize;
  // A shorter header is accepted up to minor version 1, its missing fields staying cleared; a
  // longer one from minor version 3, its extra bytes not copied. Minor version 2 needs the exact
  // size.
  if (headerLength < kUMPHeaderSize) {
    if (minor > 1) return FailLoad(16);
    copy = headerLength;
  } else if (headerLength > kUMPHeaderSize && minor < 3) {
    return FailLoad(16);
  }
  // Bytes the package does not hold read as zero.
  if (copy > size) copy = static_cast<uint32_t>(size);
  header_.Set(data, copy);
  // The three parts must fill the package exactly: 100 + 5000 + 60 fits only 5160 bytes. This also
  // keeps the range handed to the ELF image inside the data.
  const uint64_t expected = uint64_t(headerLength) + header_.GetDataSize() + header_.GetAdditionalLength();
  if (expected != size) return FailLoad(123);
  SetValid(true);
  if (!elf_) elf_.reset(new ElfImage());
  elf_->Open(data + headerLength, header_.GetDataSize());
  return kSuccess;
}

ResultCode UMPFileImage::FillTrailerCrc() {
  if (!IsValid()) return Result::kInternalError;
  uint8_t* data = GetData();
  const uint64_t size = GetSize();
  if (data == nullptr || size < 4) return Result::kInternalError;
  MutableByteView v(data, size);
  const uint32_t last = v.View().U32(size - 4);
  // All zeros or all ones count as a trailer not yet filled in; another value is kept and not
  // compared. For 1000 bytes the CRC covers the first 996 and goes into the last 4.
  if (last == 0 || last == 0xFFFFFFFFu) v.PutU32(size - 4, ~Crc32Update(0xFFFFFFFFu, data, size - 4));
  return kSuccess;
}

ResultCode UMPFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size) {
  if (data == nullptr) return FailLoad(2);
  ResultCode rc = SetSize(size, DataStorage::kAllocate);
  if (rc == kSuccess) rc = WriteData(0, size, data);
  // Null makes Parse read the stored copy, not the caller's buffer.
  if (rc == kSuccess) rc = UMPFileImage::Parse(nullptr, 0);
  if (rc == kSuccess) rc = FillTrailerCrc();
  return rc == kSuccess ? kSuccess : FailLoad(rc);
}

ResultCode UMPFileImage::LoadImageFile(const char* path, Notifier* notifier) {
  ResultCode rc = LoadFile(path, notifier, ImageSize::kFitFile, 0, 0);
  if (rc == kSuccess) rc = UMPFileImage::Parse(nullptr, 0);
  if (rc == kSuccess) rc = FillTrailerCrc();
  return rc == kSuccess ? kSuccess : FailLoad(rc);
}

// A head that cannot rule anything out gives false, which leaves the decision to the full load.
bool UMPFileImage::RulesOut(const FileHead& head) {
  uint32_t magic = 0;
  return head.CanRuleOut() && (!head.Head().ReadU32(0, &magic) || magic != kUMPHeaderMagic);
}

ResultCode UMPFileImage::LoadImageFileQuiet(const char* path) {
  // The same code Parse gives for a wrong magic, so callers see no difference.
  if (RulesOut(FileHead::Read(path))) return FailLoad(16);
  return UMPFileImage::LoadImageFile(path, SilentNotifier());
}

void UMPFileImage::Print(Notifier* notifier, int32_t /*level*/) {
  if (notifier == nullptr || !IsValid()) return;
  char version[kVersionTextSize];
  notifier->Print("\n");
  notifier->Print("UMP File\n");
  notifier->Print("    Name: %.*s\n", static_cast<int>(kUMPNameSize), header_.GetNameField());
  notifier->Print("    Size: %i\n", static_cast<int>(header_.GetDataSize()));
  (void)FormatVersion(header_.GetVersion(), 1, version,
                      sizeof(version));  // on a too-small buffer the text is left empty
  notifier->Print("    Version: %s\n", version);
  notifier->Print("\n");
  notifier->Print("    ELF Metrics\n");
  NoteMetricsRecord none;
  // An empty record stands in when there is no ELF image, so the lines below need no null checks.
  const NoteMetricsRecord& m = elf_ ? elf_->GetMetrics() : none;
  (void)FormatVersion(m.GetVersion(), 1, version, sizeof(version));  // on a too-small buffer the text is left empty
  notifier->Print("        Metrics Version: %s\n\n", version);
  notifier->Print("        Application UUID: ");
  for (int i = 0; i < 16; ++i) notifier->Print("%02x", m.GetAppUUID()[i]);
  notifier->Print("\n        Vendor UUID: ");
  for (int i = 0; i < 16; ++i) notifier->Print("%02x", m.GetVendorUUID()[i]);
  // The precision bounds the fields, which need not end in a zero.
  notifier->Print("\n\n        Build Date: %.12s\n", reinterpret_cast<const char*>(m.GetBuildDate()));
  notifier->Print("        Build Time: %.12s\n", reinterpret_cast<const char*>(m.GetBuildTime()));
}

}  // namespace VTX_PXK
