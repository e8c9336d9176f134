#pragma once
#include <cstdint>

namespace VTX_PXK {

/// One NOR part the program knows: how its erase sectors are laid out (a
/// window of masked chip offsets with their own sector size), the extra bytes
/// of the chip and how its write protection works.
struct NORFlashRow {
  uint32_t flashId;
  uint32_t mask;         ///< applied to a chip offset before the window test
  uint32_t windowStart;  ///< masked offsets in [start, end) have the inside size
  uint32_t windowEnd;
  uint32_t outsideSize;
  uint32_t insideSize;
  uint8_t attributeValid;
  uint32_t attribute;         ///< extra bytes of the chip, added to its size
  uint32_t writeProtectKind;  ///< 0 none, 1 both ends, 2 one fixed block, 3 by position
  uint32_t writeProtectSize;
};

/// The NOR flash table: 30 parts keyed by flash id.
constexpr int kNORFlashTableRows = 30;
extern const NORFlashRow NORFlashTable[kNORFlashTableRows];

/// The row of a flash id, or the all-zero row for an id not in the table.
const NORFlashRow& FindNORFlashRow(uint32_t flashId);
/// True when the id is one of the table's 30 parts.
bool IsKnownNORFlash(uint32_t flashId);

// The NAND geometry table is core/nand_geometry.h (FindNandGeometry).

/// Name of an eMMC manufacturer id, or null when not listed.
const char* GetEMMCManufacturerName(uint32_t id);

/// Name of an LPDDR2 DRAM manufacturer id, or null when not listed.
const char* GetLPDDR2VendorName(uint32_t id);

}  // namespace VTX_PXK
