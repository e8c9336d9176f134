/*
 * Lays out header and metrics records at fixed offsets in zeroed buffers, and HWV pairs back to
 * back. Values are stored as given, with no consistency check, so a record can carry a length that
 * disagrees with its real size.
 */
#include "bootrom_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

std::vector<uint8_t> UmpHeader(uint32_t version, uint32_t headerLength, uint32_t dataSize, const std::string& name,
                               uint32_t additionalLength, size_t bytes) {
  // The fields end at byte 52, so the buffer starts at least that long and is cut afterwards:
  // bytes = 20 gives the first 20 bytes of a full header.
  Bytes b(bytes < 52 ? 52 : bytes, 0);
  b.PutU32(0, 0x5770A1A9).PutU32(4, version).PutU32(8, headerLength).PutU32(12, dataSize);
  b.PutText(16, name, 32);
  b.PutU32(48, additionalLength);
  b.Vec().resize(bytes);
  return b.Vec();
}

std::vector<uint8_t> BootromMetrics(const BootromFields& fields) {
  Bytes b(fields.length, 0);
  b.PutU32(0, fields.version);
  b.PutU32(4, fields.lengthWord >= 0 ? static_cast<uint32_t>(fields.lengthWord) : fields.length);
  b.PutU32(8, fields.bootromVersion);
  b.PutU32(12, fields.hardwareId);
  b.PutText(16, fields.description, 64);
  b.PutText(80, fields.buildUser, 16);
  b.PutText(96, fields.buildDate, 16);
  b.PutText(112, fields.buildTime, 12);
  b.PutU32(124, fields.securityDisabled);
  if (fields.length >= 132) b.PutU16(128, fields.bandHeader).PutU16(130, fields.bands);
  // Words and then blobs go in last, so they override named fields at the same offsets.
  for (const auto& w : fields.words) b.PutU32(w.first, w.second);
  for (const auto& blob : fields.blobs) {
    for (size_t i = 0; i < blob.second.size(); ++i) b.PutU8(blob.first + i, blob.second[i]);
  }
  return b.Vec();
}

std::vector<uint8_t> HwvPairs(const std::vector<std::pair<uint8_t, uint8_t>>& pairs) {
  Bytes b;
  for (const auto& p : pairs) b.U8(p.first).U8(p.second);
  return b.Vec();
}

}  // namespace fixtures
}  // namespace VTX_PXK
