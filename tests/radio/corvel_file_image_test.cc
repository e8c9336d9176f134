/*
 * Checks CorvelFileImage from the outside: how it loads a flash file, what it reports about it,
 * and what it writes or prints back. A CorvelFileFixture chains blocks into a byte buffer, Load
 * hands that buffer to the image, and the getters are then compared with values worked out
 * separately, such as a digest taken straight from OpenSSL. The S19 and configuration text tests
 * feed the image through in-memory FILE streams instead, and RecordingNotifier captures printed
 * text so it can be matched exactly. Failures are mostly compared as plain result numbers, so
 * changing a code's value breaks these tests. One image is often loaded several times in a test,
 * which relies on each load starting from a clean state.
 */
#include "radio/corvel_file_image.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "data/corvel_kernels.h"
#include "fixtures/corvel_file_fixtures.h"
#include "radio/corvel_platform.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::TempDir;
typedef CorvelFileFixture::Bytes Bytes;
typedef CorvelFileFixture::Region Region;

// The expected ids come from the same platform lookup that callers use, so these tests fix which
// platform is reported and not the numeric id behind it.
const uint32_t kOstrel = CorvelPlatformHardwareId(kCorvelPlatformOstrel);
const uint32_t kOstrel2 = CorvelPlatformHardwareId(kCorvelPlatformOstrel2Plus);
const uint32_t kFennet = CorvelPlatformHardwareId(kCorvelPlatformFennet);

// Byte i is seed + 13 * i + i / 128, cut to 8 bits, so seed 1 starts 1, 14, 27. The shifted term
// matters for longer blocks: 13 * i alone repeats every 256 bytes, while with it byte 256 is seed
// + 2, so data copied from the wrong page does not match.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 7));
  return b;
}

Bytes Sha1(const Bytes& b) {
  Bytes d(20);
  SHA1(b.data(), b.size(), d.data());
  return d;
}

// Copies the block out so it can be compared by value. A missing block and a block without data
// both give an empty vector, which makes the comparison fail instead of dereferencing null.
Bytes BlockBytes(const CorvelFileImage& image, uint32_t i) {
  FileImage* block = image.GetBlock(i);
  if (!block || !block->GetData()) return Bytes();
  return Bytes(block->GetData(), block->GetData() + block->GetSize());
}

// Uses EXPECT because the ASSERT macros can't be used in a function that returns a value. After a
// failed lookup the test therefore carries on with whatever start the region holds.
uint32_t BlockStart(const CorvelFileImage& image, uint32_t i) {
  MemoryRegion r;
  EXPECT_EQ(kSuccess, image.GetBlockRegion(&r, i));
  return r.GetStart();
}

// Many callers pass a temporary fixture, which is destroyed at the end of the calling statement.
// Tests that read blocks afterwards therefore depend on the image keeping its own copy of the
// bytes.
ResultCode Load(CorvelFileImage* image, const CorvelFileFixture& f) {
  return image->LoadFromMemory(f.bytes().data(), f.size());
}

TEST(CorvelFileImageTest, HeaderAndMagicDecideWhetherItIsAFlashFile) {
  CorvelFileImage image;
  // Two magic words are accepted. The same image is loaded twice and still has one block, so a
  // load replaces the earlier blocks and does not add to them.
  EXPECT_EQ(0, Load(&image, CorvelFileFixture(0x3BC3D828u).Data(0x6000, Pattern(16, 1)).End()));
  EXPECT_EQ(1u, image.GetBlockCount());
  EXPECT_EQ(0, Load(&image, CorvelFileFixture(0x2AB2C717u).Data(0x6000, Pattern(16, 1)).End()));
  EXPECT_EQ(1u, image.GetBlockCount());
  // A refused load also clears what was there: the block from the previous successful load is
  // gone.
  EXPECT_EQ(16, Load(&image, CorvelFileFixture(0x12345678u).End()));
  EXPECT_EQ(0u, image.GetBlockCount());

  Bytes wrongLength = CorvelFileFixture().End().bytes();
  wrongLength[4] = 16;
  EXPECT_EQ(16, image.LoadFromMemory(wrongLength.data(), wrongLength.size()));
  Bytes wrongType = CorvelFileFixture().End().bytes();
  wrongType[0] = 1;
  EXPECT_EQ(16, image.LoadFromMemory(wrongType.data(), wrongType.size()));
  // Short inputs: a short header read, a short magic, no end block.
  const Bytes good = CorvelFileFixture().Data(0x6000, Pattern(16, 1)).End().bytes();
  // A truncated file gives 19, unlike the 16 for a wrong header. 20 bytes stop just inside the
  // first block after the 12-byte file header, and size - 1 cuts the end block itself. Dropping 8
  // bytes leaves the data block whole, yet the count must be 0, so blocks read before the failure
  // are not kept.
  for (size_t n : {size_t(0), size_t(5), size_t(10), size_t(20), good.size() - 8, good.size() - 1}) {
    EXPECT_EQ(19, image.LoadFromMemory(good.data(), n)) << n;
    EXPECT_EQ(0u, image.GetBlockCount());
  }
}

// Without a configuration block the image falls back to a 4 MB chip, two platforms and five
// regions, and reports metrics version 0 to show that no configuration was read.
TEST(CorvelFileImageTest, FileWithoutConfigurationGetsTheDefaultLayout) {
  CorvelFileImage image;
  ASSERT_EQ(0, Load(&image, CorvelFileFixture().CodeVersion(0x0C010203).Data(0x6000, Pattern(32, 9)).End()));
  EXPECT_EQ(0u, image.GetMetricsVersion());
  EXPECT_EQ(kCorvelFlashChip4MB, image.GetFlashChipType());
  ASSERT_EQ(2u, image.GetPlatformCount());
  EXPECT_EQ(kOstrel, image.GetPlatform(0));
  EXPECT_EQ(kOstrel2, image.GetPlatform(1));
  // The regions leave a hole: the third ends at 0x8000 + 0x6000 = 0xE000 and the next starts at
  // 0x10000. The last ends at 0x380000 + 0x80000 = 0x400000, exactly the 4 MB of the default chip.
  const Region expected[] = {
      {0, 0x6000, 4}, {0x6000, 0x2000, 1}, {0x8000, 0x6000, 3}, {0x10000, 0x370000, 1}, {0x380000, 0x80000, 2}};
  ASSERT_EQ(5u, image.GetRegionCount());
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(expected[i].start, image.GetRegion(i)->start);
    EXPECT_EQ(expected[i].length, image.GetRegion(i)->length);
    EXPECT_EQ(expected[i].type, image.GetRegion(i)->type);
  }
  EXPECT_EQ(0u, image.GetGrellingRegionStart());

  RecordingNotifier out;
  image.Print(&out, 2);
  Bytes block = Pattern(32, 9);
  char hex[41];
  const Bytes digest = Sha1(block);
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  // The last one lands at hex[40], hence the 41-byte buffer.
  for (int i = 0; i < 20; ++i) snprintf(hex + 2 * i, 3, "%02X", digest[i]);
  // Printed end addresses are inclusive: a 0x20-byte block at 0x6000 ends at 0x601F. In the
  // version word the top byte picks the letter, here 0x0C for A, and the other three bytes give
  // the numbers. No Grelling version section appears because the file has no block with that name
  // tag.
  const std::string expectedText =
      "Corvel File Image:\n"
      "    Corvel Code Version Number:\n"
      "        A01.02.03 (0x0C010203)\n"
      "    Binary File Metrics Version:\n"
      "        00.00.00.00\n"
      "    Supported hardware platforms: 2\n"
      "        0) ostrel\n"
      "        1) ostrel2plus\n"
      "    Corvel Flash:\n"
      "        FLASH_4MB_8x8KB_63x64KB\n"
      "    Number of Defined Flash Regions: 5\n"
      "        0) Address: 0x000000 to 0x005FFF, Size: 0x006000 (GRELLING)\n"
      "        1) Address: 0x006000 to 0x007FFF, Size: 0x002000 (CODE)\n"
      "        2) Address: 0x008000 to 0x00DFFF, Size: 0x006000 (CSD)\n"
      "        3) Address: 0x010000 to 0x37FFFF, Size: 0x370000 (CODE)\n"
      "        4) Address: 0x380000 to 0x3FFFFF, Size: 0x080000 (CODEPLUGS)\n"
      "    Number of Populated Data Blocks: 1\n"
      "        0) Address: 0x006000 to 0x00601F, Size: 0x000020\n"
      "Digest: " +
      std::string(hex) +
      "\n"
      "Script: None!\n";
  EXPECT_EQ(expectedText, out.printed);

  // At level 1 the output stops after the version part and closes with an empty line.
  RecordingNotifier brief;
  image.Print(&brief, 1);
  EXPECT_EQ("Corvel File Image:\n    Corvel Code Version Number:\n        A01.02.03 (0x0C010203)\n\n", brief.printed);
  CorvelFileImage empty;
  RecordingNotifier none;
  empty.Print(&none, 2);
  EXPECT_EQ("No blocks in file.\n", none.printed);
}

TEST(CorvelFileImageTest, ConfigurationBlockIsRead) {
  CorvelFileImage image;
  // The CSD region is listed first on purpose: the digest lookup has to pass over it and the
  // Grelling region to reach the CODE region at 0x10000, where the data block sits.
  const std::vector<Region> regions = {{0x8000, 0x6000, 3}, {0, 0x6000, 4}, {0x10000, 0x7F0000, 1}};
  ASSERT_EQ(
      0,
      Load(&image,
           CorvelFileFixture().Configuration({kFennet, 0x12345678}, regions, 2).Data(0x10000, Pattern(100, 3)).End()));
  EXPECT_EQ(0x01010101u, image.GetMetricsVersion());
  EXPECT_EQ(2u, image.GetFlashChipType());
  uint32_t platforms[4];
  // The count is the array's capacity on entry and the number of ids written on return. Room for 1
  // of the 2 platforms gives code 2 and a count of 0, so a caller gets no partial list.
  uint32_t count = 1;
  EXPECT_EQ(2u, image.GetSupportedPlatforms(&count, platforms));
  EXPECT_EQ(0u, count);
  count = 4;
  EXPECT_EQ(0u, image.GetSupportedPlatforms(&count, platforms));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(kFennet, platforms[0]);
  EXPECT_EQ(0x12345678u, platforms[1]);
  EXPECT_EQ(0u, image.GetGrellingRegionStart());
  // The digest comes from the block at the first CODE region's start.
  uint8_t digest[20];
  ASSERT_EQ(0, image.GetCodeDigest(digest));
  EXPECT_EQ(Sha1(Pattern(100, 3)), Bytes(digest, digest + 20));
  RecordingNotifier out;
  image.Print(&out, 2);
  // Unknown platform ids print nothing.
  EXPECT_NE(
      std::string::npos,
      out.printed.find(
          "    Supported hardware platforms: 2\n        0) fennet\n    Corvel Flash:\n        FLASH_8MB_8x8KB_127x64KB\n"));
}

TEST(CorvelFileImageTest, MalformedConfigurationRecordsAreRefused) {
  // Builds a configuration payload from 32-bit words. The first word is the payload's length in
  // bytes including itself, the second the metrics version, and after that come entries that each
  // start with their own length and a type: 20 bytes of type 2 for a region, 12 bytes of type 3
  // for a platform.
  auto record = [](const std::vector<uint32_t>& words) {
    Bytes b;
    for (uint32_t w : words) CorvelFileFixture::PutU32(&b, w);
    return b;
  };
  std::vector<uint32_t> seventeenRegions = {0, 0x01010101};
  for (int i = 0; i < 17; ++i)
    for (uint32_t w : {20u, 2u, uint32_t(i) * 0x10000, 0x10000u, 1u}) seventeenRegions.push_back(w);
  // The length can be filled in only once all entries are there: 2 + 17 * 5 = 87 words, so 348
  // bytes. This keeps the record well formed apart from the 17th entry, which makes the limit of
  // 16 the reason for the refusal.
  seventeenRegions[0] = static_cast<uint32_t>(4 * seventeenRegions.size());
  std::vector<uint32_t> seventeenPlatforms = {0, 0x01010101};
  for (int i = 0; i < 17; ++i)
    for (uint32_t w : {12u, 3u, uint32_t(i)}) seventeenPlatforms.push_back(w);
  seventeenPlatforms[0] = static_cast<uint32_t>(4 * seventeenPlatforms.size());
  struct Case {
    const char* name;
    Bytes payload;
  };
  Bytes oddPayload = record({12, 0x01010101, 0});
  oddPayload.push_back(0);
  // The cases are close to valid records. In "entry exceeds" the 20-byte record has 12 bytes left
  // after its two leading words but the entry claims 16; in "leftover word" a 12-byte entry ends
  // at 20 of 24 bytes. An entry length of 0 has to be refused because stepping by it would not
  // advance.
  const Case cases[] = {
      {"too short", record({4})},
      {"length differs", record({16, 0x01010101, 12, 1})},
      {"metrics version", record({20, 0x01010100, 12, 1, 1})},
      {"zero entry", record({16, 0x01010101, 0, 1})},
      {"entry not multiple of 4", record({20, 0x01010101, 10, 1, 1})},
      {"entry exceeds", record({20, 0x01010101, 16, 1, 1})},
      {"leftover word", record({24, 0x01010101, 12, 1, 1, 0})},
      {"short region entry", record({20, 0x01010101, 12, 2, 1})},
      {"17 regions", record(seventeenRegions)},
      {"17 platforms", record(seventeenPlatforms)},
      {"payload not multiple of 4", oddPayload},
  };
  // A good data block follows each bad record, so the count of 0 shows that a refused
  // configuration fails the whole load and is not replaced by the default layout.
  for (const Case& c : cases) {
    CorvelFileImage image;
    EXPECT_EQ(2, Load(&image, CorvelFileFixture().Block(4, c.payload).Data(0x6000, Pattern(8, 1)).End())) << c.name;
    EXPECT_EQ(0u, image.GetBlockCount()) << c.name;
  }
  // Sixteen of each are fine; other entry types are skipped.
  seventeenRegions.resize(2 + 16 * 5);
  // The stored length must follow the resize, now 82 words or 328 bytes; otherwise the load would
  // fail on the length and not reach the region count.
  seventeenRegions[0] = static_cast<uint32_t>(4 * seventeenRegions.size());
  CorvelFileImage image;
  EXPECT_EQ(0, Load(&image, CorvelFileFixture().Block(4, record(seventeenRegions)).End()));
  EXPECT_EQ(16u, image.GetRegionCount());
  // Entry type 9 is unknown, but its length of 16 fits the 24-byte record (8 + 16), so the parser
  // can step over it.
  EXPECT_EQ(0, Load(&image, CorvelFileFixture().Block(4, record({24, 0x01010101, 16, 9, 1, 2})).End()));
}

TEST(CorvelFileImageTest, DataBlocksAreReadFromTheirStatedOffsets) {
  // The first block's bytes lie before its own header: in the skipped block 7.
  CorvelFileFixture f;
  const Bytes early = Pattern(24, 77);
  f.Block(7, early);
  // 12 bytes of file header plus the 8-byte head of block 7, which puts the first payload byte at
  // offset 20.
  const uint32_t earlyOffset = 12 + 8;
  // Block types 7 and 99 are skipped and take no index, so the two data blocks are numbered 0 and
  // 1. Reading the second one correctly also shows that parsing resumes after the first block's
  // head and not after the bytes it pointed to.
  f.DataAt(0x10000, 24, earlyOffset).Data(0x20000, Pattern(5, 5)).Block(99, Bytes(3, 1)).End();
  CorvelFileImage image;
  ASSERT_EQ(0, Load(&image, f));
  ASSERT_EQ(2u, image.GetBlockCount());
  EXPECT_EQ(0x10000u, BlockStart(image, 0));
  EXPECT_EQ(early, BlockBytes(image, 0));
  EXPECT_EQ(Pattern(5, 5), BlockBytes(image, 1));
  EXPECT_EQ(nullptr, image.GetBlock(2));
  MemoryRegion r;
  // An index past the end gives code 4 and leaves the region invalid, so a caller that ignores the
  // code can still tell from the region.
  EXPECT_EQ(4, image.GetBlockRegion(&r, 2));
  EXPECT_FALSE(r.IsValid());

  // An offset or count past the end of the input is a short read.
  for (auto block : {std::make_pair(0x6000u, 0xFFFFFFF0u), std::make_pair(0xFFFFFF00u, 16u)}) {
    // The first member of each pair selects the case. 0x6000 means a huge count of 0xFFFFFFF0 at
    // offset 12; otherwise the first member is itself the offset, 0xFFFFFF00, with a count of 16.
    CorvelFileFixture bad;
    bad.DataAt(0x6000, block.first == 0x6000u ? block.second : 16, block.first == 0x6000u ? 12 : block.first).End();
    EXPECT_EQ(19, Load(&image, bad));
    EXPECT_EQ(0u, image.GetBlockCount());
  }
}

TEST(CorvelFileImageTest, BlocksTooShortForTheirHeadAreRefused) {
  CorvelFileImage image;
  // The length is checked even for a type that would be skipped: 4 is less than the 8 bytes of a
  // block head. The next two blocks have a full head but too little payload for the fields their
  // types need.
  EXPECT_EQ(16, Load(&image, CorvelFileFixture().Block(7, Bytes(), 4).End()));
  EXPECT_EQ(16, Load(&image, CorvelFileFixture().Block(2, Bytes(8, 0)).End()));
  EXPECT_EQ(16, Load(&image, CorvelFileFixture().Block(1, Bytes()).End()));
}

TEST(CorvelFileImageTest, ScriptIsDescrambled) {
  const std::string script = "PRO RES\nPRO RES : PASSED\nPHO SUB\n\nRES\n";
  CorvelFileImage image;
  ASSERT_EQ(0, Load(&image, CorvelFileFixture().Script(script).Data(0x6000, Pattern(4, 0)).End()));
  const char* text = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(0, image.GetScript(&text, &length));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(script, std::string(text));
  // The reported length counts the terminating zero, so it is one more than the text. The
  // comparison above it, which builds a string from the bare pointer, depends on that terminator.
  EXPECT_EQ(script.size() + 1, length);
  // A null output pointer is refused with code 2.
  EXPECT_EQ(2, image.GetScript(nullptr, &length));
  RecordingNotifier out;
  image.Print(&out, 2);
  EXPECT_NE(std::string::npos, out.printed.find("Script: \n" + script + "\n"));
  // The stored block really is scrambled.
  const Bytes stored = CorvelFileFixture().Script(script).bytes();
  EXPECT_EQ(std::string::npos, std::string(stored.begin(), stored.end()).find("PASSED"));
  CorvelFileImage plain;
  ASSERT_EQ(0, Load(&plain, CorvelFileFixture().End()));
  // A file without a script is not an error: the call returns 0 and sets the pointer to null,
  // replacing the one left from the first image. Callers must test the pointer and not just the
  // code.
  ASSERT_EQ(0, plain.GetScript(&text, &length));
  EXPECT_EQ(nullptr, text);
}

TEST(CorvelFileImageTest, SaveWritesTheFormatAndDropsBlankBlocks) {
  CorvelFileImage image;
  // The middle data block is all 0xFF, the value of erased flash, so saving it would add nothing.
  ASSERT_EQ(0, Load(&image, CorvelFileFixture()
                                .Configuration({kFennet}, {{0, 0x6000, 4}, {0x6000, 0x7FA000, 1}}, 2)
                                .Data(0x6000, Pattern(300, 1))
                                .Data(0x20000, Bytes(64, 0xFF))
                                .Data(0x30000, Pattern(7, 2))
                                .End()));
  TempDir dir;
  const std::string path = dir.File("saved.bin");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  // The version word is stored low byte first, so these bytes read back as 0x0D010203.
  const Bytes version = {3, 2, 1, 0x0D};
  // Each extra block has a type, a length that includes the 8-byte head, and its payload. Type 255
  // ends the list; the entry after it has a null payload and must not be reached.
  const CorvelFileBlock extra[] = {{1, 12, version.data()}, {255, 8, nullptr}, {1, 12, nullptr}};
  ASSERT_EQ(0, image.Save(f, extra));
  // Closing flushes the buffered output, which has to happen before the file is read back.
  fclose(f);
  const Bytes saved = ReadFileBytes(path);
  // Built independently: header, extra block, configuration, two data blocks, end.
  const Bytes expected = CorvelFileFixture()
                             .CodeVersion(0x0D010203)
                             .Configuration({kFennet}, {{0, 0x6000, 4}, {0x6000, 0x7FA000, 1}}, 2)
                             .Data(0x6000, Pattern(300, 1))
                             .Data(0x30000, Pattern(7, 2))
                             .End()
                             .bytes();
  EXPECT_EQ(expected, saved);
  CorvelFileImage reloaded;
  ASSERT_EQ(0, reloaded.LoadFromMemory(saved.data(), saved.size()));
  EXPECT_EQ(2u, reloaded.GetBlockCount());
  EXPECT_EQ(0x0D010203u, reloaded.GetCodeVersion());
  // Index 1 is now the block at 0x30000, which was index 2 before saving, because the blank block
  // is gone.
  EXPECT_EQ(Pattern(7, 2), BlockBytes(reloaded, 1));
  EXPECT_EQ(4, image.Save(nullptr, nullptr));
}

TEST(CorvelFileImageTest, FlashSectors) {
  // Each row is address, sector, sector size. The first 64 KB hold eight 8 KB sectors and 64 KB
  // sectors follow, so 0x3F0000 is 8 + (0x3F - 1) = 70 and 0x7FFFFF is 8 + (0x7F - 1) = 134. In
  // the last row the bit above the 24-bit address is ignored, which makes it the same as 0x010000.
  const uint32_t cases[][3] = {{0x000000, 0, 8192},    {0x001FFF, 0, 8192},  {0x002000, 1, 8192},
                               {0x00FFFF, 7, 8192},    {0x010000, 8, 65536}, {0x3F0000, 70, 65536},
                               {0x7FFFFF, 134, 65536}, {0x1010000, 8, 65536}};
  for (auto& c : cases) {
    EXPECT_EQ(c[1], CorvelFlashSectorOfAddress(c[0])) << std::hex << c[0];
    EXPECT_EQ(c[2], CorvelFlashSectorSize(CorvelFlashSectorOfAddress(c[0])));
  }
}

TEST(CorvelFileImageTest, VersionTextsFromTheCodeAndTheGrelling) {
  // 0xE0 points at a record at 0x6100 whose first word is set; its text is 56 bytes on.
  Bytes low(0x200, 0);
  // The pointer is stored high byte first, 00 00 61 00 for 0x6100, the opposite order from the
  // version word in the file's blocks.
  low[0xE0] = 0x00;
  low[0xE1] = 0x00;
  low[0xE2] = 0x61;
  low[0xE3] = 0x00;
  Bytes code(0x200, 0);
  // The record at 0x6100 is offset 0x100 in the block loaded at 0x6000. Any nonzero first word
  // marks it as filled in; the text then starts at 0x6100 + 56 = 0x6138.
  code[0x100] = 0xAB;
  const std::string text = "CVL-R01.02.03";
  std::memcpy(&code[0x100 + 56], text.c_str(), text.size() + 1);
  Bytes grelling(64, 0);
  // The tag is put at offset 3 so that it has to be searched for. The version text follows the
  // four-byte name and three zero bytes.
  std::memcpy(&grelling[3], kCorvelGrellingNameTag, kCorvelGrellingNameTagLength);
  std::memcpy(&grelling[3 + kCorvelGrellingNameTagLength], "name", 4);
  std::memcpy(&grelling[3 + kCorvelGrellingNameTagLength + 7], "G1.5", 4);
  CorvelFileImage image;
  // The low addresses are split into two blocks, and the pointer at 0xE0 lies in the one starting
  // at 0x80. Finding it takes a lookup by address; reading the first block would not do.
  ASSERT_EQ(0, Load(&image, CorvelFileFixture()
                                .CodeVersion(0x0A000102)
                                .Data(0x0, grelling)
                                .Data(0x80, Bytes(low.begin() + 0x80, low.end()))
                                .Data(0x6000, code)
                                .End()));
  char buffer[64];
  EXPECT_STREQ("CVL-R01.02.03", image.GetCodeVersionString(buffer, sizeof(buffer)));
  // The size includes the terminator: 6 bytes hold five characters, and the text is cut but still
  // terminated.
  EXPECT_STREQ("CVL-R", image.GetCodeVersionString(buffer, 6));
  EXPECT_STREQ("G1.5", image.GetGrellingVersion(buffer, sizeof(buffer)));
  EXPECT_STREQ("G1", image.GetGrellingVersion(buffer, 3));
  RecordingNotifier out;
  image.Print(&out, 1);
  EXPECT_NE(std::string::npos, out.printed.find("    Corvel Grelling Version:\n        G1.5\n"));

  // Without the pointer (or with a blank record) the version word is printed.
  CorvelFileImage plain;
  ASSERT_EQ(0, Load(&plain, CorvelFileFixture().CodeVersion(0x0A000102).Data(0x6000, code).End()));
  // The record is present in the code block but nothing points to it, so the text comes from the
  // version word: 0x0A gives R, followed by the three lower bytes.
  EXPECT_STREQ("R00.01.02", plain.GetCodeVersionString(buffer, sizeof(buffer)));
  EXPECT_STREQ("", plain.GetGrellingVersion(buffer, sizeof(buffer)));
  Bytes blankPointer = low;
  // Four 0xFF bytes are what erased flash reads as, so they count as no pointer. With a version
  // word of 0 the fallback text starts with "old D".
  blankPointer[0xE0] = blankPointer[0xE1] = blankPointer[0xE2] = blankPointer[0xE3] = 0xFF;
  ASSERT_EQ(0, Load(&plain, CorvelFileFixture().CodeVersion(0).Data(0, blankPointer).End()));
  EXPECT_STREQ("old D00.00.00", plain.GetCodeVersionString(buffer, sizeof(buffer)));
}

TEST(CorvelFileImageTest, S19ImportFillsRegionBlocks) {
  TempDir dir;
  // Addresses and sizes are hexadecimal with or without the 0x prefix, and blank lines and both
  // comment styles are passed over. The CSD start 1008000 is cut to 24 bits and becomes 0x8000, as
  // checked below.
  const std::string config =
      "# regions of a test radio\n"
      "\n"
      "FLASHREGION GRELLING 0 6000\n"
      "FLASHREGION CODE 0x6000 2000\n"
      "  // spare\n"
      "FLASHREGION CSD 1008000 100\n"
      "FLASHCHIP FLASH_8MB_8x8KB_127x64KB\n";
  std::string records = "S00600004844521B\n";
  // Four bytes from 0x5FFE cross the boundary at 0x6000: A0 and A1 end the first region, A2 and A3
  // begin the second. The import must therefore place bytes one region at a time and not whole
  // records.
  records += CorvelFileFixture::SRecord(1, 0x5FFE, {0xA0, 0xA1, 0xA2, 0xA3}) + "\n";  // spans two regions
  records += "junk " + CorvelFileFixture::SRecord(2, 0x008010, {0xC0}) + " ";
  records += CorvelFileFixture::SRecord(3, 0x10009000, {0xD0, 0xD1}) + "\n";  // outside every region
  records += "S9030000FC\n";
  // fmemopen reads straight from the string, so the string has to outlive the stream. The
  // const_cast is needed for its parameter type; mode "r" does not write.
  FILE* cfg = fmemopen(const_cast<char*>(config.data()), config.size(), "r");
  FILE* srec = fmemopen(const_cast<char*>(records.data()), records.size(), "r");
  CorvelFileImage image;
  RecordingNotifier out;
  ASSERT_EQ(0, image.ImportS19(srec, kFennet, cfg, &out));
  fclose(cfg);
  fclose(srec);
  EXPECT_EQ(2u, image.GetFlashChipType());
  ASSERT_EQ(1u, image.GetPlatformCount());
  EXPECT_EQ(kFennet, image.GetPlatform(0));
  ASSERT_EQ(3u, image.GetRegionCount());
  EXPECT_EQ(0x8000u, image.GetRegion(2)->start);
  // Every region gets a block of its full size, filled with 0xFF where no record put data, in the
  // order of the configuration lines.
  ASSERT_EQ(3u, image.GetBlockCount());
  EXPECT_EQ(0u, BlockStart(image, 0));
  Bytes grelling = BlockBytes(image, 0);
  ASSERT_EQ(0x6000u, grelling.size());
  EXPECT_EQ(0xA0, grelling[0x5FFE]);
  EXPECT_EQ(0xA1, grelling[0x5FFF]);
  EXPECT_EQ(0xFF, grelling[0]);
  Bytes code = BlockBytes(image, 1);
  ASSERT_EQ(0x2000u, code.size());
  EXPECT_EQ(0xA2, code[0]);
  EXPECT_EQ(0xA3, code[1]);
  EXPECT_EQ(0xFF, code[2]);
  Bytes csd = BlockBytes(image, 2);
  ASSERT_EQ(0x100u, csd.size());
  EXPECT_EQ(0xC0, csd[0x10]);
  // Success prints nothing, even though one record fell outside every region and was dropped.
  EXPECT_EQ("", out.printed);
  EXPECT_EQ(0x01010101u, image.GetMetricsVersion());
}

TEST(CorvelFileImageTest, S19ChecksumIsTheComplementOfTheSum) {
  const std::string config = "FLASHREGION CODE 0 400000\n";
  // The bytes 06 00 10 01 02 03 add up to 0x1C, so the checksum is 0xFF - 0x1C = 0xE3.
  const std::string good = CorvelFileFixture::SRecord(1, 0x0010, {1, 2, 3});  // checksum 255 - low byte
  std::string bad = good;
  // One less than the right checksum.
  const int value = std::stoi(good.substr(good.size() - 2), nullptr, 16);
  char hex[3];
  // Adding 255 and keeping 8 bits subtracts one, turning E3 into E2 without a special case for 00.
  snprintf(hex, sizeof(hex), "%02X", (value + 255) & 0xFF);
  bad.replace(bad.size() - 2, 2, hex);
  // The last three records are broken in their form: a count of 7 with just five bytes after it, a
  // G among the hex digits, and a count of 2, which covers the address but leaves no room for a
  // checksum.
  for (const auto& c :
       {std::make_pair(good, 0), std::make_pair(bad, 16), std::make_pair(std::string("S1070010010203"), 16),
        std::make_pair(std::string("S10700100102G3F2"), 16), std::make_pair(std::string("S102FFFF"), 16)}) {
    FILE* cfg = fmemopen(const_cast<char*>(config.data()), config.size(), "r");
    FILE* srec = fmemopen(const_cast<char*>(c.first.data()), c.first.size(), "r");
    CorvelFileImage image;
    RecordingNotifier out;
    EXPECT_EQ(c.second, image.ImportS19(srec, kOstrel, cfg, &out)) << c.first;
    if (c.second != 0) {
      EXPECT_EQ("Error while parsing S19 file.\n", out.printed) << c.first;
      EXPECT_EQ(0u, image.GetBlockCount());
    } else {
      EXPECT_EQ(kOstrel, image.GetPlatform(0));
      // The configuration text names no chip, so the import keeps the 4 MB type.
      EXPECT_EQ(1u, image.GetFlashChipType());
    }
    fclose(cfg);
    fclose(srec);
  }
  // Records that place nothing: no valid data.
  const std::string outside = CorvelFileFixture::SRecord(3, 0x00500000, {1}) + "\nS503000AF2\n";
  FILE* cfg = fmemopen(const_cast<char*>(config.data()), config.size(), "r");
  FILE* srec = fmemopen(const_cast<char*>(outside.data()), outside.size(), "r");
  CorvelFileImage image;
  RecordingNotifier out;
  EXPECT_EQ(16, image.ImportS19(srec, kOstrel, cfg, &out));
  EXPECT_EQ("S19 file contained no valid data!\n", out.printed);
  fclose(cfg);
  fclose(srec);
}

TEST(CorvelFileImageTest, ConfigurationTextErrorsNameTheirLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Line numbers start at 1 and include blank and comment lines. Keywords and region names are
  // case-sensitive. A start of 0 is fine but a size of 0 is not, and a region may not run past the
  // 24-bit space: 0xFFF000 + 0x2000 = 0x1001000.
  const Case cases[] = {
      {"HARDWAREID 5\n", "HARDWAREID tag in config file isn't yet supported (line 1).\n"},
      {"\nFLASHREGION UNKNOWN 0 100\n", "Invalid Flash Region type in config file (line 2).\n"},
      {"FLASHREGION code 0 100\n", "Invalid Flash Region type in config file (line 1).\n"},
      {"#\n#\nFLASHREGION CODE zz 100\n", "Invalid Flash Region start address in config file (line 3).\n"},
      {"FLASHREGION CODE 0 0\n", "Invalid Flash Region size in config file (line 1).\n"},
      {"FLASHREGION CODE 0 xyz\n", "Invalid Flash Region size in config file (line 1).\n"},
      {"FLASHREGION CODE FFF000 2000\n", "Invalid Flash Region size in config file (line 1).\n"},
      {"FLASHREGION CODE 0 FFFFFFFF\n", "Invalid Flash Region size in config file (line 1).\n"},
      {"FLASHCHIP FLASH_16MB\n", "Invalid Flash chip type in config file (line 1).\n"},
      {"FLASHREGION CODE 0 100 extra\n", "Unexpected info found at end of line (line 1).\n"},
      {"FLASHCHIP FLASH_4MB_8x8KB_63x64KB more\n", "Unexpected info found at end of line (line 1).\n"},
      {"FLASHREGION CODE 0\n", "Parsing error in config file (line 1).\n"},
      {"FLASHCHIP\n", "Parsing error in config file (line 1).\n"},
      {"flashregion CODE 0 100\n", "Parsing error in config file (line 1).\n"},
  };
  for (const Case& c : cases) {
    FILE* cfg = fmemopen(const_cast<char*>(c.text.data()), c.text.size(), "r");
    CorvelFileImage image;
    RecordingNotifier out;
    EXPECT_EQ(2, image.ParseConfigText(cfg, kOstrel, &out)) << c.text;
    EXPECT_EQ(c.message, out.printed) << c.text;
    fclose(cfg);
  }
  std::string many;
  // The digits are read as hex, so the starts run 0x00000 to 0x90000 and then 0x100000 to
  // 0x160000. None of these 0x1000-byte regions overlap or go out of range, which leaves the 17th
  // region as the reason for the refusal.
  for (int i = 0; i < 17; ++i) many += "FLASHREGION CODE " + std::to_string(i) + "0000 1000\n";
  FILE* cfg = fmemopen(const_cast<char*>(many.data()), many.size(), "r");
  CorvelFileImage image;
  // The notifier may be null; the error is then reported by the code alone.
  EXPECT_EQ(2, image.ParseConfigText(cfg, kOstrel, nullptr));
  fclose(cfg);
}

TEST(CorvelFileImageTest, RawFlashImageAndDigestFile) {
  CorvelFileImage image;
  // The second block ends exactly at 0x400000, the last place a block can fit on the default chip.
  ASSERT_EQ(0, Load(&image, CorvelFileFixture().Data(0x6000, {1, 2, 3, 4}).Data(0x3FFFFE, {0xAA, 0xBB}).End()));
  TempDir dir;
  const std::string raw = dir.File("flash.bin");
  ASSERT_EQ(0, image.WriteFlashBinary(raw.c_str(), false));
  Bytes flash = ReadFileBytes(raw);
  ASSERT_EQ(0x400000u, flash.size());
  EXPECT_EQ(1, flash[0x6000]);
  EXPECT_EQ(4, flash[0x6003]);
  EXPECT_EQ(0xBB, flash[0x3FFFFF]);
  EXPECT_EQ(0xFF, flash[0x5FFF]);
  // With the flag set, the two bytes of each 16-bit word trade places: 1, 2 become 2, 1, and the
  // AA at 0x3FFFFE moves to the last byte.
  ASSERT_EQ(0, image.WriteFlashBinary(raw.c_str(), true));
  flash = ReadFileBytes(raw);
  EXPECT_EQ(2, flash[0x6000]);
  EXPECT_EQ(1, flash[0x6001]);
  EXPECT_EQ(0xAA, flash[0x3FFFFF]);

  const std::string digestPath = dir.File("digest.txt");
  ASSERT_EQ(0, image.WriteDigestFile(digestPath.c_str()));
  // The digest covers just the block at 0x6000, where the first CODE region of the default layout
  // starts; the block at the end of flash has no part in it.
  const Bytes digest = Sha1({1, 2, 3, 4});
  std::string hex;
  for (uint8_t b : digest) {
    char two[3];
    snprintf(two, sizeof(two), "%02X", b);
    hex += two;
  }
  const Bytes written = ReadFileBytes(digestPath);
  // The file holds the 40 uppercase digits and nothing else, not even a newline.
  EXPECT_EQ(hex, std::string(written.begin(), written.end()));
  EXPECT_EQ(4, image.WriteDigestFile(nullptr));
  EXPECT_EQ(17, image.WriteDigestFile(dir.File("missing/d.txt").c_str()));

  // A block with an odd length or beyond the flash leaves no file behind.
  CorvelFileImage odd;
  ASSERT_EQ(0, Load(&odd, CorvelFileFixture().Data(0x6000, {1, 2, 3}).End()));
  const std::string oddPath = dir.File("odd.bin");
  EXPECT_EQ(2, odd.WriteFlashBinary(oddPath.c_str(), false));
  EXPECT_FALSE(FileExists(oddPath));
  CorvelFileImage beyond;
  // Four bytes from 0x3FFFFE would end at 0x400002, two past the chip.
  ASSERT_EQ(0, Load(&beyond, CorvelFileFixture().Data(0x3FFFFE, {1, 2, 3, 4}).End()));
  EXPECT_EQ(2, beyond.WriteFlashBinary(oddPath.c_str(), false));
  EXPECT_FALSE(FileExists(oddPath));
}

TEST(CorvelFileImageTest, DumpDigestNeedsTheSizeAndTheTags) {
  Bytes dump(0x400000, 0xFF);
  std::memcpy(&dump[0x100], kCorvelGrellingNameTag, kCorvelGrellingNameTagLength);
  uint8_t digest[20];
  // One tag is not enough: the digest is refused until the second tag is in the dump as well.
  EXPECT_EQ(16, CorvelFileImage::ComputeDumpDigest(digest, dump.data(), dump.size()));
  std::memcpy(&dump[0x20000], kCorvelCorlithNameTag, kCorvelCorlithNameTagLength);
  ASSERT_EQ(0, CorvelFileImage::ComputeDumpDigest(digest, dump.data(), dump.size()));
  // The range runs from 0x10000 up to but not including 0x300000. A dump of 0x300000 bytes is thus
  // the smallest that contains it, and one byte less is refused.
  EXPECT_EQ(Sha1(Bytes(dump.begin() + 0x10000, dump.begin() + 0x300000)), Bytes(digest, digest + 20));
  EXPECT_EQ(16, CorvelFileImage::ComputeDumpDigest(digest, dump.data(), 0x2FFFFF));
  EXPECT_EQ(0, CorvelFileImage::ComputeDumpDigest(digest, dump.data(), 0x300000));
  Bytes big(0x800001, 0);
  EXPECT_EQ(16, CorvelFileImage::ComputeDumpDigest(digest, big.data(), big.size()));
}

TEST(CorvelFileImageTest, CodeDigestWithoutABlockAtTheCodeStartIsZero) {
  CorvelFileImage image;
  ASSERT_EQ(0, Load(&image, CorvelFileFixture().Data(0x10000, Pattern(10, 1)).End()));
  uint8_t digest[20];
  // The filler shows that the zeros are really written by the call and are not left over from the
  // buffer.
  std::memset(digest, 0x55, sizeof(digest));
  // A missing block still returns 0, so a caller learns that there was nothing to digest from the
  // all-zero result and not from the code.
  ASSERT_EQ(0, image.GetCodeDigest(digest));
  EXPECT_EQ(Bytes(20, 0), Bytes(digest, digest + 20));
  // No CODE region at all: the block at address 0.
  ASSERT_EQ(0, Load(&image, CorvelFileFixture().Configuration({1}, {{0, 0x1000, 3}}, 1).Data(0, Pattern(10, 4)).End()));
  ASSERT_EQ(0, image.GetCodeDigest(digest));
  EXPECT_EQ(Sha1(Pattern(10, 4)), Bytes(digest, digest + 20));
}

TEST(CorvelFileImageTest, LoadFromFileAndANewLoadReplacesTheOld) {
  TempDir dir;
  const std::string path = dir.File("radio.cvl");
  test_support::WriteFileBytes(path, CorvelFileFixture().Script("A\nB\n").Data(0x6000, Pattern(9, 9)).End().bytes());
  CorvelFileImage image;
  ASSERT_EQ(0, image.LoadFromFile(path.c_str()));
  EXPECT_EQ(1u, image.GetBlockCount());
  // A file that can't be opened gives 17, the same code as an output path in a missing directory.
  EXPECT_EQ(17, image.LoadFromFile(dir.File("none").c_str()));
  ASSERT_EQ(0, Load(&image, CorvelFileFixture().End()));
  EXPECT_EQ(0u, image.GetBlockCount());
  const char* text = nullptr;
  uint32_t length = 0;
  // The script from the first file must go along with its blocks, or the new image would report a
  // script that its file does not contain.
  EXPECT_EQ(kSuccess, image.GetScript(&text, &length));
  EXPECT_EQ(nullptr, text);
}

// Read returns either the full count asked for or 0, with no partial count. A short read still
// copies the bytes that are left and moves to the end, so 0 does not mean that the buffer and the
// position are unchanged.
TEST(CorvelFileInputTest, MemInputReadsAndShortReads) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  MemInput input(data, 5);
  uint8_t out[8] = {0};
  EXPECT_EQ(3u, input.Read(out, 3));
  EXPECT_EQ(3u, input.Tell());
  EXPECT_EQ(0u, input.Read(out, 4));  // past the end: what is left, then 0
  EXPECT_EQ(4, out[0]);
  EXPECT_EQ(5, out[1]);
  EXPECT_EQ(5u, input.Tell());
  EXPECT_EQ(0u, input.Read(out, 1));
  EXPECT_TRUE(input.Seek(1));
  // A null buffer also gives 0 but leaves the position alone: the next read still starts at offset
  // 1 and returns the value 2.
  EXPECT_EQ(0u, input.Read(nullptr, 1));
  EXPECT_EQ(2u, input.Read(out, 2));
  EXPECT_EQ(2, out[0]);
}

}  // namespace
}  // namespace VTX_PXK
