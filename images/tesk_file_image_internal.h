#pragma once
// What the container's source files share: the layout of the signature
// block, the first version-2 header number and the error message helper.
#include <cstdint>

#include "core/notifier.h"

namespace VTX_PXK {
namespace tesk_detail {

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

inline void Msg(Notifier* n, const char* text) { OrNullNotifier(n)->Message(MessageLevel::kError, text); }

}  // namespace tesk_detail
}  // namespace VTX_PXK
