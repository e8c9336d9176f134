/*
 * Checks the routine that descrambles a script block in place with a 1024-byte key table. The
 * first byte of a block selects the starting position, four times its value, and stays unchanged;
 * the later bytes each use the next key byte, wrapping at the end. The return value is the
 * position after the last byte, and a second pass undoes the first.
 */
#include "radio/script_descrambler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "data/descrambler_key.h"

namespace VTX_PXK {
namespace {

TEST(ScriptDescramblerTest, EmptyBlockTouchesNothing) {
  uint8_t b[1] = {0x42};
  // With length 0 the selector must not be read: 0x42 would otherwise give position 264.
  EXPECT_EQ(DescrambleScriptBlock(b, 0), 0);
  EXPECT_EQ(b[0], 0x42);
}

TEST(ScriptDescramblerTest, OneByteBlockOnlyMovesThePosition) {
  for (int s : {0, 1, 200, 255}) {
    uint8_t b[1] = {uint8_t(s)};
    EXPECT_EQ(DescrambleScriptBlock(b, 1), 4 * s);
    EXPECT_EQ(b[0], s);
  }
}

TEST(ScriptDescramblerTest, SelectorPicksTheStartAndThePositionWraps) {
  uint8_t key[1024];
  for (int i = 0; i < 1024; ++i) key[i] = uint8_t(i * 7 + 3);
  // Selector 255 starts at 1020 and wraps to 0 after four bytes.
  std::vector<uint8_t> block(9, 0);
  block[0] = 255;
  // Eight data bytes follow the selector, so the position ends at (1020 + 8) mod 1024 = 4. Zero
  // data bytes come out as the key bytes themselves.
  EXPECT_EQ(DescrambleScriptBlockWithKey(block.data(), 9, key), 4);
  const int positions[] = {1020, 1021, 1022, 1023, 0, 1, 2, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i + 1], key[positions[i]]) << i;
  EXPECT_EQ(block[0], 255);
}

TEST(ScriptDescramblerTest, ScramblingTwiceRestoresTheBlock) {
  std::mt19937 rng(5);
  std::vector<uint8_t> original(5000);
  for (auto& b : original) b = uint8_t(rng());
  std::vector<uint8_t> block = original;
  const int32_t end = DescrambleScriptBlock(block.data(), 5000);
  // The 4999 data bytes run through the table four times and 903 bytes further, so a selector of 0
  // would end at 903.
  EXPECT_EQ(end, (4 * original[0] + 4999) % 1024);
  EXPECT_NE(block, original);
  DescrambleScriptBlock(block.data(), 5000);
  EXPECT_EQ(block, original);
}

TEST(ScriptDescramblerTest, ShippedKeyIsTheMarkedPlaceholder) {
  // The table in the program equals the data file, and both follow the
  // placeholder rule: block i is SHA-256(seed || i).
  std::ifstream in(PXK_SOURCE_DIR "/data/descrambler_key.bin", std::ios::binary);
  // Stream buffer iterators keep bytes that look like white space. A file that cannot be opened
  // gives an empty vector, which the size check stops before the slices below.
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 1024u);
  EXPECT_EQ(file, std::vector<uint8_t>(kDescramblerKey, kDescramblerKey + 1024));
  ASSERT_TRUE(kDescramblerKeyIsPlaceholder);
  const std::string seed = "PXK placeholder descrambler key v1";
  for (int i = 0; i < 32; ++i) {
    // The block number is appended as one raw byte. For block 0 that is a zero byte, which still
    // counts in input.size() and so is hashed.
    std::string input = seed + char(i);
    uint8_t d[32];
    unsigned n = 0;
    EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 32), std::vector<uint8_t>(file.begin() + 32 * i, file.begin() + 32 * i + 32));
  }
}

}  // namespace
}  // namespace VTX_PXK
