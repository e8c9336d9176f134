// A file that another program rewrites while pxk sends it: what was checked
// is what is sent. The device holds its reply at a known step (the hold
// fault) while the test rewrites the file in place, then lets it go; the run
// ends with 16 ("File not valid") and the flash takes no byte of the new
// contents, where it would otherwise hold pieces of both and end with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fs_image_fixture.h"
#include "image_fixtures.h"
#include "plant_fixture.h"
#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using pxktest::ProgramOutput;
using pxktest::ReadWholeFile;
using pxktest::WriteWholeFile;

constexpr uint32_t kNorOSStart = 0x01010000u;

std::string Pattern(size_t n, uint8_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 13 + (i >> 8));
  return b;
}

class PxkChangingInputRunTest : public pxktest::SimRunTest {
 protected:
  PxkChangingInputRunTest() {
    serial = 7;
    pxkOptions = {"-IG"};
  }
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    MakeDevice("nor");
  }
  /// `n` flash bytes at `address` as the device file keeps them.
  std::string Flash(uint32_t address, size_t n) const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string bytes(n, '\0');
    d.contents.Read(address - d.flash.base, reinterpret_cast<uint8_t*>(&bytes[0]), n);
    return bytes;
  }
  /// The device's flash from its first used byte to its last.
  std::string UsedFlash() const {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    const std::map<uint64_t, uint64_t> used = d.contents.UsedRanges();
    if (used.empty()) return std::string();
    std::string bytes(used.rbegin()->second - used.begin()->first, '\0');
    d.contents.Read(used.begin()->first, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    return bytes;
  }
  /// Runs pxk with `args` while the device holds its reply as `hold` says
  /// (a fault line without its gate); once the device holds it, `change`
  /// rewrites the input, and the reply goes.
  ProgramOutput RunChangedWhileHeld(const std::vector<std::string>& args, const std::string& hold,
                                    const std::function<void()>& change) {
    const std::string gate = Path("let-the-reply-go");
    Fault("hold until=" + gate + " " + hold);
    const pid_t pid = StartPxk(args);
    EXPECT_GT(pid, 0);
    bool held = false;
    for (int i = 0; i < 1200 && !held; ++i) {
      held = ReadWholeFile(device_).find("fault: reply held until") != std::string::npos;
      if (!held) usleep(10 * 1000);
    }
    EXPECT_TRUE(held) << "the device never held its reply";
    change();
    EXPECT_TRUE(WriteWholeFile(gate, ""));
    return pxktest::FinishProgram(dir, pid);
  }
};

// WRITE -b -v sends the file from the file itself, block by block: the file
// rewritten after the first block was sent ends the run with 16 before any
// of its new bytes reach the flash.
TEST_F(PxkChangingInputRunTest, AFileRewrittenDuringABufferedWriteEndsWith16AndWritesNoneOfItsNewBytes) {
  constexpr uint32_t kAddress = 0x1100000, kSector = 0x10000;
  const std::string before = Pattern(3 * kSector, 5), after = Pattern(3 * kSector, 77);
  ASSERT_TRUE(WriteWholeFile(Path("data.bin"), before));
  // The second block's erase is answered only once the file is rewritten.
  const ProgramOutput run = RunChangedWhileHeld({"WRITE", "0x1100000", "-b", "data.bin", "-v"}, "cmd=0xEE n=2 count=1",
                                                [&] { ASSERT_TRUE(WriteWholeFile(Path("data.bin"), after)); });
  EXPECT_EQ(16, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\n\nError: File not valid\n\n")) << run.out;
  EXPECT_EQ(before.substr(0, kSector), Flash(kAddress, kSector)) << "the block sent before the change";
  const std::string rest = Flash(kAddress + kSector, 2 * kSector);
  for (uint32_t at = 0; at < 2 * kSector; at += 0x1000)
    EXPECT_NE(after.substr(kSector + at, 0x1000), rest.substr(at, 0x1000)) << "new bytes at +0x" << std::hex << at;
}

// LOAD -v of a plant image reads its file system where it lies, when it is
// sent: a plant image overwritten after the OS was written (by one whose
// file system differs and whose CRC no longer holds) ends the run with 16,
// and the file-system region keeps none of the new bytes.
TEST_F(PxkChangingInputRunTest, APlantImageOverwrittenDuringItsLoadEndsWith16AndProgramsNoUncheckedByte) {
  fixtures::OsImageFields os;
  os.start = kNorOSStart;
  os.bodySize = 0x6000;
  fixtures::TrailerDesc unsignedRsa;
  unsignedRsa.signature = fixtures::TrailerDesc::kUnsigned;
  os.trailers = {unsignedRsa};
  os.metrics.hardwareId = kNorId;
  os.metrics.osVersion = 0x01020304;
  os.metrics.bands = 0x0001;
  const std::vector<uint8_t> osImage = fixtures::BuildOsImage(os);
  fixtures::FsImageFields fs;
  fs.sectorCount = 4;
  fs.sectorSize = 0x10000;
  fs.fsCode = 0x04010203;
  std::vector<uint8_t> sectors = fixtures::BuildFsSectors(fs.sectorCount, fs.sectorSize);
  const std::vector<uint8_t> plant =
      fixtures::BuildPlantFile({{2, osImage}, {3, fixtures::BuildFsImageFile(fs, sectors)}});
  // The same plant with every file-system byte changed, under the first
  // plant's CRC, which no longer holds.
  for (uint8_t& b : sectors) b = static_cast<uint8_t>(b ^ 0xA5);
  std::vector<uint8_t> changed = fixtures::BuildPlantFile({{2, osImage}, {3, fixtures::BuildFsImageFile(fs, sectors)}});
  ASSERT_EQ(changed.size(), plant.size());
  constexpr size_t kEndSegment = 16;
  std::copy(plant.end() - kEndSegment, plant.end(), changed.end() - kEndSegment);

  Put("load.sfi", plant);
  // The first region's completion (the OS) is answered once the file is overwritten.
  const ProgramOutput run = RunChangedWhileHeld({"LOAD", "load.sfi", "-v"}, "cmd=0xC0 n=1 count=1", [&] {
    ASSERT_TRUE(WriteWholeFile(Path("load.sfi"), std::string(changed.begin(), changed.end())));
  });
  EXPECT_EQ(16, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\n\nError: File not valid\n\n")) << run.out;
  // No flash sector holds a new file-system sector's first bytes.
  const std::string flash = UsedFlash();
  for (uint32_t i = 0; i < fs.sectorCount; ++i) {
    const auto sector = sectors.begin() + i * fs.sectorSize;
    EXPECT_EQ(std::string::npos, flash.find(std::string(sector, sector + 64))) << "new file-system sector " << i;
  }
}

}  // namespace
}  // namespace VTX_PXK
