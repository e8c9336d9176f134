/*
 * Reports OS extension presence as text, printing nothing until the state is valid.
 */
#include "hardware/os_ext.h"

namespace VTX_PXK {

void OSExt::Print(Notifier* n, int32_t /*level*/) const {
  if (!valid_ || !n) return;
  n->Print("OSExt");
  n->Print(present_ ? " * Present *\n" : " * Not present *\n");
  n->Print("\n");
}

}  // namespace VTX_PXK
