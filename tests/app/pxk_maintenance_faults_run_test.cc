// Black-box runs of the built pxk against simulated devices for maintenance
// refusals and failures: a missing bootrom file is refused before any device
// is opened, and NUKE -A erases one first sector per image region and keeps
// its failure at warning level.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PxkMaintenanceFaultsTest : public test_support::SimRunTest {
 protected:
  PxkMaintenanceFaultsTest() { pxkOptions = {"-IG"}; }
};

// ------------------------------------------------- lost FLASH_DATA replies

// ------------------------------------------------------ refused ranges

// A missing bootrom file ends HASHBOOTROM with 17 even with a device at hand:
// the device is never opened.
TEST_F(PxkMaintenanceFaultsTest, AMissingBootromFileIsRefusedBeforeAnyDeviceIsOpened) {
  MakeDevice("nor");
  const std::string before = History();
  const ProgramOutput run = Pxk({"HASHBOOTROM", dir.File("missing.bin")});
  EXPECT_EQ(run.exitCode, 17) << run.out;
  EXPECT_EQ(run.out.rfind("ERROR: ", 0), 0u) << run.out;
  EXPECT_FALSE(Has(run.out, "Connecting")) << run.out;
  EXPECT_EQ(History(), before) << "the device was opened";
}

// ------------------------------------------------------------- NUKE -A

// NUKE -A on the full-featured NOR model erases exactly one sector at the
// start of the OS, the DSP OS and the OS-extension region, in that order,
// each in its own "EF" bracket, before the nuke.
TEST_F(PxkMaintenanceFaultsTest, NukeAllErasesTheFirstSectorOfEachImageRegion) {
  MakeDevice("nor-full");
  const ProgramOutput run = Pxk({"-v4", "NUKE", "-A"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  std::vector<std::string> erases;
  for (size_t at = run.out.find("--> Requesting ERASE_SECTOR "); at != std::string::npos;
       at = run.out.find("--> Requesting ERASE_SECTOR ", at + 1))
    erases.push_back(run.out.substr(at + 28, run.out.find('\n', at) - at - 28));
  EXPECT_EQ(erases, (std::vector<std::string>{"0x01010000", "0x01C00000", "0x01D00000"})) << run.out;
  EXPECT_LT(run.out.rfind("Requesting ERASE_SECTOR"), run.out.find("\nConnecting for Nuke:")) << run.out;
  EXPECT_EQ(Count(History(), ":DONE:EF:PXK -IG -v4 NUKE -A--0"), 3u) << History();
}

// The failure that stops NUKE -A's erases is a warning: shown at -v2, not at
// the default level; the nuke runs either way.
TEST_F(PxkMaintenanceFaultsTest, NukeAllShowsItsEraseFailureAtWarningLevel) {
  for (const bool warnings : {false, true}) {
    SCOPED_TRACE(warnings);
    MakeDevice("nor-full");
    // The DSP OS region refuses to be erased.
    ASSERT_EQ(RunSim({"set", device_, "loader.write_protect", "0xC00000-0xC0FFFF"}).exitCode, 0);
    std::vector<std::string> args = {"NUKE", "-A"};
    if (warnings) args.insert(args.begin(), "-v2");
    const ProgramOutput run = Pxk(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(Has(run.out, "Erasing before the nuke failed: "), warnings) << run.out;
    EXPECT_TRUE(Has(run.out, "\nConnecting for Nuke:")) << run.out;
    const std::string history = History();
    EXPECT_TRUE(Has(history, "--141")) << history;
    EXPECT_TRUE(Has(history, "nuke: flash erased")) << history;
  }
}

}  // namespace
}  // namespace VTX_PXK
