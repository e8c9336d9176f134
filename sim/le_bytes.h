#pragma once
// Little-endian byte helpers of the simulated devices, byte by byte, with
// bounds checks; and the checksums the devices use (zlib CRC-32, OpenSSL
// SHA-1 and HMAC), kept apart from the product's own code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace sim {

using Bytes = std::vector<uint8_t>;

/// Appends little-endian fields to a byte vector.
struct LeWriter {
  Bytes& out;
  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Raw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n);
  }
  void Zeros(size_t n) { out.insert(out.end(), n, 0); }
};

/// Reads a little-endian u16 / u32 at `offset`; false when out of range.
bool ReadLe16(const uint8_t* data, size_t size, size_t offset, uint16_t* value);
bool ReadLe32(const uint8_t* data, size_t size, size_t offset, uint32_t* value);
/// Writes a little-endian u16 / u32 at `offset` of `out` (which must hold it).
void WriteLe16(Bytes& out, size_t offset, uint16_t value);
void WriteLe32(Bytes& out, size_t offset, uint32_t value);

/// The usual CRC-32 check word (zlib's crc32) of `n` bytes.
uint32_t CheckWord(const uint8_t* data, size_t n);
/// SHA-1 and HMAC-SHA-256 through OpenSSL.
constexpr size_t kSha1Size = 20;
void Sha1To(const uint8_t* data, size_t n, uint8_t digest[kSha1Size]);
Bytes Sha1(const uint8_t* data, size_t n);
Bytes HmacSha256(const Bytes& key, const uint8_t* data, size_t n);

/// Hex text of bytes (lower case) and back; FromHex fails on odd length or
/// a non-hex character.
std::string ToHex(const uint8_t* data, size_t n);
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }
bool FromHex(const std::string& text, Bytes* out);

}  // namespace sim
}  // namespace VTX_PXK
