// Black-box runs of the built pxk for the flash-data commands (READ, CREAD,
// WRITE, ERASE, READVERIFY, SAVEFS) and INFO's result against simulated
// devices made by the pxk-sim tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/form_container_fixtures.h"
#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;

constexpr uint32_t kNandSector = 0x20000;

using ProgramRun = test_support::ProgramOutput;

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

class PxkFlashRunTest : public test_support::SimRunTest {
 protected:
  PxkFlashRunTest() { pxkOptions = {"-IG"}; }
  /// A device file of `profile`; a non-empty `password` is set on the
  /// device and given to every run.
  std::string MakeDeviceWithPassword(const std::string& profile, const std::string& password) {
    if (password.empty()) return MakeDevice(profile);
    pxkOptions = {"-w" + password, "-IG"};
    return MakeDevice(profile, {"--password", password});
  }
  static bool SampleBuilt() { return access(test_support::SampleToolPath().c_str(), X_OK) == 0; }
  /// Makes a `profile` device and LOADs pxk-sample's NOR plant image (an OS
  /// and a file system) onto it; false when either step fails.
  bool LoadSampleOnto(const std::string& profile) {
    MakeDevice(profile);
    const ProgramRun made =
        test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", dir.File("s.sfi"), "nor"}, {});
    const ProgramRun load = Pxk({"LOAD", dir.File("s.sfi")});
    EXPECT_EQ(load.exitCode, 0) << load.out;
    return made.exitCode == 0 && load.exitCode == 0;
  }
};

TEST_F(PxkFlashRunTest, NorWriteReadsBackAndASecondWriteSendsNoData) {
  MakeDevice("nor");
  const std::string data = RandomBytes(100000, 1);
  const std::string file = Write("f.bin", data);
  const ProgramRun write = Pxk({"WRITE", "0x1100000", file});
  ASSERT_EQ(write.exitCode, 0) << write.out;
  EXPECT_TRUE(EndsDone(write)) << write.out;
  EXPECT_NE(write.out.find("Writing  0x011"), std::string::npos) << "no progress bar:\n" << write.out;

  const std::string back = dir.File("back.bin");
  const ProgramRun read = Pxk({"READ", "0x1100000,0x186A0", back});
  ASSERT_EQ(read.exitCode, 0) << read.out;
  EXPECT_TRUE(ReadWholeFile(back) == data);
  // -a appends to what the file holds.
  ASSERT_EQ(Pxk({"READ", "0x1100000-0x11000FF", "-a", back}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(back) == data + data.substr(0, 0x100));

  const size_t packetsBefore = test_support::CountOf(History(), " data packets");
  const ProgramRun again = Pxk({"-v3", "WRITE", "0x1100000", file});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(test_support::CountOf(again.out, "CRC Passed. Not erasing/writing"), 2u) << again.out;
  const std::string history = History();
  EXPECT_EQ(test_support::CountOf(history, " data packets"), packetsBefore + 1);
  EXPECT_NE(history.rfind("0 erases, 2 unchanged, 0 data packets, 0 bytes"), std::string::npos) << history;
}

// On NOR the buffered roads take the range's byte addresses: every piece
// lands, and is read, at its own address.
TEST_F(PxkFlashRunTest, NorBufferedRoadsWriteAndReadAtTheRangesAddresses) {
  MakeDevice("nor");
  const std::string data = RandomBytes(700000, 7);  // more than one sector, many pieces
  const std::string file = Write("f.bin", data);
  const ProgramRun write = Pxk({"WRITE", "0x1100000", "-b", file, "-v"});
  ASSERT_EQ(write.exitCode, 0) << write.out;
  EXPECT_TRUE(EndsDone(write)) << write.out;
  const std::string back = dir.File("back.bin");
  const ProgramRun read = Pxk({"READ", "0x1100000,0xAAE60", "-b", back});
  ASSERT_EQ(read.exitCode, 0) << read.out;
  EXPECT_TRUE(ReadWholeFile(back) == data);
  ASSERT_EQ(Pxk({"READ", "0x1100000,0xAAE60", dir.File("memory.bin")}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("memory.bin")) == data);

  // A start inside a sector and an end address: only the range's bytes go.
  const ProgramRun range = Pxk({"-v3", "WRITE", "0x1380100-0x13801FF", "-b", file, "-v"});
  ASSERT_EQ(range.exitCode, 0) << range.out;
  EXPECT_NE(range.out.find("Programming Flash: 0x01380100 - 0x013801FF\n"), std::string::npos) << range.out;
  ASSERT_EQ(Pxk({"READ", "0x1380100-0x13801FF", "-b", back}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(back) == data.substr(0, 0x100));

  // Bytes the device stores wrongly fail the verification.
  Fault("store_wrong cmd=0xFD");
  const ProgramRun wrong = Pxk({"WRITE", "0x1200000", "-b", file, "-v"});
  EXPECT_EQ(wrong.exitCode, 50) << wrong.out;
  EXPECT_NE(wrong.out.find("Flash CRC verification failed at block "), std::string::npos) << wrong.out;
}

TEST_F(PxkFlashRunTest, WrongStoredBytesFailTheVerifyAndTheWriteIsLogged) {
  MakeDevice("nor");
  const std::string file = Write("f.bin", RandomBytes(100000, 2));
  Fault("store_wrong cmd=0xFD");
  const ProgramRun write = Pxk({"WRITE", "0x1200000", file, "-v"});
  EXPECT_EQ(write.exitCode, 50) << write.out;
  EXPECT_NE(write.out.find("Flash verification failed. File CRC: 0x"), std::string::npos) << write.out;
  EXPECT_NE(write.out.find(", Device CRC: 0x"), std::string::npos) << write.out;
  EXPECT_EQ(write.out.find("\nDone.\n"), std::string::npos) << write.out;
  ClearFaults();

  const ProgramRun info = Pxk({"-v4", "INFO"});
  ASSERT_EQ(info.exitCode, 0) << info.out;
  // The bracket closed with success before the verification failed.
  EXPECT_NE(info.out.find(":WF:PXK -IG WRITE 0x1200000 file\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(":DONE:WF:PXK -IG WRITE 0x1200000 file--ErrorCode:0-"), std::string::npos) << info.out;
}

// A verified WRITE of a file that ends inside a block passes on both block
// kinds and both roads: the verify expects what the write leaves in the
// block's tail (blank bytes sent as 0xFF, unsent bytes erased: 0x00 on
// eMMC), and the file's bytes read back.
struct BlockEndCase {
  const char* name;
  const char* profile;
  uint32_t block;
  size_t size;
};

class PxkFlashBlockEndTest : public PxkFlashRunTest, public ::testing::WithParamInterface<BlockEndCase> {};

TEST_P(PxkFlashBlockEndTest, VerifiedWritesOfFilesEndingInsideABlockPass) {
  const BlockEndCase& c = GetParam();
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.size) + (buffered ? " -B" : ""));
    MakeDevice(c.profile);
    const std::string data = RandomBytes(c.size, static_cast<uint32_t>(c.size));
    const std::string file = Write("f.bin", data);
    std::vector<std::string> args = {"WRITE", "0x10", file, "-V"};
    if (buffered) args.insert(args.begin() + 2, "-B");
    const ProgramRun write = Pxk(args);
    EXPECT_EQ(write.exitCode, 0) << write.out;
    const size_t blocks = (c.size + c.block - 1) / c.block;
    const ProgramRun read = Pxk({"READ", "0x10," + std::to_string(blocks), dir.File("r.bin")});
    ASSERT_EQ(read.exitCode, 0) << read.out;
    const std::string back = ReadWholeFile(dir.File("r.bin"));
    ASSERT_EQ(back.size(), blocks * c.block);
    EXPECT_TRUE(back.compare(0, c.size, data) == 0);
  }
}

constexpr uint32_t kEmmcBlock = 0x80000;
INSTANTIATE_TEST_SUITE_P(EachSize, PxkFlashBlockEndTest,
                         ::testing::Values(BlockEndCase{"EmmcTwoBlocks", "emmc", kEmmcBlock, 2 * kEmmcBlock},
                                           BlockEndCase{"EmmcBlockAnd4096", "emmc", kEmmcBlock, kEmmcBlock + 4096},
                                           BlockEndCase{"EmmcBlockAnd4097", "emmc", kEmmcBlock, kEmmcBlock + 4097},
                                           BlockEndCase{"Emmc100Bytes", "emmc", kEmmcBlock, 100},
                                           BlockEndCase{"NandTwoBlocks", "nand", kNandSector, 2 * kNandSector},
                                           BlockEndCase{"NandBlockAnd4096", "nand", kNandSector, kNandSector + 4096},
                                           BlockEndCase{"NandBlockAnd4097", "nand", kNandSector, kNandSector + 4097},
                                           BlockEndCase{"Nand100Bytes", "nand", kNandSector, 100}),
                         [](const ::testing::TestParamInfo<BlockEndCase>& info) { return info.param.name; });

// Wrong bytes stored in the partly written last block still fail the
// buffered verify on eMMC, at that block.
TEST_F(PxkFlashRunTest, WrongBytesInAPartlyWrittenEmmcBlockFailTheBufferedVerify) {
  MakeDevice("emmc");
  const std::string file = Write("f.bin", RandomBytes(0x80000 + 4096, 7));
  // 33 pieces fill block 16; the 34th holds the file's end in block 17.
  Fault("store_wrong cmd=0xFD n=34");
  const ProgramRun write = Pxk({"-v4", "WRITE", "0x10", "-B", file, "-V"});
  EXPECT_EQ(write.exitCode, 50) << write.out;
  EXPECT_NE(write.out.find("FLASH_DATA Block 17, offset: 0x00000000, 0x1000 bytes"), std::string::npos) << write.out;
  EXPECT_NE(write.out.find("Flash CRC verification failed at block 17, file CRC is 0x"), std::string::npos)
      << write.out;
  EXPECT_FALSE(EndsDone(write)) << write.out;
}

// A verified buffered write of a single block still checks that block
// after COMPLETE: one stored wrong fails the write (50) on each flash kind,
// whether the file fills the block or ends inside it.
TEST_F(PxkFlashRunTest, ASingleBlockStoredWrongFailsTheBufferedVerify) {
  const struct {
    const char* profile;
    const char* start;
    size_t size;
    const char* block;  // as the failure names it
  } cases[] = {
      {"emmc", "0x10", 0x80000, "16"},
      {"emmc", "0x10", 100, "16"},
      {"nand", "0x10", 100, "16"},
      {"nor", "0x1200000", 0x1000, "18874368"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.size));
    MakeDevice(c.profile);
    const std::string file = Write("f.bin", RandomBytes(c.size, static_cast<uint32_t>(c.size) + 5));
    Fault("store_wrong cmd=0xFD");
    const ProgramRun write = Pxk({"-v4", "WRITE", c.start, "-B", file, "-V"});
    EXPECT_EQ(write.exitCode, 50) << write.out;
    EXPECT_EQ(test_support::CountOf(write.out, "Flash CRC verification failed at block "), 1u) << write.out;
    EXPECT_NE(write.out.find(std::string("Flash CRC verification failed at block ") + c.block + ", file CRC is 0x"),
              std::string::npos)
        << write.out;
    // The check comes after COMPLETE, the write's last request.
    EXPECT_LT(write.out.find("Requesting COMPLETE"), write.out.find("Flash CRC verification failed"));
    EXPECT_FALSE(EndsDone(write)) << write.out;
    ClearFaults();
  }
}

TEST_F(PxkFlashRunTest, EraseThenReadVerify) {
  MakeDevice("nor");
  const std::string file = Write("f.bin", RandomBytes(0x1000, 3));
  ASSERT_EQ(Pxk({"WRITE", "0x1300000", file}).exitCode, 0);
  const ProgramRun erase = Pxk({"ERASE", "0x1300000,0x20000"});
  ASSERT_EQ(erase.exitCode, 0) << erase.out;
  EXPECT_NE(erase.out.find("Erasing"), std::string::npos) << erase.out;
  const ProgramRun verify = Pxk({"READVERIFY", "0x1300000,0x20000", "0xFF"});
  EXPECT_EQ(verify.exitCode, 0) << verify.out;
  EXPECT_NE(verify.out.find("\nSuccess: flash reagion was verified successfully\n"), std::string::npos) << verify.out;

  ASSERT_EQ(Pxk({"WRITE", "0x1300000", file}).exitCode, 0);
  const ProgramRun written = Pxk({"READVERIFY", "0x1300000,0x1000", "0xFF"});
  EXPECT_EQ(written.exitCode, 169) << written.out;
  EXPECT_EQ(written.out.find("Success:"), std::string::npos) << written.out;
}

TEST_F(PxkFlashRunTest, NandRangesCountSectors) {
  MakeDevice("nand");
  const std::string data = RandomBytes(3 * kNandSector + 100, 4);
  const std::string padded = data + std::string(kNandSector - 100, '\xFF');
  const std::string file = Write("n.bin", data);

  // The start-address form writes the file, padded to whole sectors.
  const ProgramRun start = Pxk({"WRITE", "400", file});
  ASSERT_EQ(start.exitCode, 0) << start.out;
  const ProgramRun read = Pxk({"READ", "400,4", dir.File("r400.bin")});
  ASSERT_EQ(read.exitCode, 0) << read.out;
  EXPECT_TRUE(ReadWholeFile(dir.File("r400.bin")) == padded);

  // The buffered road with a range.
  const ProgramRun buffered = Pxk({"WRITE", "500,4", "-B", file});
  ASSERT_EQ(buffered.exitCode, 0) << buffered.out;
  ASSERT_EQ(Pxk({"READ", "500,4", dir.File("r500.bin")}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("r500.bin")) == padded);
  // And read back through the buffered road as well.
  ASSERT_EQ(Pxk({"READ", "500,4", "-b", dir.File("b500.bin")}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("b500.bin")) == padded);
  // From a file offset: the range shown ends at the first address plus the
  // file position where the write ends (block 700 at 0x05780000, file end 0x60064).
  const ProgramRun offset = Pxk({"-v3", "WRITE", "700", "-B", file, "0x40"});
  ASSERT_EQ(offset.exitCode, 0) << offset.out;
  EXPECT_NE(offset.out.find("Programming Flash: 0x05780000 - 0x057E0063\n"), std::string::npos) << offset.out;
  ASSERT_EQ(Pxk({"READ", "700,4", dir.File("r700.bin")}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("r700.bin")) == data.substr(0x40) + std::string(kNandSector - 100 + 0x40, '\xFF'));

  // The range form in memory needs the file to fill the range.
  const ProgramRun shortFile = Pxk({"WRITE", "600,4", file});
  EXPECT_EQ(shortFile.exitCode, 4) << shortFile.out;

  // Past the 2048 sectors: the memory map's refusal, nothing read.
  const ProgramRun past = Pxk({"READ", "2040,100", dir.File("past.bin")});
  EXPECT_EQ(past.exitCode, 4) << past.out;
  EXPECT_NE(past.out.find("Command Range: 0x000007F8-0x0000085B, Allowed Range:  0x00000000-0x000007FF"),
            std::string::npos)
      << past.out;
  EXPECT_FALSE(FileExists(dir.File("past.bin")));
  const std::string history = History();
  EXPECT_EQ(history.find("fault"), std::string::npos);
}

TEST_F(PxkFlashRunTest, CReadWritesTheEncryptedDumpContainer) {
  MakeDevice("nand");
  const std::string data = RandomBytes(4 * kNandSector, 5);
  ASSERT_EQ(Pxk({"WRITE", "400", Write("n.bin", data)}).exitCode, 0);
  const std::string out = dir.File("c.bin");
  const ProgramRun cread = Pxk({"CREAD", "400,4", out});
  ASSERT_EQ(cread.exitCode, 0) << cread.out;
  const std::string c = ReadWholeFile(out);
  ASSERT_GE(c.size(), 12u);
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(c[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c[at + 2])) << 8) | static_cast<uint8_t>(c[at + 3]);
  };
  EXPECT_EQ(c.substr(0, 4), "FORM");
  EXPECT_EQ(be32(4), c.size() - 8);
  EXPECT_EQ(c.substr(8, 4), "VXDM");
  std::vector<std::string> tags;
  size_t dumpLength = 0;
  for (size_t at = 12; at + 8 <= c.size();) {
    const uint32_t n = be32(at + 4);
    tags.push_back(c.substr(at, 4));
    if (tags.back() == "EDMP") dumpLength = n;
    at += 8 + n + (n & 1);
  }
  EXPECT_EQ(tags, (std::vector<std::string>{"EDMP", "EKEY"}));
  EXPECT_GE(dumpLength, data.size());
  // Nothing of the flash in the clear.
  EXPECT_EQ(c.find(data.substr(1000, 32)), std::string::npos);
  EXPECT_EQ(c.find(data.substr(3 * kNandSector, 32)), std::string::npos);
}

TEST_F(PxkFlashRunTest, SaveFsNeedsFixedPartitionsAndSectorDumpKeepsMarkedSectors) {
  MakeDevice("nor");
  const ProgramRun nor = Pxk({"SAVEFS", dir.File("nor-fs.bin")});
  EXPECT_EQ(nor.exitCode, 22) << nor.out;
  EXPECT_FALSE(FileExists(dir.File("nor-fs.bin")));

  MakeDevice("nand");
  std::string a = RandomBytes(kNandSector, 6), b = RandomBytes(kNandSector, 7);
  a[0] = b[0] = '\x7A';
  a[1] = b[1] = '\xDA';
  // Sector 310 first on the wire; device order puts 300 first. 305 has no marker.
  ASSERT_EQ(Pxk({"WRITE", "310", Write("b.bin", b)}).exitCode, 0);
  ASSERT_EQ(Pxk({"WRITE", "300", Write("a.bin", a)}).exitCode, 0);
  ASSERT_EQ(Pxk({"WRITE", "305", Write("c.bin", RandomBytes(kNandSector, 8))}).exitCode, 0);
  const std::string out = dir.File("fs.bin");
  const ProgramRun save = Pxk({"SAVEFS", "-X", out});
  ASSERT_EQ(save.exitCode, 0) << save.out;
  const std::string fs = ReadWholeFile(out);
  ASSERT_EQ(fs.size(), 40 + 2u * kNandSector);
  EXPECT_TRUE(fs.substr(40) == a + b);
}

// SAVEFS -X on a file system none of whose sectors carries the marker (a
// fresh 128 MiB eMMC device, file system from block 208): the dump keeps
// nothing, an image of no bytes is not valid, and its save ends with 2
// before the output opens, so the file of an earlier run keeps its bytes.
// A file of a block and 70 bytes written at 208, marked in its first block,
// gives back that block alone: the rest of block 209 is not a sector kept.
TEST_F(PxkFlashRunTest, SectorDumpKeepsOnlyMarkedBlocksAndWithNoneSavesNothing) {
  MakeDevice("emmc", {"--flash-size", "0x8000000"});
  const std::string out = Write("fsx.bin", "earlier bytes");
  const ProgramRun refused = Pxk({"SAVEFS", "-X", out});
  EXPECT_EQ(refused.exitCode, 2) << refused.out;
  EXPECT_NE(refused.out.find("\n\nError: Internal Error.\n\n"), std::string::npos) << refused.out;
  EXPECT_FALSE(EndsDone(refused)) << refused.out;
  EXPECT_TRUE(ReadWholeFile(out) == "earlier bytes");

  std::string data = RandomBytes(kEmmcBlock + 70, 14);
  data[0] = '\x7A';
  data[1] = '\xDA';
  data[kEmmcBlock] = data[kEmmcBlock + 1] = '\0';
  ASSERT_EQ(Pxk({"WRITE", "208", Write("d.bin", data)}).exitCode, 0);
  const ProgramRun save = Pxk({"SAVEFS", "-X", out});
  ASSERT_EQ(save.exitCode, 0) << save.out;
  const std::string fs = ReadWholeFile(out);
  ASSERT_EQ(fs.size(), 40u + kEmmcBlock);
  EXPECT_TRUE(fs.substr(40) == data.substr(0, kEmmcBlock));
}

using test_support::kAddressSanitizer;
using test_support::kCanLimitAddressSpace;

TEST_F(PxkFlashRunTest, CSaveFsWritesTheHeaderAndTheEncryptedDump) {
  // The whole 217 MiB partition travels; too slow for the sanitizer build.
  if (kAddressSanitizer) GTEST_SKIP() << "a 217 MiB dump is too slow under the address sanitizer";
  MakeDevice("nand");
  const std::string marked = RandomBytes(kNandSector, 13);
  ASSERT_EQ(Pxk({"WRITE", "296", Write("a.bin", marked)}).exitCode, 0);
  const std::string out = dir.File("cfs.bin");
  const ProgramRun save = Pxk({"CSAVEFS", out});
  ASSERT_EQ(save.exitCode, 0) << save.out.substr(0, 3000);
  const std::string fs = ReadWholeFile(out);
  ASSERT_GT(fs.size(), 40u + 12u);
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(fs[at])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(fs[at + 1])) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(fs[at + 2])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(fs[at + 3])) << 24);
  };
  EXPECT_EQ(le32(0), 0xD7F02D1Fu);    // file-system header
  EXPECT_EQ(le32(12), 2032u - 296u);  // every sector of the fixed partition
  EXPECT_EQ(le32(16), kNandSector);
  EXPECT_EQ(fs.substr(40, 4), "FORM");
  EXPECT_EQ(fs.substr(48, 8), "VXDMEDMP");
  EXPECT_EQ(fs.find(marked.substr(64, 32)), std::string::npos);
}

TEST_F(PxkFlashRunTest, EmmcReadOfSixtyFourMiBMatchesTheFlash) {
  MakeDevice("emmc");
  const std::string data = RandomBytes(0x80000 + 0x1234, 9);
  ASSERT_EQ(Pxk({"WRITE", "20", Write("e.bin", data)}).exitCode, 0);
  const std::string out = dir.File("all.bin");
  const ProgramRun read = Pxk({"READ", "0,0x80", out});
  ASSERT_EQ(read.exitCode, 0) << read.out.substr(read.out.size() > 2000 ? read.out.size() - 2000 : 0);
  EXPECT_NE(read.out.find("Reading 0x0000007F ] [############## 100 ##############]"), std::string::npos);
  const std::string all = ReadWholeFile(out);
  ASSERT_EQ(all.size(), 64u << 20);
  // The written sectors (the image padded to whole sectors with 0xFF), and
  // the erased value 0x00 everywhere else.
  std::string expected(64u << 20, '\0');
  expected.replace(20 * 0x80000, 2 * 0x80000, data + std::string(2 * 0x80000 - data.size(), '\xFF'));
  EXPECT_TRUE(all == expected);
  // The simulator's own view of a stretch of it.
  const ProgramRun shown = RunSim({"show", device_, "--flash", std::to_string(20 * 0x80000), "32"});
  char line[80];
  std::snprintf(line, sizeof(line), "%08X  %02X %02X %02X %02X", 20 * 0x80000, static_cast<uint8_t>(all[20 * 0x80000]),
                static_cast<uint8_t>(all[20 * 0x80000 + 1]), static_cast<uint8_t>(all[20 * 0x80000 + 2]),
                static_cast<uint8_t>(all[20 * 0x80000 + 3]));
  EXPECT_NE(shown.out.find(line), std::string::npos) << shown.out;

  const ProgramRun quiet = Pxk({"-sp", "READ", "0,1", dir.File("one.bin")});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("Reading"), std::string::npos) << quiet.out;
}

TEST_F(PxkFlashRunTest, AReadTooLargeForMemoryFallsBackToTheBufferedRoad) {
  // The sanitizer's shadow memory does not fit under an address-space limit.
  if (!kCanLimitAddressSpace) GTEST_SKIP() << "address-space limit not usable in a sanitizer build";
  MakeDevice("emmc");
  const std::string data = RandomBytes(0x80000, 12);
  ASSERT_EQ(Pxk({"WRITE", "0xF0", Write("e.bin", data)}).exitCode, 0);
  // 128 MiB of flash in a process that may map 100 MB.
  constexpr rlim_t kLimit = 100000000;
  const std::string out = dir.File("big.bin");
  const ProgramRun read = Pxk({"READ", "0,0x100", out}, device_, test_support::AddressSpaceLimit(kLimit));
  ASSERT_EQ(read.exitCode, 0) << read.out.substr(0, 3000);
  EXPECT_NE(read.out.find("\nUnable to allocate buffer or load file to RAM. Forcibly enabling BigFile support (-b).\n"),
            std::string::npos);
  const std::string all = ReadWholeFile(out);
  ASSERT_EQ(all.size(), 128u << 20);
  EXPECT_TRUE(all.substr(0xF0u * 0x80000, data.size()) == data);
  EXPECT_EQ(all.find_first_not_of('\0'), 0xF0u * 0x80000);

  const ProgramRun cread =
      Pxk({"CREAD", "0,0x100", dir.File("cbig.bin")}, device_, test_support::AddressSpaceLimit(kLimit));
  EXPECT_EQ(cread.exitCode, 3) << cread.out;
  EXPECT_NE(cread.out.find("\nUnable to allocate buffer for encrypted dump.\n"), std::string::npos) << cread.out;
  EXPECT_FALSE(FileExists(dir.File("cbig.bin")));
}

// A detach mid-write or mid-read ends the run with the transport's code;
// each waits for the reply's time-out, so each is a test of its own.
TEST_F(PxkFlashRunTest, ADetachEndsTheWriteWithTheTransportsCode) {
  MakeDevice("nor");
  const std::string file = Write("f.bin", RandomBytes(100000, 10));
  Fault("detach ms=300 cmd=0xFD n=3");
  const ProgramRun write = Pxk({"WRITE", "0x1400000", file});
  EXPECT_EQ(write.exitCode, 40) << write.out;
  EXPECT_EQ(write.out.find("\nDone.\n"), std::string::npos) << write.out;
}

TEST_F(PxkFlashRunTest, ADetachEndsTheReadWithTheTransportsCode) {
  MakeDevice("nor");
  const std::string file = Write("f.bin", RandomBytes(100000, 10));
  ASSERT_EQ(Pxk({"WRITE", "0x1100000", file}).exitCode, 0);
  Fault("detach ms=300 cmd=0xDD n=5");
  const ProgramRun read = Pxk({"READ", "0x1100000,0x186A0", dir.File("cut.bin")});
  EXPECT_EQ(read.exitCode, 40) << read.out;
  EXPECT_FALSE(FileExists(dir.File("cut.bin")));
}

TEST_F(PxkFlashRunTest, ABufferedReadCutShortKeepsWhatItRead) {
  MakeDevice("nand");
  const std::string data = RandomBytes(4 * kNandSector, 11);
  ASSERT_EQ(Pxk({"WRITE", "400", Write("n.bin", data)}).exitCode, 0);
  Fault("detach ms=300 cmd=0xDD n=20");
  const std::string out = dir.File("cut.bin");
  const ProgramRun read = Pxk({"READ", "400,4", "-b", out});
  EXPECT_EQ(read.exitCode, 40) << read.out;
  EXPECT_EQ(read.out.find("\nDone.\n"), std::string::npos) << read.out;
  const std::string kept = ReadWholeFile(out);
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), data.size());
  EXPECT_TRUE(kept == data.substr(0, kept.size()));
}

// A buffered read the loader refuses before any byte arrives ends with the
// refusal and leaves no file; a file of an earlier run keeps its bytes.
TEST_F(PxkFlashRunTest, ABufferedReadRefusedAtOnceLeavesNoFile) {
  struct Case {
    const char* profile;
    const char* range;  // past the end of the device's flash
  };
  const Case cases[] = {{"nor", "0x2000000,0x10"}, {"nand", "2048,2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    MakeDevice(c.profile);
    for (const char* option : {"-b", "-a"}) {
      SCOPED_TRACE(option);
      const std::string fresh = dir.File(std::string(c.profile) + option + "-fresh.bin");
      const ProgramRun read = Pxk({"READ", c.range, "-b", option, fresh});
      EXPECT_EQ(read.exitCode, 4) << read.out;
      EXPECT_NE(read.out.find("The flash region specified is out of range.  Check Address and length"),
                std::string::npos)
          << read.out;
      EXPECT_FALSE(EndsDone(read)) << read.out;
      EXPECT_FALSE(FileExists(fresh));

      const std::string kept = Write(std::string(c.profile) + option + "-kept.bin", "earlier bytes");
      EXPECT_EQ(Pxk({"READ", c.range, "-b", option, kept}).exitCode, 4);
      EXPECT_EQ(ReadWholeFile(kept), "earlier bytes");
    }
  }
}

// A buffered read that runs past the flash reads block by block up to the
// flash's end and then ends with the loader's refusal (4): the file keeps
// the flash's last blocks as they are on the device, after any bytes it held
// with -a, and the run does not end with "Done.".
TEST_F(PxkFlashRunTest, ABufferedReadPastTheFlashKeepsTheBlocksUpToItsEndAndEndsWith4) {
  struct Case {
    const char* profile;
    uint32_t block;
    const char* firstOfLastTwo;  // the flash's last two blocks begin here
    const char* range;           // from there, two blocks past the end
  };
  const Case cases[] = {{"emmc", 0x80000, "0x7FE", "0x7FE,4"}, {"nand", kNandSector, "2046", "2046,4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    MakeDevice(c.profile);
    const std::string data = RandomBytes(2 * c.block, c.block);
    ASSERT_EQ(Pxk({"WRITE", c.firstOfLastTwo, Write("last.bin", data)}).exitCode, 0);
    for (const bool append : {false, true}) {
      SCOPED_TRACE(append ? "-a" : "fresh");
      const std::string earlier = append ? "earlier bytes" : "";
      const std::string out = Write(std::string(c.profile) + (append ? "-a.bin" : ".bin"), earlier);
      std::vector<std::string> args = {"READ", c.range, "-b", out};
      if (append) args.insert(args.end() - 1, "-a");
      const ProgramRun read = Pxk(args);
      EXPECT_EQ(read.exitCode, 4) << read.out;
      EXPECT_NE(read.out.find("The flash region specified is out of range.  Check Address and length"),
                std::string::npos)
          << read.out;
      EXPECT_NE(read.out.find("\n\nError: Bad Parameters!\n\n"), std::string::npos) << read.out;
      EXPECT_FALSE(EndsDone(read)) << read.out;
      EXPECT_TRUE(ReadWholeFile(out) == earlier + data) << ReadWholeFile(out).size() << " bytes kept";
    }
  }
}

TEST_F(PxkFlashRunTest, InfoEndsWithTheConnectionsResult) {
  MakeDevice("nor");
  // A loader that refuses GET_DEVICE_PIN: the prints stop, the road still succeeded.
  Fault("nak cmd=0xE7 status=4");
  const ProgramRun info = Pxk({"INFO"});
  EXPECT_EQ(info.exitCode, 0) << info.out;
  EXPECT_TRUE(EndsDone(info)) << info.out;
}

// A secure device gives no plain copy of its flash: READ, in memory or
// buffered, is 32 and leaves no file; CREAD stores the device's encrypted
// stream and its key in the container, and no flash byte in the clear.
struct SecureCase {
  const char* profile;
  const char* password;
  const char* start;  // start-address form of the write
  const char* range;  // the written range, in the device's units
  size_t bytes;
  uint32_t seed;
};

class PxkFlashSecureTest : public PxkFlashRunTest, public ::testing::WithParamInterface<SecureCase> {};

TEST_P(PxkFlashSecureTest, SecureProfilesRefusePlainReadsAndCReadKeepsTheEncryptedStream) {
  const SecureCase& c = GetParam();
  SCOPED_TRACE(c.profile);
  MakeDeviceWithPassword(c.profile, c.password);
  const std::string data = RandomBytes(c.bytes, c.seed);
  const ProgramRun write = Pxk({"WRITE", c.start, Write(std::string(c.profile) + ".bin", data)});
  ASSERT_EQ(write.exitCode, 0) << write.out;

  const std::string plainOut = dir.File(std::string(c.profile) + "-plain.bin");
  const ProgramRun read = Pxk({"READ", c.range, plainOut});
  EXPECT_EQ(read.exitCode, 32) << read.out;
  EXPECT_FALSE(FileExists(plainOut));
  const ProgramRun buffered = Pxk({"READ", c.range, "-b", plainOut});
  EXPECT_EQ(buffered.exitCode, 32) << buffered.out;
  EXPECT_FALSE(FileExists(plainOut));
  // CREAD's buffered road reads plain bytes too.
  const ProgramRun cbuffered = Pxk({"CREAD", c.range, "-b", plainOut});
  EXPECT_EQ(cbuffered.exitCode, 32) << cbuffered.out;
  EXPECT_FALSE(FileExists(plainOut));

  const std::string out = dir.File(std::string(c.profile) + "-c.bin");
  const ProgramRun cread = Pxk({"CREAD", c.range, out});
  ASSERT_EQ(cread.exitCode, 0) << cread.out;
  const std::string container = ReadWholeFile(out);
  std::string dump, key;  // its "EDMP" and "EKEY" sections, in that order and alone
  ASSERT_TRUE(fixtures::ReadFormContainer(container, &dump, &key)) << container.size();
  ASSERT_EQ(key.size(), 16u);
  EXPECT_GE(dump.size(), data.size());
  // The stream as the device sent it: under the key it holds the flash.
  const std::string plain = fixtures::SimDumpPlain(dump, key);
  EXPECT_EQ(plain.compare(0, 12, "PXKSIM-DUMP1"), 0);
  EXPECT_NE(plain.find(data), std::string::npos);
  for (size_t at = 0; at + 32 <= data.size(); at += data.size() / 8)
    EXPECT_EQ(container.find(data.substr(at, 32)), std::string::npos) << at;
}

INSTANTIATE_TEST_SUITE_P(EachProfile, PxkFlashSecureTest,
                         ::testing::Values(SecureCase{"nor-secure", "", "0x1100000", "0x1100000,0x40000", 0x40000, 21},
                                           SecureCase{"nand-secure", "x", "400", "400,2", 2 * kNandSector, 22},
                                           SecureCase{"emmc-secure", "", "20", "20,2", 2 * 0x80000, 23}),
                         [](const ::testing::TestParamInfo<SecureCase>& info) {
                           return test_support::TestCaseName(info.param.profile);
                         });

// The buffered WRITE leaves the range check to the device: a secure device's
// loader refuses its bootrom's flash with 141, and nothing is written.
TEST_F(PxkFlashRunTest, SecureLoadersRefuseABufferedWriteOverTheBootrom) {
  const struct {
    const char* profile;
    const char* password;
    const char* start;
  } cases[] = {{"nor-secure", "", "0x1000000"}, {"nand-secure", "x", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    MakeDeviceWithPassword(c.profile, c.password);
    const ProgramRun write = Pxk({"WRITE", c.start, "-b", Write("boot.bin", RandomBytes(4096, 40))});
    EXPECT_EQ(write.exitCode, 141) << write.out;
    EXPECT_NE(write.out.find("Failure: The flash region specified is write protected.\n"), std::string::npos)
        << write.out;
    EXPECT_NE(write.out.find("Error: Attempted to modify Write Protected area on the flash device\n"),
              std::string::npos)
        << write.out;
    EXPECT_NE(RunSim({"show", device_}).out.find("Flash in use:  0 bytes in 0 ranges"), std::string::npos);
  }
}

// The password-protected secure NAND: INFO, a verified WRITE, and the range
// read back through CREAD's stream, with the password on every run.
TEST_F(PxkFlashRunTest, NandSecureWithItsPasswordWritesAndReadsBack) {
  MakeDeviceWithPassword("nand-secure", "opensesame");
  const ProgramRun info = Pxk({"INFO"});
  ASSERT_EQ(info.exitCode, 0) << info.out;
  EXPECT_TRUE(EndsDone(info)) << info.out;

  const std::string data = RandomBytes(3 * kNandSector + 100, 30);
  const std::string padded = data + std::string(kNandSector - 100, '\xFF');
  const ProgramRun write = Pxk({"WRITE", "700", Write("s.bin", data), "-v"});
  ASSERT_EQ(write.exitCode, 0) << write.out;
  EXPECT_TRUE(EndsDone(write)) << write.out;
  EXPECT_NE(write.out.find("Writing"), std::string::npos) << write.out;

  // The plain READ is refused on the secure device, CREAD is its read.
  const ProgramRun read = Pxk({"READ", "700,4", dir.File("s-plain.bin")});
  EXPECT_EQ(read.exitCode, 32) << read.out;
  EXPECT_FALSE(FileExists(dir.File("s-plain.bin")));

  const std::string out = dir.File("s-c.bin");
  const ProgramRun cread = Pxk({"CREAD", "700,4", out});
  ASSERT_EQ(cread.exitCode, 0) << cread.out;
  std::string dump, key;
  ASSERT_TRUE(fixtures::ReadFormContainer(ReadWholeFile(out), &dump, &key));
  EXPECT_NE(fixtures::SimDumpPlain(dump, key).find(padded), std::string::npos);

  // Without the password the device is not opened.
  pxkOptions = {"-IG"};
  const ProgramRun refused = Pxk({"INFO"});
  EXPECT_NE(refused.exitCode, 0) << refused.out;
  EXPECT_FALSE(EndsDone(refused)) << refused.out;
}

/// The 40-byte file-system header a SAVEFS file opens with, built from its fields.
std::string FileSystemHeaderBytes(uint32_t sectors, uint32_t sectorSize, uint32_t fsCode, uint32_t hardwareId) {
  std::string h;
  auto put = [&h](uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(0xD7F02D1Fu);
  put(0x10005u);
  put(40);
  put(sectors);
  put(sectorSize);
  put(fsCode);
  put(0);                                        // no AppFS code
  h.push_back(static_cast<char>(fsCode >> 24));  // the one compatible family
  h.append(7, '\0');
  put(hardwareId);
  return h;
}

/// The file-system sectors of `partitions` (sectors of `size` bytes) that
/// open with the file-system marker, in order.
std::string MarkedSectors(const std::string& partitions, size_t size) {
  std::string kept;
  for (size_t at = 0; at + size <= partitions.size(); at += size)
    if (partitions.compare(at, 4, "\x5E\xBA\x7A\xDA") == 0) kept += partitions.substr(at, size);
  return kept;
}

// SAVEFS, SAVEFS -X and CSAVEFS on NOR once an OS is loaded: the header takes
// the device OS's file-system code and hardware id; the plain file holds every
// sector of the file-system partitions as READ shows them, the sector dump
// only the sectors carrying the marker (the sample's and the one written
// here), and CSAVEFS the device's stream of the same bytes in the container.
TEST_F(PxkFlashRunTest, NorSaveFsFilesHoldTheHeaderAndThePartitions) {
  if (!SampleBuilt()) GTEST_SKIP() << "pxk-sample not built";
  ASSERT_TRUE(LoadSampleOnto("nor"));
  std::string marked = RandomBytes(0x10000, 40);
  marked.replace(0, 4, "\x5E\xBA\x7A\xDA");
  ASSERT_EQ(Pxk({"WRITE", "0x1030000", Write("m.bin", marked)}).exitCode, 0);
  // The sample OS names file-system code 4.0.0.0; the partitions span
  // 0x01020000-0x01FDFFFF, 252 sectors of 64 KiB.
  constexpr uint32_t kSectors = 252, kFsCode = 0x04000000u, kHardwareId = 0x7E000100u;
  ASSERT_EQ(Pxk({"READ", "0x01020000-0x01FDFFFF", dir.File("fs-read.bin")}).exitCode, 0);
  const std::string partitions = ReadWholeFile(dir.File("fs-read.bin"));
  ASSERT_EQ(partitions.size(), kSectors * 0x10000u);

  const ProgramRun save = Pxk({"SAVEFS", dir.File("fs.bin")});
  ASSERT_EQ(save.exitCode, 0) << save.out;
  EXPECT_TRUE(EndsDone(save)) << save.out;
  const std::string fs = ReadWholeFile(dir.File("fs.bin"));
  EXPECT_TRUE(fs.substr(0, 40) == FileSystemHeaderBytes(kSectors, 0x10000, kFsCode, kHardwareId));
  EXPECT_TRUE(fs.substr(40) == partitions);

  ASSERT_EQ(Pxk({"SAVEFS", "-X", dir.File("fsx.bin")}).exitCode, 0);
  const std::string fsx = ReadWholeFile(dir.File("fsx.bin"));
  const std::string kept = MarkedSectors(partitions, 0x10000);
  ASSERT_NE(kept.find(marked), std::string::npos);
  EXPECT_TRUE(fsx.substr(0, 40) ==
              FileSystemHeaderBytes(static_cast<uint32_t>(kept.size() / 0x10000), 0x10000, kFsCode, kHardwareId));
  EXPECT_TRUE(fsx.substr(40) == kept);

  ASSERT_EQ(Pxk({"CSAVEFS", dir.File("cfs.bin")}).exitCode, 0);
  const std::string cfs = ReadWholeFile(dir.File("cfs.bin"));
  EXPECT_TRUE(cfs.substr(0, 40) == FileSystemHeaderBytes(kSectors, 0x10000, kFsCode, kHardwareId));
  std::string dump, key;
  ASSERT_TRUE(fixtures::ReadFormContainer(cfs.substr(40), &dump, &key));
  ASSERT_GE(dump.size(), partitions.size());
  // The stream's first stretch, undone, holds the partitions' first sector.
  const std::string plain = fixtures::SimDumpPlain(dump.substr(0, 0x10100), key);
  EXPECT_NE(plain.find(partitions.substr(0, 0x10000)), std::string::npos);
  // Nothing of the marked sector in the clear.
  EXPECT_EQ(cfs.find(marked.substr(64, 32)), std::string::npos);
}

// File-system sectors of 128 KiB on flash of 64 KiB sectors: SAVEFS saves the
// partitions' bytes as 128 KiB sectors, and the file loads back unchanged;
// SAVEFS -X keeps the marked file-system sectors whole.
TEST_F(PxkFlashRunTest, SaveFsCountsTheFileSystemsOwnSectors) {
  if (!SampleBuilt()) GTEST_SKIP() << "pxk-sample not built";
  ASSERT_TRUE(LoadSampleOnto("nor-fs128"));
  std::string marked = RandomBytes(0x20000, 41);
  marked.replace(0, 4, "\x5E\xBA\x7A\xDA");
  ASSERT_EQ(Pxk({"WRITE", "0x1040000", Write("m.bin", marked)}).exitCode, 0);
  ASSERT_EQ(Pxk({"READ", "0x01020000-0x01FDFFFF", dir.File("fs-read.bin")}).exitCode, 0);
  const std::string partitions = ReadWholeFile(dir.File("fs-read.bin"));
  ASSERT_EQ(partitions.size(), 0xFC0000u);

  const ProgramRun save = Pxk({"SAVEFS", dir.File("fs.bin")});
  ASSERT_EQ(save.exitCode, 0) << save.out;
  const std::string fs = ReadWholeFile(dir.File("fs.bin"));
  EXPECT_TRUE(fs.substr(0, 40) == FileSystemHeaderBytes(0xFC0000 / 0x20000, 0x20000, 0x04000000u, 0x7E000100u));
  EXPECT_TRUE(fs.substr(40) == partitions);
  const ProgramRun csave = Pxk({"CSAVEFS", dir.File("cfs.bin")});
  ASSERT_EQ(csave.exitCode, 0) << csave.out;
  EXPECT_TRUE(ReadWholeFile(dir.File("cfs.bin")).substr(0, 40) == fs.substr(0, 40));
  const ProgramRun sectors = Pxk({"SAVEFS", "-X", dir.File("fsx.bin")});
  ASSERT_EQ(sectors.exitCode, 0) << sectors.out;
  const std::string fsx = ReadWholeFile(dir.File("fsx.bin"));
  const std::string kept = MarkedSectors(partitions, 0x20000);
  ASSERT_NE(kept.find(marked), std::string::npos);
  EXPECT_TRUE(fsx.substr(0, 40) ==
              FileSystemHeaderBytes(static_cast<uint32_t>(kept.size() / 0x20000), 0x20000, 0x04000000u, 0x7E000100u));
  EXPECT_TRUE(fsx.substr(40) == kept);

  ASSERT_EQ(Pxk({"ERASE", "0x01020000,0x20000"}).exitCode, 0);
  const ProgramRun load = Pxk({"LOAD", dir.File("fs.bin"), "-v"});
  ASSERT_EQ(load.exitCode, 0) << load.out;
  ASSERT_EQ(Pxk({"READ", "0x01020000-0x01FDFFFF", dir.File("fs-back.bin")}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(dir.File("fs-back.bin")) == partitions);
}

}  // namespace
}  // namespace VTX_PXK
