#pragma once
// What the container's source files share: the field offsets of its records,
// the layout of the signature block, the first version-2 header number, the
// chunk magic test, the structure budget and the error message helper.
#include <cstdint>

#include "core/notifier.h"
#include "images/tesk_file_image.h"

namespace VTX_PXK {
namespace tesk_detail {

// Field offsets of the container's records.
struct V1MainHeaderField {
  static constexpr uint32_t kMagic = 0, kVersion = 8, kChunkCount = 12, kHeadersLength = 16, kDataChecksum = 20,
                            kV2Offset = 24;
};
struct V1ChunkField {
  static constexpr uint32_t kMagic = 0, kVersion = 8, kRunCount = 12, kBlockSize = 16, kDeviceNumber = 20,
                            kPartNumber = 24, kChecksum = 28, kFlags = 32;
};
struct V1RunField {
  static constexpr uint32_t kStartBlock = 0, kBlockCount = 4;
};
struct V2MainHeaderField {
  static constexpr uint32_t kMagic = 0, kVersion = 8, kHeaderSize = 12, kChunkCount = 16, kHeadersLength = 20;
};
struct V2ChunkField {
  static constexpr uint32_t kMagic = 0, kVersion = 4, kHeaderLength = 8, kType = 12, kRunOffset = 16, kRunCount = 20,
                            kMappingOffset = 24, kMappingCount = 28, kBlockSize = 40;
};
struct HWVMappingField {
  static constexpr uint32_t kLength = 0, kId = 4, kEntryCount = 8, kEntryStride = 12, kEntryOffset = 16;
};
struct V2RunField {
  static constexpr uint32_t kMagic = 0, kLength = 4, kStartBlock = 8, kBlockCount = 12;
};

// Signature block: the two EC trailers the container parser checks.
constexpr uint32_t kEC512Magic = 0xB5A60BFDu;
constexpr uint32_t kEC256Magic = 0xC6B71C0Eu;
constexpr uint32_t kECSignatureLength = 136;
constexpr uint32_t kEC512Start = 0;
constexpr uint32_t kEC256Start = 188;
constexpr uint32_t kECMagicOffset = 184;
constexpr uint32_t kSignerIdOffset = 32;
constexpr uint32_t kSignatureLengthOffset = 36;
constexpr uint32_t kSignatureOffset = 40;
constexpr uint32_t kSignerNameSize = 32;

/// Header version 2.0, the first with version-2 chunks.
constexpr uint32_t kV2 = 0x00020000u;

/// A chunk's "tesq" magic, in either byte order.
inline bool IsTesq(uint32_t magic) { return magic == kTESQMagic || magic == kTESQMagicSwapped; }

/// The bytes every version-2 structure takes out of the header area. A
/// header area of n bytes cannot describe more than n bytes of structures,
/// whatever offsets and lengths claim; the budget keeps a small file from
/// making the parser walk billions of overlapping records.
class StructureBudget {
 public:
  explicit StructureBudget(uint64_t bytes) : left_(bytes) {}
  bool Take(uint64_t count, uint64_t size) {
    if (size != 0 && count > left_ / size) return false;
    left_ -= count * size;
    return true;
  }

 private:
  uint64_t left_;
};

inline void Msg(Notifier* n, const char* text) { OrNullNotifier(n)->Message(MessageLevel::kError, text); }

}  // namespace tesk_detail
}  // namespace VTX_PXK
