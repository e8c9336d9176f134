#include "hardware/mapping.h"

namespace VTX_PXK {

Mapping::~Mapping() {}

}  // namespace VTX_PXK
