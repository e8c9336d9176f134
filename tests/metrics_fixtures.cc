/*
 * Builds metrics blocks, notes, tables and a minimal ELF file byte by byte for tests to parse.
 * Everything goes through a small byte buffer that appends or overwrites values low byte first.
 * The builders with variable tails append those first, note where each one lands, and then write
 * offsets, counts and lengths back into the fixed part. Several fields accept an override, so a
 * test can ask for a value that disagrees with the real layout.
 */
#include "metrics_fixtures.h"

#include <zlib.h>

namespace VTX_PXK {
namespace fixtures {

// Returns the buffer itself, as the other writers do, so that calls can be chained in field order.
Bytes& Bytes::U8(uint8_t v) {
  data_.push_back(v);
  return *this;
}
Bytes& Bytes::U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
// Splits the word into halves, low half first: 0x11223344 is stored as 44 33 22 11.
Bytes& Bytes::U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
// The argument must not be this buffer's own vector, since a vector cannot insert a range taken
// from itself.
Bytes& Bytes::Raw(const std::vector<uint8_t>& v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}
Bytes& Bytes::Text(const std::string& text, size_t width) { return PutText(data_.size(), text, width); }

// Grows the buffer with zeros when the offset lies past the end, and otherwise overwrites in
// place. It never shrinks, so fields can be written in any order.
Bytes& Bytes::PutU8(size_t offset, uint8_t v) {
  if (data_.size() < offset + 1) data_.resize(offset + 1);
  data_[offset] = v;
  return *this;
}
Bytes& Bytes::PutU16(size_t offset, uint16_t v) {
  PutU8(offset, static_cast<uint8_t>(v));
  return PutU8(offset + 1, static_cast<uint8_t>(v >> 8));
}
Bytes& Bytes::PutU32(size_t offset, uint32_t v) {
  PutU16(offset, static_cast<uint16_t>(v));
  return PutU16(offset + 2, static_cast<uint16_t>(v >> 16));
}
// Writes exactly width bytes: shorter text is padded with zeros and longer text is cut. Text that
// fills the width gets no terminator, so "kuser" in 16 bytes leaves 11 zeros while a 16-character
// name leaves none.
Bytes& Bytes::PutText(size_t offset, const std::string& text, size_t width) {
  if (data_.size() < offset + width) data_.resize(offset + width);
  for (size_t i = 0; i < width; ++i) data_[offset + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
  return *this;
}

uint32_t ZlibCrc32(const void* data, size_t length) {
  // The inner call with a null pointer returns zlib's starting value, which the outer call then
  // carries over the data.
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// The two extra bytes follow the type and length bytes that the table builder adds, so the words
// start 4 bytes into the entry. One word makes a 6-byte payload.
MctEntry MctWords(uint8_t type, std::initializer_list<uint32_t> words, uint8_t b2, uint8_t b3) {
  Bytes b;
  b.U8(b2).U8(b3);
  for (uint32_t w : words) b.U32(w);
  return MctEntry{type, b.Vec()};
}

std::vector<uint8_t> BuildMct(const std::vector<MctEntry>& entries, uint32_t version, bool withCrc, bool withEndWord) {
  Bytes b;
  b.U32(0x92BE564A).U32(version);
  for (const MctEntry& e : entries) {
    b.U8(e.type);
    // The length counts the type and length bytes too, so a 6-byte payload gives 8. It is a single
    // byte, so a payload above 253 bytes does not fit. An override of zero or more is written
    // instead, whatever the payload holds.
    b.U8(static_cast<uint8_t>(e.lengthOverride >= 0 ? e.lengthOverride : e.payload.size() + 2));
    b.Raw(e.payload);
  }
  if (withCrc) {
    // The CRC covers the two header words and all entries so far, so it has to be taken before its
    // own entry is appended. The end word comes later and is not covered.
    uint32_t crc = ZlibCrc32(b.Data(), b.Size());
    b.U8(9).U8(8).U16(0).U32(crc);
  }
  if (withEndWord) b.U32(0xFFFFFFFF);
  return b.Vec();
}

// The name size is written as given, but four name bytes always follow, so a test can make the two
// disagree. The descriptor is not padded.
std::vector<uint8_t> ElfNote(uint32_t type, const std::vector<uint8_t>& descriptor, uint32_t nameSize,
                             const char name[4]) {
  Bytes b;
  b.U32(nameSize).U32(static_cast<uint32_t>(descriptor.size())).U32(type);
  for (int i = 0; i < 4; ++i) b.U8(static_cast<uint8_t>(name[i]));
  b.Raw(descriptor);
  return b.Vec();
}

std::vector<uint8_t> NoteMagicVersion(uint32_t magic, uint32_t version) {
  Bytes b;
  b.U32(magic).U32(version);
  return b.Vec();
}

// Lays out a 52-byte ELF header, the section data back to back, the name table, padding to a
// multiple of 4, and then the 40-byte section headers. The header space is reserved first and
// filled last, when the position of the section headers is known.
std::vector<uint8_t> BuildElf(const std::vector<ElfSection>& sections, ElfLayout* layout) {
  ElfLayout l;
  Bytes b(52);
  Bytes names;
  // Offset 0 in the name table must be an empty name, which the null section uses. A first section
  // called ".a" then gets offset 1, and the next one offset 4.
  names.U8(0);
  std::vector<uint32_t> nameOffset;
  for (const ElfSection& s : sections) {
    l.dataOffset.push_back(static_cast<uint32_t>(b.Size()));
    b.Raw(s.data);
    nameOffset.push_back(static_cast<uint32_t>(names.Size()));
    names.Raw(std::vector<uint8_t>(s.name.begin(), s.name.end())).U8(0);
  }
  const uint32_t strtabName = static_cast<uint32_t>(names.Size());
  names.Raw({'.', 's', 'h', 's', 't', 'r', 't', 'a', 'b', 0});
  const uint32_t strtabOffset = static_cast<uint32_t>(b.Size());
  b.Raw(names.Vec());
  while (b.Size() % 4) b.U8(0);
  l.shoff = static_cast<uint32_t>(b.Size());
  // The two extra headers are the null section in front and the name table at the end. Two
  // sections therefore give a count of 4 and a name table index of 3.
  l.shnum = static_cast<uint32_t>(sections.size() + 2);
  l.shstrndx = l.shnum - 1;
  // Appends one section header of ten words. Calls must come in the order null, sections, name
  // table, or the stored index would point at the wrong one.
  auto header = [&](uint32_t name, uint32_t type, uint32_t offset, uint32_t size) {
    b.U32(name).U32(type).U32(0).U32(0).U32(offset).U32(size).U32(0).U32(0).U32(1).U32(0);
  };
  header(0, 0, 0, 0);
  for (size_t i = 0; i < sections.size(); ++i) {
    header(nameOffset[i], 7 /* SHT_NOTE */, l.dataOffset[i], static_cast<uint32_t>(sections[i].data.size()));
  }
  header(strtabName, 3 /* SHT_STRTAB */, strtabOffset, static_cast<uint32_t>(names.Size()));
  const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  for (int i = 0; i < 16; ++i) b.PutU8(i, ident[i]);
  // Marks a 32-bit little-endian ARM executable, then stores the position of the section headers
  // and the sizes of the two header kinds, 52 and 40.
  b.PutU16(16, 2).PutU16(18, 40).PutU32(20, 1).PutU32(32, l.shoff).PutU16(40, 52).PutU16(46, 40);
  b.PutU16(48, static_cast<uint16_t>(l.shnum)).PutU16(50, static_cast<uint16_t>(l.shstrndx));
  if (layout) *layout = l;
  return b.Vec();
}

// Writes the 244-byte fixed part, then the hardware rules, the optional package name with its
// terminator, and the version records. The offsets stored in the fixed part count from the start
// of the block.
std::vector<uint8_t> BuildOsMetrics(const OsMetricsFields& f) {
  Bytes b(244);
  b.PutU32(0, f.version).PutU32(8, f.start).PutU32(12, f.end).PutU32(16, f.ramEnd);
  b.PutText(20, f.buildUser, 16).PutText(36, f.buildDate, 12).PutText(48, f.buildTime, 12);
  b.PutText(60, f.hardwareName, 64);
  b.PutU32(124, f.hardwareId).PutU32(128, f.osVersion).PutU32(132, f.iramEnd).PutU32(136, f.appStart);
  b.PutU32(140, f.apiChecksum).PutU32(144, f.jumpLow).PutU32(148, f.jumpHigh).PutU16(154, f.bands);
  b.PutU32(156, 0xC3D0E193).PutU32(168, f.kernelAddress).PutU32(172, f.companion).PutU32(184, f.fsCode);
  b.PutU32(192, f.svAddress).PutU32(196, f.fatCode).PutU32(200, f.radioCode).PutU32(204, f.osApi);
  b.PutU32(208, f.ldrBlocks).PutU32(212, f.stp).PutU32(216, f.dspRom2).PutU32(220, f.dspRom2Size);
  b.PutU32(224, f.osExtended).PutU32(236, f.ramStart).PutU32(240, f.codeSignature);
  const uint32_t hwvAt = static_cast<uint32_t>(b.Size());
  for (const auto& rule : f.hwv) b.Raw(rule);
  const uint32_t packageAt = static_cast<uint32_t>(b.Size());
  if (f.withPackage) b.Raw(std::vector<uint8_t>(f.package.begin(), f.package.end())).U8(0);
  while (b.Size() % 4) b.U8(0);
  // Taken after the padding, so the version records begin on a multiple of 4. Each record is 8
  // bytes: a word, a half word, a layout byte and a zero.
  const uint32_t versionAt = static_cast<uint32_t>(b.Size());
  for (const auto& v : f.versions) b.U32(v.value).U16(v.kind).U8(v.layout).U8(0);
  const uint32_t versionLength = static_cast<uint32_t>(b.Size()) - versionAt;
  // A negative override means the measured value is used; zero or more replaces it, so zero can be
  // forced as well.
  b.PutU32(160, static_cast<uint32_t>(f.hwvOffset >= 0 ? f.hwvOffset : hwvAt));
  b.PutU32(164, static_cast<uint32_t>(f.hwvCount >= 0 ? f.hwvCount : f.hwv.size()));
  b.PutU32(176, static_cast<uint32_t>(f.packageOffset >= 0 ? f.packageOffset : packageAt));
  b.PutU32(228, static_cast<uint32_t>(f.versionOffset >= 0 ? f.versionOffset : versionAt));
  b.PutU32(232, static_cast<uint32_t>(f.versionLength >= 0 ? f.versionLength : versionLength));
  b.PutU32(4, static_cast<uint32_t>(f.lengthField >= 0 ? f.lengthField : b.Size()));
  return b.Vec();
}

std::vector<uint8_t> BuildKernelMetrics(uint32_t version, uint32_t kernelVersion, uint32_t hardwareId,
                                        const std::string& name) {
  // The text fields fill the block to its end: the name from 16, then 80, 96, and the last 12
  // bytes from 112 up to 124, the length stored at offset 4.
  Bytes b(124);
  b.PutU32(0, version).PutU32(4, 124).PutU32(8, kernelVersion).PutU32(12, hardwareId).PutText(16, name, 64);
  b.PutText(80, "kuser", 16).PutText(96, "Mar 04 2025", 16).PutText(112, "04:05:06", 12);
  return b.Vec();
}

// The length field is taken from the caller and not measured, so it can differ from the 112 bytes
// built here.
std::vector<uint8_t> BuildAppMetrics(const AppMetricsFields& f) {
  Bytes b(112);
  b.PutU32(0, f.version).PutU32(4, f.length).PutU32(8, f.mapStart).PutU32(12, f.mapEnd).PutU32(16, f.ramEnd);
  b.PutU32(20, f.iramEnd).PutU32(24, f.cMain).PutU32(28, f.appVersion);
  b.PutText(32, f.buildUser, 16).PutText(48, f.buildDate, 12).PutText(60, f.buildTime, 12);
  b.PutU32(72, f.apiChecksum).PutU32(76, f.ramStart).PutU32(80, f.iramStart).PutU32(84, f.jumpLow);
  b.PutU32(88, f.jumpHigh).PutU32(92, f.appFs).PutU32(96, f.osApi).PutU32(100, f.appType);
  b.PutU32(104, f.appFsSize).PutU8(108, f.layout);
  return b.Vec();
}

// Eleven words in a row, 44 bytes in all, with the length again taken as the caller gives it.
std::vector<uint8_t> BuildDspMetrics(const DspMetricsFields& f) {
  Bytes b;
  b.U32(f.version).U32(f.length).U32(f.dspVersion).U32(f.kernelAddress).U32(f.start).U32(f.end);
  b.U32(f.overlay).U32(f.overflowStart).U32(f.overflowEnd).U32(f.ldrBlocks).U32(f.radioCode);
  return b.Vec();
}

std::vector<uint8_t> BuildRamImageMetrics(const RamImageFields& f) {
  Bytes b;
  // The zeros at offsets 4, 40 and 44 hold the places of the length, rule offset and rule count.
  // They are filled in once the rules have been appended after the 48 fixed bytes: a single
  // 12-byte rule gives offset 48, count 1 and length 60.
  b.U32(f.version).U32(0).U32(f.protocol).U32(f.imageType).U32(f.transport).U32(f.ramSize);
  b.U32(f.auth).U32(f.pxkVersion).U32(f.flags).U32(f.blockMap).U32(0).U32(0);
  const uint32_t hwvAt = static_cast<uint32_t>(b.Size());
  for (const auto& rule : f.hwv) b.Raw(rule);
  b.PutU32(40, static_cast<uint32_t>(f.hwvOffset >= 0 ? f.hwvOffset : hwvAt));
  b.PutU32(44, static_cast<uint32_t>(f.hwvCount >= 0 ? f.hwvCount : f.hwv.size()));
  b.PutU32(4, static_cast<uint32_t>(f.lengthField >= 0 ? f.lengthField : b.Size()));
  return b.Vec();
}

}  // namespace fixtures
}  // namespace VTX_PXK
