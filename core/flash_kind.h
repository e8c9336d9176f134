#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Flash kinds: word 0 of a flash configuration slot, and so of the whole
/// flash configuration record (its first slot).
constexpr uint32_t kFlashKindNOR = 0;
constexpr uint32_t kFlashKindNAND = 1;
constexpr uint32_t kFlashKindEMMC = 2;

}  // namespace VTX_PXK
