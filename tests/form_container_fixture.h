#pragma once
#include <cstdint>
#include <vector>

namespace VTX_PXK {
namespace test_support {

/// The encrypted-dump container built from its format rules: "FORM", the
/// big-endian length of the rest, "VXDM", then the "EDMP" and "EKEY"
/// sections (tag, big-endian length, bytes, a 0 pad byte for odd lengths).
std::vector<uint8_t> BuildFormContainer(const std::vector<uint8_t>& dump, const std::vector<uint8_t>& key);

/// The "EDMP" and "EKEY" sections of such a container, read by the same
/// rules; false when `container` is not one.
bool ReadFormContainer(const std::vector<uint8_t>& container, std::vector<uint8_t>* dump, std::vector<uint8_t>* key);

/// The simulated loader's encrypted dump stream undone: the byte at stream
/// position p is XORed with byte p % 20 of SHA-1(key, p / 20 as 8
/// little-endian bytes).
std::vector<uint8_t> SimDumpPlain(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& key);

}  // namespace test_support
}  // namespace VTX_PXK
