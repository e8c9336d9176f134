/*
 * Keeps a private copy of a package header and decodes its fields on demand. Set accepts any
 * bytes, so callers run the two checks before relying on the contents.
 */
#include "hardware/ump_header.h"

#include <algorithm>
#include <cstring>

#include "core/byte_view.h"

namespace VTX_PXK {
void UMPHeader::Clear() { std::memset(raw_, 0, sizeof raw_); }

void UMPHeader::Set(const uint8_t* bytes, size_t length) {
  // Clearing comes before the copy, so the source must not lie inside this header's own bytes.
  Clear();
  if (bytes != nullptr) std::memcpy(raw_, bytes, std::min<size_t>(length, sizeof raw_));
}

uint32_t UMPHeader::GetMagic() const { return ByteView(raw_, sizeof raw_).U32(0); }
uint32_t UMPHeader::GetVersion() const { return ByteView(raw_, sizeof raw_).U32(4); }
uint32_t UMPHeader::GetHeaderLength() const { return ByteView(raw_, sizeof raw_).U32(8); }
uint32_t UMPHeader::GetDataSize() const { return ByteView(raw_, sizeof raw_).U32(12); }
uint32_t UMPHeader::GetAdditionalLength() const { return ByteView(raw_, sizeof raw_).U32(48); }

std::string UMPHeader::GetName() const {
  const char* name = GetNameField();
  // The bound matters because a name may fill all 32 bytes without a zero.
  return std::string(name, strnlen(name, 32));
}

ResultCode UMPHeader::CheckMagicAndVersion() const {
  if (GetMagic() != kUMPHeaderMagic || (GetVersion() >> 16) != 0x0001) return Result::kBadParameters;
  return kSuccess;
}

ResultCode UMPHeader::CheckHeaderLength() const {
  // Minor 1 allows 48 or 52 bytes but not 60, minor 2 exactly 52, and minor 3 allows 52 or 60.
  const uint32_t minor = GetVersion() & 0xFFFF;
  const uint32_t length = GetHeaderLength();
  if (length > kUMPHeaderSize && minor <= 2) return Result::kInternalError;
  if (length < kUMPHeaderSize && minor >= 2) return Result::kInternalError;
  return kSuccess;
}

}  // namespace VTX_PXK
