// LOAD of signed flash-image containers and of UMP packages, from outside:
// the built pxk against simulated devices, checking what it prints, the
// exit code and that a refused load leaves the device's flash as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/image_fixtures.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using ToolRun = test_support::ProgramOutput;

/// The messages of the result codes these runs end with, as pxk prints them.
const char* ResultText(int code) {
  switch (code) {
    case 2:
      return "Internal Error.";
    case 5:
      return "Internal: invalid object";
    case 22:
      return "Sorry, without an OS, I can't save or load the file system";
    case 43:
      return "This device's Memory Configuration Table is corrupt.";
    case 67:
      return "Support for this version of hardware has been dropped in the OS.  Either get newer hardware, or get an "
             "older build of the OS software.  This is not a change in PXK, this is a change in the OS.";
    case 73:
      return "Security error.";
    case 111:
      return "OS does not support NDK";
    case 124:
      return "UMP is not crypto signed";
    case 125:
      return "UMP signature is invalid";
    case 128:
      return "TESQ file headers invalid";
    case 139:
      return "Flash verification failed for the UMP partition.";
    case 142:
      return "Flash Operation Failure.";
    case 143:
      return "This file does not match this device!";
    case 162:
      return "This OS version is blocked from device.";
    default:
      return "?";
  }
}

bool Has(const ToolRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

/// The eMMC file-system container with an IFS chunk (type 8) in front that
/// carries OS metrics of `os`.
fixtures::TeskDesc WithOS(const fixtures::OsMetricsFields& os) {
  fixtures::TeskDesc desc = fixtures::FileSystemTeskDesc(kEmmcId);
  desc.osMetrics = fixtures::BuildOsMetrics(os);
  desc.osMetrics.resize(464);
  fixtures::TeskChunk ifs;
  ifs.type = 8;
  ifs.runs = {{0, 2}};
  ifs.mappings = {{kEmmcId, {}, 4}};
  desc.v2Chunks.insert(desc.v2Chunks.begin(), ifs);
  return desc;
}

/// An unsigned OS for a NAND model whose version table holds `versions`.
std::vector<uint8_t> NandOSPlant(uint32_t hardwareId,
                                 const std::vector<fixtures::OsMetricsFields::VersionEntry>& versions,
                                 uint32_t stp = 0) {
  fixtures::OsImageFields f;
  f.start = 0x01010000;
  f.bodySize = 0x6000;
  fixtures::TrailerDesc unsignedRsa;
  unsignedRsa.signature = fixtures::TrailerDesc::kUnsigned;
  f.trailers = {unsignedRsa};
  f.metrics.hardwareId = hardwareId;
  f.metrics.osVersion = 0x01020304;
  f.metrics.bands = 1;
  if (stp != 0) f.metrics.stp = stp;
  f.metrics.versions = versions;
  return fixtures::BuildPlantFile({{2, fixtures::BuildOsImage(f)}});
}

class PxkContainerLoadRunTest : public test_support::SimRunTest {
 protected:
  PxkContainerLoadRunTest() {
    serial = 7;
    pxkOptions = {"-IG"};
  }
  std::string Flash() const { return ReadWholeFile(device_ + ".flash"); }
  /// A run that failed with `code` and `message` and left the flash as it was.
  void ExpectRefused(const ToolRun& run, int code, const std::string& message, const std::string& flashBefore) {
    EXPECT_EQ(run.exitCode, code) << run.out;
    EXPECT_TRUE(Has(run, "\n\nError: " + message + "\n\n")) << run.out;
    EXPECT_FALSE(Has(run, "\nDone.\n")) << run.out;
    EXPECT_TRUE(Flash() == flashBefore);
  }
};

// The device checks of a container come before anything is sent: a chunk
// without a mapping for this hardware, a mapping whose rules the bootrom
// fails, an OS for other hardware, a run outside the device's partitions,
// a device table that lacks what the check needs.
TEST_F(PxkContainerLoadRunTest, AContainerThatDoesNotFitTheDeviceIsRefusedBeforeAnythingIsSent) {
  fixtures::TeskDesc otherIds = fixtures::FileSystemTeskDesc(kEmmcId);
  otherIds.v2Chunks[0].mappings = {{0x12345678u, {}, 4}, {0x22u, {}, 4}};
  fixtures::TeskDesc rules = fixtures::FileSystemTeskDesc(kEmmcId);
  rules.v2Chunks[0].mappings = {{kEmmcId, {{{2, 1, 0x50, 0x60}}}, 4}};
  fixtures::OsMetricsFields os;
  os.hardwareId = 0x11112222;
  const fixtures::TeskDesc otherOS = WithOS(os);
  fixtures::TeskDesc legacy = fixtures::FileSystemTeskDesc(kEmmcId);
  legacy.withV2 = false;
  legacy.v2Chunks.clear();
  fixtures::TeskDesc farLegacy = legacy;
  farLegacy.v1Chunks[0].runs = {{0x100000u, 2}};
  struct Case {
    const char* name;
    const char* profile;
    fixtures::TeskDesc desc;
    int code;
    std::vector<std::string> lines;  // shown at -v1, in this order
    const char* message;
  };
  const Case cases[] = {
      {"no mapping for this hardware",
       "emmc",
       otherIds,
       143,
       {"--> TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in chunk type: 5\n",
        "--> Valid IDs:\n", "--> ID: 0x12345678\n", "--> ID: 0x00000022\n",
        "--> You probably need a newer version of this file.\n"},
       ResultText(143)},
      {"hardware-version rule fails",
       "emmc",
       rules,
       67,
       {"--> Valid range is 0x50-0x60.\n",
        "--> TESKFileImage::IsDeviceAppropriate() - HWV verification failed. error: 67\n"},
       ResultText(67)},
      {"OS of other hardware",
       "emmc",
       otherOS,
       143,
       {"--> OS does not match hardware. (C: 0X11112222 H: 0X7E002100 O: 0X7E002100 )\n"},
       ResultText(143)},
      {"run outside the partitions",
       "emmc",
       farLegacy,
       128,
       {"--> Invalid block range found in file: 1048576-1048577 (Logical block: 1048576-1048577)\n",
        "--> Allowed Ranges: \n", "--> 0-15 (Logical block range: 0-15)\n", "--> Invalid TESK file detected.\n"},
       ResultText(128)},
      {"table without a boot record entry",
       "nand",
       legacy,
       43,
       {"--> Device is missing MBR mct entry. Cannot validate.\n", "--> Invalid TESK file detected.\n"},
       ResultText(43)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice(c.profile);
    const std::string before = Flash();
    const ToolRun load = Pxk({"-v1", "LOAD", Put("c.tesk", fixtures::BuildTesk(c.desc))});
    ExpectRefused(load, c.code, c.message, before);
    size_t at = 0;
    for (const std::string& line : c.lines) {
      at = load.out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << load.out;
    }
    EXPECT_FALSE(Has(load, "Programming Flash")) << load.out;
  }
}

// Every container is opened before the device is used: a later file that
// does not open as one ends the run with its open result and the device
// never hears from pxk.
TEST_F(PxkContainerLoadRunTest, ALaterFileThatIsNoContainerEndsTheRunBeforeTheDevice) {
  fixtures::TeskLayout layout;
  std::vector<uint8_t> shortOne = fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcId), &layout);
  shortOne.resize(layout.payloadEnd - 1);
  Put("good.tesk", fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcId)));
  Put("short.tesk", shortOne);
  Put("app.ump", fixtures::BuildUmpPackage(fixtures::UmpPackageFields()));
  struct Case {
    const char* file;
    int code;
    const char* before;  // what the open shows first, at -v3
  };
  const Case cases[] = {
      {"missing.tesk", 17, "--> Can't open file. Path or filename are probably incorrect.\n"},
      {"short.tesk", 128,
       "--> TESK: total size of data payload mismatch. Size according to file on disk: 2235. "
       "Size according to Run Records: 2236 \n"},
      {"app.ump", 128, ""},
  };
  MakeDevice("emmc");
  const std::string history = History();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const ToolRun load = Pxk({"-v3", "LOAD", "good.tesk", c.file});
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    const std::string refusal = std::string(c.before) + "ERROR: File " + c.file +
                                " cannot be validated. \nPXK will not load any DYR archive files unless all the "
                                "files are validated. \n";
    ASSERT_GE(load.out.size(), refusal.size()) << load.out;
    EXPECT_EQ(load.out.substr(load.out.size() - refusal.size()), refusal) << load.out;
    EXPECT_FALSE(Has(load, "Connecting")) << load.out;
  }
  EXPECT_EQ(History(), history);
}

// What the loader says of a container it refuses, whether it answers a data
// packet, the signature trailer or the completion: its own text and code,
// and nothing of the container stored.
TEST_F(PxkContainerLoadRunTest, TheLoadersRefusalOfAContainerEndsWithItsOwnTextAndCode) {
  Put("c.tesk", fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcId)));
  struct Case {
    const char* command;
    int word;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"0xF7", 2, 43, "TESK Load reports MCT mismatch or bad MCT."},
      {"0xF7", 8, 142, "TESK Load reports failure to flash data."},
      {"0xF7", 12, 73, "TESK Load reports problem with writing to a protected region of flash."},
      {"0xF7", 13, 2, "TESK Load encountered an internal error."},
      {"0xF9", 10, 73, "TESK Load reports problem with the TESK signature."},
      {"0xC0", 10, 73, "TESK Load reports problem with the TESK signature."},
      {"0xC0", 7, 128, "TESK Load reports payload mismatch with header data."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " word " + std::to_string(c.word));
    MakeDevice("emmc");
    Fault(std::string("nak status=") + std::to_string(c.word) + " cmd=" + c.command + " channel=1");
    const std::string before = Flash();
    const ToolRun load = Pxk({"-v1", "LOAD", "c.tesk"});
    ExpectRefused(load, c.code, ResultText(c.code), before);
    EXPECT_TRUE(Has(load, std::string("--> ") + c.text + "\n")) << load.out;
  }
}

// What follows the payload decides what goes with it: a trailer ending in a
// signature block goes whole; a blank signature or a shorter trailer makes
// the container unsigned and nothing goes, which an open device takes.
TEST_F(PxkContainerLoadRunTest, TheWholeTrailerOfASignedContainerFollowsItsPayload) {
  struct Case {
    const char* name;
    size_t prefix;
    bool block, sign512;
    const char* stored;  // the device's record of what it got
  };
  const Case cases[] = {
      {"prefix and signature block", 100, true, true, "signature trailer of 660 bytes"},
      {"SHA-512 signature blank", 0, true, false, "2236 bytes, unsigned"},
      {"559 bytes without a block", 559, false, true, "2236 bytes, unsigned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TeskDesc desc = fixtures::FileSystemTeskDesc(kEmmcId);
    desc.trailerPrefix.assign(c.prefix, 0xAB);
    desc.signatureBlock = c.block;
    desc.signEc512 = c.sign512;
    MakeDevice("emmc");
    const ToolRun load = Pxk({"-v3", "LOAD", Put("c.tesk", fixtures::BuildTesk(desc))});
    EXPECT_EQ(load.exitCode, 0) << load.out;
    EXPECT_EQ(Has(load, "--> TESK file is missing signature.\n"), !(c.block && c.sign512)) << load.out;
    const std::string history = History();
    EXPECT_NE(history.find(c.stored), std::string::npos) << history;
  }
  // More than 8192 bytes after the payload: not a container pxk can load.
  fixtures::TeskDesc huge = fixtures::FileSystemTeskDesc(kEmmcId);
  huge.signatureBlock = false;
  huge.trailerPrefix.assign(8193, 1);
  const ToolRun load = Pxk({"-v3", "LOAD", "c.tesk", Put("huge.tesk", fixtures::BuildTesk(huge))});
  EXPECT_EQ(load.exitCode, 132) << load.out;
  EXPECT_TRUE(Has(load,
                  "--> TESK signature: signature is larger than can supported by this tool. Update the tool "
                  "to allocate a larger buffer. Size: 8193,. Max Size: 8192\nERROR: File huge.tesk cannot be "
                  "validated. \n"))
      << load.out;
}

// A container whose OS version the device's blocked list names is refused
// with 162 before anything is sent, unless -f forces it past the list.
TEST_F(PxkContainerLoadRunTest, ABlockedOSIsRefusedUnlessForced) {
  fixtures::OsMetricsFields os;
  os.hardwareId = kEmmcId;
  os.osVersion = 0x01020304;
  os.stp = 0x01000204;  // type 4: bit 0x10 of a range's type mask
  Put("os.tesk", fixtures::BuildTesk(WithOS(os)));
  // One range {from, to, type mask}, little-endian words after the count.
  MakeDevice("emmc");
  SetLoader("blocked_os",
            "01000000"
            "00000001"
            "ffffff01"
            "10000000");
  const std::string before = Flash();
  const ToolRun blocked = Pxk({"LOAD", "os.tesk"});
  ExpectRefused(blocked, 162, ResultText(162), before);
  EXPECT_FALSE(Has(blocked, "Writing")) << blocked.out;
  const ToolRun forced = Pxk({"LOAD", "-f", "os.tesk"});
  EXPECT_EQ(forced.exitCode, 0) << forced.out;
  EXPECT_TRUE(Has(forced, "\nDone.\n\n")) << forced.out;
  EXPECT_FALSE(Flash() == before);
}

// In boot mode 1 pxk sends an unsigned container to a secure device; the
// loader refuses it when the load completes, and pxk says why.
TEST_F(PxkContainerLoadRunTest, TheSecureLoadersRefusalOfAnUnsignedContainerIsASecurityError) {
  fixtures::TeskDesc desc = fixtures::FileSystemTeskDesc(kEmmcSecureId);
  desc.signatureBlock = false;
  MakeDevice("emmc-secure");
  SetLoader("boot_mode", "1");
  const std::string before = Flash();
  const ToolRun load = Pxk({"-v1", "LOAD", Put("u.tesk", fixtures::BuildTesk(desc))});
  ExpectRefused(load, 73, ResultText(73), before);
  EXPECT_TRUE(Has(load, "--> TESK Load reports problem with the TESK signature.\n")) << load.out;
}

// A signed container on a secure device goes with its signature trailer
// into the first partition; -q sends it to the second one, after -mt has
// set the loader's test mode.
TEST_F(PxkContainerLoadRunTest, SignedContainerLoadsOnASecureDeviceAndQTargetsTheOtherPartitionAfterTheTestMode) {
  MakeDevice("emmc-secure");
  const ToolRun secure = Pxk({"LOAD", Put("s.tesk", fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcSecureId)))});
  ASSERT_EQ(secure.exitCode, 0) << secure.out;
  EXPECT_TRUE(Has(secure, "\nDone.\n\n")) << secure.out;
  std::string history = History();
  EXPECT_NE(history.find("signature trailer of 560 bytes"), std::string::npos) << history;
  EXPECT_NE(history.find("container loaded into partition 0: 1 runs, 2236 bytes, signed"), std::string::npos)
      << history;

  MakeDevice("emmc");
  // -mt sets the loader's test mode first.
  const ToolRun other =
      Pxk({"-mt3", "LOAD", "-q", Put("c.tesk", fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcId)))});
  ASSERT_EQ(other.exitCode, 0) << other.out;
  history = History();
  const size_t loaded = history.find("container loaded into partition 1:");
  ASSERT_NE(loaded, std::string::npos) << history;
  EXPECT_LT(history.find("ram loader: test mode 0x3"), loaded) << history;
  EXPECT_EQ(history.find("into partition 0"), std::string::npos) << history;
}

// UMP packages on a secure NAND device (boot mode 1 lets the unsigned OS of
// STP type 6 in first): a signature trailer that is all 0xFF or that does
// not verify refuses the load before anything is programmed.
TEST_F(PxkContainerLoadRunTest, UmpPackageSignaturesAreCheckedOnASecureDevice) {
  MakeDevice("nand-secure", {"--password", "pw"});
  SetLoader("boot_mode", "1");
  const ToolRun os =
      Pxk({"-wpw", "LOAD", Put("os.sfi", NandOSPlant(kNandSecureId, {{0x00010002u, 11, 0}}, 0x01000206))});
  ASSERT_EQ(os.exitCode, 0) << os.out;
  struct Case {
    const char* name;
    fixtures::TrailerDesc::Signature signature;
    int code;
  };
  const Case cases[] = {{"blank", fixtures::TrailerDesc::kUnsigned, 124},
                        {"garbage", fixtures::TrailerDesc::kGarbage, 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::UmpPackageFields ump;
    ump.name = c.name;
    fixtures::TrailerDesc trailer;
    trailer.signature = c.signature;
    ump.trailers = {trailer};
    const std::string before = Flash();
    const ToolRun load = Pxk({"-wpw", "-v3", "LOAD", Put("p.ump", fixtures::BuildUmpPackage(ump))});
    ExpectRefused(load, c.code, ResultText(c.code), before);
    EXPECT_TRUE(Has(load, std::string("--> Verifying UMP Signatures.\n--> Could not verify UMP signature of ") +
                              c.name + "\n--> Invalid UMP data.\n"))
        << load.out;
  }
}

// Before a UMP package is placed the OS must name its NDK ABI version.
TEST_F(PxkContainerLoadRunTest, UmpPackagesNeedAnOSThatNamesItsNdkVersion) {
  Put("a.ump", fixtures::BuildUmpPackage(fixtures::UmpPackageFields()));
  struct Case {
    const char* name;
    bool withOS;
    std::vector<fixtures::OsMetricsFields::VersionEntry> versions;
    int code;
    const char* line;
  };
  const Case cases[] = {
      {"no OS anywhere", false, {}, 22, "Cannot load UMP fileimage without an OS."},
      {"OS without the entry", true, {}, 5, "Could not find NDK ABI version entry in OS image."},
      {"NDK version 0", true, {{0u, 11, 0}}, 111, "Cannot load UMP fileimage on an unsupported device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("nand");
    const std::string before = Flash();
    std::vector<std::string> args{"-v1", "LOAD"};
    if (c.withOS) args.push_back(Put("os.sfi", NandOSPlant(kNandId, c.versions)));
    args.push_back("a.ump");
    const ToolRun load = Pxk(args);
    ExpectRefused(load, c.code, ResultText(c.code), before);
    EXPECT_TRUE(Has(load, std::string("--> ") + c.line + "\n")) << load.out;
  }
}

// Packages named on one command line go into the partition in name order;
// one whose CRC word is 0 gets it filled in, so the verify passes.
TEST_F(PxkContainerLoadRunTest, SeveralUmpPackagesLoadInNameOrderAndVerify) {
  MakeDevice("nand");
  std::vector<std::string> args{"LOAD", Put("os.sfi", NandOSPlant(kNandId, {{0x00010002u, 11, 0}}))};
  const char* names[] = {"zeta", "alpha", "beta"};
  uint8_t uuid = 0x40;
  for (const char* name : names) {
    fixtures::UmpPackageFields f;
    f.name = name;
    f.elf = fixtures::BuildUmpElf(3, uuid += 0x10);
    f.crc = name[0] != 'z';
    args.push_back(Put(std::string(name) + ".ump", fixtures::BuildUmpPackage(f)));
  }
  args.push_back("-v");
  const ToolRun load = Pxk(args);
  ASSERT_EQ(load.exitCode, 0) << load.out;
  const ToolRun info = Pxk({"INFO"});
  ASSERT_EQ(info.exitCode, 0) << info.out;
  const size_t alpha = info.out.find("    Name:              alpha\n");
  const size_t beta = info.out.find("    Name:              beta\n");
  const size_t zeta = info.out.find("    Name:              zeta\n");
  ASSERT_NE(zeta, std::string::npos) << info.out;
  EXPECT_LT(alpha, beta) << info.out;
  EXPECT_LT(beta, zeta) << info.out;
}

// LOAD -v compares the UMP partition's device CRC with the packages' bytes.
TEST_F(PxkContainerLoadRunTest, AUmpPartitionStoredWrongFailsTheVerifyWith139) {
  MakeDevice("nand");
  ASSERT_EQ(Pxk({"LOAD", Put("os.sfi", NandOSPlant(kNandId, {{0x00010002u, 11, 0}}))}).exitCode, 0);
  ASSERT_TRUE(SimSucceeds({"fault", device_, "store_wrong cmd=0xFD"}));
  const ToolRun load =
      Pxk({"-v1", "LOAD", Put("a.ump", fixtures::BuildUmpPackage(fixtures::UmpPackageFields())), "-v"});
  EXPECT_EQ(load.exitCode, 139) << load.out;
  EXPECT_TRUE(Has(load, "--> Flash verification failed. File CRC: 0x")) << load.out;
  EXPECT_TRUE(Has(load, "\n\nError: " + std::string(ResultText(139)) + "\n\n")) << load.out;
}

}  // namespace
}  // namespace VTX_PXK
