#include "hardware/elf_image.h"

#include <cstring>

namespace VTX_PXK {
namespace {

constexpr uint32_t kNoteHeadSize = 16;

// Size of the record area each note type fills, and where it starts.
struct NoteArea {
  uint32_t offset;
  uint32_t size;
};
constexpr NoteArea kNoteAreas[6] = {{0, 8}, {8, 20}, {28, 40}, {68, 36}, {104, 36}, {140, 4}};

uint32_t ShOffset(ByteView sh) { return sh.U32(16); }
uint32_t ShSize(ByteView sh) { return sh.U32(20); }
uint32_t ShName(ByteView sh) { return sh.U32(0); }

}  // namespace

bool ParseMetricsNotes(const uint8_t* notes, uint64_t length, NoteMetricsRecord* record) {
  if (!record) return false;
  std::memset(record->bytes, 0, sizeof(record->bytes));
  ByteView v(notes, length);
  uint64_t pos = 0;
  while (v.Has(pos, kNoteHeadSize)) {
    const uint32_t nameSize = v.U32(pos);
    const uint32_t descSize = v.U32(pos + 4);
    const uint32_t type = v.U32(pos + 8);
    if (nameSize != 4 && std::memcmp(v.Data() + pos + 12, "VTX", 4) != 0) return false;
    if (type == 0 && descSize < 8) return false;
    if (!v.Has(pos + kNoteHeadSize, descSize)) return false;
    if (type > 5) return false;
    const NoteArea area = kNoteAreas[type];
    if (descSize > area.size) return false;
    std::memcpy(record->bytes + area.offset, v.Data() + pos + kNoteHeadSize, descSize);
    if (type == 0) {
      uint32_t version = record->GetVersion();
      if (record->GetMagic() != kNoteMetricsMagic || version == 0 || version >= 0x10000) return false;
    } else if (type == 5) {
      record->bytes[140 + 3] &= static_cast<uint8_t>(~0x01);  // bit 24 of the little-endian word
    }
    pos += kNoteHeadSize + descSize;
    if (pos == length) return true;
  }
  return false;  // an empty section, or bytes left that hold no whole note
}

bool ElfImage::CheckHeader() const {
  ByteView h = HeaderView();
  return h.U16(40) == kElfHeaderSize && h.U8(0) == 0x7F && h.U8(1) == 'E' && h.U8(2) == 'L' && h.U8(3) == 'F';
}

bool ElfImage::GetSectionHeader(uint8_t* out, uint32_t index) const {
  if (!out) return false;
  ByteView h = HeaderView();
  if (index >= h.U16(48)) return false;
  const uint8_t* sh =
      image_.At(static_cast<uint64_t>(h.U32(32)) + uint64_t{kElfSectionHeaderSize} * index, kElfSectionHeaderSize);
  if (!sh) return false;
  std::memcpy(out, sh, kElfSectionHeaderSize);
  return true;
}

int32_t ElfImage::FindSection(const char* name, const uint8_t* stringTable) const {
  if (!name || !stringTable) return -1;
  ByteView strtab(stringTable, kElfSectionHeaderSize);
  const uint64_t names = ShOffset(strtab);
  const size_t compareLength = std::strlen(name) + 1;  // the terminator takes part
  const uint32_t count = HeaderView().U16(48);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t sh[kElfSectionHeaderSize];
    if (!GetSectionHeader(sh, i)) return -1;
    const uint64_t at = names + ShName(ByteView(sh, sizeof(sh)));
    bool equal = true;
    for (size_t k = 0; k < compareLength && equal; ++k) {
      uint8_t c;
      equal = image_.ReadU8(at + k, &c) && c == static_cast<uint8_t>(name[k]);
    }
    if (equal) return static_cast<int32_t>(i);
  }
  return -1;
}

bool ElfImage::ParseNoteSection(int32_t index) {
  uint8_t sh[kElfSectionHeaderSize];
  if (index < 0 || !GetSectionHeader(sh, static_cast<uint32_t>(index))) return false;
  ByteView section = ByteView(sh, sizeof(sh));
  const uint64_t offset = ShOffset(section), size = ShSize(section);
  if (!image_.Has(offset, size)) return false;
  return ParseMetricsNotes(image_.Data() + offset, size, &metrics_);
}

bool ElfImage::Open(const uint8_t* image, uint64_t length) {
  ByteView in(image, length);
  if (!image || !in.Has(0, kElfHeaderSize)) return false;
  std::memcpy(header_, image, kElfHeaderSize);
  if (!CheckHeader()) return false;
  ByteView h = HeaderView();
  const uint32_t shnum = h.U16(48), shstrndx = h.U16(50);
  if (shstrndx >= shnum) return false;
  if (!in.Has(h.U32(32), uint64_t{kElfSectionHeaderSize} * shnum)) return false;
  image_ = in;
  bool ok = false;
  uint8_t strtab[kElfSectionHeaderSize];
  if (GetSectionHeader(strtab, shstrndx)) {
    int32_t note = FindSection(".note.vtx", strtab);
    ok = note >= 0 && ParseNoteSection(note);
  }
  image_ = ByteView();
  return ok;
}

}  // namespace VTX_PXK
