// Black-box runs of the built pxk: writes whose file cannot fit the device's
// flash are refused with the command-range line before the flash is touched
// (buffered road) and before the file is read (a start address alone).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "program_run.h"
#include "sim_action_log.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::WriteWholeFile;

using test_support::kCanLimitAddressSpace;

constexpr uint64_t kGiB = 1ull << 30;
/// The emmc profile's erase block.
constexpr uint32_t kEmmcBlock = 0x80000;
/// The line the in-memory write prints for the emmc profile's flash.
const char kEmmcAllowed[] = ", Allowed Range:  0x00000000-0x000007FF\n";

class PxkOversizedWriteRunTest : public test_support::SimRunTest {
 protected:
  PxkOversizedWriteRunTest() { pxkOptions = {"-IG"}; }
  /// A sparse file of `size` bytes (zeros) in the test directory.
  std::string SparseFile(const std::string& name, uint64_t size) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(WriteWholeFile(path, ""));
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  }
  static size_t Count(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }
  static size_t Count(const std::vector<std::string>& entries, const std::string& tag) {
    size_t n = 0;
    for (const std::string& e : entries) n += test_support::EntryFromTag(e).rfind(tag, 0) == 0;
    return n;
  }
};

TEST_F(PxkOversizedWriteRunTest, ABufferedWritePastTheFlashIsRefusedBeforeTheFirstErase) {
  struct Case {
    const char* profile;
    std::vector<std::string> range;  // the command's range words, before -B
    uint64_t fileSize;
    const char* line;  // the range line, from "Command Range: "
  };
  const Case cases[] = {
      // 4 GiB from block 0 onto 1 GiB: today all 2048 blocks were erased first.
      {"emmc", {"0"}, 4 * kGiB, "Command Range: 0x00000000-0x00001FFF"},
      // The last block lies inside the flash, the one after it does not.
      {"emmc", {"0x7FF,2"}, 2 * kEmmcBlock, "Command Range: 0x000007FF-0x00000800"},
      // NOR addresses bytes: 17 MiB from 0 misses the flash at 16 MiB.
      {"nor",
       {"0x01000000"},
       17u << 20,
       "Command Range: 0x01000000-0x020FFFFF, Allowed Range:  0x01000000-0x01FFFFFF\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.range[0]);
    const std::string device = NewSimDevice(c.profile);
    // Data in the last emmc block (the first NOR sector) shows that nothing was erased.
    const std::string mark(0x1000, 'M');
    ASSERT_TRUE(WriteWholeFile(dir.File("mark.bin"), mark));
    const std::string at = std::string(c.profile) == "emmc" ? "0x7FF" : "0x01000000";
    ASSERT_EQ(Pxk({"WRITE", at, dir.File("mark.bin")}, device).exitCode, 0);
    const std::string flashBefore = ReadWholeFile(device + ".flash");
    const std::string historyBefore = SimHistory(device);
    std::string error;
    const size_t wfbfBefore = Count(test_support::ActionLogEntries(device, &error), "WFBF");

    std::vector<std::string> args{"WRITE"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    args.insert(args.end(), {"-B", SparseFile("big.bin", c.fileSize)});
    const test_support::ProgramOutput run = Pxk(args, device);
    EXPECT_EQ(run.exitCode, 4) << run.out;
    std::string line = c.line;
    if (line.back() != '\n') line += kEmmcAllowed;
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;

    EXPECT_TRUE(ReadWholeFile(device + ".flash") == flashBefore);
    EXPECT_EQ(Count(SimHistory(device), "erases"), Count(historyBefore, "erases"));
    EXPECT_EQ(Count(test_support::ActionLogEntries(device, &error), "WFBF"), wfbfBefore);
  }
}

TEST_F(PxkOversizedWriteRunTest, ABufferedWriteInsideTheFlashStillProgramsIt) {
  const std::string device = NewSimDevice("emmc");
  std::string data(kEmmcBlock + 0x1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  ASSERT_TRUE(WriteWholeFile(dir.File("two.bin"), data));
  // Ends exactly at the flash's last block.
  const test_support::ProgramOutput run = Pxk({"WRITE", "0x7FE", "-B", dir.File("two.bin")}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const test_support::ProgramOutput read = Pxk({"READ", "0x7FE,2", dir.File("back.bin")}, device);
  ASSERT_EQ(read.exitCode, 0) << read.out;
  EXPECT_TRUE(ReadWholeFile(dir.File("back.bin")).substr(0, data.size()) == data);
}

// A start address alone takes the file's length: a 2 GiB file is refused
// from its size in a process that could not hold it, with the code the
// command gave after reading it whole.
TEST_F(PxkOversizedWriteRunTest, AFileThatCannotFitIsRefusedWithoutBeingRead) {
  if (!kCanLimitAddressSpace) GTEST_SKIP() << "address-space limit not usable in a sanitizer build";
  constexpr rlim_t kLimit = 256u << 20;
  const std::string big = SparseFile("big2.bin", 2 * kGiB);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {{"WRITE", "0x100", big}, 4, std::string("Command Range: 0x00000100-0x000010FF") + kEmmcAllowed},
      {{"WRITE", "0x100", big, "-V"}, 4, std::string("Command Range: 0x00000100-0x000010FF") + kEmmcAllowed},
      {{"CORVEL", "WRITE", "0x100", big}, 4, "\n\nError: Bad Parameters!\n"},
      // A file of no known kind: the Dobbet text ends at its first NUL.
      {{"CORVEL", "DOBBET", big}, 76, "Error parsing Dobbet strings."},
  };
  const std::string device = NewSimDevice("emmc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const test_support::ProgramOutput run = Pxk(c.args, device, test_support::AddressSpaceLimit(kLimit));
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Forcibly enabling BigFile"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Out of Windows memory"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace VTX_PXK
