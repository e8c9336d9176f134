#pragma once
#include <cstddef>

namespace VTX_PXK {

/// Overwrites `size` bytes with zeros in a way the compiler cannot drop,
/// for buffers that held a password.
void SecureWipe(void* data, size_t size);

}  // namespace VTX_PXK
