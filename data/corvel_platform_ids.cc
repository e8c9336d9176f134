#include "data/corvel_platform_ids.h"

namespace VTX_PXK {

// PLACEHOLDER: synthetic ids from a range no real radio reports, for the
// simulated devices. Replace them with the real platform ids.
const CorvelPlatformIds kCorvelPlatformIds = {
    0x7C0E0001u,  // ostrel
    0x7C0E0002u,  // ostrel2plus
    0x7C0E0003u,  // ostrel2plusagps
    0x7C0E0004u,  // pellam
    0x7C0E0005u,  // fennet
};

const bool kCorvelPlatformIdsArePlaceholders = true;

}  // namespace VTX_PXK
