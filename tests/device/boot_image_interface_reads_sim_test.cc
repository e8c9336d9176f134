// End to end: reads, dumps, the container load and the block programmer
// through the real USB transport against the simulated device.
#include "loader_sim_fixture.h"

namespace VTX_PXK {
namespace {

/// Protocol time runs at the fixture's speed (10 times real time): at 50
/// times, a loaded machine (sanitizers, every core busy) ate the ~20 ms of
/// real time the RAM image upload's waits left, and the upload failed.
class ReadsSimTest : public LoaderSimTest {
 protected:
  ReadsSimTest() : LoaderSimTest(10) {}
};

TEST_F(ReadsSimTest, FlashReadReturnsTheKnownPattern) {
  Connect();
  const Bytes bytes = Pattern(0x9000, 7);
  SetFlash(0x20000, bytes);
  FileImage image;
  MakeImage(&image, 0x01020000, Bytes(bytes.size(), 0));
  ASSERT_EQ(loader->DumpFlash(&image, false, 0), 0);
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
  ASSERT_EQ(loader->DumpSectors(&image), 0);
  EXPECT_EQ(image.GetSize(), 0x20000u);
  EXPECT_EQ(Bytes(image.GetData(), image.GetData() + image.GetSize()), expected);
}

TEST_F(ReadsSimTest, EncryptedDumpContainerHoldsTheSessionAndTheKey) {
  Connect();
  SetFlash(0x50000, Pattern(0x8000, 4));
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, 0x01050000, Bytes(0x8000, 0));
  ASSERT_EQ(loader->DumpFlash(&image, false, 0), 0);
  EXPECT_TRUE(HistoryHas("dump session key handed over"));
  const std::string path = log.File("fs.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), OutputFileMode::kReplace), 0);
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

/// A version-1 container of one chunk of `blocks` blocks of `blockSize` at
/// `startBlock`, written from the layout rules.
Bytes V1Container(uint32_t startBlock, uint32_t blocks, uint32_t blockSize, const Bytes& data) {
  Bytes c;
  auto word = [&](uint32_t w) { LoaderPackets::Append(&c, w); };
  const uint32_t headers = 32 + 40 + 8;
  word(0x7465736Bu);
  word(0x00010000u);
  word(0);
  word(1);
  word(headers);
  word(0);
  word(0);
  word(0);
  word(0x74657371u);
  word(1);
  word(0);
  word(1);
  word(blockSize);
  for (int i = 0; i < 5; ++i) word(0);
  word(startBlock);
  word(blocks);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

class ViewOfContainer : public LoaderContainer {
 public:
  const char* GetFileName() const override { return path.c_str(); }
  uint64_t GetPayloadOffset() const override { return 0; }
  uint64_t GetPayloadSize() const override { return size; }
  uint32_t GetTargetPartition() const override { return 0; }
  const uint8_t* GetSignatureTrailer(uint32_t* length) const override {
    *length = static_cast<uint32_t>(trailer.size());
    return trailer.empty() ? nullptr : trailer.data();
  }
  std::string path;
  uint64_t size = 0;
  Bytes trailer;
};

TEST_F(ReadsSimTest, ContainerLoadWritesItsRuns) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  const Bytes data = Pattern(0x40000, 8);
  const Bytes container = V1Container(50, 2, 0x20000, data);
  ViewOfContainer view;
  view.path = log.File("c.tesk");
  test_support::WriteFileBytes(view.path, container);
  view.size = container.size();
  ASSERT_EQ(loader->LoadTESK(&view, false), 0);
  EXPECT_TRUE(HistoryHas("container loaded into partition 0"));
  EXPECT_EQ(Flash(50ull * 0x20000, data.size()), data);
  EXPECT_EQ(recorder->Count(0xF9), 0u);
  EXPECT_EQ(recorder->Count(0xC0), 1u);
}

TEST_F(ReadsSimTest, FileProgrammedWithCrcChecksAndAWrongStoreDetected) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  const Bytes file = Pattern(0x50000, 9);  // two and a half blocks
  const std::string path = log.File("fs.bin");
  test_support::WriteFileBytes(path, file);
  ASSERT_EQ(loader->ProgramFlashFromFile(path.c_str(), 60, 0, 0, true), 0);
  Bytes expected = file;
  expected.resize(0x60000, 0xFF);
  EXPECT_EQ(Flash(60ull * 0x20000, expected.size()), expected);
  EXPECT_EQ(recorder->Count(0xDC), 3u);

  Fault("store_wrong cmd=0xFD n=3");
  EXPECT_EQ(loader->ProgramFlashFromFile(path.c_str(), 80, 0, 0, true), 50);
  EXPECT_TRUE(notifier.AnyMessageContains("Flash CRC verification failed at block 8"));
}

}  // namespace
}  // namespace VTX_PXK
