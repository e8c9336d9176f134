#include "radio/corvel_sbep_interface_fennet.h"

#include "data/corvel_kernels.h"

namespace VTX_PXK {

uint32_t CorvelSBEPInterface_Fennet::GetKernelLoadAddress() { return GetCorvelKernel(kCorvelKernelFennet).loadAddress; }

uint32_t CorvelSBEPInterface_Fennet::GetKernelSize() { return GetCorvelKernel(kCorvelKernelFennet).size; }

const uint8_t* CorvelSBEPInterface_Fennet::GetKernelImage() { return GetCorvelKernel(kCorvelKernelFennet).bytes; }

}  // namespace VTX_PXK
