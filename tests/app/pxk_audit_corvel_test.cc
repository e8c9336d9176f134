// Black-box checks of the CORVEL sub-commands against their exact texts,
// codes and progress values, through the built pxk and simulated devices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvel_file_fixture.h"
#include "program_run.h"

namespace VTX_PXK {
namespace {

using pxktest::ProgramOutput;
using test_support::TempDir;
typedef std::vector<uint8_t> Bytes;

constexpr uint32_t kOstrelPlatform = 0x7C0E0001u;
constexpr uint32_t kFennetPlatform = 0x7C0E0005u;

std::string SimProgram() {
  const std::string pxk = PXK_EXE;
  return pxk.substr(0, pxk.rfind('/')) + "/../sim/pxk-sim";
}

class PxkAuditCorvelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(SimProgram().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sim not built";
  }

  // A fresh simulated device of `profile`, optionally with loader values.
  void NewDevice(const std::string& profile, const std::vector<std::pair<std::string, std::string>>& values = {}) {
    device_ = dir_.File(profile + ".pxksim");
    ProgramOutput r = pxktest::RunProgramIn(dir_, SimProgram(), {"create", device_, profile, "--force"}, {});
    ASSERT_EQ(0, r.exitCode) << r.out;
    for (const auto& v : values) {
      r = pxktest::RunProgramIn(dir_, SimProgram(), {"set", device_, "loader." + v.first, v.second}, {});
      ASSERT_EQ(0, r.exitCode) << r.out;
    }
  }

  ProgramOutput Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-nologo", "-IG"});
    return pxktest::RunProgramIn(dir_, PXK_EXE, args, {"PXK_SIM_DEVICES=" + device_});
  }

  // The device's history lines that mention `part`.
  size_t HistoryCount(const std::string& part) const {
    const std::string text = pxktest::ReadWholeFile(device_);
    size_t n = 0;
    for (size_t at = text.find("history = "); at != std::string::npos; at = text.find("history = ", at + 1)) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      n += line.find(part) != std::string::npos;
    }
    return n;
  }

  TempDir dir_;
  std::string device_;
};

// The progress bar line of `phase` (as the console pads it) at 100 % with `value`.
std::string FullBar(const std::string& phase, uint32_t value) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s 0x%08X ] [############## 100 ##############]", phase.c_str(), value);
  return text;
}

// A flash file whose only data block lies at the start of its Grelling
// region: nothing in it is ever erased or written.
TEST_F(PxkAuditCorvelTest, AFileWithOnlyTheGrellingBlockLoadsWithNothingProgrammed) {
  const struct {
    const char* profile;
    uint32_t platform;
  } cases[] = {{"corvel-ostrel", kOstrelPlatform}, {"corvel-fennet", kFennetPlatform}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    NewDevice(c.profile);
    CorvelFileFixture file;
    file.CodeVersion(0x0C010203)
        .Configuration({c.platform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 2)
        .Data(0x0, Bytes(256, 0x5A))
        .End();
    pxktest::WriteWholeFile(dir_.File("grelling.bin"), std::string(file.bytes().begin(), file.bytes().end()));
    const ProgramOutput r = Run({"CORVEL", "LOAD", "grelling.bin"});
    EXPECT_EQ(0, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nDone.\n\n")) << r.out;
    EXPECT_EQ(0u, HistoryCount("programmed 0x"));
    EXPECT_EQ(0u, HistoryCount("erased sector"));
    EXPECT_EQ(1u, HistoryCount("loader flag set"));
    EXPECT_EQ(1u, HistoryCount("loader flag cleared"));
  }
}

// Reads, writes and loads end their progress bar at the last byte of the
// range they covered.
TEST_F(PxkAuditCorvelTest, TheLastProgressOfAReadWriteOrLoadNamesTheLastByte) {
  NewDevice("corvel-fennet");
  pxktest::WriteWholeFile(dir_.File("data.bin"), std::string(0x800, '\x11'));
  CorvelFileFixture file;
  file.CodeVersion(0x0C010203)
      .Configuration({kFennetPlatform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, Bytes(0x400, 0x22))
      .Data(0x200000, Bytes(0x200, 0x33))
      .End();
  pxktest::WriteWholeFile(dir_.File("radio.bin"), std::string(file.bytes().begin(), file.bytes().end()));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> bars;
  } cases[] = {
      {{"CORVEL", "READ", "0x6000,0x2000", "out.bin"}, {FullBar("Reading", 0x7FFF)}},
      {{"CORVEL", "ERASE", "0x20000,0x800"}, {FullBar("Erasing", 0x20800)}},
      {{"CORVEL", "WRITE", "0x20000", "data.bin"}, {FullBar("Writing ", 0x207FF)}},
      {{"CORVEL", "LOAD", "radio.bin"}, {FullBar("Erasing", 0x2001FF), FullBar("Writing ", 0x2001FF)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ProgramOutput r = Run(c.args);
    ASSERT_EQ(0, r.exitCode) << r.out;
    for (const std::string& bar : c.bars) EXPECT_NE(std::string::npos, r.out.find(bar)) << bar << "\n" << r.out;
  }
}

}  // namespace
}  // namespace VTX_PXK
