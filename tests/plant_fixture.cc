/*
 * Builds plant files in memory, plain or compressed, as little-endian words and raw payloads. Both
 * forms write ordinary segments through PlantSegmentBytes, whose length field can be overridden to
 * produce a mismatched one. The compressed form takes a finished plain file as input, so that
 * file's end segment and CRC travel inside the zlib stream.
 */
#include "plant_fixture.h"

#include <zlib.h>

#include <stdexcept>

namespace VTX_PXK {
namespace fixtures {

namespace {

void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint32_t PlantCrcRegister(const std::vector<uint8_t>& bytes) {
  const uLong crc = crc32(0L, bytes.data(), static_cast<uInt>(bytes.size()));
  // zlib complements its result at the end; this XOR undoes that, so empty input gives 0xFFFFFFFF.
  return static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> PlantSegmentBytes(const PlantSegment& s) {
  std::vector<uint8_t> out;
  PutU32(&out, s.type);
  // The stated length is 4 more than the bytes written here: a 4-byte payload states 20 but takes
  // 16. An override of 0 is honoured, since only negative values select the default.
  PutU32(&out,
         s.lengthField >= 0 ? static_cast<uint32_t>(s.lengthField) : static_cast<uint32_t>(s.payload.size() + 16));
  PutU32(&out, s.versionWord);
  out.insert(out.end(), s.payload.begin(), s.payload.end());
  return out;
}

std::vector<uint8_t> BuildPlantFile(const std::vector<PlantSegment>& segments, uint32_t version, bool withEnd,
                                    uint32_t magic) {
  std::vector<uint8_t> out;
  PutU32(&out, magic);
  PutU32(&out, version);
  for (const PlantSegment& s : segments) {
    const std::vector<uint8_t> bytes = PlantSegmentBytes(s);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (withEnd) {
    // Taken before the end segment is appended, so the CRC leaves out that segment's own words.
    const uint32_t reg = PlantCrcRegister(out);
    PutU32(&out, 6);
    PutU32(&out, 20);
    PutU32(&out, 0);
    PutU32(&out, reg);
  }
  return out;
}

std::vector<uint8_t> BuildCompressedPlantFile(const std::vector<uint8_t>& plain, const CompressedPlantFields& f) {
  // Also keeps the size - 8 subtractions below from wrapping around.
  if (plain.size() < 8) throw std::invalid_argument("plant file shorter than its header");
  std::vector<uint8_t> out(plain.begin(), plain.begin() + 8);
  for (const PlantSegment& s : f.leading) {
    const std::vector<uint8_t> bytes = PlantSegmentBytes(s);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  PutU32(&out, 16);
  // Covers the flags and size words (8 + 16), not the stream that follows.
  PutU32(&out, 24);
  PutU32(&out, 1);
  PutU32(&out, f.flags);
  PutU32(&out, f.statedSize >= 0 ? static_cast<uint32_t>(f.statedSize) : static_cast<uint32_t>(plain.size()));
  uLongf packed = compressBound(static_cast<uLong>(plain.size() - 8));
  std::vector<uint8_t> stream(packed);
  if (compress(stream.data(), &packed, plain.data() + 8, static_cast<uLong>(plain.size() - 8)) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  // compress has replaced the worst-case bound with the real size; the slack is dropped before any
  // cut is applied.
  stream.resize(packed);
  if (f.streamCut >= 0 && static_cast<size_t>(f.streamCut) < stream.size()) stream.resize(f.streamCut);
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

}  // namespace fixtures
}  // namespace VTX_PXK
