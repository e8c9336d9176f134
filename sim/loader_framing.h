#pragma once
// The device side of the loader packet framing: {u16 total length, code
// byte, argument byte, payload, u32 check word over everything before it}.
#include <cstddef>
#include <cstdint>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// One loader packet as the device sees it.
struct LoaderPacket {
  static constexpr size_t kOverhead = 8;
  static constexpr size_t kMaxSize = 16380;

  uint8_t code = 0;
  uint8_t argument = 0;
  Bytes payload;

  /// Why a received packet was refused.
  enum class Error { kNone, kTooShort, kLengthMismatch, kBadCheckWord };
  /// Parses a packet exactly `size` bytes long.
  static Error Parse(const uint8_t* data, size_t size, LoaderPacket* packet);
  /// The packet's bytes on the wire.
  Bytes Encode() const;
};

}  // namespace sim
}  // namespace VTX_PXK
