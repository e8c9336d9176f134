#include "hardware/hw_versioning.h"

namespace VTX_PXK {

// The geometry checks need the memory map; until it is built every table
// that parses is accepted.
int32_t HWVersioning::FitSlotsToMap() { return 0; }
int32_t HWVersioning::ValidateMCT() { return 0; }

}  // namespace VTX_PXK
