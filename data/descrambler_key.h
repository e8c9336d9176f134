#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The key table of the secondary-processor script descrambler (device data).
const uint32_t kDescramblerKeyLength = 1024;
extern const uint8_t kDescramblerKey[kDescramblerKeyLength];

/// True while the shipped key is the synthetic placeholder.
extern const bool kDescramblerKeyIsPlaceholder;

}  // namespace VTX_PXK
