// End to end: reads and dumps through the real USB transport against the
// simulated device.
#include "fixtures/form_container_fixtures.h"
#include "loader_sim_fixture.h"

namespace VTX_PXK {
namespace {

class ReadsSimTest : public TenfoldLoaderSimTest {};

TEST_F(ReadsSimTest, FlashReadReturnsTheKnownPattern) {
  Connect();
  const Bytes bytes = Pattern(0x9000, 7);
  SetFlash(0x20000, bytes);
  FileImage image;
  MakeImage(&image, 0x01020000, Bytes(bytes.size(), 0));
  ASSERT_EQ(loader->DumpFlash(&image, FlashDumpSession::kCrypted, 0), kSuccess);
  EXPECT_EQ(Bytes(image.GetData(), image.GetData() + image.GetSize()), bytes);
  EXPECT_GE(recorder->Count(0xDD), 2u);
}

TEST_F(ReadsSimTest, SectorReadKeepsTheMarkedSectors) {
  Connect();
  // Three 64 KiB sectors, the middle one without the file-system marker.
  Bytes expected;
  for (int s = 0; s < 3; ++s) {
    Bytes sector = Pattern(0x10000, 20 + s);
    const uint32_t marker = s == 1 ? 0x01020304u : 0xDA7ABA5Eu;
    for (int i = 0; i < 4; ++i) sector[i] = static_cast<uint8_t>(marker >> (8 * i));
    SetFlash(0x40000 + s * 0x10000, sector);
    if (s != 1) expected.insert(expected.end(), sector.begin(), sector.end());
  }
  FileImage image;
  MakeImage(&image, 0x01040000, Bytes(0x30000, 0));
  ASSERT_EQ(loader->DumpSectors(&image), kSuccess);
  EXPECT_EQ(image.GetSize(), 0x20000u);
  EXPECT_EQ(Bytes(image.GetData(), image.GetData() + image.GetSize()), expected);
}

TEST_F(ReadsSimTest, EncryptedDumpContainerHoldsTheSessionAndTheKey) {
  Connect();
  SetFlash(0x50000, Pattern(0x8000, 4));
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, 0x01050000, Bytes(0x8000, 0));
  ASSERT_EQ(loader->DumpFlash(&image, FlashDumpSession::kCrypted, 0), kSuccess);
  EXPECT_TRUE(HistoryHas("dump session key handed over"));
  const std::string path = log.File("fs.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), kSuccess);
  const Bytes c = test_support::ReadFileBytes(path);
  Bytes dump, key;  // the "EDMP" and "EKEY" sections, in that order and alone
  ASSERT_TRUE(fixtures::ReadFormContainer(c, &dump, &key));
  // The session's start record, the flash bytes and the closing record.
  EXPECT_EQ(dump.size(), 16u + 0x8000u + 10u);
  EXPECT_EQ(key.size(), 16u);
  // The bytes are not sent in the clear.
  const Bytes plain = Pattern(0x8000, 4);
  EXPECT_EQ(std::search(c.begin(), c.end(), plain.begin(), plain.begin() + 64), c.end());
}

// Raw dumps of a unit-addressed flash carry `spare` bytes after each
// sector's data; a plain encrypted dump carries none, whatever it is asked.
// The device's stream, undone with the key of the container, shows each
// sector's bytes, then its spare bytes, in order.
struct SpareDumpCase {
  bool raw;
  uint32_t spare;     // asked of the dump
  uint32_t expected;  // spare bytes per sector in the stream
};

class SpareDumpSimTest : public TenfoldLoaderSimTest, public ::testing::WithParamInterface<SpareDumpCase> {};

TEST_P(SpareDumpSimTest, EachSectorIsFollowedByItsSpareBytes) {
  constexpr uint32_t kSector = 0x20000, kFirst = 5, kSectors = 2;
  map.nand = true;
  map.sectorSize = kSector;
  Connect("nand");
  // A dump whose sectors never add up to the region would ask on without
  // end: the device refuses the 200th data request (a few dozen are enough).
  const int dataCommand =
      GetParam().raw ? BootImageInterface::kCmdRawDumpData : BootImageInterface::kCmdCryptedFlashDump;
  Fault("nak n=200 count=1 status=1 cmd=" + std::to_string(dataCommand));
  Bytes flash;
  for (uint32_t n = 0; n < kSectors; ++n) {
    const Bytes sector = Pattern(kSector, 40 + n);
    SetFlash(uint64_t(kFirst + n) * kSector, sector);
    flash.insert(flash.end(), sector.begin(), sector.end());
  }
  FileImage image;
  image.SetEncrypted(true);
  image.SetUnitSize(kSector);
  ASSERT_EQ(image.SetNumRegions(1), kSuccess);
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(kFirst, kSectors, true)), kSuccess);
  ASSERT_EQ(image.SetSize(kSectors, DataStorage::kRelease), kSuccess);  // in sectors
  ASSERT_EQ(
      loader->DumpFlash(&image, GetParam().raw ? FlashDumpSession::kRaw : FlashDumpSession::kCrypted, GetParam().spare),
      kSuccess);

  EXPECT_LT(recorder->Count(static_cast<uint8_t>(dataCommand)), 200u);
  const uint32_t stride = kSector + GetParam().expected;
  const uint32_t total = kSectors * stride;
  EXPECT_TRUE(HistoryHas(std::string("encrypted ") + (GetParam().raw ? "raw " : "") + "dump started, " +
                         std::to_string(total) + " bytes"));
  char range[64];
  std::snprintf(range, sizeof(range), "Dumping Flash: 0x%08X - 0x%08X", kFirst * stride, kFirst * stride + total - 1);
  EXPECT_TRUE(notifier.HasMessage(range, 3)) << range;
  const std::string path = log.File("spare.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), kSuccess);
  Bytes stream, key;
  ASSERT_TRUE(fixtures::ReadFormContainer(test_support::ReadFileBytes(path), &stream, &key));
  const Bytes plain = fixtures::SimDumpPlain(stream, key);
  // The session's start record (its name and the total), the sectors, the end record.
  const std::string head = "PXKSIM-DUMP1", tail = "PXKSIM-END";
  ASSERT_EQ(plain.size(), head.size() + 4 + total + tail.size());
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + head.size()), head);
  for (uint32_t n = 0; n < kSectors; ++n) {
    const auto at = plain.begin() + head.size() + 4 + n * stride;
    EXPECT_EQ(Bytes(at, at + kSector), Bytes(flash.begin() + n * kSector, flash.begin() + (n + 1) * kSector)) << n;
    EXPECT_EQ(Bytes(at + kSector, at + stride), Bytes(GetParam().expected, 0xFF)) << n;
  }
  EXPECT_EQ(std::string(plain.end() - tail.size(), plain.end()), tail);
}

INSTANTIATE_TEST_SUITE_P(RawAndPlain, SpareDumpSimTest,
                         ::testing::Values(SpareDumpCase{true, 4096, 4096}, SpareDumpCase{true, 0, 0},
                                           SpareDumpCase{false, 64, 0}));

}  // namespace
}  // namespace VTX_PXK
