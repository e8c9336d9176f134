/*
 * Checks how LDRFileImage walks a chain of blocks up to the one flagged as last. ScanBlocks
 * measures the chain and counts its blocks, and loading keeps just that many bytes. A buffer may
 * go on past the chain, whereas a file has to end with it. A broken chain gives 88 and leaves the
 * image invalid.
 */
#include "images/ldr_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_notifier.h"
#include "tests/fixtures/small_image_fixtures.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildLdrChain;
using fixtures::LdrBlock;

TEST(LDRFileImageTest, ChainLengthAndBlockCount) {
  // A block is a 10-byte head plus payload, padded to a multiple of 4: 3 payload bytes make 13, so
  // 16. Flag 0x8000 marks the last block and 0x0001 one without payload, whose length field is
  // ignored, so the 9 in the last row adds nothing.
  struct Case {
    const char* label;
    std::vector<LdrBlock> blocks;
    uint64_t length;
    uint32_t count;
  } cases[] = {
      {"no payload, any length field", {{0xFFFFFFF0, 0x8001, {}}}, 12, 1},
      {"three payload bytes", {{3, 0x8000, {1, 2, 3}}}, 16, 1},
      {"payload filling to a word", {{2, 0x8000, {1, 2}}}, 12, 1},
      {"three blocks", {{5, 0x0000, {1, 2, 3, 4, 5}}, {9, 0x0001, {}}, {0, 0x8000, {}}}, 16 + 12 + 12, 3},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = BuildLdrChain(c.blocks);
    ASSERT_EQ(bytes.size(), c.length) << c.label;
    LDRFileImage image;
    uint64_t chain = 0;
    ASSERT_EQ(image.ScanBlocks(bytes.data(), bytes.size(), &chain), 0) << c.label;
    EXPECT_EQ(chain, c.length) << c.label;
    EXPECT_EQ(image.GetBlockCount(), c.count) << c.label;
  }
}

TEST(LDRFileImageTest, CorruptChains) {
  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> noLast = BuildLdrChain({{3, 0x0000, {1, 2, 3}}});
  std::vector<uint8_t> longPayload = BuildLdrChain({{3, 0x8000, {1, 2, 3}}});
  longPayload[4] = 0xFF;  // payload length past the data
  // The first block takes 12 bytes, which leaves 8 for the second one's 10-byte head.
  std::vector<uint8_t> cutHead = BuildLdrChain({{0, 0x0001, {}}, {0, 0x8001, {}}});
  cutHead.resize(20);
  std::vector<uint8_t> cutPadding = BuildLdrChain({{0, 0x8001, {}}});
  cutPadding.resize(10);  // the last block's head ends the data; its padding does not fit
  const Case cases[] = {
      {"no last block", noLast},
      {"payload past the end", longPayload},
      {"head cut", cutHead},
      {"padding past the end", cutPadding},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    LDRFileImage image;
    uint64_t chain = 0;
    // An empty vector may give a null data pointer, and null is answered with 2, so a real address
    // is needed to reach the 88.
    const uint8_t nothing = 0;
    const uint8_t* data = c.bytes.empty() ? &nothing : c.bytes.data();
    EXPECT_EQ(image.ScanBlocks(data, c.bytes.size(), &chain), 88) << c.label;
    EXPECT_EQ(image.LoadImageBuffer(data, c.bytes.size()), 88) << c.label;
    EXPECT_FALSE(image.IsValid()) << c.label;
  }
  LDRFileImage image;
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 4), 2);
}

TEST(LDRFileImageTest, BufferTakesTheChainFileMustEndWithIt) {
  std::vector<uint8_t> bytes =
      BuildLdrChain({{20, 0x0000, std::vector<uint8_t>(20, 7)}, {6, 0x8000, {1, 2, 3, 4, 5, 6}}});
  ASSERT_EQ(bytes.size(), 48u);
  // The blocks take 32 and 16 bytes; the 52 filler bytes after them must not be counted.
  bytes.resize(100, 0xEE);
  LDRFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(image.GetSize(), 48u);
  EXPECT_TRUE(image.IsValid());
  RecordingNotifier r;
  image.Print(&r, 2);
  EXPECT_EQ(r.printed, "\nLDR Append Chunk: 2 blocks\n");

  test_support::TempDir dir;
  std::string path = dir.File("append.ldr");
  test_support::WriteFileBytes(path, bytes);
  LDRFileImage fromFile;
  EXPECT_EQ(fromFile.LoadImageFileQuiet(path.c_str()), 88);
  EXPECT_FALSE(fromFile.IsValid());
  bytes.resize(48);
  test_support::WriteFileBytes(path, bytes);
  ASSERT_EQ(fromFile.LoadImageFileQuiet(path.c_str()), 0);
  EXPECT_EQ(fromFile.GetBlockCount(), 2u);
  // A failed load also drops the chain loaded before, so the print below is empty.
  EXPECT_EQ(fromFile.LoadImageFileQuiet(dir.File("absent").c_str()), 17);
  RecordingNotifier none;
  fromFile.Print(&none, 2);
  EXPECT_EQ(none.printed, "");
}

}  // namespace
}  // namespace VTX_PXK
