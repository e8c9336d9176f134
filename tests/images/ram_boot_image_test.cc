/*
 * Checks that a RAM boot image takes its start and size from its memory region, copies in the
 * region's bytes with a fresh CRC word, and refuses data without a trailer or a region of no
 * length.
 */
#include "images/ram_boot_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures/signed_image_fixtures.h"
#include "fixtures/test_key_set.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RAMBootImageTest, SetDataCopiesTheRegionsBytesAndWritesTheCrcWord) {
  fixtures::UseTestKeys keys;
  fixtures::TrailerDesc rsa;
  rsa.kind = fixtures::kTrailerRSA;
  const Bytes image = fixtures::BuildSignedImage(Bytes(1000, 0x5A), {rsa}, /*crc=*/false);
  RAMBootImage boot(MemoryRegion(0x80100000, static_cast<uint32_t>(image.size()), false));
  EXPECT_EQ(boot.GetSize(), image.size());
  MemoryRegion r;
  ASSERT_EQ(boot.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), 0x80100000u);
  // The 1000-byte body, 180-byte trailer and 4-byte CRC word make 1184 bytes. SetData takes no
  // length, so the region's size decides how much is read from the source.
  ASSERT_EQ(boot.SetData(image.data()), 0);
  const Bytes held(boot.GetData(), boot.GetData() + boot.GetSize());
  EXPECT_EQ(Bytes(held.begin(), held.end() - 4), Bytes(image.begin(), image.end() - 4));
  const uint32_t word = held[held.size() - 4] | held[held.size() - 3] << 8 | held[held.size() - 2] << 16 |
                        uint32_t(held[held.size() - 1]) << 24;
  EXPECT_EQ(word, fixtures::ExpectedCrcWord(image));
  EXPECT_EQ(boot.VerifySignature(kSignatureBest, false), 0);
  EXPECT_EQ(boot.SetData(nullptr), 4);

  // Bytes without a trailer before the CRC word are refused.
  const Bytes plain(image.size(), 0x11);
  // The data has the region's full size, so the missing trailer is what yields 16.
  EXPECT_EQ(boot.SetData(plain.data()), 16);
  EXPECT_FALSE(boot.IsValid());
}

TEST(RAMBootImageTest, EmptyRegionWritesNothing) {
  RAMBootImage boot(MemoryRegion(0x80100000, 0, false));
  const Bytes data(16, 0x77);
  EXPECT_EQ(boot.GetSize(), 0u);
  EXPECT_EQ(boot.SetData(data.data()), 2);
  EXPECT_EQ(boot.GetData(), nullptr);
}

}  // namespace
}  // namespace VTX_PXK
