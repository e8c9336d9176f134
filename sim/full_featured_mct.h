#pragma once
// The memory configuration table of the full-featured NOR model (profile
// "nor-full"): the NOR layout with a DSP OS, an OS extension, an installer
// and an app store region besides the OS and the file system.
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// Family (bits 8..15 of the hardware id) of the model whose loader row has
/// every feature (restriction mask 0).
constexpr uint32_t kFullFeaturedFamily = 0x03;
/// Family of the model whose loader row lacks the HIS command (mask 0x8).
constexpr uint32_t kNoHISFamily = 0x04;

Bytes FullFeaturedNorMct();

}  // namespace sim
}  // namespace VTX_PXK
