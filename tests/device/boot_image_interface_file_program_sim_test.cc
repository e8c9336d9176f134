// End to end: programming flash from a file, with CRC checks, through the
// real USB transport against the simulated device.
#include "loader_sim_fixture.h"

namespace VTX_PXK {
namespace {

class FileProgramSimTest : public TenfoldLoaderSimTest {};

TEST_F(FileProgramSimTest, FileProgrammedWithCrcChecksAndAWrongStoreDetected) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  const Bytes file = Pattern(0x50000, 9);  // two and a half blocks
  const std::string path = log.File("fs.bin");
  test_support::WriteFileBytes(path, file);
  ASSERT_EQ(loader->ProgramFlashFromFile(path.c_str(), 60, 0, 0, WriteCheck::kVerify), kSuccess);
  Bytes expected = file;
  expected.resize(0x60000, 0xFF);
  EXPECT_EQ(Flash(60ull * 0x20000, expected.size()), expected);
  EXPECT_EQ(recorder->Count(0xDC), 3u);

  Fault("store_wrong cmd=0xFD n=3");
  EXPECT_EQ(loader->ProgramFlashFromFile(path.c_str(), 80, 0, 0, WriteCheck::kVerify), 50);
  EXPECT_TRUE(notifier.AnyMessageContains("Flash CRC verification failed at block 8"));
}

}  // namespace
}  // namespace VTX_PXK
