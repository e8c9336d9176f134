/*
 * Builds firmware images byte by byte for the tests. Apart from the OS extension and the LDR
 * section, an image starts as a counting pattern, and header words, metrics records and optional
 * parts are written over it at offsets from the caller's field struct. Stored addresses are the
 * image base plus such an offset, so changing one field can make an image point outside itself.
 * Writes may grow the body, and the pattern-based builders then cut it back to the requested size.
 * The OS and OS-extension builders finish through BuildSignedImage.
 */
#include "image_fixtures.h"

#include <cstring>

namespace VTX_PXK {
namespace fixtures {
namespace {

void Place(std::vector<uint8_t>* image, size_t at, const std::vector<uint8_t>& bytes) {
  // Growing instead of failing lets a test ask for an offset past the end; the gap is filled with
  // zeros, not with the pattern.
  if (image->size() < at + bytes.size()) image->resize(at + bytes.size());
  std::memcpy(image->data() + at, bytes.data(), bytes.size());
}

void PutLE32(std::vector<uint8_t>* v, size_t at, uint32_t value) {
  if (v->size() < at + 4) v->resize(at + 4);
  for (int i = 0; i < 4; ++i) (*v)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> PatternBody(size_t size) {
  std::vector<uint8_t> b(size);
  // The sum is cut to its low byte: 5, 18, 31 and so on, with index 20 giving 265 - 256 = 9. The
  // sequence repeats every 256 bytes.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

namespace {

/// A pattern body whose three header words from `at` on are the magic, the
/// base address and the address of the metrics record.
std::vector<uint8_t> HeadedBody(size_t size, size_t at, uint32_t magic, uint32_t base, uint32_t metricsOffset) {
  std::vector<uint8_t> b = PatternBody(size);
  PutLE32(&b, at, magic);
  PutLE32(&b, at + 4, base);
  PutLE32(&b, at + 8, base + metricsOffset);
  return b;
}

}  // namespace

std::vector<uint8_t> BuildDspOsBody(const DspImageFields& f) {
  std::vector<uint8_t> b = HeadedBody(f.size, 12, f.magic, f.base, f.metricsOffset);
  DspMetricsFields m = f.metrics;
  // Replaces any kernel address the caller set in the metrics, so the record and the kernel placed
  // below agree.
  m.kernelAddress = f.base + f.kernelOffset;
  Place(&b, f.metricsOffset, BuildDspMetrics(m));
  Place(&b, f.kernelOffset, BuildKernelMetrics(0x00010002, 0x01000000, f.kernelHardwareId, "DSP Kernel"));
  // A part placed past `size` is cut off here while its address stays in the header or record,
  // which is how a test gets a pointer beyond the image.
  b.resize(f.size);
  return b;
}

std::vector<uint8_t> BuildRamLoaderBody(const RamLoaderFields& f) {
  std::vector<uint8_t> b = HeadedBody(f.size, 4, f.magic, f.load, f.metricsOffset);
  Place(&b, f.metricsOffset, BuildRamImageMetrics(f.metrics));
  b.resize(f.size);
  return b;
}

std::vector<uint8_t> BuildAppImage(const AppImageFields& f) {
  std::vector<uint8_t> b = HeadedBody(f.size, 0, f.magic, f.base, f.metricsOffset);
  AppMetricsFields m = f.metrics;
  const uint32_t mapStart = f.base;
  const uint32_t mapEnd = f.base + static_cast<uint32_t>(f.mapLength < 0 ? f.size : f.mapLength);
  // The words the address fields point at follow the record.
  const uint32_t words = f.metricsOffset + 112;
  // The values are taken before the fields of `m` are overwritten with addresses below; the other
  // order would store the addresses as the values.
  const uint32_t values[5] = {mapStart, mapEnd, m.apiChecksum, m.ramStart, m.iramStart};
  for (int i = 0; i < 5; ++i) PutLE32(&b, words + 4 * i, values[i]);
  // From here the record holds where each value lies, not the value. With the default base and
  // metrics offset the words start at 0x20 + 112 = 0x90, so mapStart becomes 0x01400090.
  m.mapStart = f.base + words;
  m.mapEnd = f.base + words + 4;
  // A checksum of 0 keeps a zero field instead of an address, although its word is still written
  // as 0.
  if (m.apiChecksum != 0) m.apiChecksum = f.base + words + 8;
  m.ramStart = f.base + words + 12;
  m.iramStart = f.base + words + 16;
  Place(&b, f.metricsOffset, BuildAppMetrics(m));
  b.resize(f.size);
  return b;
}

std::vector<uint8_t> BuildOsExtImage(const OsExtFields& f) {
  std::vector<uint8_t> data;
  for (const OsExtBlock& block : f.blocks) {
    const size_t at = data.size();
    PutLE32(&data, at, block.tag);
    // A lengthField of 0 or more is written as given and may contradict the bytes that follow.
    // Sub-blocks are packed without padding, so the default two take 8 + 40 + 8 + 20 = 76 bytes.
    PutLE32(&data, at + 4, static_cast<uint32_t>(block.lengthField < 0 ? block.bytes.size() : block.lengthField));
    data.insert(data.end(), block.bytes.begin(), block.bytes.end());
  }
  std::vector<uint8_t> b;
  PutLE32(&b, 0, f.magic);
  PutLE32(&b, 4, f.version);
  PutLE32(&b, 8, static_cast<uint32_t>(f.dataLength < 0 ? data.size() : f.dataLength));
  b.insert(b.end(), data.begin(), data.end());
  TrailerDesc rsa;
  rsa.kind = kTrailerRSA;
  rsa.signerId = 0x4C45534F;
  rsa.signature = f.signature;
  return BuildSignedImage(b, {rsa});
}

std::vector<uint8_t> BuildLdrSection(const std::vector<LdrRecord>& records, int64_t lengthField) {
  std::vector<uint8_t> area;
  for (const LdrRecord& r : records) {
    const size_t at = area.size();
    PutLE32(&area, at, 0x4C445230);
    PutLE32(&area, at + 4, r.payloadLength);
    // The record header is 10 bytes: two words and the 16-bit flags, low byte first.
    area.resize(at + 10);
    area[at + 8] = static_cast<uint8_t>(r.flags);
    area[at + 9] = static_cast<uint8_t>(r.flags >> 8);
    // With flag bit 0 set the header still states payloadLength, but no payload bytes follow.
    if ((r.flags & 1) == 0)
      for (uint32_t i = 0; i < r.payloadLength; ++i) area.push_back(static_cast<uint8_t>(0xA0 + i));
    while (area.size() % 4) area.push_back(0);
  }
  std::vector<uint8_t> section;
  PutLE32(&section, 0, 0);
  PutLE32(&section, 4, static_cast<uint32_t>(lengthField < 0 ? area.size() : lengthField));
  section.insert(section.end(), area.begin(), area.end());
  return section;
}

std::vector<uint8_t> BuildOsImage(const OsImageFields& f) {
  std::vector<uint8_t> b = PatternBody(f.bodySize);
  size_t trailers = 4;
  // The size of the trailers has to be known before they exist, because the end word lies in the
  // body. It is 4 for the CRC word plus 180 or 188 each: the default three give 560, so a
  // 0x2000-byte body ends at start + 0x2230.
  for (const TrailerDesc& t : f.trailers) trailers += t.kind == kTrailerRSA ? 180 : 188;
  const uint32_t total = static_cast<uint32_t>(f.bodySize + trailers);
  const uint32_t end = f.endOverride < 0 ? f.start + total : static_cast<uint32_t>(f.endOverride);
  PutLE32(&b, 32, f.magic);
  PutLE32(&b, 36, f.start);
  PutLE32(&b, 40, f.start + f.metricsOffset);
  PutLE32(&b, f.rangeWordsOffset, f.start);
  PutLE32(&b, f.rangeWordsOffset + 4, end);
  OsMetricsFields m = f.metrics;
  // These two fields hold the addresses of the range words, not the range itself; by default
  // m.start is 0x01010040.
  m.start = f.start + f.rangeWordsOffset;
  m.end = f.start + f.rangeWordsOffset + 4;
  m.kernelAddress = f.kernelOffset < 0 ? 0 : f.start + static_cast<uint32_t>(f.kernelOffset);
  if (f.ldrOffset >= 0) m.ldrBlocks = f.start + static_cast<uint32_t>(f.ldrOffset);
  if (f.codeSignatureOffset >= 0) m.codeSignature = f.start + static_cast<uint32_t>(f.codeSignatureOffset);
  if (f.svOffset >= 0) m.svAddress = f.start + static_cast<uint32_t>(f.svOffset);
  // The delta shifts the address but not the placement, so a nonzero one makes the application
  // claim a place it does not occupy. The embedded application's base below gets the same delta
  // and keeps matching this field.
  if (f.appOffset >= 0) m.appStart = f.start + static_cast<uint32_t>(f.appOffset) + f.appAddressDelta;
  Place(&b, f.metricsOffset, BuildOsMetrics(m));
  if (f.kernelOffset >= 0) {
    const uint32_t id = f.kernelHardwareId < 0 ? m.hardwareId : static_cast<uint32_t>(f.kernelHardwareId);
    Place(&b, static_cast<size_t>(f.kernelOffset), BuildKernelMetrics(0x00010003, 0x02000000, id));
  }
  if (f.ldrOffset >= 0) Place(&b, static_cast<size_t>(f.ldrOffset), BuildLdrSection(f.ldr, f.ldrLengthField));
  if (f.codeSignatureOffset >= 0) {
    size_t at = static_cast<size_t>(f.codeSignatureOffset);
    for (const auto& entry : f.codeSignatures) {
      PutLE32(&b, at, entry.first);
      PutLE32(&b, at + 4, f.start + entry.second);
      at += 8;
    }
    // This closing pair ends the table, so an empty codeSignatures still yields a table of one end
    // entry.
    PutLE32(&b, at, 0x7FFFFFFF);
    PutLE32(&b, at + 4, 0);
  }
  if (f.svOffset >= 0) {
    // Written by index, which does not grow the body: svOffset + 1 must already lie inside it.
    b[static_cast<size_t>(f.svOffset)] = f.sv[0];
    b[static_cast<size_t>(f.svOffset) + 1] = f.sv[1];
  }
  if (f.appOffset >= 0) {
    AppImageFields a = f.app;
    a.base = f.start + static_cast<uint32_t>(f.appOffset) + f.appAddressDelta;
    Place(&b, static_cast<size_t>(f.appOffset), BuildAppImage(a));
  }
  // Patches come after every part so that they can override any word, and before the trailers are
  // added.
  for (const auto& patch : f.patches) PutLE32(&b, patch.first, patch.second);
  // The end word was computed from bodySize, so the body must have exactly that length when the
  // trailers are appended.
  b.resize(f.bodySize);
  return BuildSignedImage(b, f.trailers);
}

// The other parts keep their default offsets. The default LDR section is 64 bytes at 0x600, so a
// bodySize under 0x640 would cut it.
OsImageFields UnsignedOsFields(uint32_t hardwareId, uint32_t start, uint32_t bodySize) {
  OsImageFields f;
  f.start = start;
  f.bodySize = bodySize;
  TrailerDesc blank;
  blank.signature = TrailerDesc::kUnsigned;
  f.trailers = {blank};
  f.metrics.hardwareId = hardwareId;
  f.metrics.bands = 1;
  return f;
}

}  // namespace fixtures
}  // namespace VTX_PXK
