#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Flash kinds: word 0 of a flash configuration slot, and so of the whole
/// flash configuration record (its first slot).
constexpr uint32_t kFlashKindNOR = 0;
constexpr uint32_t kFlashKindNAND = 1;
constexpr uint32_t kFlashKindEMMC = 2;

/// What erased flash that was never written reads as on a map of this kind
/// (`blocks`: the map counts flash in blocks): 0x00 on eMMC, 0xFF on NAND and NOR.
constexpr uint8_t ErasedFlashValue(bool blocks, uint32_t flashKind) {
  return blocks && flashKind == kFlashKindEMMC ? 0x00 : 0xFF;
}

}  // namespace VTX_PXK
