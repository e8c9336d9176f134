#pragma once
// Builders of the records a simulated bootrom reports: the memory
// configuration table and the bootrom metrics record, written from the
// format rules (little-endian, zlib CRC-32).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// Builds an MCT blob: magic, version, typed entries, CRC entry, end word.
class MctBuilder {
 public:
  static constexpr uint32_t kMagic = 0x92BE564Au;
  explicit MctBuilder(uint32_t version = 0x0001001Cu);

  /// An entry of `type` whose payload after the 2-byte header is
  /// `payload` (its first two bytes are the fill or the small fields).
  MctBuilder& Entry(uint8_t type, const Bytes& payload);
  /// Entry with two zero bytes and then the words.
  MctBuilder& Words(uint8_t type, const std::vector<uint32_t>& words);
  /// Entry with two bytes (chip/sub, flags, ...) and then the words.
  MctBuilder& BytesWords(uint8_t type, uint8_t b0, uint8_t b1, const std::vector<uint32_t>& words);
  /// Closes the table with the CRC entry and the end word.
  Bytes Finish() const;

 private:
  Bytes blob_;
};

/// The fields of a bootrom metrics record that a simulated device reports.
struct BootromMetricsFields {
  uint16_t versionMajor = 6;
  uint16_t versionMinor = 43;
  uint32_t bootromVersion = 0x01020304;
  uint32_t hardwareId = 0;
  std::string description;
  std::string buildUser = "sim";
  std::string buildDate = "2026-01-01";
  std::string buildTime = "00:00:00";
  uint32_t securityDisabled = 1;  ///< 0 = security enabled
  uint16_t bandHeader = 0;
  uint16_t bandMask = 0;
  uint32_t options = 0;
  std::vector<std::pair<uint8_t, uint8_t>> hwvPairs;  ///< class id, value (0xFF end marker added)
  uint32_t drivers = 1;
  uint32_t ldrBlocks = 0;
  uint32_t bootromSize = 0x20000;
  uint32_t processorId = 0;
  uint32_t flashId = 0;
  uint32_t hardwareOsId = 0;
  uint32_t bootromId = 0;
  uint32_t persistDataAddress = 0xFFFFFFFFu;
  uint32_t trustzoneA = 0;
  uint32_t trustzoneB = 0;
  uint8_t oldestOsDate[4] = {1, 1, 0xD0, 0x07};
  uint8_t oldestSwDate[4] = {1, 1, 0xD0, 0x07};
};

/// Offsets of the record's fixed part.
constexpr size_t kMetricsFixedSize = 212;

/// The metrics record: the fixed fields, then the HWV pair table and the
/// embedded MCT (both placed after the fixed part, word aligned).
Bytes BuildBootromMetrics(const BootromMetricsFields& fields, const Bytes& mct);

}  // namespace sim
}  // namespace VTX_PXK
