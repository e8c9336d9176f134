#pragma once
#include <cstdint>
#include <vector>

namespace VTX_PXK {
namespace test_support {

/// The encrypted-dump container built from its format rules: "FORM", the
/// big-endian length of the rest, "VXDM", then the "EDMP" and "EKEY"
/// sections (tag, big-endian length, bytes, a 0 pad byte for odd lengths).
std::vector<uint8_t> BuildFormContainer(const std::vector<uint8_t>& dump, const std::vector<uint8_t>& key);

}  // namespace test_support
}  // namespace VTX_PXK
