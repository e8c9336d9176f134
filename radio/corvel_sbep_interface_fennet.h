#pragma once
#include "radio/corvel_sbep_interface_dulmar.h"

namespace VTX_PXK {

/// The third link-protocol variant (fennet platform): the second variant's
/// frames with a flash kernel of its own.
class CorvelSBEPInterface_Fennet : public CorvelSBEPInterface_Dulmar {
 public:
  explicit CorvelSBEPInterface_Fennet(CorvelTMPInterface* tunnel) : CorvelSBEPInterface_Dulmar(tunnel) {}

  uint32_t GetKernelLoadAddress() override;
  uint32_t GetKernelSize() override;
  const uint8_t* GetKernelImage() override;
};

}  // namespace VTX_PXK
