// Black-box runs of the information commands through the built pxk against
// simulated devices made by pxk-sim: the exact text of INFO's device block
// and memory-map report on every flash kind, FLASHINFO's eMMC registers and
// DDRINFO's refusal, with the codes the run exits with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/message_table.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = test_support::ProgramOutput;

/// The text between the first `from` and the first `to` after it, `from`
/// included; empty when either is missing.
std::string Between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  if (start == std::string::npos) return std::string();
  const size_t end = text.find(to, start + from.size());
  if (end == std::string::npos) return std::string();
  return text.substr(start, end - start);
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

/// The run's closing lines after a failure with `code`.
std::string ErrorTail(int code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

class PxkInfoTest : public test_support::SimRunTest {
 protected:
  PxkInfoTest() { serial = 7; }
  /// Sets one of the simulated loader's values.
  void SetLoaderValue(const std::string& device, const std::string& name, const std::string& value) {
    ASSERT_TRUE(SimSet(device, "loader." + name, value));
  }
  /// Sets words of the bootrom metrics record the device reports, each at
  /// its byte offset.
  void SetBootromWords(const std::string& device, const std::vector<std::pair<size_t, uint32_t>>& words) {
    EditSimDevice(device, [&](sim::SimDeviceFile& file) {
      for (const auto& w : words) {
        ASSERT_GE(file.metrics.size(), w.first + 4);
        sim::WriteLe32(file.metrics, w.first, w.second);
      }
    });
  }
  /// Adds an entry of `type` (two bytes, then `words`) to the table the
  /// device's loader reports.
  void AddLoaderMctEntry(const std::string& device, uint8_t type, uint8_t b0, uint8_t b1,
                         const std::vector<uint32_t>& words) {
    EditSimDevice(device, [&](sim::SimDeviceFile& file) { file.mct = sim::MctWith(file.mct, type, b0, b1, words); });
  }
};

// ------------------------------------------------------------------- INFO

TEST_F(PxkInfoTest, InfoPrintsTheMapReportOfEachFlashKindExactly) {
  // From "Flash:" to the branding block: chips, the slot lines of the
  // kind, the total, the loader's DRAM record, then the memory map with the
  // RAM bases of the loader and, for a layout of fixed file systems only,
  // the file-system block. The simulated eMMC's identification fields, its
  // three partitions and DRAM vendor 3 are the simulator's.
  struct Case {
    const char* profile;
    std::string report;
  };
  // The DRAM record of the NOR and NAND models: 32 MB of vendor 1.
  const std::string kSamsungDRAM =
      "\nDRAM:\n    Size:              32 MB\n    VendorID:          0x1\n"
      "    Vendor Name:       Samsung\n    Revision:          0x1\n";
  const Case cases[] = {
      {"nor",
       "Flash:\n"
       "    Number of chips:       1\n"
       "    Flash ID:              0x7E200001 (0x01000000-0x01FFFFFF)\n"
       "    Total Size:            16 MB\n" +
           kSamsungDRAM +
           "\nMemory Map:\n"
           "    Flash Range:\n"
           "                       0x01000000-0x01FFFFFF\n"
           "    RAM Base:          0x80000000\n"
           "    IRAM Base:         0x40300000\n"
           "    OS Address:        0x01010000-0x01FDFFFF\n"
           "\n"},
      {"nand",
       "Flash:\n"
       "    Number of chips:       1\n"
       "    Flash ID:              NAND blocks 0-2047\n"
       "    Device ID:             0x40\n"
       "    Vendor ID:             0xEC\n"
       "    Version ID:            1\n"
       "    Total Size:            256 MB\n" +
           kSamsungDRAM +
           "\nMemory Map:\n"
           "    NAND Blocks:       2048 * 128 Kb\n"
           "    RAM Base:          0x80000000\n"
           "    IRAM Base:         0x40300000\n"
           "    OS Range:          8 - 199\n"
           "\nFile System:\n"
           "    Memory Map:\n"
           "                       296 - 2031\n"
           "    Sectors:           1736\n"
           "\n"},
      {"emmc",
       "Flash:\n"
       "    Number of chips:       1\n"
       "    Flash ID:              NAND blocks 0-2047\n"
       "    Device ID:             0x21\n"
       "    Vendor ID:             0x15\n"
       "    Manufacturer Name:     Samsung\n"
       "    OEM/Application ID:    0x100\n"
       "    Product Name:          SIMMC1\n"
       "    Product Revision:      0x10\n"
       "    Product Serial Number: 0x7E002100\n"
       "    Manufacturing Date:    Year 2012, Month 1\n"
       "    MMC Partition Info:\n"
       "        Boot0:             2048 KB\n"
       "        Boot1:             2048 KB\n"
       "        User:              1048576 KB\n"
       "    Total Size:            1024 MB\n"
       "\nDRAM:\n"
       "    Size:              32 MB\n"
       "    VendorID:          0x3\n"
       "    Vendor Name:       Elpida\n"
       "    Revision:          0x1\n"
       "\nMemory Map:\n"
       "    NAND Blocks:       2048 * 512 Kb\n"
       "    RAM Base:          0x80000000\n"
       "    IRAM Base:         0x40300000\n"
       "    OS Range:          16 - 207\n"
       "\nFile System:\n"
       "    Memory Map:\n"
       "                       208 - 2047\n"
       "    Sectors:           1840\n"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string device = MakeDevice(c.profile);
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(Between(run.out, "\nFlash:\n", "Branding:\n").substr(1), c.report) << run.out;
  }
}

TEST_F(PxkInfoTest, InfoOpensWithTheDeviceBlockAndClosesAfterTheOSReports) {
  // PIN in hexadecimal and BSN in decimal from the loader, an empty line,
  // the bootrom; after the map the branding block with the vendor id in
  // decimal, the OS report, then the engine's closing line and the run's.
  struct Case {
    const char* profile;
    const char* reports;  // from the branding block to the end of the run
  };
  const Case cases[] = {
      {"nor", "Branding:\n    VendorID:          126\n\nOS * Not present *\n\n\n\nDone.\n\n"},
      // The NAND map has a UMP partition: its list follows the OS.
      {"nand",
       "Branding:\n    VendorID:          126\n\nOS * Not present *\n\nUMP:                   *empty*\n\n\n\nDone.\n\n"},
      // DSP OS and installer regions add their reports, the installer's
      // under the OS title.
      {"nor-full",
       "Branding:\n    VendorID:          126\n\nOS * Not present *\n\nDSPOS * Not present *\n\n"
       "OS * Not present *\n\n\n\nDone.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const std::string device = MakeDevice(c.profile);
    SetLoaderValue(device, "pin", "0x00ABCDEF");
    SetLoaderValue(device, "bsn", "0x00012345");
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("\n\nDevice Info:\n    PIN:               abcdef\n    BSN:               74565\n"
                           "\nBootrom Version:       1.2.3.4\n"),
              std::string::npos)
        << run.out;
    const size_t branding = run.out.find("Branding:\n");
    ASSERT_NE(branding, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(branding), c.reports) << run.out;
  }
}

TEST_F(PxkInfoTest, InfoShowsTheBrandingVendorInDecimalOrThatTheDeviceHasNone) {
  struct Case {
    const char* known;
    const char* id;
    const char* line;
  };
  const Case cases[] = {
      {"1", "0x12C", "Branding:\n    VendorID:          300\n\n"},
      {"0", "0x12C", "Branding:\n    VendorID:          *not available*\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known);
    const std::string device = MakeDevice("nor");
    SetLoaderValue(device, "vendor_known", c.known);
    SetLoaderValue(device, "vendor_id", c.id);
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(
        run.out.find(std::string("    OS Address:        0x01010000-0x01FDFFFF\n\n") + c.line + "OS * Not present *\n"),
        std::string::npos)
        << run.out;
  }
}

TEST_F(PxkInfoTest, InfoPrintsTheBlockedRadioOSListAfterTheOSListUnderItsOwnTitle) {
  // One range each: the count word, then {from, to, type mask}.
  auto list = [](uint32_t from, uint32_t to, uint32_t mask) {
    std::string hex;
    for (uint32_t v : {1u, from, to, mask}) {
      char word[9];
      std::snprintf(word, sizeof(word), "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
      hex += word;
    }
    return hex;
  };
  const std::string device = MakeDevice("nor");
  SetLoaderValue(device, "blocked_os", list(0x01020304, 0x05060708, 0x10000));
  SetLoaderValue(device, "blocked_radio_os", list(0x0A0B0C0D, 0x0A0B0C0E, 0x10000));
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(EndsWith(run.out,
                       "OS * Not present *\n\n"
                       "OS Blocklist:\n   range:              From 1.2.3.4 To 5.6.7.8\n    type:              PXK\n\n"
                       "Radio OS Blocklist:\n   range:              From 10.11.12.13 To 10.11.12.14\n"
                       "    type:              PXK\n\n"
                       "\n\nDone.\n\n"))
      << run.out;
}

TEST_F(PxkInfoTest, InfoNamesADRAMVendorOutsideTheTableUnknownAndShowsTheNANDVersionWord) {
  const std::string device = MakeDevice("nand");
  SetLoaderValue(device, "dram_vendor", "10");
  SetLoaderValue(device, "nand_extra", "0x25");
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\n    Vendor ID:             0xEC\n    Version ID:            37\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nDRAM:\n    Size:              32 MB\n    VendorID:          0xa\n"
                         "    Vendor Name:       Unknown\n    Revision:          0x1\n"),
            std::string::npos)
      << run.out;
}

TEST_F(PxkInfoTest, InfoAfterAnOSLoadOnNorShowsTheOSRangeAndTheFileSystemBehindIt) {
  // With the OS known the file system counts as fixed: the dynamic
  // partition starts at the OS end rounded up to its 64 KiB virtual size
  // and ends below the NV area; its sectors are counted in 64 KiB units.
  const std::string device = MakeDevice("nor");
  const std::vector<uint8_t> os = test_support::UnsignedNorOsImage(0x16000);
  const uint32_t osStart = 0x01010000;
  const std::vector<uint8_t> sfi = fixtures::BuildPlantFile({{2, os}});
  std::ofstream(dir.File("os.sfi"), std::ios::binary)
      .write(reinterpret_cast<const char*>(sfi.data()), static_cast<std::streamsize>(sfi.size()));
  const ProgramRun load = Pxk({"-IG", "LOAD", "os.sfi"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;

  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  const uint32_t osEnd = osStart + static_cast<uint32_t>(os.size());
  const uint32_t fsStart = (osEnd + 0xFFFF) & ~0xFFFFu;
  const uint32_t fsEnd = 0x01FDFFFF;
  const std::string expected =
      "    OS Address:        " + Hex8(osStart) + "-" + Hex8(osEnd - 1) +
      "\n\nFile System:\n    Memory Map:\n                       " + Hex8(fsStart) + "-" + Hex8(fsEnd) +
      "\n    Sectors:           " + std::to_string((fsEnd + 1 - fsStart) / 0x10000) + "\n\nBranding:\n";
  EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n---\n" << run.out;
}

TEST_F(PxkInfoTest, InfoListsTheDevicesUMPPartitionsInNameOrder) {
  // Reported in the order added; printed by name, each with its size,
  // blocks and data offset and an empty line.
  const std::string device = MakeDevice("nand");
  for (const std::vector<std::string>& ump : {std::vector<std::string>{"zeta", "200", "209", "4096"},
                                              std::vector<std::string>{"alpha", "210", "219", "8192"}}) {
    std::vector<std::string> args{"add-ump", device};
    args.insert(args.end(), ump.begin(), ump.end());
    ASSERT_TRUE(SimSucceeds(args));
  }
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_TRUE(EndsWith(run.out,
                       "OS * Not present *\n\nUMP:\n"
                       "    Name:              alpha\n    Size:              8192 bytes, blocks 210-219, offset 0\n\n"
                       "    Name:              zeta\n    Size:              4096 bytes, blocks 200-209, offset 0\n\n"
                       "\n\nDone.\n\n"))
      << run.out;
}

TEST_F(PxkInfoTest, InfoListsAMappedWindowAsAFlashRangeOfItsOwn) {
  // The loader's table maps the chip's top MiB to address 0: the chip's
  // range ends below the window and the window follows at its target.
  const std::string device = MakeDevice("nor");
  AddLoaderMctEntry(device, 4, 0, 0, {0x01F00000, 0x01FFFFFF, 0x00000000});
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("        Mapping:      0x01F00000-0x01FFFFFF -> 0x00000000\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nMemory Map:\n    Flash Range:\n                       0x01000000-0x01EFFFFF\n"
                         "                       0x00000000-0x000FFFFF\n    RAM Base:"),
            std::string::npos)
      << run.out;
}

TEST_F(PxkInfoTest, InfoWithATableTheLoaderCannotCheckShowsTheBootromAndAMapWithoutOne) {
  // The loader's table fails its CRC: the connection ends with 43, the
  // limited-information line, the bootrom with its own table, then the map
  // of the loader's flash description with no table to place anything.
  const std::string device = MakeDevice("nor");
  sim::SimDeviceFile file;
  std::string error;
  ASSERT_TRUE(file.Load(device, &error)) << error;
  ASSERT_GE(file.mct.size(), 16u);
  file.mct[file.mct.size() - 8] ^= 0xFF;  // the CRC entry's word, before the end word
  ASSERT_TRUE(file.Save(device, true, &error)) << error;
  const ProgramRun run = Pxk({"INFO"}, device);
  EXPECT_EQ(run.exitCode, 43) << run.out;
  const size_t limited =
      run.out.find("\nAn error occured, only limited device information available\n\nBootrom Version:");
  ASSERT_NE(limited, std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n    Mem Config Table (ver 1.28):\n", limited), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("(actual)"), std::string::npos) << "a table that is not valid prints nothing";
  EXPECT_TRUE(EndsWith(run.out,
                       "\nFlash:\n"
                       "    Number of chips:   no MCT!\n"
                       "    Flash ID:          no MCT!\n"
                       "    Total Size:        no MCT!\n"
                       "\nMemory Map:\n"
                       "    Flash Range:\n"
                       "    RAM Base:          0x80000000\n"
                       "    IRAM Base:         0x40300000\n"
                       "    OS Address:        no MCT!\n"
                       "\n" +
                           ErrorTail(43)))
      << run.out;
}

TEST_F(PxkInfoTest, InfoOfADYRLayoutTitlesTheDeviceBlockAndLeavesOutTheBranding) {
  // The loader's table gains a DYR region: the device block is titled for
  // it and, on a model that is not singled out, the branding block goes.
  const std::string device = MakeDevice("emmc");
  AddLoaderMctEntry(device, 53, 0, 1, {16, 207});  // DYR region 1
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("\n\nDYR Device Info:\n    PIN:               "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("        DYR region 1: blocks 16-207, total = 192\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Branding:"), std::string::npos) << run.out;
  EXPECT_TRUE(EndsWith(run.out, "    Sectors:           1840\n\nOS * Not present *\n\n\n\nDone.\n\n")) << run.out;
}

TEST_F(PxkInfoTest, InfoShowsTheBootromsOptionLinesAndItsTrustzoneWords) {
  // The bootrom record (metrics 6.43): its option word (offset 132) gates
  // the boot-mode line and names the JTAG, RPMB, write-protect, slack and
  // date-blocking states; Trustzone words A (196, the version) and B (200,
  // packed codes) are decoded when B's low four bits are 1.
  struct Case {
    const char* name;
    uint32_t options;
    uint32_t trustzoneB;
    const char* block;  // from the external MCT/HWV line to the HWV list
  };
  const Case cases[] = {
      {"nothing set", 0, 0x2,
       "    External MCT/HWV:  Disabled\n"
       "\n    Trustzone Info:\n\tNo information available\n\n"
       "    Boot OS Count:     0,0,0 (Region0,Region1,Max)\n"
       "                       1,0,0 (Version,Requested Region,Actual Region)\n"
       "    JTAG SW Support:   Unknown\n"
       "    RPMB Support:      Disabled\n"
       "    WP Mode:           None\n"
       "    Slack Mode:        Disabled\n"
       "    OS Blocking by Date:        Disabled\n"
       "\n    HWV:\n"},
      {"every option", 0x80 | 0x20 | 0x100 | (2u << 9) | 0x1000 | 0x2000,
       0x1 | (5u << 4) | (1u << 8) | (1u << 10) | (2u << 12) | (1u << 14) | (3u << 16),
       "    External MCT/HWV:  Disabled\n"
       "    Boot Mode:         Factory (Remaining boot count: 3)\n"
       "\n    Trustzone Info:\n"
       "\tVersion: \t4.3.2.1\n"
       "\tBuildtime: \t\n"
       "\tSupported: \t4460 - 0x5\n"
       "\tDebug type: \tOff/Secure - 0x2\n"
       "\tTraces: \tDisabled - 0x1\n"
       "\tKey Size: \t2048 - 0x1\n"
       "\tEmif Obf: \tOff - 0x1\n"
       "\tEfuse Lib: \tBUILD_CP_PA - 0x3\n"
       "\tExtra Flags: \t0x1\n\n"
       "    Boot OS Count:     0,0,0 (Region0,Region1,Max)\n"
       "                       1,0,0 (Version,Requested Region,Actual Region)\n"
       "    JTAG SW Support:   Enabled\n"
       "    RPMB Support:      Enabled\n"
       "    WP Mode:           Power On\n"
       "    Slack Mode:        Enabled\n"
       "    OS Blocking by Date:        Enabled\n"
       "        Oldest Allowed MFI:     1/1/2000\n"
       "        Oldest Allowed SFI:     1/1/2000\n"
       "\n    HWV:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = MakeDevice("nor");
    SetBootromWords(device, {{132, c.options}, {196, 0x04030201}, {200, c.trustzoneB}});
    SetLoaderValue(device, "boot_mode", "1");
    SetLoaderValue(device, "boot_mode_count", "3");
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(Between(run.out, "    External MCT/HWV:", "    HWV:\n") + "    HWV:\n", c.block) << run.out;
  }
}

TEST_F(PxkInfoTest, InfoShowsALoadedDSPOSWithItsKernelAndNoInstallerOnceItsRegionIsGone) {
  // The sample's DSP OS (metrics 1.5, with a kernel) loaded on the model
  // with a DSP OS region; the load removed the installer and its table
  // entry, so no installer report follows.
  const std::string sample = test_support::SampleToolPath();
  if (access(sample.c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("nor-full");
  ASSERT_EQ(test_support::RunProgramIn(dir, sample, {"--plant", "dsp.sfi", "nor-full", "--dsp"}, {}).exitCode, 0);
  const ProgramRun load = Pxk({"-IG", "LOAD", "dsp.sfi"}, device);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const ProgramRun run = Pxk({"INFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out.find("OS Installer:"), std::string::npos) << run.out;
  const size_t dsp = run.out.find("\nDSPOS Version:");
  ASSERT_NE(dsp, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(dsp + 1),
            "DSPOS Version:         2.1.0.5\n"
            "    Metrics Version:   1.5\n"
            "    DSP OS Address:    0x01C00000-0x01C010B7\n"
            "    Overflow code:     0x00000000-0x00000000\n"
            "    Overlay Table:     0x00000000\n"
            "    LDR Blocks:        0x00000000\n"
            "    Radio Code:        No radio code linked\n"
            "\n"
            "    Kernel Version:        1.0.0.0\n"
            "        Hardware ID:       0x7E000300 Sample DSP Kernel\n"
            "        Metrics Version:   1.2\n"
            "        Build Date:        Jan 02 2026\n"
            "        Build Time:        12:00:00\n"
            "        Build User:        sample\n"
            "\n\n\nDone.\n\n");
}

// -------------------------------------------------------------- FLASHINFO

TEST_F(PxkInfoTest, FlashInfoPrintsTheEMMCRegistersInTheirOrderAndAnEmptyProtectionTable) {
  const std::string device = MakeDevice("emmc");
  const ProgramRun run = Pxk({"FLASHINFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  // The engine's two empty lines, the register print, its closing line.
  const size_t csd = run.out.find("\n\n\nCSD Register:\nCSD Version Number = 0x3\nSpecification Version = 0x4\n");
  ASSERT_NE(csd, std::string::npos) << run.out;
  const std::string registers = run.out.substr(csd + 3);
  struct Line {
    const char* text;
  };
  // Landmarks in print order: the last CSD field, the extended CSD's
  // first fields and its groups, the SanDisk-only block left out for
  // maker 0x15, the table's head.
  const Line order[] = {
      {"READ_BL_LEN = 0x9\n"},
      {"WRITE_BL_LEN = 0x9\n"},
      {"ERASE_GRP_MULT = 0x0\n\nExtCSD Register:\nS_CMD_SET = 0x0\nHPI_FEATURES = 0x0\n"},
      {"INI_TIMEOUT_AP = 0x0\nSECTOR_COUNT = 0x200000\nMIN_PERF_W_4_26 = 0x0\n"},
      {"EXT_CSD_REV = 0x5\n"},
      {"HC_ERASE_GRP_SIZE = 0x1\n"},
      {"PARTITION_SETTING_COMPLETED = 0x0\nGP_SIZE_MULT = 0x0,0x0,0x0\nGP_SIZE_MULT = 0x0,0x0,0x0\n"
       "GP_SIZE_MULT = 0x0,0x0,0x0\nGP_SIZE_MULT = 0x0,0x0,0x0\nENH_SIZE_MULT = 0x0, 0x0, 0x0\n"
       "ENH_START_ADDR = 0x0,0x0,0x0,0x0\nSEC_BAD_BLK_MGMNT = 0x0\n"},
      {"EXT_PARTITIONS_ATTRIBUTE = 0x0\nCONTEXT_CONF[0] = 0x0\n"},
      {"CONTEXT_CONF[14] = 0x0\nPACKED_COMMAND_STATUS = 0x0\n"},
      {"CACHE_CTRL = 0x0\nFLUSH_CACHE = 0x0\n\nWrite protection table\n\n"
       "Start Block         End Block           HW Partition        Write Protect Type\n"},
  };
  size_t at = 0;
  for (const Line& line : order) {
    const size_t found = registers.find(line.text, at);
    EXPECT_NE(found, std::string::npos) << "not in order: " << line.text << "\n---\n" << registers;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(registers.find("Sandisk Firmware Version"), std::string::npos) << registers;
  // 31 CSD and 157 extended-CSD lines.
  size_t fields = 0;
  for (size_t p = registers.find(" = 0x"); p != std::string::npos; p = registers.find(" = 0x", p + 1)) ++fields;
  EXPECT_EQ(fields, 31u + 76u + 6u + 20u + 15u + 5u) << registers;
  // Every table entry is empty: the rule, then the engine's closing line.
  EXPECT_TRUE(EndsWith(run.out, "Write Protect Type\n" + std::string(80, '-') + "\n\n\nDone.\n\n")) << run.out;
}

TEST_F(PxkInfoTest, FlashInfoShowsWideFieldsTheSanDiskVersionsAndTheProtectedRanges) {
  // A record of maker 69 with values in the wide CSD fields, the grouped
  // extended-CSD bytes and two write-protected ranges, one of a partition
  // and type the table does not name; the other eight entries are empty.
  std::vector<uint8_t> record(400, 0);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) record[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(24, 0x12345678, 4);                              // C_SIZE
  put(28, 0xABCD, 2);                                  // CCC
  for (int i = 0; i < 3; ++i) put(136 + i, 1 + i, 1);  // GP_SIZE_MULT, third group
  for (int i = 0; i < 3; ++i) put(142 + i, 4 + i, 1);  // ENH_SIZE_MULT
  for (int i = 0; i < 4; ++i) put(145 + i, 7 + i, 1);  // ENH_START_ADDR
  put(175, 0x5A, 1);                                   // CONTEXT_CONF[14]
  put(180, 0xBEEF, 2);                                 // EXCEPTION_EVENTS_CTRL
  put(228, 69, 4);                                     // maker
  put(232, 0x1234, 2);                                 // front-end version
  put(234, 0x56, 2);                                   // back-end version
  put(236, 0x07, 1);
  put(237, 0x8A, 1);
  const uint32_t ranges[10][4] = {{0, 1023, 3, 3}, {16, 31, 7, 9}};
  for (int i = 0; i < 10; ++i) {
    const bool used = i < 2;
    for (int w = 0; w < 4; ++w) put(240 + 16 * i + 4 * w, used ? ranges[i][w] : (w < 2 ? 0xFFFFFFFFu : 0), 4);
  }
  std::string hex;
  for (uint8_t b : record) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  const std::string device = MakeDevice("emmc");
  SetLoaderValue(device, "emmc_info", hex);
  const ProgramRun run = Pxk({"FLASHINFO"}, device);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  for (const char* part :
       {"\nC_SIZE = 0x12345678\nCCC = 0xABCD\n",
        "\nGP_SIZE_MULT = 0x0,0x0,0x0\nGP_SIZE_MULT = 0x0,0x0,0x0\nGP_SIZE_MULT = 0x1,0x2,0x3\n"
        "GP_SIZE_MULT = 0x0,0x0,0x0\nENH_SIZE_MULT = 0x4, 0x5, 0x6\nENH_START_ADDR = 0x7,0x8,0x9,0xA\n",
        "\nEXCEPTION_EVENTS_CTRL = 0xBEEF\n", "\nCONTEXT_CONF[14] = 0x5A\n"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n---\n" << run.out;
  }
  const std::string tail =
      "FLUSH_CACHE = 0x0\n"
      "\nSandisk Firmware Version\nFront End Version: 0x1234\nFront End Revision: 0x07\n"
      "Back End Version: 0x0056\nBack End Revision: 0x8A\n"
      "\nWrite protection table\n\n"
      "Start Block         End Block           HW Partition        Write Protect Type\n" +
      std::string(80, '-') + "\n" +
      "0                   1023                RPMB                Permanent           \n"
      "16                  31                  Unknown             Unknown             \n"
      "\n\nDone.\n\n";
  EXPECT_TRUE(EndsWith(run.out, tail)) << run.out;
}

TEST_F(PxkInfoTest, FlashInfoAndDDRInfoRefusalsPrintTheirMessageBeforeTheRunsError) {
  // FLASHINFO on a device without eMMC: the loader refuses the record
  // request, 32. DDRINFO on a processor without a DDR record: the record is
  // fetched, then the engine refuses with its own line and 109; on an
  // unknown processor (word 172 of the bootrom record all ones) it asks
  // nothing and ends with 2.
  struct Case {
    const char* profile;
    const char* command;
    uint32_t processor;  // 0: the profile's
    int code;
    std::string tail;
  };
  const std::string flashInfo = "\n" + std::string(GetResultMessage(32)) + "\n\n" + ErrorTail(32);
  const std::string ddrInfo = "\n\n\nError: Command not supported for this device!\n\n" +
                              std::string(GetResultMessage(109)) + "\n\n" + ErrorTail(109);
  const Case cases[] = {
      {"nor", "FLASHINFO", 0, 32, flashInfo},
      {"nand", "FLASHINFO", 0, 32, flashInfo},
      {"nor", "DDRINFO", 0, 109, ddrInfo},
      {"emmc", "DDRINFO", 0, 109, ddrInfo},
      {"emmc", "DDRINFO", 0xFFFFFFFFu, 2, "\n" + std::string(GetResultMessage(2)) + "\n\n" + ErrorTail(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.command + " " + std::to_string(c.processor));
    const std::string device = MakeDevice(c.profile);
    if (c.processor != 0) SetBootromWords(device, {{172, c.processor}});
    const ProgramRun run = Pxk({c.command}, device);
    EXPECT_EQ(run.exitCode, c.code) << run.out;
    const size_t uploaded = run.out.find("100 ##############]\r\n");
    ASSERT_NE(uploaded, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(uploaded + 21), c.tail) << run.out;
  }
}

}  // namespace
}  // namespace VTX_PXK
