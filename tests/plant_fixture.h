#pragma once
// Fixture generator for plant files, laid out from the format rules: the
// 8-byte header, segments {type, length, version word, payload}, the end
// segment with its CRC register, and the compressed form built with zlib.
#include <cstdint>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

constexpr uint32_t kFixturePlantMagic = 0x59AB797Du;

/// One segment; the length field defaults to payload + 16.
struct PlantSegment {
  uint32_t type;
  std::vector<uint8_t> payload;
  uint32_t versionWord = 0;
  int64_t lengthField = -1;
};

/// The CRC register (started at 0xFFFFFFFF, not complemented) over `bytes`, from zlib.
uint32_t PlantCrcRegister(const std::vector<uint8_t>& bytes);

/// Header, the segments, then (unless `withEnd` is false) the end segment
/// whose CRC covers every byte before it.
std::vector<uint8_t> BuildPlantFile(const std::vector<PlantSegment>& segments, uint32_t version = 0x10000,
                                    bool withEnd = true, uint32_t magic = kFixturePlantMagic);

/// The compressed form of a plant file `plain`: its magic and version, the
/// type-16 segment {16, 24, 1, flags, stated size}, then zlib `compress` of
/// plain[8..]. The stated size defaults to plain's size. `leading` segments
/// (written before the compressed one) let a test misplace it.
struct CompressedPlantFields {
  int64_t statedSize = -1;
  uint32_t flags = 1;
  std::vector<PlantSegment> leading;
  int64_t streamCut = -1;  ///< keep only this many bytes of the zlib stream
};
std::vector<uint8_t> BuildCompressedPlantFile(const std::vector<uint8_t>& plain,
                                              const CompressedPlantFields& f = CompressedPlantFields());

/// The bytes of one segment as they stand in a file.
std::vector<uint8_t> PlantSegmentBytes(const PlantSegment& s);

}  // namespace fixtures
}  // namespace VTX_PXK
