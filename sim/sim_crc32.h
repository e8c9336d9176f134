#pragma once
// The simulator's CRC-32 (the zlib value), fast where the processor has
// carry-less multiply. The simulator keeps its own: it checks the product's
// framing, so it must not share the product's code.
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {
namespace sim {

/// zlib's crc32(crc, data, n), for any n.
uint32_t SimCrc32(uint32_t crc, const uint8_t* data, size_t n);

/// zlib's crc32 without the carry-less path (the tests compare the two).
uint32_t SimCrc32Plain(uint32_t crc, const uint8_t* data, size_t n);

}  // namespace sim
}  // namespace VTX_PXK
