// Plant images that do not fit or are malformed, through the built pxk:
// what LOAD answers before the device is touched (the plant file's own
// format checks and the checks of the parts it bundles against each other),
// what FILEINFO makes of them, and how the hardware-version rules of a
// plant OS are judged against the simulated device's bootrom.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/signed_image_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using ToolRun = test_support::ProgramOutput;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void PutU32(Bytes* out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

/// Where the simulated NOR model's OS starts. Its
/// bootrom reports band mask 0x00FF and two hardware-version pairs: from its
/// table "Board Revision" (class 1) = 1, from its metrics "CPU Version"
/// (class 2) = 1.
constexpr uint32_t kNorOSStart = 0x01010000u;

/// An unsigned OS for the NOR model with the hardware-version `rules`.
fixtures::OsImageFields NorOS(const std::vector<Bytes>& rules = {}) {
  fixtures::OsImageFields f;
  f.start = kNorOSStart;
  f.bodySize = 0x6000;
  fixtures::TrailerDesc blank;
  blank.signature = fixtures::TrailerDesc::kUnsigned;
  f.trailers = {blank};
  f.metrics.hardwareId = kNorId;
  f.metrics.bands = 1;
  f.metrics.hwv = rules;
  return f;
}

Bytes NorOSImage(const std::vector<Bytes>& rules = {}) { return fixtures::BuildOsImage(NorOS(rules)); }

class PxkLoadPlantTest : public test_support::SimRunTest {
 protected:
  PxkLoadPlantTest() { serial = 31; }
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    MakeDevice("nor");
  }
  /// True when the device's history shows that pxk never opened it.
  bool Untouched() { return !Has(test_support::ReadWholeFile(device_), "channel 0 opened"); }
};

/// Malformed plant files of every kind the reader refuses.
struct Malformed {
  const char* name;
  Bytes file;
  int code;
  const char* message;
};

std::vector<Malformed> MalformedPlantFiles() {
  const Bytes os = NorOSImage();
  const Bytes good = fixtures::BuildPlantFile({{2, os}});
  Bytes flipped = good;
  flipped[8 + 12 + 100] ^= 0x01;  // a byte of the OS payload
  Bytes appended = good;
  appended.insert(appended.end(), {0x00, 0x00, 0x00, 0x00});
  Bytes tooShort = fixtures::BuildPlantFile({{2, os}});
  PutU32(&tooShort, 12, 15);  // the OS segment's length field below 16
  Bytes pastEnd = fixtures::BuildPlantFile({{2, os}});
  PutU32(&pastEnd, 12, static_cast<uint32_t>(os.size() + 16 + 64));
  fixtures::CompressedPlantFields afterSkipped;
  afterSkipped.leading = {{0, {}}};
  fixtures::CompressedPlantFields tiny;
  tiny.statedSize = 7;
  fixtures::CompressedPlantFields cut;
  cut.streamCut = 20;
  const Bytes nestedInner = fixtures::BuildPlantFile({{16, {1, 0, 0, 0, 0x40, 0, 0, 0}}});
  const Bytes truncatedFs = {'F', 'S'};
  // An OS of a metrics format this program does not know yet: the OS part
  // refuses itself, and the parse ends there.
  fixtures::OsImageFields metrics4 = NorOS();
  metrics4.metrics.version = 0x00040000u;
  return {
      {"a version one above the highest", fixtures::BuildPlantFile({}, 0x10009), 10,
       "ERROR: This loader software is too old for this device. Please use a newer version.\n"},
      {"another magic", fixtures::BuildPlantFile({}, 0x10000, true, 0x59AB797Eu), 16, "ERROR: File not valid\n"},
      {"segment type 8", fixtures::BuildPlantFile({{8, {1, 2, 3, 4}}}), 26, "ERROR: File type unknown\n"},
      {"segment type 19", fixtures::BuildPlantFile({{19, {1, 2, 3, 4}}}), 26, "ERROR: File type unknown\n"},
      {"a segment shorter than its head", tooShort, 16, "ERROR: File not valid\n"},
      {"a segment reaching past the data", pastEnd, 16, "ERROR: File not valid\n"},
      {"no end segment", fixtures::BuildPlantFile({{2, os}}, 0x10000, false), 16, "ERROR: File not valid\n"},
      {"a flipped byte", flipped, 45, "ERROR: The file has a bad CRC.\n"},
      {"bytes after the end segment", appended, 45, "ERROR: The file has a bad CRC.\n"},
      {"a compressed segment after a skipped one", fixtures::BuildCompressedPlantFile(good, afterSkipped), 16,
       "ERROR: File not valid\n"},
      {"a compressed segment inside the compressed body", fixtures::BuildCompressedPlantFile(nestedInner), 16,
       "ERROR: File not valid\n"},
      {"a compressed body with a bad CRC", fixtures::BuildCompressedPlantFile(flipped), 45,
       "ERROR: The file has a bad CRC.\n"},
      {"a stated size below the header", fixtures::BuildCompressedPlantFile(good, tiny), 16, "ERROR: File not valid\n"},
      {"a cut zlib stream", fixtures::BuildCompressedPlantFile(good, cut), 16, "ERROR: File not valid\n"},
      {"an OS part of a newer metrics format", fixtures::BuildPlantFile({{2, fixtures::BuildOsImage(metrics4)}}), 10,
       "ERROR: This loader software is too old for this device. Please use a newer version.\n"},
      {"a file-system part that is not one", fixtures::BuildPlantFile({{3, truncatedFs}}), 16,
       "ERROR: File not valid\n"},
  };
}

// LOAD reads the whole plant file before the device; a file the reader
// refuses ends the run with the reader's code and its message, and the
// device is never opened.
TEST_F(PxkLoadPlantTest, MalformedPlantFilesEndLoadWithTheReadersCodeBeforeTheDevice) {
  for (const Malformed& c : MalformedPlantFiles()) {
    SCOPED_TRACE(c.name);
    const ToolRun load = Pxk({"-IG", "LOAD", Put("bad.sfi", c.file)});
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    EXPECT_TRUE(Has(load.out, c.message)) << load.out;
    EXPECT_FALSE(Has(load.out, "Connecting to Bootrom")) << load.out;
    EXPECT_TRUE(Untouched());
  }
}

// Files the reader accepts although they look odd: only a header and an end
// segment, the highest version, skipped segment types, a compressed segment
// that says it is not compressed, and the compressed form itself.
TEST_F(PxkLoadPlantTest, OddButValidPlantFilesAreReportedAsPlantImagesByFileInfo) {
  const Bytes os = NorOSImage();
  const Bytes withOS = fixtures::BuildPlantFile({{2, os}});
  fixtures::CompressedPlantFields notCompressed;
  notCompressed.flags = 0;
  const struct {
    const char* name;
    Bytes file;
    bool holdsOS;
  } cases[] = {
      {"header and end segment", fixtures::BuildPlantFile({}), false},
      {"the highest version", fixtures::BuildPlantFile({}, 0x10008), false},
      {"segment types 0 and -1", fixtures::BuildPlantFile({{0, {1, 2, 3}}, {0xFFFFFFFFu, {}}, {2, os}}), true},
      {"a compressed OS", fixtures::BuildCompressedPlantFile(withOS), true},
      {"a type-16 segment with bit 0 clear", fixtures::BuildPlantFile({{16, {0, 0, 0, 0, 0x40, 0, 0, 0}}, {2, os}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Put("odd.sfi", c.file);
    const ToolRun info = Pxk({"-v3", "FILEINFO", file});
    EXPECT_EQ(info.exitCode, 0) << info.out;
    EXPECT_TRUE(Has(info.out, "\n\nFILE 'odd.sfi':\n")) << info.out;
    EXPECT_TRUE(Has(info.out, "This is a plant image file.\n")) << info.out;
    EXPECT_EQ(Has(info.out, "    Hardware ID:       0x7E000100"), c.holdsOS) << info.out;
    EXPECT_FALSE(Has(info.out, "Error:")) << info.out;
  }
}

// FILEINFO stops at a plant file of a newer format version with code 10 and
// no message of its own; a plant file with a bad CRC is not a plant image to
// FILEINFO, which goes on through the other kinds.
TEST_F(PxkLoadPlantTest, FileInfoStopsAtANewerPlantVersionAndPassesOverABadCrc) {
  const ToolRun newer = Pxk({"-v3", "FILEINFO", Put("newer.sfi", fixtures::BuildPlantFile({}, 0x10009))});
  EXPECT_EQ(newer.exitCode, 10) << newer.out;
  EXPECT_FALSE(Has(newer.out, "This is a plant image file.")) << newer.out;
  EXPECT_FALSE(Has(newer.out, "Error:")) << newer.out;
  EXPECT_FALSE(Has(newer.out, "This is an unidentifiable file.")) << newer.out;

  Bytes crc = fixtures::BuildPlantFile({{2, NorOSImage()}});
  crc[8 + 12 + 100] ^= 0x01;
  const ToolRun bad = Pxk({"-v3", "FILEINFO", Put("crc.sfi", crc)});
  EXPECT_NE(bad.exitCode, 0) << bad.out;
  EXPECT_FALSE(Has(bad.out, "This is a plant image file.")) << bad.out;
  EXPECT_TRUE(Has(bad.out, "This is an unidentifiable file.\n")) << bad.out;
  EXPECT_TRUE(Has(bad.out, "\nError: ")) << bad.out;
}

// The parts of a plant file are checked against each other as they are
// gathered: a DSP OS for other hardware than the OS, LDR append data for an
// OS without a companion binary, a file system and an OS of different
// file-system families (in either order), a secondary-processor flash file
// that does not list the OS's hardware. Each ends the run with the line breaks of the
// end of the files, "ERROR: " and the code's message, before the device.
TEST_F(PxkLoadPlantTest, PartsThatDoNotFitEachOtherEndLoadBeforeTheDevice) {
  fixtures::TrailerDesc blank;
  blank.signature = fixtures::TrailerDesc::kUnsigned;
  fixtures::DspImageFields otherDsp;
  otherDsp.kernelHardwareId = 0x7E000200u;
  const Bytes dsp = fixtures::BuildSignedImage(fixtures::BuildDspOsBody(otherDsp), {blank});
  const Bytes ldr = fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}});
  CorvelFileFixture corvel;
  corvel.CodeVersion(0x0C010203).Configuration({0x7E000105u}, {{0x0, 0x6000, 4}}, 2).Data(0x0, Bytes(64, 0x5A)).End();
  const Bytes os = NorOSImage();
  const std::string osFile = Put("os.bin", os);
  // An OS of file-system family 7; the file system is of family 4 and also
  // suits family 3.
  fixtures::OsImageFields family7 = NorOS();
  family7.metrics.fsCode = 0x07000000u;
  const Bytes os7 = fixtures::BuildOsImage(family7);

  fixtures::FsImageFields fsFields;
  fsFields.sectorCount = 2;
  const Bytes fs = fixtures::BuildFsImageFile(fsFields, fixtures::BuildFsSectors(2, fsFields.sectorSize));
  const char* kFsMismatch =
      "\n\nERROR: The specified file system is incompatible with this device (OS FS version mismatch).\n";
  const struct {
    const char* name;
    std::vector<std::string> files;
    int code;
    const char* message;
  } cases[] = {
      {"a DSP OS of other hardware",
       {Put("dsp.sfi", fixtures::BuildPlantFile({{2, os}, {14, dsp}}))},
       21,
       "\n\nERROR: This OS does not match this device!\n"},
      {"a DSP OS of other hardware after an OS file",
       {osFile, Put("dsp2.sfi", fixtures::BuildPlantFile({{14, dsp}}))},
       21,
       "\n\nERROR: This OS does not match this device!\n"},
      {"LDR append data for an OS without one",
       {Put("ldr.sfi", fixtures::BuildPlantFile({{2, os}, {18, ldr}}))},
       116,
       "\n\nERROR: LDR Append data found but not supported by OS\n"},
      {"a file system the OS does not take",
       {Put("fs.sfi", fixtures::BuildPlantFile({{2, os7}, {3, fs}}))},
       79,
       kFsMismatch},
      {"an OS that does not take the file system given before it",
       {Put("fs.bin", fs), Put("os7.bin", os7)},
       79,
       kFsMismatch},
      {"a flash file that does not list the OS's hardware",
       {Put("cvl.sfi", fixtures::BuildPlantFile({{2, os}, {4, corvel.bytes()}}))},
       72,
       "\n\nERROR: iDEN binary does not support this device.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-IG", "LOAD"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const ToolRun load = Pxk(args);
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    EXPECT_TRUE(Has(load.out, c.message)) << load.out;
    EXPECT_FALSE(Has(load.out, "Connecting to Bootrom")) << load.out;
    EXPECT_TRUE(Untouched());
  }
}

// The OS of a plant file must be among the platforms its secondary-processor
// flash file lists, with the low byte 5; a list longer than 10 counts as
// none. A list that holds it lets the run go on to the device.
TEST_F(PxkLoadPlantTest, APlantOSMustBeAmongTheFlashFilesPlatforms) {
  constexpr uint32_t kRadioOS = 0x7E000105u;
  std::vector<uint32_t> twelve;
  for (uint32_t i = 0; i < 12; ++i) twelve.push_back(0x7E000005u + (i << 8));
  const struct {
    const char* name;
    uint32_t osId;
    std::vector<uint32_t> platforms;
    bool refused;
  } cases[] = {
      {"listed", kRadioOS, {0x7E000305u, kRadioOS}, false},
      {"not listed", kRadioOS, {0x7E000305u}, true},
      {"listed among twelve", kRadioOS, twelve, true},
      {"listed but not of low byte 5", kNorId, {kNorId}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::OsImageFields os = NorOS();
    os.metrics.hardwareId = c.osId;
    CorvelFileFixture corvel;
    corvel.CodeVersion(0x0C010203).Configuration(c.platforms, {{0x0, 0x6000, 4}}, 2).Data(0x0, Bytes(64, 0x5A)).End();
    const std::string file =
        Put("cvl.sfi", fixtures::BuildPlantFile({{2, fixtures::BuildOsImage(os)}, {4, corvel.bytes()}}));
    const ToolRun load = Pxk({"-IG", "LOAD", file});
    EXPECT_EQ(Has(load.out, "\n\nERROR: iDEN binary does not support this device.\n"), c.refused) << load.out;
    EXPECT_EQ(Has(load.out, "Connecting to Bootrom"), !c.refused) << load.out;
    if (c.refused) {
      EXPECT_EQ(load.exitCode, 72) << load.out;
    }
  }
}

// A plant OS whose hardware-version rules the device's bootrom does not meet
// is refused on the device: each failing class is named with the bootrom's
// value and the valid ranges at the default verbosity, and the code says
// whether the hardware is too old, too new, between ranges, missing a
// required class or carrying one the OS does not allow. Nothing is written.
TEST_F(PxkLoadPlantTest, HardwareVersionRulesOfAPlantOSAreJudgedAgainstTheBootrom) {
  const std::string name = "'Board Revision      ' (ID=0001)";
  const struct {
    const char* name;
    std::vector<Bytes> rules;
    int code;
    std::string lines;
  } cases[] = {
      {"below the only range",
       {{1, 0, 2, 3}},
       67,
       "--> HWV class version mismatch. Class Name: " + name +
           ".\n--> Bootrom value is 0x01.\n"
           "--> Valid range is 0x02-0x03.\n"},
      {"above the only range",
       {{1, 0, 0, 0}},
       68,
       "--> HWV class version mismatch. Class Name: " + name +
           ".\n--> Bootrom value is 0x01.\n"
           "--> Valid range is 0x00-0x00.\n"},
      {"between two ranges",
       {{1, 0, 0, 0}, {1, 0, 2, 3}},
       130,
       "--> HWV class version mismatch. Class Name: " + name +
           ".\n--> Bootrom value is 0x01.\n"
           "--> Valid ranges are:\n--> 0x00-0x00\n--> 0x02-0x03\n"},
      {"a required class the bootrom lacks",
       {{1, 0, 1, 1}, {5, 1, 4, 9}},
       66,
       "--> HWV class required but not found in bootrom. Class Name: 'CPU Family          ' (ID=0005). "
       "Valid range is 0x04-0x09\n"},
      {"the pair of the bootrom's metrics table",
       {{1, 0, 1, 1}, {2, 0, 3, 4}},
       67,
       "--> HWV class version mismatch. Class Name: 'CPU Version         ' (ID=0002).\n--> Bootrom value is 0x01.\n"
       "--> Valid range is 0x03-0x04.\n"},
      {"the table's pair is judged before the metrics'",
       {{2, 0, 0, 0}, {1, 0, 2, 2}},
       67,
       "--> HWV class version mismatch. Class Name: " + name +
           ".\n--> Bootrom value is 0x01.\n"
           "--> Valid range is 0x02-0x02.\n"},
      {"a class the OS does not allow",
       {{1, 2, 0, 9}},
       55,
       "--> HWV class is not allowed but was found in bootrom. Class Name: " + name + ".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolRun load = Pxk({"-IG", "LOAD", Put("hwv.sfi", fixtures::BuildPlantFile({{2, NorOSImage(c.rules)}}))});
    EXPECT_EQ(load.exitCode, c.code) << load.out;
    EXPECT_TRUE(Has(load.out, c.lines)) << load.out;
    EXPECT_EQ(test_support::CountOf(load.out, "HWV class"), 1u) << load.out;
    EXPECT_FALSE(Has(test_support::ReadWholeFile(device_), "region complete")) << "nothing programmed";
  }
  // Rules the bootrom meets, or a list that ends at once, let the OS load.
  for (const std::vector<Bytes>& rules : {std::vector<Bytes>{{1, 0, 1, 1}}, std::vector<Bytes>{{0xFF, 0, 0, 0}}}) {
    const ToolRun load = Pxk({"-IG", "LOAD", Put("fit.sfi", fixtures::BuildPlantFile({{2, NorOSImage(rules)}}))});
    EXPECT_EQ(load.exitCode, 0) << load.out;
    EXPECT_FALSE(Has(load.out, "HWV class")) << load.out;
  }
}

// An OS whose band mask shares no bit with the bootrom's is refused with 52
// and both masks in decimal.
TEST_F(PxkLoadPlantTest, AnOSOfOtherBandsIsRefusedWithBothMasks) {
  fixtures::OsImageFields f = NorOS();
  f.metrics.bands = 0x0300;
  const ToolRun load =
      Pxk({"-IG", "LOAD", Put("bands.sfi", fixtures::BuildPlantFile({{2, fixtures::BuildOsImage(f)}}))});
  EXPECT_EQ(load.exitCode, 52) << load.out;
  EXPECT_TRUE(
      Has(load.out, "--> Supported network frequencies mask value does not match. OS is 768, Bootrom is: 255\n"))
      << load.out;
  EXPECT_TRUE(Has(load.out, "\n\nError: OS band map does not match device's\n\n")) << load.out;
}

// A plant DSP OS is checked against the bootrom's hardware id on the device:
// bytes 0, 1 and 3 must match (byte 2 is not compared).
TEST_F(PxkLoadPlantTest, APlantDSPOSIsCheckedAgainstTheBootromsHardwareId) {
  fixtures::TrailerDesc blank;
  blank.signature = fixtures::TrailerDesc::kUnsigned;
  const struct {
    uint32_t kernelId;
    bool refused;
  } cases[] = {{0x7E000200u, true}, {0x7F000100u, true}, {0x7E000101u, true}, {0x7E330100u, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernelId);
    fixtures::DspImageFields dsp;
    dsp.kernelHardwareId = c.kernelId;
    const Bytes image = fixtures::BuildSignedImage(fixtures::BuildDspOsBody(dsp), {blank});
    const ToolRun load = Pxk({"-IG", "LOAD", Put("dsp.sfi", fixtures::BuildPlantFile({{14, image}}))});
    EXPECT_EQ(Has(load.out, "--> DSPOS not appropriate for bootrom.\n"), c.refused) << load.out;
    if (c.refused) {
      EXPECT_EQ(load.exitCode, 21) << load.out;
      EXPECT_TRUE(Has(load.out, "\n\nError: This OS does not match this device!\n\n")) << load.out;
    } else {
      EXPECT_NE(load.exitCode, 21) << load.out;  // the plain NOR model then has no DSP OS region to map it to
    }
    EXPECT_FALSE(Has(test_support::ReadWholeFile(device_), "region complete")) << "nothing programmed";
  }
}

// UMP segments are read under the lowest format version too, and a later
// segment of the same partition name replaces the earlier one.
TEST_F(PxkLoadPlantTest, ALaterUMPSegmentOfTheSameNameReplacesTheEarlierOne) {
  fixtures::UmpPackageFields first, second;
  second.version = 0x00010005;
  const Bytes file = fixtures::BuildPlantFile(
      {{17, fixtures::BuildUmpPackage(first)}, {17, fixtures::BuildUmpPackage(second)}}, 0x10000);
  const ToolRun info = Pxk({"FILEINFO", Put("umps.sfi", file)});
  EXPECT_EQ(info.exitCode, 0) << info.out;
  EXPECT_EQ(test_support::CountOf(info.out, "\nUMP File\n    Name: app\n"), 1u) << info.out;
  EXPECT_TRUE(Has(info.out, "    Version: 1.5\n")) << info.out;
  EXPECT_FALSE(Has(info.out, "    Version: 1.2\n")) << info.out;
}

}  // namespace
}  // namespace VTX_PXK
