// Black-box runs of the built pxk against simulated devices for the flash
// data roads under faults: a write whose replies keep getting lost ends after
// the loader's retry count (and an abort ends it at once), and a range past
// the flash is refused before any read request goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes;
  while (bytes.size() < n) bytes.push_back(static_cast<char>(generator() & 0xFF));
  return bytes;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class PxkFlashFaultsTest : public test_support::SimRunTest {
 protected:
  PxkFlashFaultsTest() { pxkOptions = {"-IG"}; }
};

// ------------------------------------------------- lost FLASH_DATA replies

// Each road of WRITE writes again after a lost data reply, and the in-memory
// road also after a lost COMPLETE reply; the loader's retry count (five)
// bounds the rewrites: five lost replies in a row still end with the whole
// file written, a sixth ends the write with 14 and the command's failure text.
struct LostReplyRoad {
  const char* name;
  std::vector<std::string> option;
  const char* command;  // whose replies are lost
  const char* failure;
  const char* bracket;
};

/// One test per road.
class PxkFlashLostRepliesTest : public PxkFlashFaultsTest, public ::testing::WithParamInterface<LostReplyRoad> {};

TEST_P(PxkFlashLostRepliesTest, LostRepliesEndTheWriteAfterTheRetryCount) {
  const LostReplyRoad& road = GetParam();
  const std::string data = RandomBytes(100000, 51);
  const std::string file = Write("f.bin", data);
  std::vector<std::string> write = {"WRITE", "0x1100000"};
  write.insert(write.end(), road.option.begin(), road.option.end());
  write.push_back(file);
  const std::string failure = std::string("\n--> ") + road.failure + "\n";

  MakeDevice("nor");
  Fault(std::string("wrong_code count=0 cmd=") + road.command);  // every reply from the first on
  const ProgramOutput endless = Pxk(write);
  EXPECT_EQ(endless.exitCode, 14) << endless.out;
  EXPECT_TRUE(Has(endless.out, failure)) << endless.out;
  EXPECT_FALSE(Has(endless.out, "\nDone.\n")) << endless.out;
  const std::string log = RunSim({"show", device_, "--action-log"}).out;
  EXPECT_TRUE(Has(log, std::string(":DONE:") + road.bracket + ":PXK -IG WRITE 0x1100000 file--14")) << log;

  for (const int lost : {5, 6}) {
    SCOPED_TRACE(lost);
    MakeDevice("nor");
    Fault("wrong_code count=" + std::to_string(lost) + " cmd=" + road.command);
    const ProgramOutput run = Pxk(write);
    if (lost == 6) {
      EXPECT_EQ(run.exitCode, 14) << run.out;
      EXPECT_TRUE(Has(run.out, failure)) << run.out;
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(EndsDone(run)) << run.out;
    ASSERT_EQ(RunSim({"clear-faults", device_}).exitCode, 0);
    const std::string back = dir.File("back.bin");
    ASSERT_EQ(Pxk({"READ", "0x1100000,0x186A0", back}).exitCode, 0);
    EXPECT_TRUE(ReadWholeFile(back) == data);
  }
}

INSTANTIATE_TEST_SUITE_P(EachRoad, PxkFlashLostRepliesTest,
                         ::testing::Values(LostReplyRoad{"InMemory", {}, "0xFD", "FLASH_DATA failed", "WF"},
                                           LostReplyRoad{"Buffered", {"-b"}, "0xFD", "FLASH_DATA failed", "WFBF"},
                                           LostReplyRoad{"InMemoryComplete", {}, "0xC0", "COMPLETE failed", "WF"}),
                         [](const ::testing::TestParamInfo<LostReplyRoad>& info) { return info.param.name; });

// An abort (Ctrl-C) while the write keeps losing its data replies ends the
// write with 1 at once, its bracket closed with 1. The lost replies also come
// two minutes late from the third on, so the abort lands inside the write.
TEST_F(PxkFlashFaultsTest, AnAbortEndsALosingWriteWith1) {
  MakeDevice("nor");
  Fault("wrong_code cmd=0xFD count=0");
  Fault("delay ms=120000 cmd=0xFD n=3");
  const std::string file = Write("f.bin", RandomBytes(100000, 52));
  const pid_t pid = StartPxk({"WRITE", "0x1100000", file});
  ASSERT_GT(pid, 0);
  // Until the write has begun (its progress bar shows); bounded so that a
  // run that never gets there fails instead of hanging.
  (void)test_support::WaitUntil([&] { return Has(ReadWholeFile(dir.File(".stdout")), "Writing  0x01100000"); }, 20,
                                5000);
  ASSERT_EQ(kill(pid, SIGINT), 0);
  const ProgramOutput run = test_support::FinishProgram(dir, pid);
  ASSERT_TRUE(Has(run.out, "Writing  0x01100000")) << run.out;
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(Has(run.out, "\nError: ABORTED\n")) << run.out;
  EXPECT_FALSE(Has(run.out, "FLASH_DATA failed")) << run.out;
  const std::string log = RunSim({"show", device_, "--action-log"}).out;
  EXPECT_TRUE(Has(log, ":DONE:WF:PXK -IG WRITE 0x1100000 file--1")) << log;
}

// ------------------------------------------------------ refused ranges

// A NAND range past the 2048 sectors is refused with the memory map's
// message, and no read request follows it (at -v4 every request shows); a
// range inside the flash shows its requests, so the probe sees them.
TEST_F(PxkFlashFaultsTest, ANandRangePastTheFlashIsRefusedBeforeAnyReadRequest) {
  MakeDevice("nand");
  const ProgramOutput past = Pxk({"-v4", "READ", "2040,100", dir.File("past.bin")});
  EXPECT_EQ(past.exitCode, 4) << past.out;
  const std::string refusal = "\n--> Command Range: 0x000007F8-0x0000085B, Allowed Range:  0x00000000-0x000007FF\n";
  ASSERT_TRUE(Has(past.out, refusal)) << past.out;
  EXPECT_FALSE(Has(past.out, "Requesting data")) << past.out;
  EXPECT_FALSE(Has(past.out, "Dumping Flash")) << past.out;
  EXPECT_FALSE(FileExists(dir.File("past.bin")));

  const ProgramOutput inside = Pxk({"-v4", "READ", "2000,1", dir.File("inside.bin")});
  ASSERT_EQ(inside.exitCode, 0) << inside.out;
  EXPECT_TRUE(Has(inside.out, "\n--> Requesting data: 0x000007D0, ")) << inside.out;
}

// ------------------------------------------------------------- NUKE -A

}  // namespace
}  // namespace VTX_PXK
