#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Descrambles the script block of a secondary-processor flash file in place:
/// byte 0 selects the start position 4 × byte 0 in the 1024-byte key table,
/// every later byte is XORed with the next key byte (wrapping). Scrambling is
/// the same operation. Returns the key position after the last byte.
int32_t DescrambleScriptBlock(uint8_t* data, int32_t length);

/// The same with an explicit 1024-byte key table.
int32_t DescrambleScriptBlockWithKey(uint8_t* data, int32_t length, const uint8_t key[1024]);

}  // namespace VTX_PXK
