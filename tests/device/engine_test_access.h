#pragma once
#include <cstdint>

#include "device/pxk_imp.h"

namespace VTX_PXK {

/// What tests may do to an engine that no caller can: put the state word
/// as a corrupted engine would hold it.
class PXK_ImpTestAccess {
 public:
  static void ForceState(PXK_Imp& engine, uint32_t value) { engine.state_ = static_cast<EngineState>(value); }
};

}  // namespace VTX_PXK
