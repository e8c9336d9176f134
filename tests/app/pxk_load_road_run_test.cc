// LOAD of plant images through the built pxk against simulated devices,
// judged by its exact texts, codes and the action-log entries it leaves:
// how the dump shows entries of unusual shapes, how a load that fails once
// programming has begun closes its bracket, and what -p keeps of the UMP
// partitions a device holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ToolRun = test_support::ProgramOutput;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// An unsigned OS image for the model `hardwareId` starting at `start`, of
/// STP word `stp`, with one version-table entry {version, kind}.
std::vector<uint8_t> UnsignedOS(uint32_t hardwareId, uint32_t start, uint32_t stp, uint32_t version, uint8_t kind) {
  fixtures::OsImageFields os;
  os.start = start;
  os.bodySize = 0x6000;
  fixtures::TrailerDesc blank;
  blank.signature = fixtures::TrailerDesc::kUnsigned;
  os.trailers = {blank};
  os.metrics.hardwareId = hardwareId;
  os.metrics.bands = 1;
  os.metrics.stp = stp;
  os.metrics.versions = {{version, kind, 0}};
  return fixtures::BuildOsImage(os);
}

class PxkLoadRoadTest : public test_support::SimRunTest {
 protected:
  PxkLoadRoadTest() {
    serial = 20;
    ownSerials = true;
    pxkOptions = {"-IG"};
  }
  /// A sample plant image for `model` (pxk-sample --plant); its file name.
  std::string Sample(const std::string& name, const std::vector<std::string>& model) {
    std::vector<std::string> args{"--plant", dir.File(name)};
    args.insert(args.end(), model.begin(), model.end());
    const ToolRun made = test_support::RunProgramIn(dir, PXK_SAMPLE_EXE, args, {});
    EXPECT_EQ(made.exitCode, 0) << made.out;
    return name;
  }
  /// The device's action-log entries, without their time fields.
  std::vector<std::string> ActionLog(const std::string& path) {
    const sim::SimDeviceFile d = LoadSimDevice(path);
    std::vector<std::string> entries;
    std::string entry;
    for (uint8_t byte : d.actionLog) {
      if (byte != 0) {
        entry += static_cast<char>(byte);
        continue;
      }
      entries.push_back(entry.substr(entry.find(':')));
      entry.clear();
    }
    return entries;
  }
  std::string History(const std::string& path) {
    std::string all;
    for (const std::string& line : LoadSimDevice(path).history) all += line + "\n";
    return all;
  }
};

// ------------------------------------------------------- action-log dump

// The date stands for the first eight characters, whatever the time field's
// width; the result code is what follows the first "--".
TEST_F(PxkLoadRoadTest, TheDumpTakesTheEntryFromItsNinthCharacterAndTheCodeFromTheFirstDashes) {
  const std::string device = MakeDevice("nor");
  const std::string stamp = "6B223E5E";
  const struct {
    std::string entry;
    std::string rest;  // what follows the date
  } cases[] = {
      // Seven time digits: the eighth character is the separator, the ninth
      // starts the version.
      {"FFFFFFF:3.10.0.15:LI", "3.10.0.15:LI"},
      // Shorter than eight characters: the date alone.
      {"FFFFF", ""},
      // A text holding "--": what follows the first one is no code.
      {stamp + ":3.10.0.15:DONE:WF:PXK --x--0", ":3.10.0.15:DONE:WF:PXK --x--0"},
      {stamp + ":3.10.0.15:DONE:LI:PXK LOAD file--14",
       std::string(":3.10.0.15:DONE:LI:PXK LOAD file--ErrorCode:14-") + GetResultMessage(14)},
  };
  EditSimDevice(device, [&](sim::SimDeviceFile& d) {
    d.actionLog.clear();
    for (const auto& c : cases) {
      d.actionLog.insert(d.actionLog.end(), c.entry.begin(), c.entry.end());
      d.actionLog.push_back(0);
    }
  });
  const ToolRun run = Pxk({"-V4", "INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const size_t dump = run.out.find("Dumping the Loader Action Log:\n");
  ASSERT_NE(dump, std::string::npos) << run.out;
  std::istringstream in(run.out.substr(dump));
  std::string line;
  std::getline(in, line);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    ASSERT_TRUE(static_cast<bool>(std::getline(in, line))) << run.out;
    const size_t text = line.find("> ");
    if (text != std::string::npos) line = line.substr(text + 2);
    // "Www Mmm dd hh:mm:ss yyyy", then the rest of the entry.
    ASSERT_EQ(line.size(), 24 + c.rest.size()) << line;
    EXPECT_EQ(line.substr(24), c.rest);
  }
}

// --------------------------------------------------- the load's bracket

// A failure after the start entry is written closes the bracket with its
// code and ends the run with it; a start entry that cannot be written ends
// the load before anything is programmed, without an end entry.
TEST_F(PxkLoadRoadTest, AFailedLoadClosesItsBracketWithTheFailureOnceItWasOpened) {
  const std::string plant = Sample("sample.sfi", {"nor"});
  const struct {
    const char* name;
    std::string fault;
    std::vector<std::string> lines;    // in this order, at the default verbosity
    std::vector<std::string> entries;  // what the device's log gains
    int programmed;                    // regions the loader completed
  } cases[] = {
      // The OS takes the first two data packets; the file system's first fails.
      {"file-system data refused",
       "wrong_code cmd=0xFD n=3 count=0",
       {"--> FLASH_DATA failed\n", "--> Failed loading FS image to device.\n", "\n\nError: Communications error.\n\n"},
       {":3.10.0.15:LI:PXK -IG LOAD file", ":3.10.0.15:DONE:LI:PXK -IG LOAD file--14"},
       1},
      // Two reads of the log come first: at the connection and before the load.
      {"start entry refused",
       "wrong_code cmd=0xB3 n=3 count=0",
       {"--> LAL failed\n", "--> Could not write to LAL\n", "\n\nError: Communications error.\n\n"},
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("nor", Faults({c.fault}));
    const ToolRun load = Pxk({"LOAD", plant}, device);
    EXPECT_EQ(load.exitCode, 14) << load.out;
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = load.out.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << load.out;
    }
    const std::string history = History(device);
    size_t regions = 0;
    for (size_t p = history.find("region complete"); p != std::string::npos; p = history.find("region complete", p + 1))
      ++regions;
    EXPECT_EQ(regions, static_cast<size_t>(c.programmed)) << history;
    // The sim keeps an entry whose reply it spoilt; what counts is that no
    // end entry follows a start entry that failed.
    std::vector<std::string> log = ActionLog(device);
    if (c.entries.empty()) {
      for (const std::string& e : log) EXPECT_FALSE(Has(e, "DONE:")) << e;
    } else {
      EXPECT_EQ(log, c.entries);
    }
  }
}

// ---------------------------------------------------- OS run from RAM

// An OS of type 2 or 3 that starts in the loader row's RAM is run there
// after three line breaks, nothing programmed; one of another type at the
// same address is programmed into the OS region between the load's entries.
TEST_F(PxkLoadRoadTest, OnlyAnOSOfType2Or3InTheLoadersRamRunsFromRam) {
  const struct {
    uint32_t stp;
    bool fromRam;
  } cases[] = {{0x01000002u, true}, {0x01000003u, true}, {0x01000001u, false}, {0x01000006u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stp);
    const std::string device = MakeDevice("nor");
    const std::string sfi =
        Put("ram.sfi", fixtures::BuildPlantFile({{2, UnsignedOS(0x7E000100u, 0x80000000u, c.stp, 0x00010000u, 9)}}));
    const ToolRun run = Pxk({"LOAD", sfi}, device);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::string history = History(device);
    // The loader's upload bar ends with a line break; the road adds three
    // before it connects to the OS.
    EXPECT_EQ(Has(run.out, "]\r\n\n\n\nConnecting to Bootrom: Connected\n"), c.fromRam) << run.out;
    EXPECT_EQ(Has(history, "(unknown)"), c.fromRam) << history;
    EXPECT_EQ(Has(history, ":LI:PXK -IG LOAD file\""), !c.fromRam) << history;
    EXPECT_EQ(Has(history, "region complete"), !c.fromRam) << history;
  }
}

// ------------------------------------------------- UMP partitions and -p

/// The "Name:" lines of the UMP partitions INFO lists, each with its size line.
std::vector<std::string> UmpListing(const std::string& info) {
  std::vector<std::string> out;
  for (size_t at = info.find("    Name:              "); at != std::string::npos;
       at = info.find("    Name:              ", at + 1)) {
    const size_t size = info.find("    Size:", at);
    out.push_back(info.substr(at, info.find(',', size) - at));
  }
  return out;
}

// LOAD -p of a UMP package whose name the device already holds replaces that
// partition and keeps the others; without -p only the plant's packages stay.
TEST_F(PxkLoadRoadTest, PreserveKeepsTheOtherUmpPartitionsAndReplacesOneOfTheSameName) {
  const std::string device = MakeDevice("nand");
  // An OS that names its NDK ABI version (kind 11), which UMP packages need.
  const std::vector<uint8_t> os = UnsignedOS(0x7E001100u, 0x01010000u, 0x01000204u, 0x00010002u, 11);
  ASSERT_EQ(Pxk({"LOAD", Put("os.sfi", fixtures::BuildPlantFile({{2, os}}))}, device).exitCode, 0);
  auto package = [&](const std::string& name, uint8_t seed) {
    fixtures::UmpPackageFields f;
    f.name = name;
    f.elf = fixtures::BuildUmpElf(3, seed);
    return Put(name + std::to_string(seed) + ".ump", fixtures::BuildUmpPackage(f));
  };
  ASSERT_EQ(Pxk({"LOAD", package("alpha", 0x40)}, device).exitCode, 0);
  ASSERT_EQ(Pxk({"LOAD", "-p", package("beta", 0x41)}, device).exitCode, 0);
  const ToolRun before = Pxk({"INFO"}, device);
  ASSERT_EQ(before.exitCode, 0) << before.out;
  const std::vector<std::string> held = UmpListing(before.out);
  ASSERT_EQ(held.size(), 2u) << before.out;

  // A bigger alpha: its own size replaces the old one's, beta stays as it was.
  fixtures::UmpPackageFields bigger;
  bigger.name = "alpha";
  bigger.elf = fixtures::BuildUmpElf(3, 0x42);
  bigger.elf.resize(bigger.elf.size() + 0x100, 0);
  const ToolRun replaced = Pxk({"LOAD", "-p", Put("alpha2.ump", fixtures::BuildUmpPackage(bigger)), "-v"}, device);
  ASSERT_EQ(replaced.exitCode, 0) << replaced.out;
  const ToolRun after = Pxk({"INFO"}, device);
  const std::vector<std::string> now = UmpListing(after.out);
  ASSERT_EQ(now.size(), 2u) << after.out;
  size_t alphas = 0;
  for (const std::string& entry : now) {
    if (Has(entry, "Name:              alpha")) {
      ++alphas;
      EXPECT_FALSE(std::find(held.begin(), held.end(), entry) != held.end()) << entry << after.out;
    } else {
      EXPECT_TRUE(std::find(held.begin(), held.end(), entry) != held.end()) << entry << after.out;
    }
  }
  EXPECT_EQ(alphas, 1u) << after.out;

  // Without -p the plant's package is all the store holds.
  ASSERT_EQ(Pxk({"LOAD", package("gamma", 0x43)}, device).exitCode, 0);
  const std::vector<std::string> alone = UmpListing(Pxk({"INFO"}, device).out);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(Has(alone[0], "Name:              gamma")) << alone[0];
}

}  // namespace
}  // namespace VTX_PXK
