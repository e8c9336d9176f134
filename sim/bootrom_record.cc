/*
 * Builds two little-endian byte images: an MCT blob of typed entries, and the bootrom metrics
 * record that can embed it. MctBuilder appends entries to blob_ in call order, and Finish closes a
 * copy, so the builder itself stays open. BuildBootromMetrics takes the finished blob, sizes the
 * whole record first and then fills in the fields at fixed offsets.
 */
#include "sim/bootrom_record.h"

#include <cstring>

namespace VTX_PXK {
namespace sim {

MctBuilder::MctBuilder(uint32_t version) {
  LeWriter w{blob_};
  w.U32(kMagic);
  w.U32(version);
}

MctBuilder& MctBuilder::Entry(uint8_t type, const Bytes& payload) {
  LeWriter w{blob_};
  w.U8(type);
  // The length counts the type and length bytes too, so an empty payload gives 2 and a payload may
  // have at most 253 bytes.
  w.U8(static_cast<uint8_t>(payload.size() + 2));
  w.Raw(payload.data(), payload.size());
  return *this;
}

MctBuilder& MctBuilder::Words(uint8_t type, const std::vector<uint32_t>& words) {
  return BytesWords(type, 0, 0, words);
}

// The two leading bytes bring the entry's header to four, so the words start at offset 4 of the
// entry; two words make it 12 bytes long.
MctBuilder& MctBuilder::BytesWords(uint8_t type, uint8_t b0, uint8_t b1, const std::vector<uint32_t>& words) {
  Bytes payload;
  LeWriter w{payload};
  w.U8(b0);
  w.U8(b1);
  for (uint32_t v : words) w.U32(v);
  return Entry(type, payload);
}

Bytes MctBuilder::Finish() const {
  Bytes out = blob_;
  // Taken before the closing entry is appended, so it covers the header and the entries but not
  // itself.
  uint32_t crc = CheckWord(out.data(), out.size());
  LeWriter w{out};
  w.U8(9);
  w.U8(8);
  w.U16(0);
  w.U32(crc);
  w.U32(0xFFFFFFFFu);
  return out;
}

namespace {

void PutText(Bytes& out, size_t offset, const std::string& text, size_t width) {
  // The last byte of the field is left alone and stays zero from the buffer's initial fill, so a
  // 16-byte field holds 15 characters and a NUL.
  size_t n = std::min(text.size(), width - 1);
  memcpy(out.data() + offset, text.data(), n);
}

size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }

}  // namespace

Bytes BuildBootromMetrics(const BootromMetricsFields& f, const Bytes& mct) {
  Bytes r(kMetricsFixedSize, 0);
  size_t hwvOffset = kMetricsFixedSize;
  size_t hwvCount = f.hwvPairs.size() + 1;  // with the 0xFF end marker
  // The pairs take two bytes each, so the end is rounded up to put the MCT on a multiple of four.
  size_t mctOffset = Align4(hwvOffset + 2 * hwvCount);
  size_t total = mctOffset + Align4(mct.size());
  r.resize(total, 0);
  for (size_t i = 0; i < f.hwvPairs.size(); ++i) {
    r[hwvOffset + 2 * i] = f.hwvPairs[i].first;
    r[hwvOffset + 2 * i + 1] = f.hwvPairs[i].second;
  }
  r[hwvOffset + 2 * f.hwvPairs.size()] = 0xFF;
  r[hwvOffset + 2 * f.hwvPairs.size() + 1] = 0xFF;
  if (!mct.empty()) memcpy(r.data() + mctOffset, mct.data(), mct.size());

  // Offsets not written below, such as 136, 168 and 180, keep their zero fill.
  WriteLe32(r, 0, (static_cast<uint32_t>(f.versionMajor) << 16) | f.versionMinor);
  WriteLe32(r, 4, static_cast<uint32_t>(total));
  WriteLe32(r, 8, f.bootromVersion);
  WriteLe32(r, 12, f.hardwareId);
  PutText(r, 16, f.description, 64);
  PutText(r, 80, f.buildUser, 16);
  PutText(r, 96, f.buildDate, 16);
  PutText(r, 112, f.buildTime, 12);
  WriteLe32(r, 124, f.securityDisabled);
  WriteLe16(r, 128, f.bandHeader);
  WriteLe16(r, 130, f.bandMask);
  WriteLe32(r, 132, f.options);
  WriteLe32(r, 140, static_cast<uint32_t>(hwvOffset));
  WriteLe32(r, 144, static_cast<uint32_t>(hwvCount));
  // An empty MCT is reported as offset 0 and size 0.
  WriteLe32(r, 148, mct.empty() ? 0 : static_cast<uint32_t>(mctOffset));
  // The size is in 32-bit words, rounded up: a 10-byte MCT occupies 12 bytes and is reported as 3.
  WriteLe32(r, 152, static_cast<uint32_t>(Align4(mct.size()) / 4));
  WriteLe32(r, 156, f.drivers);
  WriteLe32(r, 160, f.ldrBlocks);
  WriteLe32(r, 164, f.bootromSize);
  WriteLe32(r, 172, f.processorId);
  WriteLe32(r, 176, f.flashId);
  WriteLe32(r, 184, f.hardwareOsId);
  WriteLe32(r, 188, f.bootromId);
  WriteLe32(r, 192, f.persistDataAddress);
  WriteLe32(r, 196, f.trustzoneA);
  WriteLe32(r, 200, f.trustzoneB);
  memcpy(r.data() + 204, f.oldestOsDate, 4);
  memcpy(r.data() + 208, f.oldestSwDate, 4);
  return r;
}

}  // namespace sim
}  // namespace VTX_PXK
