// End to end: reads and dumps through the real USB transport against the
// simulated device.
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
  ASSERT_EQ(loader->DumpFlash(&image, false, 0), kSuccess);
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
  ASSERT_EQ(loader->DumpFlash(&image, false, 0), kSuccess);
  EXPECT_TRUE(HistoryHas("dump session key handed over"));
  const std::string path = log.File("fs.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), kSuccess);
  const Bytes c = test_support::ReadFileBytes(path);
  auto be = [&](size_t at) {
    return (uint32_t(c[at]) << 24) | (uint32_t(c[at + 1]) << 16) | (uint32_t(c[at + 2]) << 8) | c[at + 3];
  };
  ASSERT_GE(c.size(), 20u);
  EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "FORM");
  EXPECT_EQ(be(4), c.size() - 8);
  EXPECT_EQ(std::string(c.begin() + 8, c.begin() + 16), "VXDMEDMP");
  // The session's start record, the flash bytes and the closing record.
  const uint32_t dump = be(16);
  EXPECT_EQ(dump, 16u + 0x8000u + 10u);
  const size_t key = 20 + dump + dump % 2;
  ASSERT_GE(c.size(), key + 8);
  EXPECT_EQ(std::string(c.begin() + key, c.begin() + key + 4), "EKEY");
  EXPECT_EQ(be(key + 4), 16u);
  // The bytes are not sent in the clear.
  const Bytes plain = Pattern(0x8000, 4);
  EXPECT_EQ(std::search(c.begin(), c.end(), plain.begin(), plain.begin() + 64), c.end());
}

}  // namespace
}  // namespace VTX_PXK
