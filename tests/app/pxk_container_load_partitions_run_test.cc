// Signed flash-image containers through the built pxk against simulated
// devices, judged by their exact texts, codes and order and by the bytes the
// device holds afterwards: the checks against a table with partitions of
// their own (which partition a chunk goes to, which one the load spoils), the
// blocked-OS list, malformed containers named after a good one, and the
// report FILEINFO prints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/metrics_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/flash_contents.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ToolRun = test_support::ProgramOutput;

constexpr uint32_t kEmmcBlock = 0x80000u;  // the simulated eMMC's erase unit, one table block

bool Has(const ToolRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

/// Every line of `lines` in the output, in this order.
void ExpectInOrder(const ToolRun& run, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    at = run.out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n---\n" << run.out;
    at += line.size();
  }
}

/// A word of a built container.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
void PutWordAt(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

/// The user file-system container with its version-2 chunk of `type` holding
/// the runs `runs`.
fixtures::TeskDesc UserFS(uint32_t type, std::vector<fixtures::TeskRun> runs, uint32_t mappingId = kEmmcId) {
  fixtures::TeskDesc desc = fixtures::FileSystemTeskDesc(kEmmcId);
  desc.v2Chunks[0].type = type;
  desc.v2Chunks[0].runs = std::move(runs);
  desc.v2Chunks[0].mappings = {{mappingId, {}, 4}};
  return desc;
}

class PxkContainerLoadPartitionsTest : public test_support::SimRunTest {
 protected:
  PxkContainerLoadPartitionsTest() {
    serial = 40;
    ownSerials = true;
    pxkOptions = {"-IG"};
  }
  void EditDevice(const std::function<void(sim::SimDeviceFile&)>& edit) { EditSimDevice(device_, edit); }
  std::string FlashFile() const { return test_support::ReadWholeFile(device_ + ".flash"); }
  /// The device's flash, of the size and erase value its file names.
  sim::FlashContents Flash() {
    const sim::SimDeviceFile d = LoadSimDevice(device_);
    std::string error;
    sim::FlashContents flash(d.flash.size, static_cast<uint8_t>(d.flash.eraseValue));
    EXPECT_TRUE(flash.Load(device_ + ".flash", &error)) << error;
    return flash;
  }
  std::vector<uint8_t> FlashBytes(uint64_t offset, uint64_t n) {
    std::vector<uint8_t> bytes(n);
    EXPECT_TRUE(Flash().Read(offset, bytes.data(), n));
    return bytes;
  }
  void WriteFlash(uint64_t offset, const std::vector<uint8_t>& bytes) {
    sim::FlashContents flash = Flash();
    std::string error;
    ASSERT_TRUE(flash.Write(offset, bytes.data(), bytes.size()));
    ASSERT_TRUE(flash.Save(device_ + ".flash", &error)) << error;
  }
};

// ------------------------------------------------ a table with partitions

// An eMMC device whose table names partitions by chunk type: two of type 5,
// the second flagged 0x40 (the one a container's chunk goes to), and two
// OS regions, of which a load spoils the one it does not target (unless
// -nc). Each region's first block holds a marker beforehand.
TEST_F(PxkContainerLoadPartitionsTest, AContainerIsCheckedAgainstThePartitionsOfItsChunkTypesAndSpoilsTheOtherRegion) {
  constexpr uint32_t kRegion0 = 300, kRegion1 = 400;
  const std::vector<uint8_t> marker(16, 0x5A);
  struct Case {
    const char* name;
    fixtures::TeskDesc desc;
    std::vector<std::string> options;
    int code;
    std::vector<std::string> lines;  // at -v3, in this order
    int spoiled;                     // the region whose marker is gone, or -1
    const char* partition;           // the device's record of the load, or null
  };
  const Case cases[] = {
      {"inside the flagged partition",
       UserFS(5, {{50, 4}}),
       {},
       0,
       {"--> Corrupting opposite DYR partition 1, on archive load\n",
        "--> Programming Flash. Filesize: 2236 total bytes\n", "\nDone.\n\n"},
       1,
       "container loaded into partition 0: 1 runs, 2236 bytes, signed"},
      {"-nc leaves the other region",
       UserFS(5, {{50, 4}}),
       {"-nc"},
       0,
       {"--> Programming Flash. Filesize: 2236 total bytes\n", "\nDone.\n\n"},
       -1,
       "container loaded into partition 0: 1 runs, 2236 bytes, signed"},
      {"-q loads the second region and spoils the first",
       UserFS(5, {{50, 4}}),
       {"-q"},
       0,
       {"--> Corrupting opposite DYR partition 0, on archive load\n",
        "--> Programming Flash. Filesize: 2236 total bytes\n", "\nDone.\n\n"},
       0,
       "container loaded into partition 1: 1 runs, 2236 bytes, signed"},
      {"a run past the flagged partition",
       UserFS(5, {{100, 4}, {120, 4}}),
       {},
       128,
       {"--> Invalid block range found in chunk with type 5: 120-123 (Logical blocks: 220-223)\n",
        "--> Allowed Range: (100-207)\n", "--> Invalid TESK file detected.\n",
        "\n\nError: TESQ file headers invalid\n\n"},
       -1,
       nullptr},
      {"a chunk type the table lacks",
       UserFS(11, {{0, 4}}),
       {},
       43,
       {"--> Could not find MCT_DYR entry for type 11 on device. Cannot validate.\n",
        "--> Invalid TESK file detected.\n", "\n\nError: This device's Memory Configuration Table is corrupt.\n\n"},
       -1,
       nullptr},
      // The hardware check comes first: its refusal wins over the run outside.
      {"other hardware and a run outside",
       UserFS(5, {{120, 4}}, 0x12345678u),
       {},
       143,
       {"--> TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in chunk type: 5\n",
        "--> Valid IDs:\n", "--> ID: 0x12345678\n", "--> You probably need a newer version of this file.\n",
        "\n\nError: This file does not match this device!\n\n"},
       -1,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("emmc");
    EditDevice([&](sim::SimDeviceFile& d) {
      sim::Bytes mct = d.mct;
      // type 5 "userfs": first a plain entry, then the flagged one.
      mct = sim::MctWith(mct, 57, 5, 0x00, {0x72657375u, 0x00007366u, 0, 16, 20});
      mct = sim::MctWith(mct, 57, 5, 0x40, {0x72657375u, 0x00007366u, 0, 100, 207});
      mct = sim::MctWith(mct, 53, 0, 0, {kRegion0, kRegion0 + 99});
      mct = sim::MctWith(mct, 53, 0, 1, {kRegion1, kRegion1 + 99});
      sim::ReplaceDeviceMct(d, mct);
    });
    WriteFlash(uint64_t(kRegion0) * kEmmcBlock, marker);
    WriteFlash(uint64_t(kRegion1) * kEmmcBlock, marker);
    WriteFlash(uint64_t(kRegion1 + 1) * kEmmcBlock, marker);
    const std::string before = FlashFile();
    std::vector<std::string> args{"-v3", "LOAD"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    fixtures::TeskLayout layout;
    args.push_back(Put("c.tesk", fixtures::BuildTesk(c.desc, &layout)));
    const ToolRun load = Pxk(args);
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    ExpectInOrder(load, c.lines);
    EXPECT_EQ(Has(load, "Corrupting opposite DYR partition"), c.spoiled >= 0) << load.out;
    EXPECT_FALSE(Has(load, "falling-back to TESKv1")) << load.out;
    EXPECT_EQ(FlashBytes(uint64_t(kRegion0) * kEmmcBlock, marker.size()) == marker, c.spoiled != 0);
    EXPECT_EQ(FlashBytes(uint64_t(kRegion1) * kEmmcBlock, marker.size()) == marker, c.spoiled != 1);
    // Only the first block of a spoiled region goes.
    EXPECT_EQ(FlashBytes(uint64_t(kRegion1 + 1) * kEmmcBlock, marker.size()), marker);
    if (!c.partition) {
      EXPECT_TRUE(FlashFile() == before);
      EXPECT_FALSE(Has(load, "Programming Flash")) << load.out;
      continue;
    }
    const std::string history = History();
    EXPECT_NE(history.find(c.partition), std::string::npos) << history;
    // The payload went unchanged: the run's bytes stand where the device put them.
    ASSERT_EQ(layout.runData.size(), 1u);
    const std::vector<uint8_t> stored = FlashBytes(50 * 512, layout.runData[0].second);
    for (size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i], fixtures::TeskDataByte(0, i)) << "byte " << i;
    }
  }
}

// ------------------------------------------------ the hardware OS id

// A bootrom whose hardware OS id differs from its hardware id: a chunk of
// type 1 is matched against the OS id, every other chunk against the
// hardware id, and an OS for the OS id is accepted.
TEST_F(PxkContainerLoadPartitionsTest, AChunkOfType1AndTheOSAreMatchedAgainstTheHardwareOSId) {
  constexpr uint32_t kOSId = 0x7E00AA00u;
  auto withOS = [](uint32_t osHardwareId) {
    fixtures::OsMetricsFields os;
    os.hardwareId = osHardwareId;
    fixtures::TeskDesc desc = UserFS(8, {{0, 4}});
    desc.osMetrics = fixtures::BuildOsMetrics(os);
    desc.osMetrics.resize(464);
    return desc;
  };
  struct Case {
    const char* name;
    fixtures::TeskDesc desc;
    int code;
    std::vector<std::string> lines;  // at -v1, in this order
  };
  const Case cases[] = {
      {"type 1 mapped to the OS id", UserFS(1, {{0, 4}}, kOSId), 0, {"\nDone.\n\n"}},
      {"type 1 mapped to the hardware id",
       UserFS(1, {{0, 4}}, kEmmcId),
       143,
       {"--> TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in chunk type: 1\n",
        "--> Valid IDs:\n", "--> ID: 0x7E002100\n", "--> You probably need a newer version of this file.\n"}},
      {"type 5 mapped to the OS id",
       UserFS(5, {{0, 4}}, kOSId),
       143,
       {"--> TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in chunk type: 5\n",
        "--> ID: 0x7E00AA00\n"}},
      {"OS for the OS id", withOS(kOSId), 0, {"\nDone.\n\n"}},
      {"OS for other hardware",
       withOS(0x7E00BB00u),
       143,
       {"--> OS does not match hardware. (C: 0X7E00BB00 H: 0X7E002100 O: 0X7E00AA00 )\n",
        "\n\nError: This file does not match this device!\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("emmc");
    EditDevice([&](sim::SimDeviceFile& d) { sim::WriteLe32(d.metrics, 184, kOSId); });
    const std::string before = FlashFile();
    const ToolRun load = Pxk({"-v1", "LOAD", Put("c.tesk", fixtures::BuildTesk(c.desc))});
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    ExpectInOrder(load, c.lines);
    if (c.code != 0) {
      EXPECT_TRUE(FlashFile() == before);
    }
  }
}

// ------------------------------------------------ the blocked-OS list

// The device's blocked list names every version of every OS type. Only a
// container whose OS metrics were found has a version to look up: an OS
// chunk without them (type 7, or 0x88, which is not exactly 8) loads.
TEST_F(PxkContainerLoadPartitionsTest, OnlyAContainerCarryingOSMetricsIsLookedUpInTheBlockedList) {
  fixtures::OsMetricsFields os;
  os.hardwareId = kEmmcId;
  os.osVersion = 0x01020304;
  os.stp = 0x01000204;
  fixtures::TeskDesc withMetrics = fixtures::FileSystemTeskDesc(kEmmcId);
  withMetrics.osMetrics = fixtures::BuildOsMetrics(os);
  withMetrics.osMetrics.resize(464);
  withMetrics.v2Chunks[0].type = 8;
  struct Case {
    const char* name;
    fixtures::TeskDesc desc;
    int code;
  };
  const Case cases[] = {
      {"OS chunk of type 7", UserFS(7, {{0, 4}}), 0},
      {"OS chunk of type 0x88", UserFS(0x88, {{0, 4}}), 0},
      {"IFS chunk with OS metrics", withMetrics, 162},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One range {from 0, to 0xFFFFFFFF, every type}.
    MakeDevice("emmc");
    SetLoader("blocked_os",
              "01000000"
              "00000000"
              "ffffffff"
              "ffffffff");
    const std::string before = FlashFile();
    const ToolRun load = Pxk({"LOAD", Put("os.tesk", fixtures::BuildTesk(c.desc))});
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    if (c.code == 0) {
      EXPECT_TRUE(Has(load, "\nDone.\n\n")) << load.out;
      EXPECT_NE(History().find("container loaded into partition 0"), std::string::npos);
    } else {
      EXPECT_TRUE(Has(load, "\n\nError: This OS version is blocked from device.\n\n")) << load.out;
      EXPECT_TRUE(FlashFile() == before);
    }
  }
}

// ------------------------------------------------ malformed containers

// A container that does not parse, named after a good one: its own text at
// -v3, then the refusal naming it, with its code, and no device work.
TEST_F(PxkContainerLoadPartitionsTest, AMalformedContainerShowsWhyAndEndsTheRunWithItsCode) {
  fixtures::TeskLayout lay;
  const std::vector<uint8_t> good = fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcId), &lay);
  const uint32_t v2 = lay.v2Offset, chunk = lay.v2ChunkOffsets[0], run = lay.runOffsets[0][0];
  const std::string h = std::to_string(lay.headersLength), h1 = std::to_string(lay.headersLength + 1);
  struct Case {
    const char* name;
    size_t at;
    uint32_t value;
    int code;
    std::string text;  // empty: the refusal alone
  };
  const Case cases[] = {
      {"main header version 2", 8, 2, 129,
       "--> TESK MH version unsupported. Expected at most: 0x00000001. Found: 0x00000002\n"},
      {"version-2 part past the headers", 24, lay.headersLength + 1, 128,
       "--> TESK MH flags value is set (for V2 support) but point to an offset past the header data area. Flags=" + h1 +
           ", headers_length=" + h + "\n"},
      {"version-2 main header magic", v2, 0x12345678u, 128,
       "--> TESK V2 MH magic value is incorrect. Expected: 0x7465736B  Found: 0x12345678\n"},
      {"version-2 major 3", v2 + 8, 0x00030000u, 129,
       "--> TESK V2 MH version MAJOR value is unsupported. Expected: 2 Found: 3\n"},
      {"version-2 chunk magic", chunk, 0, 128,
       "--> TESK V2 CH magic value is incorrect. Expected: 0x74657371  Found: 0x00000000\n"},
      {"version-2 chunk major 3", chunk + 4, 0x00030001u, 129,
       "--> TESK V2 CH version MAJOR value is unsupported. Expected: 2 Found: 3\n"},
      {"run record magic", run, 0x72736574u, 128,
       "--> TESK V2 RR magic value is incorrect. Expected: 0x74657372  Found: 0x72736574\n"},
      {"version-1 chunk magic", lay.v1ChunkOffsets[0], 0x11111111u, 128, "--> TESK validate failed. Returned: -1\n"},
      {"signature block magic", lay.signatureBlockOffset + 184, 0, 132, ""},
  };
  MakeDevice("emmc");
  const std::string history = History();
  Put("good.tesk", good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    PutWordAt(&bad, c.at, c.value);
    const ToolRun load = Pxk({"-v3", "LOAD", "good.tesk", Put("bad.tesk", bad)});
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    const std::string refusal = c.text +
                                "ERROR: File bad.tesk cannot be validated. \nPXK will not load any DYR archive "
                                "files unless all the files are validated. \n";
    ASSERT_GE(load.out.size(), refusal.size()) << load.out;
    EXPECT_EQ(load.out.substr(load.out.size() - refusal.size()), refusal) << load.out;
    EXPECT_FALSE(Has(load, "Connecting")) << load.out;
  }
  EXPECT_EQ(History(), history);
}

// ------------------------------------------------ loads without partitions

// On a table without partitions of their own a hybrid container is checked
// by its version-1 runs after the fall-back warning, a version-1 one without
// it; either way the payload lands whole and the progress reaches 100.
TEST_F(PxkContainerLoadPartitionsTest, WithoutPartitionsTheVersionOneRunsAreCheckedAndThePayloadLandsWhole) {
  fixtures::TeskDesc legacy = fixtures::FileSystemTeskDesc(kEmmcId);
  legacy.withV2 = false;
  legacy.v2Chunks.clear();
  legacy.v1Chunks[0].runs = {{2, 3}};
  struct Case {
    const char* name;
    fixtures::TeskDesc desc;
    bool warned;
    uint64_t at;  // where the device put the run
  };
  const Case cases[] = {
      {"hybrid", fixtures::FileSystemTeskDesc(kEmmcId), true, 0},
      {"version 1 only", legacy, false, 2 * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("emmc");
    fixtures::TeskLayout layout;
    const ToolRun load = Pxk({"-v2", "LOAD", Put("c.tesk", fixtures::BuildTesk(c.desc, &layout))});
    ASSERT_EQ(load.exitCode, 0) << load.out;
    EXPECT_EQ(Has(load, "--> Device does not support TESKv2 files, falling-back to TESKv1\n"), c.warned) << load.out;
    // The bar's last state before the end: the writing phase at 100.
    const size_t done = load.out.find("\nDone.\n\n");
    const size_t bar = load.out.rfind("[ ", done);
    ASSERT_NE(bar, std::string::npos) << load.out;
    const std::string last = load.out.substr(bar, load.out.find('\r', bar) - bar);
    EXPECT_NE(last.find("Writing "), std::string::npos) << last;
    EXPECT_NE(last.find(" 100 "), std::string::npos) << last;
    ASSERT_EQ(layout.runData.size(), 1u);
    const std::vector<uint8_t> stored = FlashBytes(c.at, layout.runData[0].second);
    for (size_t i = 0; i < stored.size(); ++i) {
      ASSERT_EQ(stored[i], fixtures::TeskDataByte(0, i)) << "byte " << i;
    }
  }
}

// ------------------------------------------------ FILEINFO

// FILEINFO prints a hybrid container at detail 2: the version-2 headers with
// their mappings and runs, then the legacy headers, then the signers.
TEST_F(PxkContainerLoadPartitionsTest, FileInfoPrintsAContainersReportExactly) {
  fixtures::TeskDesc desc = fixtures::FileSystemTeskDesc(kEmmcId);
  desc.v2Chunks[0].runs = {{0, 1}, {7, 3}};
  fixtures::TeskLayout lay;
  const std::vector<uint8_t> bytes = fixtures::BuildTesk(desc, &lay);
  const std::string headers = std::to_string(lay.headersLength);
  const std::string chunkLength = std::to_string(WordAt(bytes, lay.v2ChunkOffsets[0] + 8));
  const std::string expected =
      "\n\nFILE 'c.tesk':\n"
      "--> This is a TESK File.\n\n"  // the console's line end after the kind's own
      "\nTESKv1/v2 Hybrid File\n"
      "    containing: User File System\n\n"
      "    Header Version:        2.0\n"
      "       Num Chunk Headers:  1\n"
      "       Headers Length:     " +
      headers +
      "\n"
      "\n"
      "    Chunk Header:\n"
      "       Type:          0x05\n"
      "       Header Length: " +
      chunkLength +
      "\n"
      "       Num Records:   2\n"
      "       Block Size:    512\n"
      "          HWV Mapping:\n"
      "            ID: 0x7E002100\n"
      "            HWV Entries:\n"
      "          Run Rec Block: 0, (1 block)\n"
      "          Run Rec Block: 7, (3 blocks)\n"
      "\n ** Legacy Headers **\n\n"
      "    Header Version:        1\n"
      "       Num Chunk Headers:  1\n"
      "       Headers Length:     " +
      headers +
      "\n"
      "       Data Checksum:      0\n"
      "\n"
      "    Chunk Header:\n"
      "       Num Records: 1\n"
      "       Block Size:  512\n"
      "       Device/Part: 1/2\n"
      "       Checksum:    0\n"
      "       Flags:       0x00000000\n"
      "          Run Rec Block: 0 (4 blocks)\n"
      "    Signature Trailer:\n"
      "       EC521_512 Signer: 0x4845534F (Test EC521-512 signer)\n"
      "       EC521_256 Signer: 0x4C45534F (Test EC521-256 signer)\n";
  MakeDevice("emmc");
  const ToolRun info = Pxk({"-v3", "FILEINFO", Put("c.tesk", bytes)});
  EXPECT_EQ(info.exitCode, 0) << info.out;
  EXPECT_NE(info.out.find(expected), std::string::npos) << info.out;
}

}  // namespace
}  // namespace VTX_PXK
