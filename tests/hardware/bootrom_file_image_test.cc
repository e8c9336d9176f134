/*
 * Checks how a bootrom is found inside the many containers a file may use, and how the found image
 * is parsed, hashed, printed and placed in memory. ProbeCases builds one small file per container
 * or defect; one test runs the locator on all of them, and another loads those that hold a
 * complete bootrom. The remaining tests go through BootromFileImage: a load must succeed before
 * the hash can be computed, and without a bootrom size in the metrics a memory map must supply the
 * pad size first. Result codes are compared as plain numbers, with 0 for success.
 */
#include "hardware/bootrom_file_image.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/bootrom_image_fixtures.h"
#include "hardware/bootrom_metrics_locator.h"
#include "hardware/memory_map.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BareBootrom;
using fixtures::Bytes;
using fixtures::MetricsWithMct;

// The bootrom proper starts at offset 0 here and its metrics record at 0x400. Each call builds a
// fresh vector, so a test may overwrite bytes freely.
std::vector<uint8_t> Bare() { return BareBootrom(MetricsWithMct()); }

bool Locate(const std::vector<uint8_t>& f, uint32_t* offset) {
  return LocateBootromMetrics(f.data(), f.size(), offset);
}

// The offset is compared only when ok is true; refused cases put 0 there as a filler.
struct ProbeCase {
  const char* name;
  std::vector<uint8_t> file;
  bool ok;
  uint32_t offset;
};

// Two tests share this list, and the names are more than labels: ParsesTheMetricsInEveryContainer
// skips cases whose name contains "without", "zeros" or "short". Renaming a case can therefore
// change whether it is parsed.
std::vector<ProbeCase> ProbeCases() {
  const std::vector<uint8_t> bare = Bare();
  std::vector<ProbeCase> c;
  c.push_back({"bare", bare, true, 0});
  c.push_back({"tim", fixtures::TimImage(bare), true, 0x200});
  c.push_back({"tim 3.3 entries of 64 bytes", fixtures::TimImage(bare, 0x30300, 0x300), true, 0x300});
  // A header that is not recognised is no error: the search goes on and ends at offset 0, as for a
  // bare file.
  c.push_back({"tim 3.1.0 is not a tim header", fixtures::TimImage(bare, 0x30100), true, 0});
  {
    Bytes b = fixtures::Of(fixtures::TimImage(bare));
    // The word at 44 is the entry count. Unlike an unrecognised header, a recognised one with
    // nothing to find fails and does not fall back to offset 0.
    b.PutU32(44, 0);
    c.push_back({"tim without entries", b.Vec(), false, 0});
  }
  {
    Bytes b = fixtures::Of(fixtures::TimImage(bare));
    b.PutU32(52, 2);
    c.push_back({"tim header end not word aligned", b.Vec(), false, 0});
  }
  {
    Bytes b = fixtures::Of(fixtures::TimImage(bare));
    // An image offset of 0x20 would point back into the header itself.
    b.PutU32(124, 0x20);
    c.push_back({"tim image before the header end", b.Vec(), false, 0});
  }
  {
    Bytes b = fixtures::Of(fixtures::TimImage(bare));
    b.PutU32(44, 0x10000000);  // entries far beyond the file, none matching
    // Clearing the word at 116 spoils the one entry that would match, so the search walks on
    // towards the huge count and has to stop at the end of the file.
    b.PutU32(116, 0);
    c.push_back({"tim entries past the file", b.Vec(), false, 0});
  }
  {
    Bytes b = fixtures::Of(fixtures::TimImage(bare));
    // The cut keeps the entry but not the bootrom it names: the result 0x200 lies beyond the 176
    // bytes left. A successful locate therefore does not promise that the offset is inside the
    // file.
    b.Vec().resize(176);
    c.push_back({"tim entry inside a short file", b.Vec(), true, 0x200});
  }
  // The results for the table of contents match the largest item end rounded up to 0x1000 and
  // raised to at least 0x8000. Here 0x1000 + 0x4000 = 0x5000 gives 0x8000, and in the next case
  // 0x1000 + 0x8001 = 0x9001 gives 0xA000.
  c.push_back({"toc item ending at 0x5000", fixtures::TocImage(bare, 0x1000, 0x4000, 0x8000), true, 0x8000});
  c.push_back({"toc item ending at 0x9001", fixtures::TocImage(bare, 0x1000, 0x8001, 0xA000), true, 0xA000});
  {
    Bytes b = fixtures::Of(fixtures::TocImage(bare, 0x1000, 0x4000, 0x8000));
    // In 32 bits 0xFFFFFF00 + 0x1000 wraps to 0xF00 and would pass for a small item, so the
    // overflow has to be noticed.
    b.PutU32(32, 0xFFFFFF00).PutU32(36, 0x1000);
    c.push_back({"toc item overflowing", b.Vec(), false, 0});
  }
  {
    // The end, 0xFFFFF800, still fits in 32 bits, but rounding it up does not.
    Bytes b = fixtures::Of(fixtures::TocImage(bare, 0xFFFFF000, 0x800, 0x8000));
    c.push_back({"toc offset too large to align", b.Vec(), false, 0});
  }
  {
    // CHSETTINGS without a second table: the word at 512 plus 512.
    Bytes b = fixtures::PlaceAt(bare, 0x9000);
    // 0x8A00 + 512 = 0x8C00, which rounds up to the 0x9000 where the bootrom was placed.
    b.PutText(20, "CHSETTINGS", 12).PutU32(512, 0x8A00);
    c.push_back({"chsettings with an offset word", b.Vec(), true, 0x9000});
  }
  {
    // CHSETTINGS with a second table at 512 whose largest item ends at 0x9E00.
    Bytes b = fixtures::PlaceAt(bare, 0xA000);
    b.PutText(20, "CHSETTINGS", 12).PutU32(32, 0xFFFFFFFF).PutU32(36, 0xFFFFFFFF);
    // The second table repeats the layout of the first from 512 on: start and size, the name at
    // +20, and an all-ones pair at +32 that closes the list. 0x200 + 0x9C00 = 0x9E00 rounds up to
    // 0xA000.
    b.PutU32(512, 0x200).PutU32(516, 0x9C00).PutText(532, "MLO", 12).PutU32(544, 0xFFFFFFFF).PutU32(548, 0xFFFFFFFF);
    c.push_back({"chsettings with a second table", b.Vec(), true, 0xA000});
  }
  {
    // The word at 512 can still be read and is 0, so the end is 512 and the lower bound of 0x8000
    // decides.
    Bytes b(600, 0);
    b.PutText(20, "CHSETTINGS", 12);
    c.push_back({"chsettings too short for a second table", b.Vec(), true, 0x8000});
  }
  {
    // The word at 512 needs 516 bytes; with 515 its last byte is missing and the probe fails.
    Bytes b(515, 0);
    b.PutText(20, "CHSETTINGS", 12);
    c.push_back({"chsettings without the offset word", b.Vec(), false, 0});
  }
  {
    Bytes b(600, 0);
    b.PutText(20, "MLO", 12);
    c.push_back({"mlo without items but zeros", b.Vec(), true, 0x8000});
  }
  c.push_back({"signed header at 0", fixtures::SignedImage(bare, 0, 0, 0x300), true, 0x300});
  {
    Bytes b = fixtures::Of(fixtures::SignedImage(bare, 0, 0x2000, 0x3000));
    // A second header is planted at 0 with 0x40 as its offset word, so a probe that took the first
    // match would answer 0x40 instead of 0x3000.
    b.PutU32(0, 0x844BDCD1).PutU32(4, 0x73D71034).PutU32(20, 0x40);
    c.push_back({"signed header at 0x2000 wins", b.Vec(), true, 0x3000});
  }
  {
    Bytes b = fixtures::Of(fixtures::SignedImage(bare, 0, 0x2800, 0x3000));
    b.PutU32(0, 22);
    c.push_back({"signed header at 0x2800", b.Vec(), true, 0x3000});
  }
  // The header's offset word counts from the start of the area, not of the file: 0x4400 + 0x3000 =
  // 0x7400. The next case does the same with 512 + 0x400 = 0x600.
  c.push_back({"signed header behind gpt", fixtures::SignedImage(bare, 0x4400, 0x6400, 0x3000), true, 0x7400});
  c.push_back({"signed header at 512", fixtures::SignedImage(bare, 512, 512, 0x400), true, 0x600});
  {
    // The bootrom follows directly after a 40-byte header: 512 + 40 = 552.
    Bytes b = fixtures::PlaceAt(bare, 552);
    b.PutU32(512, 22);
    c.push_back({"legacy header at 512", b.Vec(), true, 552});
  }
  {
    Bytes b(0x4500, 0);
    // These four bytes are the text "EFI " that begins a GPT header. Once it is seen, a missing
    // signed header is a failure and offset 0 is not tried.
    b.PutU32(512, 0x20494645);
    c.push_back({"gpt without a header", b.Vec(), false, 0});
  }
  {
    Bytes b(0x2010, 0);
    b.PutU32(0, 0x844BDCD1).PutU32(4, 0x73D71034).PutU32(20, 0x100);
    // The file ends at 0x2010 and the offset word would start at 0x2014. The complete header at 0
    // is not used in its place.
    b.PutU32(0x2000, 0x844BDCD1).PutU32(0x2004, 0x73D71034);  // its word at 20 lies past the end
    c.push_back({"signed header cut short", b.Vec(), false, 0});
  }
  // Both offsets equal the last argument plus one, in blocks: (2 + 1) * 2048 = 6144, and (8 + 1) *
  // 512 = 4608 in the next case.
  c.push_back({"attribute table 2048-byte blocks", fixtures::AttributeImage(bare, 4, 2), true, 6144});
  c.push_back({"attribute table 512-byte blocks", fixtures::AttributeImage(bare, 3, 8), true, 4608});
  {
    Bytes b = fixtures::Of(fixtures::AttributeImage(bare, 4, 2));
    b.PutU32(8, 3);
    c.push_back({"attribute table of unknown kind", b.Vec(), false, 0});
  }
  {
    Bytes b = fixtures::Of(fixtures::AttributeImage(bare, 4, 2));
    b.PutU32(16, 0x100000);
    c.push_back({"attribute second header past the file", b.Vec(), false, 0});
  }
  {
    Bytes b(64, 0);
    b.PutU32(0, 0x060D0B26).PutU32(4, 0x73D71034).PutU32(8, 2).PutU32(16, 0);
    c.push_back({"attribute table in a short file", b.Vec(), false, 0});
  }
  c.push_back({"mini-bootrom tag", fixtures::MiniBootromImage(bare, 0x100), true, 0x100});
  // 0x1002 is not a multiple of 4, so the tag's offset is refused; 0x100 in the case before is
  // accepted.
  c.push_back({"mini-bootrom tag misaligned", fixtures::MiniBootromImage(bare, 0x1002), false, 0});
  c.push_back({"bootrom word", fixtures::WordMarkerImage(bare), true, 2048});
  return c;
}

TEST(LocateBootromMetricsTest, EveryProbeOnABuiltFixture) {
  for (const ProbeCase& c : ProbeCases()) {
    // The odd start value cannot be mistaken for a result, so a success that forgets to write the
    // offset shows up.
    uint32_t offset = 0xDEAD;
    EXPECT_EQ(c.ok, Locate(c.file, &offset)) << c.name;
    if (c.ok) {
      EXPECT_EQ(c.offset, offset) << c.name;
    }
    // Every probe stays inside the file: cut copies must not read past their end.
    for (size_t cut : {c.file.size() / 2, size_t{600}, size_t{100}, size_t{8}}) {
      if (cut >= c.file.size()) continue;
      std::vector<uint8_t> shorter(c.file.begin(), c.file.begin() + static_cast<long>(cut));
      // Giving back spare capacity lets a memory checker notice a read just past the cut. The
      // answer for a cut file is ignored, because only staying in bounds matters here.
      shorter.shrink_to_fit();
      uint32_t o = 0;
      Locate(shorter, &o);
    }
  }
}

TEST(BootromFileImageTest, ParsesTheMetricsInEveryContainer) {
  for (const ProbeCase& c : ProbeCases()) {
    // Left out are refused cases, files too small to hold a record at 0x400, containers that end
    // at offset 0 by fallback, and fixtures that hold no full bootrom and are known by their
    // names.
    if (!c.ok || c.file.size() < 1024 || (c.offset == 0 && std::string(c.name) != "bare") ||
        std::string(c.name).find("without") != std::string::npos ||
        std::string(c.name).find("zeros") != std::string::npos ||
        std::string(c.name).find("short") != std::string::npos) {
      continue;
    }
    BootromFileImage image;
    std::vector<uint8_t> bytes = c.file;
    ASSERT_EQ(0, image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false)) << c.name;
    EXPECT_TRUE(image.IsValid()) << c.name;
    EXPECT_EQ(0x84001203u, image.GetBootrom().GetHardwareID()) << c.name;
    EXPECT_EQ(0x84001203u, image.GetBootrom().GetReportedHardwareID()) << c.name;
    // The mapping turns a file offset into an address by adding this value. For a bootrom at 0x200
    // it is the load address minus 0x200, so file offset 0x200 lands exactly on the load address.
    EXPECT_EQ(fixtures::kFixtureLoadAddress - c.offset, image.GetMapping().GetOffset()) << c.name;
  }
}

TEST(BootromFileImageTest, MetricsAt0x400AboveTheLoadAddress) {
  BootromFileImage image;
  std::vector<uint8_t> bytes = Bare();
  // The last argument, true, asks for the caller's buffer to be used in place, so the vector has
  // to stay alive and unmoved while the image is in use.
  ASSERT_EQ(0, image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), true));
  EXPECT_EQ(0x400u, image.GetMapping().Unmap(fixtures::kFixtureLoadAddress + 0x400));
  EXPECT_EQ(bytes.data(), image.GetData());  // the caller's memory is used
  const MemoryConfigTable* mct = nullptr;
  uint32_t mctBytes = 0;
  EXPECT_EQ(0, image.GetBootrom().GetMCT(&mct, &mctBytes));
}

TEST(BootromFileImageTest, MarkerAt32WhenNotAtTheContainer) {
  Bytes b = fixtures::Of(Bare());
  // The marker at 52 is erased and written at 32, followed by the load address and the metrics
  // address. Their difference, 0x10000400 - 0x10000000 = 0x400, is where the record lies in the
  // file.
  b.PutU32(52, 0).PutU32(32, 0xD7B02D1F).PutU32(36, 0x10000000).PutU32(40, 0x10000400);
  BootromFileImage image;
  ASSERT_EQ(0, image.LoadBuffer(b.Vec().data(), static_cast<uint32_t>(b.Size()), false));
  uint8_t digest[20];
  EXPECT_EQ(60, image.ComputeHash(digest));  // the hash needs it at the container
}

TEST(BootromFileImageTest, RefusedImages) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    ResultCode code;
  };
  std::vector<Case> cases;
  {
    Bytes b = fixtures::Of(Bare());
    b.PutU32(52, 0);
    cases.push_back({"no marker", b.Vec(), 16});
  }
  {
    Bytes b = fixtures::Of(Bare());
    // The word at 60 is the metrics address; moved this far from the load address, it maps to an
    // offset outside the file.
    b.PutU32(60, 0x40010000);
    cases.push_back({"metrics beyond the file", b.Vec(), 16});
  }
  cases.push_back({"mini-bootrom tag with 0x1002", fixtures::MiniBootromImage(Bare(), 0x1002), 16});
  {
    Bytes b = fixtures::PlaceAt(Bare(), 0);
    b.PutU32(0x404, 0x10000);  // record length beyond the buffer
    cases.push_back({"record longer than the file", b.Vec(), 2});
  }
  {
    Bytes b = fixtures::Of(BareBootrom(MetricsWithMct(3, 17, 1, 0x00040003)));
    // The record starts at 0x400 and its MCT 168 bytes further on, so this hits the tenth byte of
    // the table.
    b.PutU8(0x400 + 168 + 9, 0x77);  // a byte of the embedded MCT: its CRC fails
    cases.push_back({"embedded mct with a bad crc", b.Vec(), 43});
  }
  // From metrics 4.13 on the record may state the bootrom size; 0x800 is less than the file's
  // 0x1000 bytes and is refused.
  cases.push_back({"4.13 record with a bootrom size inside the file",
                   BareBootrom(MetricsWithMct(3, 17, 1, 0x0004000D, 0x800)), 16});
  for (const Case& c : cases) {
    BootromFileImage image;
    std::vector<uint8_t> bytes = c.file;
    EXPECT_EQ(c.code, image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false)) << c.name;
    EXPECT_FALSE(image.IsValid()) << c.name;
    uint8_t digest[20];
    // Whatever code the load gave, hashing an image that did not load returns 16.
    EXPECT_EQ(16, image.ComputeHash(digest)) << c.name;
  }
  BootromFileImage small;
  std::vector<uint8_t> tiny(512, 0);
  EXPECT_EQ(16, small.LoadBuffer(tiny.data(), 512, false));
  std::vector<uint8_t> bare = Bare();
  // The limit of 1024 bytes is smaller than the length passed in, so the load is refused although
  // the bootrom itself is good.
  EXPECT_EQ(16, small.LoadFromMemory(bare.data(), static_cast<uint32_t>(bare.size()), 1024, false));
}

TEST(BootromFileImageTest, RawImageWordIsAcceptedWithoutMetrics) {
  Bytes b(2048, 0);
  // This word at offset 4 is enough for the load to succeed, so a result of 0 does not mean that
  // metrics are present; callers have to ask the Bootrom whether it is valid.
  b.PutU32(4, 0xE91972B1);
  BootromFileImage image;
  EXPECT_EQ(0, image.LoadBuffer(b.Vec().data(), 2048, false));
  EXPECT_FALSE(image.GetBootrom().IsValid());
  uint8_t digest[20];
  EXPECT_EQ(16, image.ComputeHash(digest));
}

/// A metrics 4.14 file whose HWV pairs and MCT lie in its last bytes.
std::vector<uint8_t> ExternalTailFile(uint32_t size, std::vector<uint8_t>* tail) {
  fixtures::BootromFields desc;
  desc.version = 0x0004000E;
  desc.length = 256;
  desc.hardwareId = 0x84001203;
  std::vector<uint8_t> mct = fixtures::BuildMct({fixtures::MctEntry{11, {9, 4}}}, 0x0001001C, true, false);
  // The word at 144 counts the pairs, 152 gives the MCT length in 4-byte words and 164 the bootrom
  // size. Offsets 160 and 168 are eight bytes apart, the room that two pairs take.
  desc.words = {{132, 1}, {140, 160}, {144, 2}, {148, 168}, {152, static_cast<uint32_t>(mct.size() / 4)}, {164, size}};
  std::vector<uint8_t> record = fixtures::BootromMetrics(desc);
  Bytes file = fixtures::Of(BareBootrom(record, size));
  *tail = fixtures::HwvPairs({{1, 7}, {2, 8}});
  tail->insert(tail->end(), mct.begin(), mct.end());
  // The tail replaces the last bytes of the file instead of being appended, so the size stays
  // equal to the one stored in the record.
  for (size_t i = 0; i < tail->size(); ++i) file.PutU8(size - tail->size() + i, (*tail)[i]);
  return file.Vec();
}

TEST(BootromFileImageTest, ExternalPairsAndMctFromTheLastBytes) {
  std::vector<uint8_t> tail;
  std::vector<uint8_t> bytes = ExternalTailFile(0x10000, &tail);
  BootromFileImage image;
  ASSERT_EQ(0, image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false));
  const Bootrom& b = image.GetBootrom();
  EXPECT_TRUE(b.HasExternalMCT());
  // One pair comes from the MCT's own entry and two from the tail. The MCT's pair is listed first,
  // so index 0 has class 9 and index 2 is the tail's second pair.
  ASSERT_EQ(3u, b.CountHWVPairs(nullptr, false));
  HWVPair p;
  ASSERT_TRUE(b.GetHWVEntry(0, nullptr, false, &p));
  EXPECT_EQ(9, p.classId);
  ASSERT_TRUE(b.GetHWVEntry(2, nullptr, false, &p));
  EXPECT_EQ(2, p.classId);
  EXPECT_EQ(8, p.value);
  EXPECT_EQ(0x10000u, image.GetSize());
}

TEST(BootromFileImageTest, SwappedImageIsRestoredInItsOwnCopy) {
  std::vector<uint8_t> tail;
  // 2048 bytes are held back for what precedes the bootrom word's position, so the wrapped file
  // comes to 0x10000 bytes.
  std::vector<uint8_t> plain = ExternalTailFile(0x10000 - 2048, &tail);
  // The bootrom proper behind the bootrom word at 2048, its size counted from the file start.
  Bytes file = fixtures::Of(fixtures::WordMarkerImage(plain));
  // The size field sits at record offset 164, and the record now starts at 2048 + 0x400. It must
  // name the whole file, since the pairs and the MCT are looked up from that end.
  file.PutU32(2048 + 0x400 + 164, 0x10000);
  for (size_t i = 0; i < tail.size(); ++i) file.PutU8(0x10000 - tail.size() + i, tail[i]);
  std::vector<uint8_t> swapped = fixtures::SwapImage(file.Vec(), static_cast<uint32_t>(tail.size()));
  ASSERT_TRUE(IsSwappedBootromImage(swapped.data(), swapped.size()));
  ASSERT_FALSE(IsSwappedBootromImage(file.Vec().data(), file.Size()));

  const std::vector<uint8_t> callerCopy = swapped;
  BootromFileImage image;
  ASSERT_EQ(0, image.LoadBuffer(swapped.data(), static_cast<uint32_t>(swapped.size()), true));
  EXPECT_EQ(callerCopy, swapped);  // the caller's bytes stay as they were
  // Use in place was requested, but undoing the swap rewrites bytes, so the image works on a copy
  // of its own.
  EXPECT_NE(swapped.data(), image.GetData());
  EXPECT_TRUE(image.IsSwapped());
  EXPECT_EQ(0x10000u - tail.size(), image.GetSize());  // the tail is not part of the image
  EXPECT_EQ(0, memcmp(file.Data(), image.GetData(), static_cast<size_t>(image.GetSize())));
  // The pairs are still found although the tail no longer counts towards the image size.
  EXPECT_EQ(3u, image.GetBootrom().CountHWVPairs(nullptr, false));
}

TEST(BootromFileImageTest, ShortSwappedBuffersStayInBounds) {
  // 264 is the shortest length that contains the bytes 260 to 263 tested for a swapped image. The
  // others are odd or lie next to 1024 and 2048, where swapping in groups could step over the end.
  for (uint32_t length : {264u, 265u, 1023u, 2047u, 2049u, 2051u}) {
    std::vector<uint8_t> bytes(length, 0x11);
    bytes[260] = 0;
    bytes[261] = 0;
    bytes[262] = 0xB1;
    bytes[263] = 0;
    bytes.shrink_to_fit();
    ASSERT_TRUE(IsSwappedBootromImage(bytes.data(), bytes.size()));
    BootromFileImage image;
    // The limit is kept at 1024 or more and never below the length, so the refusal does not come
    // from a length above the limit.
    EXPECT_EQ(16, image.LoadFromMemory(bytes.data(), length, std::max(length, 1024u), true)) << length;
    EXPECT_EQ(0x11, bytes[0]);
  }
  std::vector<uint8_t> bare = Bare();
  BootromFileImage image;
  EXPECT_EQ(16, image.LoadFromMemory(bare.data(), static_cast<uint32_t>(bare.size()), 1024, false));
}

void OpenSslSha1(const std::vector<uint8_t>& bytes, uint8_t out[20]) { SHA1(bytes.data(), bytes.size(), out); }

// The vector is taken by value, so the caller's bytes are left alone. EXPECT is used throughout
// because the ASSERT macros need a function that returns void.
std::vector<uint8_t> Hash(std::vector<uint8_t> bytes, const MemoryMap* map = nullptr) {
  BootromFileImage image;
  EXPECT_EQ(0, image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false));
  if (map) {
    // The map has to be applied before hashing, since it supplies the pad size when the metrics
    // state no bootrom size.
    EXPECT_EQ(0, image.SetRegionsFromMap(map));
  }
  std::vector<uint8_t> digest(20);
  EXPECT_EQ(0, image.ComputeHash(digest.data()));
  return digest;
}

/// A NOR map whose bootrom region is 0x4000 bytes (built-in layout with an 8 MiB chip).
MemoryMap BootromMap() {
  MemoryMap map(nullptr);
  std::vector<uint8_t> blob = fixtures::BuildMct({fixtures::MctWords(3, {0x01000000, 0x017FFFFF})});
  EXPECT_EQ(0, map.LoadMCT(blob.data(), static_cast<uint32_t>(blob.size()), 0, nullptr));
  return map;
}

TEST(BootromFileImageTest, HashLeavesOutTheDeviceFields) {
  // Metrics 4.13 with a bootrom size of 0x1400 in a 0x1000-byte file.
  auto file = [](uint16_t bands, uint8_t mctValue) {
    return BareBootrom(MetricsWithMct(bands, 17, mctValue, 0x0004000D, 0x1400));
  };
  const std::vector<uint8_t> a = file(0x0003, 1);
  const std::vector<uint8_t> h = Hash(a);
  EXPECT_EQ(h, Hash(file(0x00F0, 1)));  // bands mask
  EXPECT_EQ(h, Hash(file(0x0003, 9)));  // MCT contents
  Bytes pairs = fixtures::Of(a);
  // Byte 161 of the record lies inside the pairs, which start at 160.
  pairs.PutU8(0x400 + 161, 0x44);
  EXPECT_EQ(h, Hash(pairs.Vec()));  // HWV pairs
  Bytes other = fixtures::Of(a);
  // Offset 0x800 lies behind the record in the bootrom proper, so this change has to alter the
  // hash.
  other.PutU8(0x800, 0x00);
  EXPECT_NE(h, Hash(other.Vec()));
  Bytes header = fixtures::Of(a);
  header.PutU8(0x400 + 128, 0x01);  // band-map header word
  EXPECT_EQ(h, Hash(header.Vec()));

  // The oracle: the same byte sequence hashed by OpenSSL.
  std::vector<uint8_t> seq(a.begin(), a.begin() + 0x400 + 128);
  // The hashed bytes skip record offsets 128 to 131 and then everything from 160 to the end of the
  // MCT, which covers the pairs as well.
  seq.insert(seq.end(), a.begin() + 0x400 + 132, a.begin() + 0x400 + 160);
  // This reads just the low byte of the word count, which suffices for a table shorter than 256
  // words.
  const size_t mctWords = a[0x400 + 152];
  seq.insert(seq.end(), a.begin() + 0x400 + 168 + 4 * static_cast<long>(mctWords), a.end() - 1);
  // Padding is counted from the file size and not from the shortened sequence: 0x1400 - 0xFFF =
  // 0x401 bytes of 0xFF, one of them standing in for the dropped last byte.
  seq.insert(seq.end(), 0x1400 - (a.size() - 1), 0xFF);  // the last byte becomes 0xFF too
  uint8_t expect[20];
  OpenSslSha1(seq, expect);
  EXPECT_EQ(std::vector<uint8_t>(expect, expect + 20), h);
}

TEST(BootromFileImageTest, OneByteShorterHashesAsPaddedWhenTheLastByteIsFF) {
  MemoryMap map = BootromMap();
  // Metrics 4.3 (no bootrom size): the pad size of the bootrom region, 0x4000.
  std::vector<uint8_t> shorter = BareBootrom(MetricsWithMct(), 0x3FFF, 0xFF);
  std::vector<uint8_t> padded = shorter;
  padded.push_back(0xFF);
  // The last byte is always hashed as 0xFF and the rest is filled up to 0x4000, so a final 0xFF
  // that is missing makes no difference.
  EXPECT_EQ(Hash(shorter, &map), Hash(padded, &map));
  std::vector<uint8_t> notFF = BareBootrom(MetricsWithMct(), 0x3FFF, 0x5A);
  std::vector<uint8_t> notFFPadded = notFF;
  notFFPadded.push_back(0xFF);
  // With 0x5A at the end the short file has that byte replaced by 0xFF, while in the padded file
  // it is no longer last and is hashed as it is.
  EXPECT_NE(Hash(notFF, &map), Hash(notFFPadded, &map));

  BootromFileImage noPad;
  std::vector<uint8_t> bytes = shorter;
  ASSERT_EQ(0, noPad.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false));
  uint8_t digest[20];
  // Metrics 4.3 state no bootrom size and no map was applied, so there is no pad size and the hash
  // is refused with 4.
  EXPECT_EQ(4, noPad.ComputeHash(digest));
}

TEST(BootromFileImageTest, PlacedAtTheBootromRegion) {
  MemoryMap map = BootromMap();
  std::vector<uint8_t> bytes = BareBootrom(MetricsWithMct(), 0x3000);
  BootromFileImage image;
  ASSERT_EQ(0, image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false));
  ASSERT_EQ(0, image.SetRegionsFromMap(&map));
  EXPECT_EQ(0x4000u, image.GetPadSize());
  MemoryRegion r;
  ASSERT_EQ(0, image.GetRegion(0, &r));
  EXPECT_EQ(0x01000000u, r.GetStart());
  // The region covers the file's own 0x3000 bytes, 0x01000000 + 0x3000 - 1, and not the 0x4000
  // bytes it is padded to.
  EXPECT_EQ(0x01002FFFu, r.GetEnd());

  std::vector<uint8_t> big = BareBootrom(MetricsWithMct(), 0x5000);
  BootromFileImage tooBig;
  ASSERT_EQ(0, tooBig.LoadBuffer(big.data(), static_cast<uint32_t>(big.size()), false));
  // 0x5000 bytes do not fit the 0x4000-byte bootrom region. The load itself succeeds, as the size
  // is compared only when the map is applied.
  EXPECT_EQ(86, tooBig.SetRegionsFromMap(&map));
  MemoryMap empty(nullptr);
  EXPECT_NE(0, image.SetRegionsFromMap(&empty));
}

TEST(BootromFileImageTest, LoadAndParseAFileAndPrint) {
  test_support::TempDir dir;
  std::string path = dir.File("bootrom.bin");
  test_support::WriteFileBytes(path, fixtures::TimImage(Bare()));
  BootromFileImage image;
  ASSERT_EQ(0, image.LoadAndParse(path.c_str()));
  RecordingNotifier rec;
  image.PrintInfo(&rec, 2);
  EXPECT_NE(std::string::npos, rec.printed.find("        Board Revision       0x01 - 0x02\n")) << rec.printed;
  EXPECT_NE(std::string::npos, rec.printed.find("        CPU Version          0x02 - 0x05\n"));
  // A file that cannot be found gives code 17, distinct from the 16 for contents that are not a
  // bootrom.
  EXPECT_EQ(17, BootromFileImage().LoadAndParse(dir.File("missing.bin").c_str()));
  BootromFileImage invalid;
  RecordingNotifier none;
  invalid.PrintInfo(&none, 2);
  // An image that was never loaded prints nothing at all, not even a heading.
  EXPECT_TRUE(none.printed.empty());
}

}  // namespace
}  // namespace VTX_PXK
