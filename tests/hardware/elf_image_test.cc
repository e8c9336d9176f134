/*
 * Checks how ELF notes become a fixed-size metrics record and how an ELF32 image is searched for
 * the section that carries them. The first tests pass note bytes straight to ParseMetricsNotes;
 * the later ones wrap the same notes in an image from BuildElf and go through ElfImage::Open.
 * Refusals are provoked by patching or cutting input that is otherwise good, so a failing case
 * points at one broken rule. ElfLayout supplies the table offsets needed for patching.
 */
#include "hardware/elf_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/metrics_fixtures.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildElf;
using fixtures::ElfLayout;
using fixtures::ElfNote;
using fixtures::NoteMagicVersion;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counting bytes make a misplaced copy visible, since the value tells its position. Values wrap
// after 0xFF.
std::vector<uint8_t> Seq(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// One note of each type, 0 to 5, with descriptors of 8, 20, 40, 36, 36 and 4 bytes. In the record
// they lie back to back at offsets 0, 8, 28, 68, 104 and 140, which fills 144 bytes.
std::vector<uint8_t> FullNotes() {
  fixtures::Bytes date;
  date.Raw(Seq(12, 0xA0)).Text("Jan 02 2025", 12).Text("12:34:56", 12);
  return Cat({ElfNote(0, NoteMagicVersion(kNoteMetricsMagic, 3)), ElfNote(1, Seq(20, 1)), ElfNote(2, Seq(40, 0x40)),
              ElfNote(3, date.Vec()), ElfNote(4, Seq(36, 0x80)), ElfNote(5, {0x78, 0x56, 0x34, 0xFF})});
}

TEST(ParseMetricsNotes, FillsEveryAreaByType) {
  std::vector<uint8_t> notes = FullNotes();
  NoteMetricsRecord r;
  ASSERT_TRUE(ParseMetricsNotes(notes.data(), notes.size(), &r));
  EXPECT_EQ(r.GetMagic(), kNoteMetricsMagic);
  EXPECT_EQ(r.GetVersion(), 3u);
  EXPECT_EQ(r.bytes[8], 1);
  EXPECT_EQ(r.bytes[27], 20);
  EXPECT_EQ(std::vector<uint8_t>(r.GetAppUUID(), r.GetAppUUID() + 16), Seq(16, 0x40));
  // The type 2 descriptor counts up from 0x40, so its second 16 bytes start at 0x50.
  EXPECT_EQ(std::vector<uint8_t>(r.GetVendorUUID(), r.GetVendorUUID() + 16), Seq(16, 0x50));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetBuildDate())), "Jan 02 2025");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.GetBuildTime())), "12:34:56");
  EXPECT_EQ(r.bytes[104], 0x80);
  // The bytes 78 56 34 FF read little-endian as 0xFF345678, and clearing bit 24 turns the top byte
  // into 0xFE.
  EXPECT_EQ(r.GetTypeFiveWord(), 0xFE345678u) << "bit 24 cleared";
  for (size_t i = 144; i < kNoteMetricsSize; ++i) EXPECT_EQ(r.bytes[i], 0) << i;
}

TEST(ParseMetricsNotes, ShortDescriptorsFillTheStartOfTheirArea) {
  std::vector<uint8_t> notes = Cat({ElfNote(0, NoteMagicVersion(kNoteMetricsMagic, 1)), ElfNote(2, Seq(16, 0x10))});
  NoteMetricsRecord r;
  ASSERT_TRUE(ParseMetricsNotes(notes.data(), notes.size(), &r));
  EXPECT_EQ(r.GetAppUUID()[0], 0x10);
  // Type 2 starts at 28 and got 16 of its 40 bytes, so everything from 44 on must be zero. The
  // loop after it covers the area of type 1, for which no note was given.
  for (size_t i = 44; i < kNoteMetricsSize; ++i) EXPECT_EQ(r.bytes[i], 0) << i;
  for (size_t i = 8; i < 28; ++i) EXPECT_EQ(r.bytes[i], 0) << i;
}

TEST(ParseMetricsNotes, RefusesMalformedNotes) {
  const std::vector<uint8_t> head = ElfNote(0, NoteMagicVersion(kNoteMetricsMagic, 1));
  std::vector<uint8_t> descPastEnd = ElfNote(1, Seq(8, 0));
  // Byte 4 is the low byte of the descriptor size, which follows the 4-byte name size in a note
  // header.
  descPastEnd[4] = 9;  // claims one byte more than there is
  std::vector<uint8_t> hugeDesc = ElfNote(1, Seq(8, 0));
  // A size of 0xFFFFFFFF would wrap a 32-bit sum of offset and size back into the buffer, so a
  // bounds check must not rely on such a sum.
  hugeDesc[4] = hugeDesc[5] = hugeDesc[6] = hugeDesc[7] = 0xFF;
  // The valid version range is 1 to 0xFFFF, and type 0 must be exactly 8 bytes, while other types
  // may be shorter than their area. The name is compared for name size 8 but not for name size 4.
  // Leftover bytes too few for a note fail the whole section instead of being ignored.
  struct Case {
    const char* name;
    std::vector<uint8_t> notes;
    bool ok;
  } cases[] = {
      {"name size 8 and another name", ElfNote(1, {}, 8, "ABCD"), false},
      {"name size 4 and any name", Cat({head, ElfNote(1, {}, 4, "ABCD")}), true},
      {"name size 8 and the right name", Cat({head, ElfNote(1, {}, 8, "VTX")}), true},
      {"version 0x10000", ElfNote(0, NoteMagicVersion(kNoteMetricsMagic, 0x10000)), false},
      {"version 0", ElfNote(0, NoteMagicVersion(kNoteMetricsMagic, 0)), false},
      {"version 0xFFFF", ElfNote(0, NoteMagicVersion(kNoteMetricsMagic, 0xFFFF)), true},
      {"wrong magic", ElfNote(0, NoteMagicVersion(0x44AA1235, 1)), false},
      {"type 0 too short", ElfNote(0, Seq(7, 0)), false},
      {"type 0 too long", ElfNote(0, Cat({NoteMagicVersion(kNoteMetricsMagic, 1), {0}})), false},
      {"type 6", Cat({head, ElfNote(6, {})}), false},
      {"type 1 longer than its area", Cat({head, ElfNote(1, Seq(21, 0))}), false},
      {"type 5 longer than its area", Cat({head, ElfNote(5, Seq(5, 0))}), false},
      {"descriptor past the end", Cat({head, descPastEnd}), false},
      {"descriptor size near 2^32", Cat({head, hugeDesc}), false},
      {"8 trailing bytes", Cat({head, Seq(8, 0)}), false},
      {"16 trailing zero bytes form an empty type-0 note", Cat({head, std::vector<uint8_t>(16, 0)}), false},
      {"empty section", {}, false},
      {"a lone head of 15 bytes", Seq(15, 0), false},
  };
  for (const Case& c : cases) {
    NoteMetricsRecord r;
    std::vector<uint8_t> exact = c.notes;  // exact size: ASan sees any overread
    // The empty section goes in as a null pointer with size 0, so the parser must refuse it before
    // reading.
    EXPECT_EQ(ParseMetricsNotes(exact.empty() ? nullptr : exact.data(), exact.size(), &r), c.ok) << c.name;
  }
}

// Index 0 of an ELF section table is the reserved null entry, so .text is section 1 and the note
// section is 2. The patches below depend on that order through 40 * 2.
std::vector<uint8_t> GoodImage(ElfLayout* layout = nullptr, const std::string& name = ".note.vtx") {
  return BuildElf({{".text", Seq(32, 0)}, {name, FullNotes()}}, layout);
}

TEST(ElfImage, OpensTheNoteSection) {
  std::vector<uint8_t> image = GoodImage();
  ElfImage elf;
  ASSERT_TRUE(elf.Open(image.data(), image.size()));
  EXPECT_EQ(elf.GetMetrics().GetVersion(), 3u);
  EXPECT_EQ(elf.GetMetrics().GetAppUUID()[0], 0x40);
  uint8_t sh[kElfSectionHeaderSize];
  EXPECT_FALSE(elf.GetSectionHeader(sh, 0)) << "the image is let go when Open returns";
  EXPECT_TRUE(elf.CheckHeader());
}

TEST(ElfImage, RefusesBadHeadersAndTables) {
  ElfLayout l;
  const std::vector<uint8_t> good = GoodImage(&l);
  // Offsets 32, 40, 48 and 50 are the section table offset, header size, section count and string
  // table index of an ELF32 header. Within a 40-byte section header, 0 is the name, 16 the file
  // offset and 20 the size.
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;  // patched in little-endian
  } cases[] = {
      {"ELF64 header size", 40, {64, 0}},
      {"bad ident", 1, {'e'}},
      {"string table index beyond the table", 50, {static_cast<uint8_t>(l.shnum), 0}},
      {"section table past the end", 48, {static_cast<uint8_t>(l.shnum + 1), 0}},
      {"section table offset near 2^32", 32, {0xF0, 0xFF, 0xFF, 0xFF}},
      {"string table offset past the end", l.shoff + 40 * l.shstrndx + 16, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"note section past the end", l.shoff + 40 * 2 + 20, {0xFF, 0xFF, 0, 0}},
      {"note section offset wraps", l.shoff + 40 * 2 + 16, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"name offset past the end", l.shoff + 40 * 2, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = good;
    for (size_t i = 0; i < c.bytes.size(); ++i) image[c.offset + i] = c.bytes[i];
    ElfImage elf;
    EXPECT_FALSE(elf.Open(image.data(), image.size())) << c.name;
  }
  ElfImage elf;
  EXPECT_FALSE(elf.Open(nullptr, 100));
  // Tries every cut from 0 bytes to one short of the full image, so each bounds check on the way
  // to the notes meets input that ends too early.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    EXPECT_FALSE(elf.Open(cut.data(), cut.size())) << n;
  }
}

TEST(ElfImage, SectionNamesCompareWithTheirTerminator) {
  struct Case {
    // A prefix compare over the nine characters of .note.vtx would also accept .note.vtxx;
    // including the terminator, ten bytes in all, rules it out.
    std::string name;
    bool found;
  } cases[] = {{".note.vtx", true}, {".note.vtxx", false}, {".note.vt", false}, {".NOTE.vtx", false}};
  for (const Case& c : cases) {
    std::vector<uint8_t> image = GoodImage(nullptr, c.name);
    ElfImage elf;
    EXPECT_EQ(elf.Open(image.data(), image.size()), c.found) << c.name;
  }
}

TEST(ElfImage, NameAtTheVeryEndOfTheImageIsNotReadPastIt) {
  // The note section's name is the last bytes of the file, without its terminator.
  ElfLayout l;
  std::vector<uint8_t> image = GoodImage(&l);
  std::vector<uint8_t> tail = {'.', 'n', 'o', 't', 'e', '.', 'v', 't', 'x'};
  const uint32_t at = static_cast<uint32_t>(image.size());
  image.insert(image.end(), tail.begin(), tail.end());
  // Two bytes of the file offset are enough because this image is far smaller than 64 KiB.
  const uint32_t strtabOffset = image[l.shoff + 40 * l.shstrndx + 16] | (image[l.shoff + 40 * l.shstrndx + 17] << 8);
  // Section names are stored relative to the start of the string table, so the absolute position
  // has to be converted.
  const uint32_t nameOffset = at - strtabOffset;
  for (int i = 0; i < 4; ++i) image[l.shoff + 40 * 2 + i] = static_cast<uint8_t>(nameOffset >> (8 * i));
  ElfImage elf;
  EXPECT_FALSE(elf.Open(image.data(), image.size()));
  // The name compare needs ten bytes and nine were left. This zero supplies the tenth, and the
  // same header now leads to a match.
  image.push_back(0);
  EXPECT_TRUE(elf.Open(image.data(), image.size()));
}

}  // namespace
}  // namespace VTX_PXK
