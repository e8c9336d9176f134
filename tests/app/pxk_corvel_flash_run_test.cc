// Boundaries of the secondary processor's flash commands, through the built
// pxk against simulated devices made by pxk-sim: the write-range rule of
// CORVEL WRITE, a one-sector erase, a blank first chunk and the block offsets
// CORVEL LOAD reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "sim_action_log.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = test_support::ProgramOutput;
typedef std::vector<uint8_t> Bytes;

std::string ErrorTail(int code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 8));
  return b;
}

class PxkCorvelFlashTest : public test_support::SimRunTest {};

// ---------------------------------------------------------- connection

// ------------------------------------------------------------ maintenance

// ----------------------------------------------------------- information

// ------------------------------------------------------------------ Corvel

// The write range must start on a multiple of 4 and end inside the flash
// (4 MiB on the first kind, 8 MiB on the second family); a refused range
// ends with 4 before the flash kernel is even uploaded.
TEST_F(PxkCorvelFlashTest, CorvelWriteRangeRuleBeforeAnythingIsSent) {
  Put("eight.bin", Pattern(8, 1));
  const struct {
    const char* profile;
    const char* start;
    int code;
  } cases[] = {
      {"corvel-ostrel", "0x10002", 4},  {"corvel-ostrel", "0x3FFFFC", 4}, {"corvel-ostrel", "0x3FFFF8", 0},
      {"corvel-pellam", "0x3FFFFC", 0}, {"corvel-pellam", "0x7FFFFC", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.start);
    const std::string device = MakeDevice(c.profile);
    const ProgramRun run = Pxk({"CORVEL", "WRITE", c.start, "eight.bin"}, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    if (c.code != 0) {
      EXPECT_EQ(HistoryCount(device, "flash kernel started"), 0u);
      EXPECT_EQ(HistoryCount(device, "programmed"), 0u);
      EXPECT_NE(run.out.find(ErrorTail(c.code)), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(HistoryCount(device, "programmed 0x8 bytes"), 1u);
    }
  }
}

// 0x2000 bytes from 0x6000 are one 8 KiB sector; 0x10000 bytes from
// 0x10000 one 64 KiB sector.
TEST_F(PxkCorvelFlashTest, CorvelEraseOfOneSectorErasesOnlyThatSector) {
  const struct {
    const char* range;
    const char* sector;
  } cases[] = {{"0x6000,0x2000", "erased sector 3 at 0x006000"}, {"0x10000,0x10000", "erased sector 8 at 0x010000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const std::string device = MakeDevice("corvel-pellam");
    const ProgramRun run = Pxk({"CORVEL", "ERASE", c.range}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(HistoryCount(device, "erased sector"), 1u);
    EXPECT_EQ(HistoryCount(device, c.sector), 1u);
  }
}

// Of a 2048-byte write whose first 1024 bytes are blank, one chunk is sent.
TEST_F(PxkCorvelFlashTest, CorvelWriteSkipsABlankFirstChunk) {
  Bytes data(2048, 0xFF);
  const Bytes tail = Pattern(1024, 3);
  std::copy(tail.begin(), tail.end(), data.begin() + 1024);
  Put("half.bin", data);
  const std::string device = MakeDevice("corvel-fennet");
  const ProgramRun run = Pxk({"CORVEL", "WRITE", "0x20000", "half.bin"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(HistoryCount(device, "programmed"), 1u);
  EXPECT_EQ(HistoryCount(device, "programmed 0x400 bytes at 0x020400"), 1u);
}

// A data block whose bytes lie before its own header (its stated offset
// points back into the file) loads and is programmed from there.
TEST_F(PxkCorvelFlashTest, CorvelLoadTakesABlocksBytesFromItsStatedOffset) {
  const Bytes early = Pattern(64, 21);
  CorvelFileFixture file;
  file.Configuration({kOstrelId}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 1);
  const uint32_t earlyOffset = file.size() + 8;  // the payload of the block below
  file.Block(7, early).DataAt(0x10000, 64, earlyOffset).End();
  const std::string name = Put("early.bin", file.bytes());
  const std::string device = MakeDevice("corvel-ostrel");
  const ProgramRun run = Pxk({"CORVEL", "LOAD", name}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(HistoryCount(device, "programmed 0x40 bytes at 0x010000"), 1u);
  const ProgramRun read = Pxk({"CORVEL", "READ", "0x10000,0x40", "back.bin"}, device);
  ASSERT_EQ(read.exitCode, 0) << read.out;
  EXPECT_EQ(test_support::ReadWholeFile(dir.File("back.bin")), std::string(early.begin(), early.end()));
}

}  // namespace
}  // namespace VTX_PXK
