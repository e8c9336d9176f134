#pragma once
// Test support for the loader's transfers over a scripted transport:
// patterned bytes, joining them, and a fixture with a chosen packet size and
// a temporary folder.
#include <string>

#include "scripted_loader_fixture.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace loader_transfer_test {

inline Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 7));
  return b;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class LoaderTransferTest : public ScriptedLoaderTest {
 protected:
  /// Packets whose max payload is `payload` bytes.
  void MaxPayload(uint32_t payload) { transport.maxPacket = payload + 16; }
  test_support::TempDir dir;
};

}  // namespace loader_transfer_test
}  // namespace VTX_PXK
