/*
 * Checks byte by byte what a PlantFileImage writes as NVRAM records, OS NV markers and an OTP
 * block. A test gives the image a flash map and, where the output depends on it, a bootrom; the
 * map decides between NOR and NAND, and option bit 8 of the bootrom picks one of two NAND record
 * layouts. Records go out singly through a caller's cursor and a page count held by the image, or
 * as a whole default set into a buffer or a FileImage. Expected values are raw offsets and numeric
 * result codes, with 0 for success.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/flash_config_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "hardware/hw_versioning.h"
#include "images/ones_complement_checksum.h"
#include "images/plant_file_image.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using test_support::FileSize;
using test_support::ReadFileBytes;
using test_support::TempDir;
using test_support::WriteFileBytes;

constexpr uint32_t kBlock = 0x20000;  // 64 pages of 2048 bytes
constexpr uint32_t kPage = 2048;
// The default set on NOR: 15 records, 240 header bytes and 400 data bytes.
constexpr uint32_t kDefaultNorBytes = 640;

// zlib's crc32 inverts its register before returning. The NAND test compares stored words with
// `~Zcrc(...)`, which undoes that step, so the records hold the CRC without the final inversion.
uint32_t Zcrc(const uint8_t* d, size_t n) { return static_cast<uint32_t>(crc32(0L, d, static_cast<uInt>(n))); }

/// A bootrom image; `options` at metrics offset 132 (format 6.6), `secure` clears the security-disabled word.
Bytes BootromBytes(uint32_t options, bool secure) {
  Bytes metrics = fixtures::MetricsWithMct(0x0003, 17, 1, 0x00060006);
  // The view writes straight into `metrics`, so both patches must be made before BareBootrom
  // builds the image from it.
  MutableByteView m(metrics.data(), metrics.size());
  m.PutU32(132, options);
  if (secure)
    m.PutU32(124, 0);
  else
    m.PutU32(124, 1);
  return fixtures::BareBootrom(metrics);
}

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only this helper: the
// failure is recorded, but the calling test goes on.
void GiveBootrom(PlantFileImage* p, uint32_t options, bool secure = false) {
  Bytes bytes = BootromBytes(options, secure);
  BootromFileImage image;
  ASSERT_EQ(image.LoadBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()), false), 0);
  ASSERT_EQ(p->SetBootromImage(&image, 0), 0);
  // Reads the option back through `p`. Bit 8 decides the NAND framing, so losing it here would
  // surface later as puzzling layout failures.
  ASSERT_EQ(p->GetBootromImage().GetBootrom().GetSupportedOptions() & 8, options & 8);
}

/// The plant image's map in NAND mode (2048-byte pages, 128 KiB blocks), with `mct` entries.
void MakeNand(PlantFileImage* p, const std::vector<fixtures::MctEntry>& mct = {}) {
  // With the default empty `mct` the map is still NAND but has no OS NV entry, which the marker
  // refusal test relies on.
  const Bytes config = fixtures::NandFlashConfig(0x40EC, kBlock, 2047, 0);
  const Bytes blob = fixtures::BuildMct(mct);
  ASSERT_EQ(p->GetMemoryMap().LoadMCT(blob.data(), static_cast<uint32_t>(blob.size()), 0x7E001100, config.data(),
                                      static_cast<uint32_t>(config.size())),
            0);
  // The tests compute offsets from kPage and kBlock, so a map with other sizes has to be caught
  // here.
  ASSERT_TRUE(p->GetMemoryMap().IsNAND());
  ASSERT_EQ(p->GetMemoryMap().GetPageSize(), kPage);
  ASSERT_EQ(p->GetMemoryMap().GetBlockSize(), kBlock);
}

// Layout checked here: bytes D5 AB, a 16-bit header checksum at 2, a zero word at 4, the tag at 8,
// the data length at 10, a 32-bit data checksum at 12, and the data from 16.
TEST(PlantNVRAMTest, NorRecordsAreSixteenHeaderBytesAndTheirData) {
  PlantFileImage p;
  ASSERT_FALSE(p.GetMemoryMap().IsNAND());
  Bytes buffer(64, 0xEE);
  uint8_t* cursor = buffer.data();
  const Bytes four = {1, 2, 3, 4};
  Bytes sixteen(16);
  for (size_t i = 0; i < 16; ++i) sixteen[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(p.AppendNVRAMRecord(0x2002, &cursor, buffer.data() + buffer.size(), four.data(), 4, 0), 0);
  EXPECT_EQ(cursor - buffer.data(), 20);
  ASSERT_EQ(p.AppendNVRAMRecord(0x200B, &cursor, buffer.data() + buffer.size(), sixteen.data(), 16, 0), 0);
  // The second record starts right at 20, without padding: 20 + 16 + 16 = 52.
  EXPECT_EQ(cursor - buffer.data(), 52);
  // The count goes up by one per record on NOR as well, although nothing is page aligned there.
  EXPECT_EQ(p.GetNVRAMPageCount(), 2u);
  for (size_t at : {size_t(0), size_t(20)}) {
    const ByteView r(buffer.data() + at, buffer.size() - at);
    EXPECT_EQ(r.U8(0), 0xD5);
    EXPECT_EQ(r.U8(1), 0xAB);
    EXPECT_EQ(r.U32(4), 0u);
    // The header checksum covers bytes 4 to 15, which include the data checksum at 12. A writer
    // must therefore fill in the data checksum first.
    EXPECT_TRUE(VerifyChecksum16(buffer.data() + at + 4, 12, buffer.data() + at + 2));
    EXPECT_TRUE(VerifyChecksum32(buffer.data() + at + 16, r.U16(10), buffer.data() + at + 12));
  }
  EXPECT_EQ(ByteView(buffer.data(), 64).U16(8), 0x2002);
  EXPECT_EQ(ByteView(buffer.data(), 64).U16(10), 4);
  // The second record's fields are shifted by 20: its tag is at 20 + 8 = 28 and its data at 20 +
  // 16 = 36.
  EXPECT_EQ(ByteView(buffer.data(), 64).U16(28), 0x200B);
  EXPECT_EQ(Bytes(buffer.begin() + 36, buffer.begin() + 52), sixteen);
  EXPECT_EQ(buffer[52], 0xEE);

  // A record that does not fit before the end is refused and writes nothing.
  Bytes small(19, 0xEE);
  // 19 bytes is one short of the 16 + 4 that this record needs.
  uint8_t* c = small.data();
  EXPECT_EQ(p.AppendNVRAMRecord(0x2002, &c, small.data() + small.size(), four.data(), 4, 0), 2);
  EXPECT_EQ(c, small.data());
  EXPECT_EQ(small, Bytes(19, 0xEE));
  EXPECT_EQ(p.AppendNVRAMRecord(0x2002, nullptr, small.data(), four.data(), 4, 0), 2);
  EXPECT_EQ(p.AppendNVRAMRecord(0x2002, &c, small.data() + 19, nullptr, 4, 0), 2);
  // The 16 header bytes alone would fit in 19, so it is the zero length that is refused.
  EXPECT_EQ(p.AppendNVRAMRecord(0x2002, &c, small.data() + 19, four.data(), 0, 0), 2);
}

// This layout has a 28-byte header, the data and a closing "NVRE". A record takes a whole page
// however short its data is: 5 data bytes still move the cursor by 2048.
TEST(PlantNVRAMTest, NandRecordsInTheNewFramingFillOnePage) {
  PlantFileImage p;
  MakeNand(&p);
  GiveBootrom(&p, 8);
  Bytes buffer(2 * kPage, 0xEE);
  uint8_t* cursor = buffer.data();
  const Bytes data = {9, 8, 7, 6, 5};
  ASSERT_EQ(p.AppendNVRAMRecord(0x2056, &cursor, buffer.data() + buffer.size(), data.data(), 5, 0), 0);
  EXPECT_EQ(cursor - buffer.data(), static_cast<ptrdiff_t>(kPage));
  const ByteView r(buffer.data(), buffer.size());
  EXPECT_EQ(r.U16(0), 0x0100);
  EXPECT_EQ(r.U16(2), 0x2056);
  EXPECT_EQ(r.U32(4), 1u);
  // The data CRC at 8 lies inside the 24 bytes that the header CRC at 24 covers, so it has to be
  // stored before the header CRC is computed.
  EXPECT_EQ(r.U32(8), ~Zcrc(data.data(), 5));
  EXPECT_EQ(r.U32(12), 0u);
  EXPECT_EQ(r.U32(16), kPage);
  EXPECT_EQ(r.U32(20), 5u);
  EXPECT_EQ(r.U32(24), ~Zcrc(buffer.data(), 24));
  EXPECT_EQ(Bytes(buffer.begin() + 28, buffer.begin() + 33), data);
  // The closing mark follows the data directly, at 28 + 5 = 33, and not at the end of the page.
  EXPECT_EQ(std::string(buffer.begin() + 33, buffer.begin() + 37), "NVRE");

  // Header and closing mark take 28 + 4 = 32 bytes, so a 2048-byte page holds at most 2016 data
  // bytes; 2017 is refused.
  const Bytes fits(kPage - 32, 1), over(kPage - 31, 1);
  cursor = buffer.data() + kPage;
  EXPECT_EQ(p.AppendNVRAMRecord(1, &cursor, buffer.data() + buffer.size(), over.data(), kPage - 31, 0), 2);
  // This succeeds only if the refused call before it left the cursor at the second page, the last
  // one in the buffer.
  EXPECT_EQ(p.AppendNVRAMRecord(1, &cursor, buffer.data() + buffer.size(), fits.data(), kPage - 32, 0), 0);
  // No page left.
  EXPECT_EQ(p.AppendNVRAMRecord(1, &cursor, buffer.data() + buffer.size(), data.data(), 5, 0), 2);
}

// This layout has a 20-byte header: a length word at 0, the word 1 at 4, the tag at 8, the data
// length at 12 and a checksum of the data at 16. There is no closing mark, so a page holds 2048 -
// 20 = 2028 data bytes.
TEST(PlantNVRAMTest, NandRecordsInTheOlderFramingSkipEachBlocksMarkerPage) {
  PlantFileImage p;
  MakeNand(&p);
  GiveBootrom(&p, 0);
  Bytes buffer(4 * kPage, 0xEE);
  uint8_t* cursor = buffer.data();
  const Bytes fits(2028, 0x33), over(2029, 0x33);
  EXPECT_EQ(p.AppendNVRAMRecord(0x2001, &cursor, buffer.data() + buffer.size(), over.data(), 2029, 0), 2);
  ASSERT_EQ(p.AppendNVRAMRecord(0x2001, &cursor, buffer.data() + buffer.size(), fits.data(), 2028, 0), 0);
  EXPECT_EQ(cursor - buffer.data(), static_cast<ptrdiff_t>(kPage));
  const ByteView r(buffer.data(), buffer.size());
  EXPECT_EQ(r.U32(0), 2048u);
  EXPECT_EQ(r.U32(4), 1u);
  EXPECT_EQ(r.U32(8), 0x2001u);
  EXPECT_EQ(r.U32(12), 2028u);
  EXPECT_TRUE(VerifyChecksum32(buffer.data() + 20, 2028, buffer.data() + 16));

  // The record that fills a block's last page moves the cursor past the next block's first page.
  p.SetNVRAMPageCount(63);
  const Bytes four = {1, 2, 3, 4};
  ASSERT_EQ(p.AppendNVRAMRecord(0x2002, &cursor, buffer.data() + buffer.size(), four.data(), 4, 0), 0);
  // The record sits in the buffer's second page. The cursor then moves two pages, from 1 to 3, and
  // the count goes from 63 to 65, because page 64 opens the next block and is skipped.
  EXPECT_EQ(cursor - buffer.data(), static_cast<ptrdiff_t>(3 * kPage));
  EXPECT_EQ(p.GetNVRAMPageCount(), 65u);
  EXPECT_EQ(ByteView(buffer.data(), buffer.size()).U32(kPage + 8), 0x2002u);
}

// Walks the NOR records in [from, to) by their stored lengths and collects their tags. `to` must
// not exceed the size of `b`. A broken record ends the walk early, so the caller sees a list that
// is too short.
std::vector<uint32_t> NorTags(const Bytes& b, size_t from, size_t to) {
  std::vector<uint32_t> tags;
  const ByteView v(b.data(), b.size());
  for (size_t at = from; at + 16 <= to;) {
    // The bytes D5 AB read as a little-endian 16-bit word give 0xABD5.
    if (v.U16(at) != 0xABD5) break;
    tags.push_back(v.U16(at + 8));
    // A record with 4 data bytes moves `at` by 20, to the next header.
    at += 16 + v.U16(at + 10);
  }
  return tags;
}

// The order matters: the tests compare the whole list, and 0x2001 must stay last because the
// digest record is inserted just before it.
const std::vector<uint32_t> kDefaultTags = {0x2002, 0x200B, 0x2016, 0x200C, 0x2003, 0x2004, 0x2005, 0x2006,
                                            0x2008, 0x2007, 0x2009, 0x200A, 0x2019, 0x2056, 0x2001};

TEST(PlantNVRAMTest, DefaultSetIsAppendedAfterTheBytesAlreadyUsedAndNeverPastTheEnd) {
  PlantFileImage p;
  Bytes buffer(1024, 0xEE);
  // `length` goes in as the bytes already used and comes out as the new total: 8 becomes 8 + 640 =
  // 648.
  uint32_t length = 8;
  EXPECT_EQ(p.BuildDefaultNVRAM(buffer.data(), buffer.size(), &length), 2);  // no bootrom
  GiveBootrom(&p, 0);
  ASSERT_EQ(p.BuildDefaultNVRAM(buffer.data(), buffer.size(), &length), 0);
  EXPECT_EQ(length, 8 + kDefaultNorBytes);
  EXPECT_EQ(NorTags(buffer, 8, length), kDefaultTags);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0xEE));
  const ByteView v(buffer.data(), buffer.size());
  // 0x2008: bytes 12..14 of its data are 9C 00 1F.
  size_t at = 8;
  // Steps over the records before 0x2008 by their stored lengths, so `at` ends on that record's
  // header. This relies on the tag order compared above.
  for (uint32_t tag : kDefaultTags) {
    if (tag == 0x2008) break;
    at += 16 + v.U16(at + 10);
  }
  EXPECT_EQ(v.U8(at + 16 + 12), 0x9C);
  EXPECT_EQ(v.U8(at + 16 + 14), 0x1F);

  // The code digest adds record 0x2815 before 0x2001.
  uint8_t digest[20];
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(i);
  p.SetCodeDigest(digest);
  Bytes withDigest(1024, 0);
  uint32_t l2 = 0;
  ASSERT_EQ(p.BuildDefaultNVRAM(withDigest.data(), withDigest.size(), &l2), 0);
  // The digest record adds 16 header bytes and 20 digest bytes, 676 in total.
  EXPECT_EQ(l2, kDefaultNorBytes + 36);
  std::vector<uint32_t> tags = kDefaultTags;
  tags.insert(tags.end() - 1, 0x2815);
  EXPECT_EQ(NorTags(withDigest, 0, l2), tags);
  // Takes the digest away again. With it the set would need 676 bytes, and the exact fit at 640
  // below would fail.
  p.SetCodeDigest(nullptr);

  // One byte short of the set fails with 2 and leaves the bytes after the end alone.
  Bytes exact(kDefaultNorBytes + 4, 0xEE);
  uint32_t l3 = 0;
  EXPECT_EQ(p.BuildDefaultNVRAM(exact.data(), kDefaultNorBytes - 1, &l3), 2);
  // Index 639 is the first byte past the stated end. The vector is larger than that, so an overrun
  // would show up here as a changed byte.
  EXPECT_EQ(exact[kDefaultNorBytes - 1], 0xEE);
  // The length is also an input, so it is set back before the next call instead of relying on what
  // a failed call left in it.
  l3 = 0;
  EXPECT_EQ(p.BuildDefaultNVRAM(exact.data(), kDefaultNorBytes, &l3), 0);
  // A used length beyond the buffer, 2000 against 644, must be refused; an unsigned "size minus
  // used" would wrap to a huge amount of room.
  l3 = 2000;
  EXPECT_EQ(p.BuildDefaultNVRAM(exact.data(), exact.size(), &l3), 2);
  EXPECT_EQ(p.BuildDefaultNVRAM(nullptr, 10, &l3), 2);
}

// Writes the default set once to memory and once to a file, at the same offset into zeroed images
// of equal size, and compares the complete contents, including the bytes around the records.
TEST(PlantNVRAMTest, FileBackedImagesGetTheSameRecordsAsInMemoryOnes) {
  for (bool nand : {false, true}) {
    SCOPED_TRACE(nand ? "NAND" : "NOR");
    PlantFileImage p;
    if (nand) MakeNand(&p);
    GiveBootrom(&p, 0);
    const uint64_t size = nand ? 20 * kPage : 1024;
    const uint64_t offset = nand ? kPage : 64;
    FileImage memory;
    ASSERT_EQ(memory.SetSize(size, DataStorage::kAllocate), 0);
    ASSERT_EQ(memory.Fill(0), 0);
    uint32_t memoryLength = 0;
    ASSERT_EQ(p.WriteDefaultNVRAM(&memory, offset, &memoryLength), 0);

    // Declared before `file`, so it is destroyed after it.
    TempDir tmp(true);
    FileImage file;
    ASSERT_EQ(file.EnableDataFile(), 0);
    ASSERT_EQ(file.SetSize(size, DataStorage::kAllocate), 0);
    ASSERT_EQ(file.Fill(0), 0);
    uint32_t fileLength = 0;
    ASSERT_EQ(p.WriteDefaultNVRAM(&file, offset, &fileLength), 0);
    EXPECT_EQ(fileLength, memoryLength);
    // ReadFileBytes gets the file by name, so bytes still held in this handle's stdio buffer would
    // be missing from the comparison.
    fflush(file.GetDataFileHandle());
    EXPECT_EQ(ReadFileBytes(file.GetDataFileName()), Bytes(memory.GetData(), memory.GetData() + size));
    // On NAND the 15 records take one page each, 15 * 2048 = 30720 bytes; on NOR they are packed
    // into 640.
    EXPECT_EQ(memoryLength, nand ? 15 * kPage : kDefaultNorBytes);

    // An image too small for the set is refused, not overrun.
    FileImage tooSmall;
    // 100 bytes past the offset are too few for the 640 bytes on NOR and for even one page on
    // NAND.
    ASSERT_EQ(tooSmall.SetSize(offset + 100, DataStorage::kAllocate), 0);
    uint32_t l = 0;
    EXPECT_EQ(p.WriteDefaultNVRAM(&tooSmall, offset, &l), 2);
    // This offset is one byte beyond the end of the image, where computing the remaining room
    // would go below zero.
    EXPECT_EQ(p.WriteDefaultNVRAM(&tooSmall, offset + 101, &l), 2);
    EXPECT_EQ(p.WriteDefaultNVRAM(nullptr, 0, &l), 2);
  }
}

TEST(PlantNVRAMTest, OSNVMarkersStartEveryBlockBeforeTheEndBlock) {
  // The entry's second word is the end block: 4 7 marks blocks 4, 5 and 6,
  // and the image must hold 7 blocks past the offset.
  constexpr uint64_t kOffset = 16;
  struct Case {
    const char* name;
    uint64_t size;
    int32_t result;
  };
  // The smallest accepted size is 16 + 7 * 131072 bytes: the offset counts on top of the seven
  // blocks, and one byte less is refused.
  const Case cases[] = {
      {"exactly seven blocks", kOffset + 7ull * kBlock, 0},
      {"one byte short", kOffset + 7ull * kBlock - 1, 2},
      {"one block more", kOffset + 8ull * kBlock, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlantFileImage p;
    MakeNand(&p, {fixtures::MctWords(MCT_OS_NV_NAND, {4, 7})});
    FileImage image;
    ASSERT_EQ(image.SetSize(c.size, DataStorage::kAllocate), 0);
    ASSERT_EQ(image.Fill(0xFF), 0);
    ASSERT_EQ(p.WriteOSNVMarkers(&image, kOffset), c.result);
    // The size is judged before anything is written: a refusal leaves no marker in the blocks that
    // would have fitted and does not touch the page count.
    if (c.result != 0) {
      EXPECT_TRUE(image.IsBlank());
      EXPECT_EQ(p.GetNVRAMPageCount(), 0u);
      continue;
    }
    // Three markers are written, yet the count ends at 1.
    EXPECT_EQ(p.GetNVRAMPageCount(), 1u);
    const ByteView v(image.GetData(), image.GetSize());
    // A marker is five words: 20, 1, 0xABCD, its index counted from 0, and 1. The first one lies
    // at 16 + 4 * 131072 = 524304, and the word after it is still blank.
    for (uint32_t i = 0; i < 3; ++i) {
      const uint64_t at = kOffset + (4 + i) * uint64_t(kBlock);
      EXPECT_EQ(v.U32(at), 20u);
      EXPECT_EQ(v.U32(at + 4), 1u);
      EXPECT_EQ(v.U32(at + 8), 0xABCDu);
      EXPECT_EQ(v.U32(at + 12), i);
      EXPECT_EQ(v.U32(at + 16), 1u);
      EXPECT_EQ(v.U32(at + 20), 0xFFFFFFFFu);
    }
    EXPECT_EQ(v.U32(kOffset + 3ull * kBlock), 0xFFFFFFFFu);  // before the first block
    // In the image of exactly seven blocks this word would lie past the end, so it is read only in
    // the larger one.
    if (c.size >= kOffset + 8ull * kBlock) {
      EXPECT_EQ(v.U32(kOffset + 7ull * kBlock), 0xFFFFFFFFu);  // the end block
    }
    // Everything but the three markers is still blank.
    uint64_t marked = 0;
    for (uint64_t k = 0; k < image.GetSize(); ++k) marked += image.GetData()[k] != 0xFF;
    EXPECT_EQ(marked, 3u * 20);  // none of a marker's 20 bytes is 0xFF
  }
}

TEST(PlantNVRAMTest, OSNVMarkersRefusals) {
  PlantFileImage p;
  // The entry marks blocks 2 and 3 and needs four blocks. The images have five, so size plays no
  // part in the results below.
  MakeNand(&p, {fixtures::MctWords(MCT_OS_NV_NAND, {2, 4})});
  FileImage image;
  ASSERT_EQ(image.SetSize(5ull * kBlock, DataStorage::kAllocate), 0);
  ASSERT_EQ(image.Fill(0xFF), 0);
  EXPECT_EQ(p.WriteOSNVMarkers(nullptr, 0), 4);

  PlantFileImage noEntry;
  MakeNand(&noEntry);
  EXPECT_EQ(noEntry.WriteOSNVMarkers(&image, 0), 2);

  // Devices with the newer record framing keep no markers.
  PlantFileImage newer;
  // Same entry as in the first map, so the bootrom's option bit 8 is what makes the call return 0
  // without writing.
  MakeNand(&newer, {fixtures::MctWords(MCT_OS_NV_NAND, {2, 4})});
  GiveBootrom(&newer, 8);
  FileImage blank;
  ASSERT_EQ(blank.SetSize(5ull * kBlock, DataStorage::kAllocate), 0);
  ASSERT_EQ(blank.Fill(0xFF), 0);
  EXPECT_EQ(newer.WriteOSNVMarkers(&blank, 0), 0);
  EXPECT_TRUE(blank.IsBlank());
}

// ------------------------------------------------------------------ OTP block

struct OtpCase {
  const char* name;
  const char* flashId;
  ResultCode rc;
  // Counted in raw dump bytes, where the spare area of a page follows its data.
  int64_t markerAt;  ///< offset after the old size, -1: none
  // Data bytes and spare bytes of one page; the dump holds both.
  uint32_t page, spare;
};

TEST(PlantOTPTest, MarkerLandsWhereTheGeometryRowPlacesIt) {
  // In row 1 the marker is in page 0, behind 2048 data bytes and seven 16-bit words, at 2062. In
  // row 10 it is in page 49, the last of 50: 49 * 4224 + 2048 = 209024.
  const OtpCase cases[] = {
      {"row 1: spare-area word 7", "0x40EC", 0, 2048 + 14, 2048, 64},
      {"row 10: data-area word 0", "0x50EC", 0, 4096 / 8 * 4 + (4096 + 8 * 16) * 49, 4096, 128},
      {"row 0: no marker place", "0xBCEC", 9, -1, 4096, 128},
  };
  for (const OtpCase& c : cases) {
    for (bool secure : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (secure ? ", secure" : ""));
      TempDir dir;
      const std::string hwvPath = dir.File("nand.hwv");
      // The flash id in this line selects the geometry row, so replacing it is what sets the cases
      // apart.
      const std::string text =
          fixtures::HwvText::NandBase()
              .Set("MCT_FLASH_CHIP_NAND", std::string("MCT_FLASH_CHIP_NAND 0 0 0 2047 ") + c.flashId)
              .Text();
      WriteFileBytes(hwvPath, Bytes(text.begin(), text.end()));
      HWVersioning hwv;
      ASSERT_EQ(hwv.LoadFile(hwvPath.c_str()), 0);
      PlantFileImage p;
      // Takes the id from the loaded file, so the map and `hwv` describe the same chip. With 64
      // pages a block is 131072 or 262144 bytes.
      const Bytes config = fixtures::NandFlashConfig(hwv.GetBootFlashID(), c.page * 64, 2047, 0);
      ASSERT_TRUE(p.GetMemoryMap().SetFlashConfig(config.data(), static_cast<uint32_t>(config.size())));
      // The block size counts data bytes only: 50 * 2048 = 102400. The dump grows by 50 * (2048 +
      // 64) = 105600, because the spare areas are stored too.
      ASSERT_EQ(p.GetOTPBlockSize(), 50 * c.page);
      GiveBootrom(&p, 0, secure);
      const std::string dump = dir.File("dump.bin");
      const Bytes old(3 * (c.page + c.spare), 0x5A);
      WriteFileBytes(dump, old);
      RecordingNotifier r;
      EXPECT_EQ(p.AppendOTPBlock(dump.c_str(), &hwv, &r), c.rc);
      ASSERT_FALSE(r.leveled.empty());
      EXPECT_EQ(r.leveled[0].text, "Appending OTP block to existing image");
      const Bytes after = ReadFileBytes(dump);
      // Checked for row 0 as well: result 9 reports that the marker has no place, but the block
      // has been appended all the same.
      ASSERT_EQ(after.size(), old.size() + 50 * (c.page + c.spare));
      EXPECT_EQ(Bytes(after.begin(), after.begin() + old.size()), old);
      // The block's first data byte shows its fill.
      EXPECT_EQ(after[old.size()], secure ? 0x00 : 0xFF);
      // Guards the -1 of row 0, which would wrap to a huge index in the cast below.
      if (c.markerAt >= 0) {
        const size_t at = old.size() + static_cast<size_t>(c.markerAt);
        // Read as a little-endian word, the place holds 0xFFF0 with a secure bootrom and 0xFFFF
        // otherwise.
        EXPECT_EQ(after[at], secure ? 0xF0 : 0xFF);
        EXPECT_EQ(after[at + 1], 0xFF);
      }
    }
  }
}

TEST(PlantOTPTest, MissingDumpsAndUnknownFlashAreRefused) {
  TempDir dir;
  const std::string hwvPath = dir.File("nand.hwv");
  const std::string text = fixtures::HwvText::NandBase().Text();
  WriteFileBytes(hwvPath, Bytes(text.begin(), text.end()));
  HWVersioning hwv;
  ASSERT_EQ(hwv.LoadFile(hwvPath.c_str()), 0);
  PlantFileImage p;
  const Bytes config = fixtures::NandFlashConfig(0x40EC, kBlock, 2047, 0);
  ASSERT_TRUE(p.GetMemoryMap().SetFlashConfig(config.data(), static_cast<uint32_t>(config.size())));
  RecordingNotifier r;
  EXPECT_EQ(p.AppendOTPBlock(dir.File("absent.bin").c_str(), &hwv, &r), 17);
  // The error is the second message, and the size is asserted first because index 1 is read next.
  ASSERT_EQ(r.leveled.size(), 2u);
  EXPECT_EQ(r.leveled[1].level, 1);
  EXPECT_EQ(r.leveled[1].text, "Could not open image file to get size");
  // Opening a missing file for appending would create it, so the failure must come before any such
  // open.
  EXPECT_FALSE(test_support::FileExists(dir.File("absent.bin")));
  EXPECT_EQ(p.AppendOTPBlock(nullptr, &hwv, &r), 2);
  EXPECT_EQ(p.AppendOTPBlock(dir.File("absent.bin").c_str(), nullptr, &r), 2);

  // A file with no NAND geometry row for its boot flash (a valid file always
  // has one: an unloaded file names none) appends nothing.
  HWVersioning none;
  const std::string dump = dir.File("dump.bin");
  WriteFileBytes(dump, Bytes(100, 1));
  RecordingNotifier r2;
  // The same code 9 as for a row without a marker place, but here the dump keeps its 100 bytes.
  EXPECT_EQ(p.AppendOTPBlock(dump.c_str(), &none, &r2), 9);
  EXPECT_EQ(FileSize(dump), 100);
}

}  // namespace
}  // namespace VTX_PXK
