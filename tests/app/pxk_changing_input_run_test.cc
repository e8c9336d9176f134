// A file that another program rewrites while pxk sends it: what was checked
// is what is sent. The device holds its reply at a known step (the hold
// fault) while the test rewrites the file in place, then lets it go; the run
// ends with 16 ("File not valid") and the flash takes no byte of the new
// contents, where it would otherwise hold pieces of both and end with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using test_support::Pattern;
using test_support::ProgramOutput;
using test_support::WriteWholeFile;

class PxkChangingInputRunTest : public test_support::AnyDeviceRunTest {
 protected:
  void SetUp() override {
    AnyDeviceRunTest::SetUp();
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
  /// Runs pxk with `args` while the device holds its reply as `hold` says
  /// (a fault line without its gate); once the device holds it, `change`
  /// rewrites the input, and the reply goes.
  ProgramOutput RunChangedWhileHeld(const std::vector<std::string>& args, const std::string& hold,
                                    const std::function<void()>& change) {
    const std::string gate = Path("let-the-reply-go");
    Fault("hold until=" + gate + " " + hold);
    const pid_t pid = StartPxk(args);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitForDeviceFile(device_, "fault: reply held until")) << "the device never held its reply";
    change();
    EXPECT_TRUE(WriteWholeFile(gate, ""));
    return test_support::FinishProgram(dir, pid);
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
  test_support::OsAndFileSystemPlant plant;
  const std::vector<uint8_t> original = plant.File();
  // The same plant with every file-system byte changed, under the first
  // plant's CRC, which no longer holds.
  for (uint8_t& b : plant.sectors) b = static_cast<uint8_t>(b ^ 0xA5);
  std::vector<uint8_t> changed = plant.File();
  ASSERT_EQ(changed.size(), original.size());
  constexpr size_t kEndSegment = 16;
  std::copy(original.end() - kEndSegment, original.end(), changed.end() - kEndSegment);

  Put("load.sfi", original);
  // The first region's completion (the OS) is answered once the file is overwritten.
  const ProgramOutput run = RunChangedWhileHeld({"LOAD", "load.sfi", "-v"}, "cmd=0xC0 n=1 count=1", [&] {
    ASSERT_TRUE(WriteWholeFile(Path("load.sfi"), std::string(changed.begin(), changed.end())));
  });
  EXPECT_EQ(16, run.exitCode) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("\n\nError: File not valid\n\n")) << run.out;
  // No flash sector holds a new file-system sector's first bytes.
  const std::string flash = UsedFlash(device_);
  for (uint32_t i = 0; i < plant.fs.sectorCount; ++i) {
    const auto sector = plant.sectors.begin() + i * plant.fs.sectorSize;
    EXPECT_EQ(std::string::npos, flash.find(std::string(sector, sector + 64))) << "new file-system sector " << i;
  }
}

}  // namespace
}  // namespace VTX_PXK
