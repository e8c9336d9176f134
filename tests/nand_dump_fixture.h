#pragma once
#include <cstdint>
#include <vector>

namespace VTX_PXK {
namespace test_support {

/// The NAND layout a raw dump with spare areas must have, given as plain
/// numbers so that the product's geometry table is checked too.
struct NandLayout {
  uint32_t pageSize;
  uint32_t spareSize;
  uint32_t sectorSize;
  uint32_t pagesPerBlock;
  uint32_t marker1Offset;
  uint32_t marker2Offset;
  bool interleaved = false;
  bool splitFirstBlock = false;
};

/// The expected dump of `data`, built from the dump rules: blank whole
/// blocks carry 0xFFFF in both marker words; other pages carry 0xFFFF or
/// the data marker (71 on 2048-byte pages, else 0) in word 1, and the block
/// marker (255 on 2048-byte pages, else 0) in word 2 of a block's first
/// page, 0xFFFF elsewhere. False when a split first block's unused half is
/// not blank (the dump is then refused).
bool BuildNandDump(const std::vector<uint8_t>& data, const NandLayout& layout, std::vector<uint8_t>* out);

}  // namespace test_support
}  // namespace VTX_PXK
