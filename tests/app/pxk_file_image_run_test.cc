// Black-box runs of the built pxk for how the data of READ, WRITE, SAVEFS and
// CSAVEFS passes between files and the simulated device: which bytes of the
// input file WRITE takes (start address alone, range, file offset, files
// shorter or longer than the range, empty or missing files), ranges at the
// top of the address space, appending to an existing output, and the
// file-system files SAVEFS and CSAVEFS write, parsed here from the format's
// own rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fixtures/form_container_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::TempDir;

constexpr uint32_t kNorSector = 0x10000;

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  // Never a 0xFF byte, so that written bytes never read as blank flash.
  for (char& c : bytes) c = static_cast<char>(generator() % 0xFF);
  return bytes;
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

uint32_t Le32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

class PxkFileImageTest : public test_support::SimRunTest {
 protected:
  PxkFileImageTest() { pxkOptions = {"-IG"}; }
  /// A fresh NOR device holding pxk-sample's OS and file system; false when
  /// the sample tool is missing or the load fails.
  bool NewNorDeviceWithSample() {
    if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) return false;
    MakeDevice("nor");
    const std::string plant = dir.File("sample.sfi");
    if (test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", plant, "nor"}, {}).exitCode != 0) {
      return false;
    }
    const ProgramOutput load = Pxk({"LOAD", plant});
    EXPECT_EQ(load.exitCode, 0) << load.out;
    return load.exitCode == 0;
  }
  bool Exists(const std::string& name) const { return access(Path(name).c_str(), F_OK) == 0; }
  /// The device's bytes of `range`, read back through READ.
  std::string ReadBack(const std::string& range) {
    unlink(Path("back.bin").c_str());
    const ProgramOutput read = Pxk({"READ", range, Path("back.bin")});
    EXPECT_EQ(read.exitCode, 0) << read.out;
    return test_support::ReadWholeFile(Path("back.bin"));
  }
};

/// True when the run ends with the message of a failure and no "Done.".
::testing::AssertionResult EndsWithError(const ProgramOutput& run, int code, const std::string& message) {
  const std::string tail = "\n\nError: " + message + "\n\n";
  if (run.exitCode != code) return ::testing::AssertionFailure() << "exit " << run.exitCode << "\n" << run.out;
  if (run.out.size() < tail.size() || run.out.compare(run.out.size() - tail.size(), tail.size(), tail) != 0)
    return ::testing::AssertionFailure() << "does not end with \"" << message << "\"\n" << run.out;
  return ::testing::AssertionSuccess();
}

// ------------------------------------------------------------ WRITE's bytes

// A start address alone writes the file from the offset to its end; a range
// takes exactly its length from the offset, and the file must hold that
// many bytes. An empty file, an offset at the file's end or a file shorter
// than the range is refused with 4 and a missing file with 17, all before
// anything is written. Each case writes into a sector of its own, read back
// at the end in one READ.
TEST_F(PxkFileImageTest, WriteTakesTheBytesItsFormsAndOffsetAsk) {
  MakeDevice("nor");
  const std::string data = Noise(0x1000, 1);
  const std::string file = Write("data.bin", data);
  const std::string empty = Write("empty.bin", "");
  const std::string missing = Path("missing.bin");
  constexpr uint32_t kBase = 0x1100000;
  struct Case {
    std::vector<std::string> args;  // after WRITE and the address word
    bool rangeForm;
    uint32_t rangeLength;  // the range form's length
    int code;
    std::string written;  // the bytes the sector starts with afterwards
  };
  const std::vector<Case> cases = {
      {{file}, false, 0, 0, data},
      {{file, "0x40"}, false, 0, 0, data.substr(0x40)},
      {{file, "0xFFE"}, false, 0, 0, data.substr(0xFFE)},
      {{file, "0x40"}, true, 0x200, 0, data.substr(0x40, 0x200)},
      {{file}, true, 0x200, 0, data.substr(0, 0x200)},
      {{file}, true, 0x1000, 0, data},
      {{file, "0x2"}, true, 0x1000, 4, ""},
      {{file}, true, 0x1002, 4, ""},
      {{file, "0x1000"}, false, 0, 4, ""},
      {{empty}, false, 0, 4, ""},
      {{empty}, true, 0x10, 4, ""},
      {{missing}, false, 0, 17, ""},
      {{missing}, true, 0x10, 17, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const uint32_t at = kBase + static_cast<uint32_t>(i) * kNorSector;
    std::vector<std::string> args = {"WRITE", c.rangeForm ? Hex(at) + "," + Hex(c.rangeLength) : Hex(at)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramOutput run = Pxk(args);
    if (c.code == 0) {
      EXPECT_EQ(run.exitCode, 0) << "case " << i << "\n" << run.out;
      EXPECT_NE(run.out.find("\nDone.\n\n"), std::string::npos) << "case " << i << "\n" << run.out;
    } else {
      EXPECT_TRUE(EndsWithError(run, c.code, c.code == 4 ? "Bad Parameters!" : "Can't open file/File not found"))
          << "case " << i;
    }
  }
  const std::string back = ReadBack(Hex(kBase) + "," + Hex(static_cast<uint32_t>(cases.size()) * kNorSector));
  ASSERT_EQ(back.size(), cases.size() * kNorSector);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = cases[i].written + std::string(kNorSector - cases[i].written.size(), '\xFF');
    EXPECT_TRUE(back.compare(i * kNorSector, kNorSector, expected) == 0) << "case " << i;
  }
}

// On NAND the image counts sectors: a start address alone takes the file
// from its offset, padded with blank bytes to whole sectors; a range takes
// exactly its sectors from the offset, and a file that cannot fill them is
// refused with 4 before anything is written.
TEST_F(PxkFileImageTest, NandWriteTakesWholeSectorsFromTheOffset) {
  MakeDevice("nand");
  constexpr uint32_t kSector = 0x20000;
  const std::string data = Noise(3 * kSector + 100, 3);
  const std::string file = Write("n.bin", data);
  EXPECT_EQ(Pxk({"WRITE", "800", file, "0x40"}).exitCode, 0);
  EXPECT_EQ(Pxk({"WRITE", "810,2", file, "0x40"}).exitCode, 0);
  EXPECT_TRUE(EndsWithError(Pxk({"WRITE", "820,4", file, "0x40"}), 4, "Bad Parameters!"));
  const std::string tail = data.substr(0x40);
  EXPECT_TRUE(ReadBack("800,4") == tail + std::string(4 * kSector - tail.size(), '\xFF'));
  EXPECT_TRUE(ReadBack("810,3") == tail.substr(0, 2 * kSector) + std::string(kSector, '\xFF'));
  EXPECT_TRUE(ReadBack("820,4") == std::string(4 * kSector, '\xFF'));
}

// A NAND range of 4 GiB or more cannot be held in memory: READ and WRITE say
// so and take the buffered road (the write puts the file at the range's
// first block; the read goes on until the device refuses the first block
// past its flash), CREAD ends with 3. None is refused for its size alone.
TEST_F(PxkFileImageTest, NandRangesOfFourGiBTakeTheBufferedRoad) {
  MakeDevice("nand");
  constexpr uint32_t kSector = 0x20000;
  const std::string fallback =
      "\nUnable to allocate buffer or load file to RAM. Forcibly enabling BigFile support (-b).\n";
  const std::string data = Noise(kSector + 0x100, 5);
  const ProgramOutput write = Pxk({"WRITE", "900,0x8000", Write("n.bin", data)});
  EXPECT_EQ(write.exitCode, 0) << write.out;
  EXPECT_NE(write.out.find(fallback), std::string::npos) << write.out;
  EXPECT_TRUE(ReadBack("900,2") == data + std::string(kSector - 0x100, '\xFF'));

  const ProgramOutput read = Pxk({"READ", "0x7FE,0x8000", Path("r.bin")});
  EXPECT_TRUE(EndsWithError(read, 4, "Bad Parameters!"));
  EXPECT_NE(read.out.find(fallback), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("The flash region specified is out of range.  Check Address and length"), std::string::npos)
      << read.out;
  EXPECT_EQ(test_support::ReadWholeFile(Path("r.bin")).size(), 2u * kSector);  // what was read before the refusal

  const ProgramOutput cread = Pxk({"CREAD", "0x7FE,0x8000", Path("c.bin")});
  EXPECT_TRUE(EndsWithError(cread, 3, "Out of Windows memory"));
  EXPECT_NE(cread.out.find("\nUnable to allocate buffer for encrypted dump.\n"), std::string::npos) << cread.out;
  EXPECT_FALSE(Exists("c.bin"));
}

// ------------------------------------------------------------ the top of the address space

// Ranges that end at 0xFFFFFFFF, and a start address whose file runs past
// it, reach the device's checks whole: the memory map names the range and
// the flash it allows, an odd end is not word aligned, and a write that
// starts outside any flash sector is refused with 71. Nothing is written.
TEST_F(PxkFileImageTest, RangesAtTheTopOfTheAddressSpaceAreRefusedByTheDevicesChecks) {
  MakeDevice("nor");
  const std::string file = Write("f.bin", Noise(0x12000, 4));
  const std::string allowed = ", Allowed Range:  0x01000000-0x01FFFFFF\n";
  const std::string unaligned = "Write must be sector aligned and a multiple of 2 bytes.";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;     // the memory map's line, if any
    std::string message;  // the result's message
  };
  const std::vector<Case> cases = {
      {{"READ", "0xFFFFFF00-0xFFFFFFFF", Path("o.bin")},
       4,
       "Command Range: 0xFFFFFF00-0xFFFFFFFF" + allowed,
       "Bad Parameters!"},
      {{"READ", "0xFFFFFFFE,2", Path("o.bin")}, 4, "Command Range: 0xFFFFFFFE-0xFFFFFFFF" + allowed, "Bad Parameters!"},
      {{"READ", "0xFFFFFFFF,1", Path("o.bin")},
       4,
       "Command Range: 0xFFFFFFFF-0xFFFFFFFF is not WORD aligned\n",
       "Bad Parameters!"},
      {{"ERASE", "0xFFFF0000-0xFFFFFFFF"}, 4, "Command Range: 0xFFFF0000-0xFFFFFFFF" + allowed, "Bad Parameters!"},
      {{"WRITE", "0xFFFFE000-0xFFFFFFFF", file}, 71, "", unaligned},
      {{"WRITE", "0xFFFFF000", file}, 71, "", unaligned},
      {{"WRITE", "0x01FF0000", file}, 4, "Command Range: 0x01FF0000-0x02001FFF" + allowed, "Bad Parameters!"},
  };
  for (const Case& c : cases) {
    const ProgramOutput run = Pxk(c.args);
    EXPECT_TRUE(EndsWithError(run, c.code, c.message)) << c.args[1];
    if (!c.line.empty()) {
      EXPECT_NE(run.out.find(c.line), std::string::npos) << c.args[1] << "\n" << run.out;
    }
    EXPECT_EQ(run.out.find("Writing"), std::string::npos) << c.args[1] << "\n" << run.out;
  }
  EXPECT_FALSE(Exists("o.bin"));
  EXPECT_TRUE(ReadBack("0x01FF0000,0x10000") == std::string(kNorSector, '\xFF'));
}

// ------------------------------------------------------------ appending

// READ -a and CREAD -a add to an existing file: its bytes stay in front, the
// plain read's bytes or the whole container follow.
TEST_F(PxkFileImageTest, AppendingKeepsTheEarlierBytesInFront) {
  MakeDevice("nor");
  const std::string data = Noise(kNorSector, 2);
  ASSERT_EQ(Pxk({"WRITE", "0x1100000", Write("data.bin", data)}).exitCode, 0);
  const std::string earlier = "earlier bytes\n";

  const std::string plain = Write("plain.bin", earlier);
  ASSERT_EQ(Pxk({"READ", "0x1100000,0x100", "-a", plain}).exitCode, 0);
  ASSERT_EQ(Pxk({"READ", "0x1100100,0x100", "-A", plain}).exitCode, 0);
  EXPECT_TRUE(test_support::ReadWholeFile(plain) == earlier + data.substr(0, 0x200));

  const std::string crypted = Write("crypted.bin", earlier);
  const ProgramOutput cread = Pxk({"CREAD", "0x1100000,0x10000", "-a", crypted});
  ASSERT_EQ(cread.exitCode, 0) << cread.out;
  const std::string both = test_support::ReadWholeFile(crypted);
  ASSERT_GT(both.size(), earlier.size());
  EXPECT_EQ(both.substr(0, earlier.size()), earlier);
  std::string dump, key;  // its "EDMP" and "EKEY" sections, in that order and alone
  ASSERT_TRUE(fixtures::ReadFormContainer(both.substr(earlier.size()), &dump, &key));
  EXPECT_GE(dump.size(), kNorSector);
}

// ------------------------------------------------------------ SAVEFS and CSAVEFS

/// The header fields of a file-system image file, read by the format's rules.
struct FsHeader {
  uint32_t magic, version, headerLength, sectors, sectorSize, fsCode, appFsCode, hardwareId;
  std::string compat;
};

FsHeader ParseFsHeader(const std::string& file) {
  FsHeader h{Le32(file, 0),  Le32(file, 4),  Le32(file, 8),  Le32(file, 12),    Le32(file, 16),
             Le32(file, 20), Le32(file, 24), Le32(file, 36), file.substr(28, 8)};
  return h;
}

// The files of SAVEFS and CSAVEFS on NOR after the sample's load: a header
// of the current version naming the device OS's file-system code, its
// family and the hardware id, then every sector of the file system, or the
// container of the device's encrypted stream. FILEINFO reads both back and
// tells the encrypted one by its container. With -X, a file system without a
// single marked sector leaves nothing to save (2), and an encrypted save has
// no plain bytes to keep sectors of (4); neither leaves a file.
TEST_F(PxkFileImageTest, SaveFsFilesFollowTheFormatAndReadBack) {
  if (!NewNorDeviceWithSample()) GTEST_SKIP() << "pxk-sample not built";
  constexpr uint32_t kSectors = 252, kFsCode = 0x04000000u, kHardwareId = 0x7E000100u;
  const std::string expectedCompat = std::string(1, '\x04') + std::string(7, '\0');
  auto describe = [&](const std::string& path, bool encrypted) {
    return "\n\nFILE '" + path +
           "':\n"
           "File System Image:\n"
           "    Sectors Loaded:    252\n"
           "       Sector Size:    65536\n"
           "   FS Code Version:    4.0.0.0\n"
           "       Hardware ID:    0x7E000100\n"
           "    FS Compat info:    4.x.x.x\n"
           "         Encrypted:    " +
           (encrypted ? "yes" : "no") + "\n";
  };

  for (const bool encrypted : {false, true}) {
    const std::string path = Path(encrypted ? "cfs.bin" : "fs.bin");
    ASSERT_EQ(Pxk({encrypted ? "CSAVEFS" : "SAVEFS", path}).exitCode, 0);
    const std::string file = test_support::ReadWholeFile(path);
    ASSERT_GE(file.size(), 40u);
    const FsHeader h = ParseFsHeader(file);
    EXPECT_EQ(h.magic, 0xD7F02D1Fu);
    EXPECT_EQ(h.version, 0x10005u);
    EXPECT_EQ(h.headerLength, 40u);
    EXPECT_EQ(h.sectors, kSectors);
    EXPECT_EQ(h.sectorSize, kNorSector);
    EXPECT_EQ(h.fsCode, kFsCode);
    EXPECT_EQ(h.appFsCode, 0u);
    EXPECT_EQ(h.compat, expectedCompat);
    EXPECT_EQ(h.hardwareId, kHardwareId);
    if (encrypted) {
      std::string dump, key;  // its "EDMP" and "EKEY" sections, in that order and alone
      ASSERT_TRUE(fixtures::ReadFormContainer(file.substr(h.headerLength), &dump, &key));
      EXPECT_GE(dump.size(), uint64_t(kSectors) * kNorSector);
    } else {
      EXPECT_EQ(uint64_t(h.sectors) * h.sectorSize, file.size() - h.headerLength);
    }
    const ProgramOutput info = Pxk({"FILEINFO", path});
    EXPECT_EQ(info.exitCode, 0) << info.out;
    EXPECT_NE(info.out.find(describe(path, encrypted)), std::string::npos) << info.out;
  }

  // -X keeps the sectors that carry the file-system marker: the sample's eight.
  const ProgramOutput marked = Pxk({"SAVEFS", "-X", Path("fsx.bin")});
  ASSERT_EQ(marked.exitCode, 0) << marked.out;
  const std::string fsx = test_support::ReadWholeFile(Path("fsx.bin"));
  ASSERT_GE(fsx.size(), 40u);
  const FsHeader x = ParseFsHeader(fsx);
  EXPECT_EQ(x.sectors, 8u);
  ASSERT_EQ(uint64_t(x.sectors) * kNorSector, fsx.size() - x.headerLength);
  for (uint32_t s = 0; s < x.sectors; ++s)
    EXPECT_EQ(fsx.substr(x.headerLength + s * kNorSector, 4), std::string("\x5E\xBA\x7A\xDA", 4)) << s;
  EXPECT_TRUE(EndsWithError(Pxk({"CSAVEFS", "-X", Path("cfsx.bin")}), 4, "Bad Parameters!"));
  EXPECT_FALSE(Exists("cfsx.bin"));
}

// FILEINFO reads a file-system file by its header's version: fields an
// older version lacks take their fixed values (the hardware id stays
// unknown), a major version above 1 stops the probing with 10 and nothing
// printed, the file loader takes any sector size, the AppFS line shows from
// FS code 10 on, and data that opens as a container reads as encrypted.
TEST(PxkFileSystemFileInfoTest, HeaderVersionsAndFieldsAsFileInfoShowsThem) {
  TempDir dir;
  struct Case {
    const char* name;
    fixtures::FsImageFields fields;
    std::string dataHead;  // the first bytes of the sector data
    int code;
    std::string description;  // all that follows the FILE line
  };
  auto fields = [](uint32_t version, uint32_t sectorSize, uint32_t fsCode, uint32_t appFsCode) {
    fixtures::FsImageFields f;
    f.version = version;
    f.sectorCount = 1;
    f.sectorSize = sectorSize;
    f.fsCode = fsCode;
    f.appFsCode = appFsCode;
    return f;
  };
  auto text = [](const std::string& sectorSize, const std::string& versions, const std::string& encrypted) {
    return "File System Image:\n    Sectors Loaded:    1\n       Sector Size:    " + sectorSize + "\n" + versions +
           "         Encrypted:    " + encrypted + "\n";
  };
  const std::string current =
      "   FS Code Version:    4.1.2.3\n       Hardware ID:    0x00A1B2C3\n"
      "    FS Compat info:    4.x.x.x\n    FS Compat info:    3.x.x.x\n";
  const std::vector<Case> cases = {
      {"0x10000", fields(0x10000, 0x10000, 0x04010203, 0), "", 0,
       text("65536",
            "   FS Code Version:    2.0.0.14\n       Hardware ID:    *unknown*\n    FS Compat info:    2.x.x.x\n",
            "no")},
      {"0x10001", fields(0x10001, 0x20000, 0x04010203, 0), "", 0,
       text("131072",
            "   FS Code Version:    3.0.0.0\n       Hardware ID:    *unknown*\n    FS Compat info:    3.x.x.x\n",
            "no")},
      {"0x10002", fields(0x10002, 0x10000, 0x05010203, 0), "", 0,
       text("65536",
            "   FS Code Version:    5.1.2.3\n       Hardware ID:    *unknown*\n    FS Compat info:    5.x.x.x\n",
            "no")},
      {"0x1FFFF", fields(0x1FFFF, 0x10000, 0x04010203, 0), "", 0, text("65536", current, "no")},
      {"sector size 0x18000", fields(0x10005, 0x18000, 0x04010203, 0), "", 0, text("98304", current, "no")},
      {"AppFS code", fields(0x10005, 0x10000, 0x04010203, 0x01020304), "", 0,
       text("65536",
            "   FS Code Version:    4.1.2.3\n   App FS Code Ver:    1.2.3.4\n       Hardware ID:    0x00A1B2C3\n"
            "    FS Compat info:    4.x.x.x\n    FS Compat info:    3.x.x.x\n",
            "no")},
      {"FS code 10", fields(0x10005, 0x10000, 0x0A000000, 0), "", 0,
       text("65536",
            "   FS Code Version:    10.0.0.0\n   App FS Code Ver:    0.0.0.0\n       Hardware ID:    0x00A1B2C3\n"
            "    FS Compat info:    4.x.x.x\n    FS Compat info:    3.x.x.x\n",
            "no")},
      {"container", fields(0x10005, 0x10000, 0x04010203, 0), std::string("FORM\0\0\0\0VXDM", 12), 0,
       text("65536", current, "yes")},
      {"0x20000", fields(0x20000, 0x10000, 0x04010203, 0), "", 10, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> data(c.fields.sectorSize, 0x11);
    std::copy(c.dataHead.begin(), c.dataHead.end(), data.begin());
    const std::vector<uint8_t> bytes = fixtures::BuildFsImageFile(c.fields, data);
    const std::string path = dir.File("fs.bin");
    ASSERT_TRUE(test_support::WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));
    const ProgramOutput run = test_support::RunProgramIn(dir, PXK_EXE, {"-nologo", "FILEINFO", path}, {});
    EXPECT_EQ(run.exitCode, c.code) << c.name << "\n" << run.out;
    EXPECT_EQ(run.out, "\n\nFILE '" + path + "':\n" + c.description) << c.name;
  }
}

}  // namespace
}  // namespace VTX_PXK
