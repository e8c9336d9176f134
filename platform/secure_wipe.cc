/*
 * Writes zeros through a volatile pointer, so the stores count as observable.
 */
#include "platform/secure_wipe.h"

namespace VTX_PXK {

void SecureWipe(void* data, size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size--) *p++ = 0;
}

}  // namespace VTX_PXK
