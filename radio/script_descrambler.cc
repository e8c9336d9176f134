/*
 * XORs a block in place with key bytes; byte 0 stays unchanged, so a second pass restores the
 * block.
 */
#include "radio/script_descrambler.h"

#include "data/descrambler_key.h"

namespace VTX_PXK {

int32_t DescrambleScriptBlockWithKey(uint8_t* data, int32_t length, const uint8_t key[1024]) {
  if (length <= 0 || data == nullptr) return 0;
  // The start is at most 4 * 255 = 1020, inside the table.
  int32_t p = 4 * int32_t(data[0]);
  for (int32_t i = 1; i < length; ++i) {
    data[i] ^= key[p];
    p = (p + 1) & 1023;
  }
  return p;
}

int32_t DescrambleScriptBlock(uint8_t* data, int32_t length) {
  return DescrambleScriptBlockWithKey(data, length, kDescramblerKey);
}

}  // namespace VTX_PXK
