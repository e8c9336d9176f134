#pragma once
// Fixture generators for the small image kinds a plant image carries: LDR
// block chains, software part lists, label bodies and Qualcomm NV files,
// laid out from their format rules.
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

/// One LDR block: a head word, the payload length field, the flags and
/// the payload (left out when flag bit 0 is set), padded to 4 bytes.
struct LdrBlock {
  uint32_t lengthField;
  uint16_t flags;
  std::vector<uint8_t> payload;
};
std::vector<uint8_t> BuildLdrChain(const std::vector<LdrBlock>& blocks);

/// A software part list record of `size` bytes (at least 332): magic, count,
/// the names (NUL-terminated unless 16 characters), free entries 0xFF.
std::vector<uint8_t> BuildSwPartList(const std::vector<std::string>& names, uint32_t size = 856,
                                     uint32_t magic = 0xF81A91C2);

/// An 8192-byte label body with `slots[i]` in slot i (empty slots zero).
std::vector<uint8_t> BuildLabelBody(const std::vector<std::string>& slots);

/// Header words of a Qualcomm NV file.
struct QcnvFields {
  uint32_t magic = 0xC7D1BD2C;
  uint32_t version = 0x20000;
  int64_t dataLength = -1;  ///< default: the data's size
  uint32_t dataVersion = 0x01020304;
  uint32_t headerSize = 32;  ///< written (and the data placed) from version 2
  uint32_t hwidOffset = 0xFFFFFFFF;
  uint32_t spare1 = 0xA5A5A5A5, spare2 = 0x5A5A5A5A;
};
/// The header (16 bytes for versions below 0x20000, else headerSize bytes of
/// which at most 32 carry words), then the data.
std::vector<uint8_t> BuildQcnvFile(const QcnvFields& f, const std::vector<uint8_t>& data);

}  // namespace fixtures
}  // namespace VTX_PXK
