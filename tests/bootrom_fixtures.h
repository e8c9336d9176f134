#pragma once
// Fixture generators for the records a device reports about itself (UMP
// partition headers, Trustzone blocks) and for bootrom metrics records,
// written from the record layouts apart from the product's readers.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metrics_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

/// A UMP header of `bytes` bytes (52 by default, more for longer layouts).
std::vector<uint8_t> UmpHeader(uint32_t version, uint32_t headerLength, uint32_t dataSize, const std::string& name,
                               uint32_t additionalLength, size_t bytes = 52);

/// Fields of a bootrom metrics record; the record is `length` bytes long
/// (the length word may be set apart, to make it lie).
struct BootromFields {
  uint32_t version = 0x00010000;
  uint32_t length = 128;
  int64_t lengthWord = -1;  ///< -1: the record's own length
  uint32_t bootromVersion = 0x01020304;
  uint32_t hardwareId = 0x00000400;
  std::string description = "Test board";
  std::string buildUser = "builder";
  std::string buildDate = "Jan  1 2026";
  std::string buildTime = "12:34:56";
  uint32_t securityDisabled = 0;
  uint16_t bandHeader = 0;
  uint16_t bands = 0;
  /// Words at offsets from 132 on: (offset, value).
  std::vector<std::pair<uint32_t, uint32_t>> words;
  /// Raw bytes placed at offsets: (offset, bytes).
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blobs;
};

std::vector<uint8_t> BootromMetrics(const BootromFields& fields);

/// HWV pair bytes {class, value}.
std::vector<uint8_t> HwvPairs(const std::vector<std::pair<uint8_t, uint8_t>>& pairs);

}  // namespace fixtures
}  // namespace VTX_PXK
