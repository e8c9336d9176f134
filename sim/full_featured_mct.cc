#include "sim/full_featured_mct.h"

#include "sim/bootrom_record.h"

namespace VTX_PXK {
namespace sim {

Bytes FullFeaturedNorMct() {
  MctBuilder b;
  b.BytesWords(3, 0, 0, {0x01000000u, 0x01FFFFFFu});           // flash chip 0
  b.Words(23, {0x01000000u, 0x0100FFFFu});                     // bootrom
  b.Words(2, {0x01010000u});                                   // OS dynamic
  b.Words(8, {0x10000u, 0x01BFFFFFu, 0x10000u});               // FS dynamic
  b.Words(18, {0x01C00000u, 0x01CFFFFFu});                     // DSP OS
  b.Words(19, {0x01D00000u, 0x01DFFFFFu});                     // OS extension
  b.Words(16, {0x01E00000u, 0x01EFFFFFu});                     // installer
  b.Words(14, {0x01F00000u, 0x01FDFFFFu, 0x10000u});           // app store
  b.Words(5, {0x10000u, 0x01FE0000u, 0x01FEFFFFu, 0x10000u});  // OS NV
  b.Words(10, {0x01FF0000u});                                  // password sector
  b.Entry(11, {0x01, 0x01});                                   // HWV pair
  return b.Finish();
}

}  // namespace sim
}  // namespace VTX_PXK
