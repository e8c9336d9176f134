#include "bootrom_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

std::vector<uint8_t> UmpHeader(uint32_t version, uint32_t headerLength, uint32_t dataSize,
                               const std::string& name, uint32_t additionalLength, size_t bytes) {
  Bytes b(bytes < 52 ? 52 : bytes, 0);
  b.PutU32(0, 0x5770A1A9).PutU32(4, version).PutU32(8, headerLength).PutU32(12, dataSize);
  b.PutText(16, name, 32);
  b.PutU32(48, additionalLength);
  b.Vec().resize(bytes);
  return b.Vec();
}

std::vector<uint8_t> BootromMetrics(const BootromSpec& spec) {
  Bytes b(spec.length, 0);
  b.PutU32(0, spec.version);
  b.PutU32(4, spec.lengthWord >= 0 ? static_cast<uint32_t>(spec.lengthWord) : spec.length);
  b.PutU32(8, spec.bootromVersion);
  b.PutU32(12, spec.hardwareId);
  b.PutText(16, spec.description, 64);
  b.PutText(80, spec.buildUser, 16);
  b.PutText(96, spec.buildDate, 16);
  b.PutText(112, spec.buildTime, 12);
  b.PutU32(124, spec.securityDisabled);
  if (spec.length >= 132) b.PutU16(128, spec.bandHeader).PutU16(130, spec.bands);
  for (const auto& w : spec.words) b.PutU32(w.first, w.second);
  for (const auto& blob : spec.blobs) {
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
