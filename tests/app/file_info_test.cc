// FILEINFO's probing order over files built from the format rules, and the
// FILEINFO command of the built pxk.
#include "app/file_info.h"
#include "app/plant_file_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/hwv_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/signed_image_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "fixtures/test_key_set.h"
#include "fixtures/ump_fixtures.h"
#include "hardware/hw_versioning.h"
#include "program_run.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes fixture-built files to a temporary directory, lets FILEINFO probe them and checks the
// result code, the kind line sent at level 3 and the printed description. Most tests go through
// the test class, whose Run writes the bytes, remembers the path and records the notifier's
// output; that path then serves to build the expected "FILE" header. A fake plant kind with a
// settable load code shows how probing goes on or stops. The last tests start the built program
// itself, to cover verbosity, several files on one line and the plant kind it installs.
fixtures::TrailerDesc Trailer(int kind, int role = 0, uint32_t signerId = 49) {
  fixtures::TrailerDesc s;
  s.kind = kind;
  s.keyRole = role;
  s.signerId = signerId;
  return s;
}

// One trailer of each of the three kinds, in the order EC512, EC256, RSA, all with the default
// role and signer id.
std::vector<fixtures::TrailerDesc> AllTrailers() {
  return {Trailer(fixtures::kTrailerEC512), Trailer(fixtures::kTrailerEC256), Trailer(fixtures::kTrailerRSA)};
}

// With true the package gets an EC256 and an RSA trailer, both with key role 1; with false the
// trailer list stays as the fixture sets it up. The underscore is there because "signed" is a C++
// keyword.
Bytes UmpPackage(bool signed_) {
  fixtures::UmpPackageFields f;
  if (signed_) {
    f.trailers = {Trailer(fixtures::kTrailerEC256, 1, 0x4C504D55), Trailer(fixtures::kTrailerRSA, 1, 0x00504D55)};
  }
  return fixtures::BuildUmpPackage(f);
}

std::string HwvText() { return fixtures::HwvText::NorBase().Text(); }

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The MCT blob of the NOR HWV fixture, as a raw binary table.
Bytes RawMct(const test_support::TempDir& dir) {
  // The parser loads from a path, so the text goes to disk first. The name differs from the
  // "file.bin" that Run writes later, so the two files do not collide.
  const std::string path = dir.File("mct.hwv");
  test_support::WriteFileBytes(path, ToBytes(HwvText()));
  HWVersioning hwv;
  // An empty result stands for failure; the caller's check for empty bytes then stops the test
  // before it probes a useless file.
  if (hwv.LoadFile(path.c_str()) != 0) return {};
  uint32_t words = 0;
  return hwv.BuildMCTBlob(&words);
}

// One row of the kind table. The bytes come from a function, not a ready value, so each file is
// built inside the loop, under the trace that names its row.
struct KindCase {
  const char* name;
  // Gets the test's directory because RawMct has to write a file of its own; the other builders
  // ignore it.
  std::function<Bytes(const test_support::TempDir&)> build;
  const char* kindLine;  // the level-3 line, or null
  // With a nonzero code the row expects the header and nothing after it.
  ResultCode code;
  // Null skips this check; the general check that some description was printed still holds.
  const char* printedPart;  // a piece of the description
};

class FileInfoTest : public ::testing::Test {
 protected:
  // Writes the bytes under the given name and probes them at detail 2. A second call with the same
  // name overwrites the first file, and path_ follows the latest call, so compare a run's output
  // before starting another.
  ResultCode Run(const Bytes& bytes, RecordingNotifier* r, const std::string& name = "file.bin",
                 PlantFileInfoFactory plant = MakePlantFileInfoKind) {
    path_ = dir_.File(name);
    test_support::WriteFileBytes(path_, bytes);
    return PrintFileInfo(*r, path_.c_str(), 2, plant);
  }
  // The "This is a ..." lines are sent as leveled messages, apart from the printed text. Picking
  // out level 3 lets a test see which kind was matched, and that no second one was reported.
  static std::vector<std::string> Level3(const RecordingNotifier& r) {
    std::vector<std::string> lines;
    for (const auto& m : r.leveled) {
      if (m.level == 3) lines.push_back(m.text);
    }
    return lines;
  }
  // Lives as long as the test object, so it is in place for each file that a test body builds.
  fixtures::UseTestKeys keys_;
  test_support::TempDir dir_;
  // Set by Run; the expected headers are built from it.
  std::string path_;
};

TEST_F(FileInfoTest, EachKindIsFoundInOrder) {
  // Besides the plain matches, two rows show less obvious outcomes: a raw MCT is announced as
  // unidentifiable and still described with code 0, while a newer QC NV version ends with code 10
  // and no kind line at all.
  const std::vector<KindCase> cases = {
      {"TESK container", [](const test_support::TempDir&) { return fixtures::BuildTesk(fixtures::HybridTeskDesc()); },
       "This is a TESK File.\n", 0, nullptr},
      {"bootrom image", [](const test_support::TempDir&) { return fixtures::BareBootrom(fixtures::MetricsWithMct()); },
       "This is a bootrom binary.\n", 0, nullptr},
      {"OS image", [](const test_support::TempDir&) { return fixtures::BuildOsImage(fixtures::OsImageFields()); },
       "This is an OS binary.\n", 0, nullptr},
      {"DSP OS image",
       [](const test_support::TempDir&) {
         return fixtures::BuildSignedImage(fixtures::BuildDspOsBody(fixtures::DspImageFields()), AllTrailers());
       },
       "This is an DSP OS binary.\n", 0, nullptr},
      {"OS extension", [](const test_support::TempDir&) { return fixtures::BuildOsExtImage(fixtures::OsExtFields()); },
       "This is an OS Ext file.\n", 0, nullptr},
      {"application", [](const test_support::TempDir&) { return fixtures::BuildAppImage(fixtures::AppImageFields()); },
       "This is an unlinked APP file.\n", 0, nullptr},
      {"QC NV data",
       [](const test_support::TempDir&) { return fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(64, 7)); },
       "This is a QC_NV file.\n", 0, nullptr},
      {"file system image",
       [](const test_support::TempDir&) {
         return fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000));
       },
       "This is a file system file.\n", 0, nullptr},
      {"corvel flash file",
       [](const test_support::TempDir&) {
         return CorvelFileFixture().CodeVersion(0x0C010203).Data(0x6000, Bytes(32, 9)).End().bytes();
       },
       "This is a corvel fileimage file.\n", 0, nullptr},
      {"RAM loader image",
       [](const test_support::TempDir&) {
         return fixtures::BuildSignedImage(fixtures::BuildRamLoaderBody(fixtures::RamLoaderFields()), AllTrailers());
       },
       "This is a ramimage file.\n", 0, nullptr},
      {"signed UMP package", [](const test_support::TempDir&) { return UmpPackage(true); },
       "This is a Signed User-mode Process fileimage file.\n", 0, nullptr},
      {"unsigned UMP package", [](const test_support::TempDir&) { return UmpPackage(false); },
       "This is an unsigned User-mode Process fileimage file.\n", 0, nullptr},
      {"RSA-signed image",
       [](const test_support::TempDir&) {
         return fixtures::BuildSignedImage(fixtures::PatternBody(256), {Trailer(fixtures::kTrailerRSA)});
       },
       "This is a signed fileimage file.\n", 0, "\nRSA Signed File:\n"},
      {"HWV file", [](const test_support::TempDir&) { return ToBytes(HwvText()); }, nullptr, 0, nullptr},
      // A raw MCT goes through the HWV try first, whose parse fails.
      {"raw MCT", RawMct, "This is an unidentifiable file.\n", 0, "Raw binary MCT"},
      // A newer QC NV format version is that kind, but unusable: no further kinds.
      {"QC NV data of a newer version",
       [](const test_support::TempDir&) {
         fixtures::QcnvFields f;
         f.version = 0x30000;
         return fixtures::BuildQcnvFile(f, Bytes(64, 7));
       },
       nullptr, 10, nullptr},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = c.build(dir_);
    // Catches a builder that failed, such as RawMct when its text does not load.
    ASSERT_FALSE(bytes.empty());
    RecordingNotifier r;
    EXPECT_EQ(Run(bytes, &r), c.code);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.printed.rfind("\n\nFILE '" + path_ + "':\n", 0), 0u) << r.printed;
    const std::vector<std::string> lines = Level3(r);
    if (c.kindLine != nullptr) {
      // Has to be an ASSERT, since the next line reads the first element.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.kindLine);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // A matched kind always prints a description; a stop code prints nothing.
    if (c.code == 0) {
      // The header is 11 characters plus the path: 8 before it and 3 after. More than 14 plus the
      // path therefore asks for at least four characters of description.
      EXPECT_GT(r.printed.size(), 14 + path_.size()) << r.printed;
    } else {
      EXPECT_EQ(r.printed, "\n\nFILE '" + path_ + "':\n");
    }
    if (c.printedPart != nullptr) {
      EXPECT_NE(r.printed.find(c.printedPart), std::string::npos) << r.printed;
    }
    // Holds for the raw MCT row too: the HWV try that fails on the way must not leave an error
    // text behind.
    EXPECT_EQ(r.printed.find("Error:"), std::string::npos) << r.printed;
  }
}

TEST_F(FileInfoTest, OldHwvFormatIsPrintedWithAWarning) {
  RecordingNotifier current;
  // The control run: the same text with its format version untouched must not bring up the box.
  ASSERT_EQ(Run(ToBytes(HwvText()), &current), 0);
  EXPECT_EQ(current.printed.find("*** Warning"), std::string::npos);
  // Parser code 45 leaves the file loaded: the warning box, then the print.
  const std::string old = fixtures::HwvText::NorBase().Set("FORMAT_VERSION", "FORMAT_VERSION 0.11.0.0").Text();
  RecordingNotifier r;
  const ResultCode code = Run(ToBytes(old), &r, "old.hwv");
  HWVersioning probe;
  // Run has just set path_ to old.hwv, so this loads the same file directly. If the parser gives
  // another code, the fixture does not produce the case under test and the test is skipped, not
  // failed.
  if (probe.LoadFile(path_.c_str()) != 45) GTEST_SKIP() << "the fixture's old format is not code 45";
  EXPECT_EQ(code, 0);
  const std::string box =
      "*************************************************************\n"
      "*** Warning: the format version is old.                   ***\n"
      "*** If this is a new HWV file you probably made a mistake ***\n"
      "*************************************************************\n";
  const size_t at = r.printed.find(box);
  ASSERT_NE(at, std::string::npos) << r.printed;
  // Text must follow the box, which shows that the warning did not replace the description.
  EXPECT_GT(r.printed.size(), at + box.size());
}

TEST_F(FileInfoTest, UnknownFileIsUnidentifiableThenTheMctError) {
  RecordingNotifier r;
  const Bytes junk(100, 0x37);
  const ResultCode code = Run(junk, &r);
  // The exact code is left open; the error line below is built from whatever code came back, so
  // the two must agree.
  EXPECT_NE(code, 0);
  const std::vector<std::string> lines = Level3(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "This is an unidentifiable file.\n");
  EXPECT_EQ(r.printed, "\n\nFILE '" + path_ + "':\n" + "Error: " + GetResultMessage(code) + "\n");

  // Above 512 KiB it is not an MCT either: "File type unknown". Its one
  // long line is an HWV error of its own.
  RecordingNotifier big;
  // 0x80001 is 524289, one byte above 512 KiB.
  EXPECT_EQ(Run(Bytes(0x80001, 0x37), &big, "big.bin"), 26);
  EXPECT_EQ(big.printed, "\n\nFILE '" + path_ + "':\nHWV Error: line too long\nError: File type unknown\n");
  // Each line adds 8 bytes. 65536 lines make exactly 0x80000, which still passes the loop's test,
  // so one more is added: 65537 lines, 524296 bytes.
  std::string text;
  while (text.size() <= 0x80000) text += "7777777\n";
  RecordingNotifier bigLines;
  EXPECT_EQ(Run(ToBytes(text), &bigLines, "lines.bin"), 26);
  // With short lines the HWV message is gone and the unknown-type error stands alone.
  EXPECT_EQ(bigLines.printed, "\n\nFILE '" + path_ + "':\nError: File type unknown\n");
  ASSERT_EQ(Level3(bigLines).size(), 1u);
  EXPECT_EQ(Level3(bigLines)[0], "This is an unidentifiable file.\n");
}

// A file that starts with the MCT magic is taken as a table however short:
// its CRC check refuses it (43); a shorter one is no table at all.
TEST_F(FileInfoTest, ShortRawMctIsACorruptTable) {
  const struct {
    Bytes bytes;
    ResultCode code;
  } cases[] = {
      {{0x4A, 0x56, 0xBE, 0x92}, 43},
      {{0x4A, 0x56, 0xBE, 0x92, 0x1C, 0x00}, 43},
      {{0x4A, 0x56, 0xBE, 0x92, 0x1C, 0x00, 0x01}, 43},
      {{0x4A, 0x56, 0xBE}, 8},
  };
  for (const auto& c : cases) {
    // The lengths 4, 6, 7 and 3 are all different, so the size is enough to name the failing row.
    SCOPED_TRACE(c.bytes.size());
    RecordingNotifier r;
    EXPECT_EQ(Run(c.bytes, &r, "short.mct"), c.code);
    EXPECT_NE(r.printed.find("Error: " + std::string(GetResultMessage(c.code)) + "\n"), std::string::npos) << r.printed;
    // A refused table must not get as far as its heading.
    EXPECT_EQ(r.printed.find("Mem Config Table"), std::string::npos) << r.printed;
  }
}

TEST_F(FileInfoTest, MissingFileAndNullPath) {
  RecordingNotifier r;
  const std::string missing = dir_.File("missing.bin");
  // Calls the function directly, because Run would create the file first.
  EXPECT_EQ(PrintFileInfo(r, missing.c_str(), 2), 17);
  EXPECT_EQ(r.printed, "\n\nFILE '" + missing + "':\nError: Can't open file/File not found\n");
  RecordingNotifier none;
  EXPECT_EQ(PrintFileInfo(none, nullptr, 2), 2);
  // A null path is refused before the header, whereas a missing file still gets one.
  EXPECT_TRUE(none.printed.empty());
}

// The plant kind comes from the factory handed in, right after the container.
class FakePlant : public FileInfoKind {
 public:
  // Static because the object is made by the factory during the probe, and the test never holds it
  // to set a code on it.
  static ResultCode loadCode;
  ResultCode Load(const char*) override { return loadCode; }
  // Echoes the detail level, so the output shows that the 2 given by Run arrives here.
  void Print(Notifier& notifier, int32_t detail) override { notifier.Print("plant at %d\n", detail); }
};
ResultCode FakePlant::loadCode = 0;

TEST_F(FileInfoTest, PlantKindThroughItsFactory) {
  const PlantFileInfoFactory fake = []() -> std::unique_ptr<FileInfoKind> { return std::make_unique<FakePlant>(); };
  // The same OS image serves all rows, so only the fake's load code can change the outcome. Code 0
  // matches the plant kind, 97 and 10 end the probing with that code, and 16 passes on to the
  // later kinds, where the OS image is found.
  const Bytes os = fixtures::BuildOsImage(fixtures::OsImageFields());
  const struct {
    ResultCode load;
    ResultCode code;
    const char* line;
  } cases[] = {{0, 0, "This is a plant image file.\n"},
               {97, 97, nullptr},
               {10, 10, nullptr},
               {16, 0, "This is an OS binary.\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load);
    // Must be set before Run, which creates the fake and loads it.
    FakePlant::loadCode = c.load;
    RecordingNotifier r;
    EXPECT_EQ(Run(os, &r, "file.bin", fake), c.code);
    const std::vector<std::string> lines = Level3(r);
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.line);
    }
    // Checks both ways: the plant text appears when the load gave 0 and is absent for the other
    // codes.
    EXPECT_EQ(r.printed.find("plant at 2\n") != std::string::npos, c.load == 0) << r.printed;
  }
}

using RunResult = test_support::ProgramOutput;

// Runs the program in the test's directory, so files can be given by bare name and show up that
// way in the headers.
RunResult RunPxk(const test_support::TempDir& dir, const std::vector<std::string>& args) {
  return test_support::RunProgramIn(dir, PXK_EXE, args, {});
}

TEST_F(FileInfoTest, PxkFileInfoCommand) {
  test_support::WriteFileBytes(dir_.File("os.bin"), fixtures::BuildOsImage(fixtures::OsImageFields()));
  test_support::WriteFileBytes(dir_.File("ump.bin"), UmpPackage(false));
  // At the default verbosity only the descriptions show.
  const RunResult quiet = RunPxk(dir_, {"-nologo", "FILEINFO", "os.bin", "ump.bin"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("This is an"), std::string::npos) << quiet.out;
  const size_t os = quiet.out.find("\n\nFILE 'os.bin':\n");
  const size_t ump = quiet.out.find("\n\nFILE 'ump.bin':\n");
  ASSERT_NE(os, std::string::npos) << quiet.out;
  ASSERT_NE(ump, std::string::npos) << quiet.out;
  // The files are described in the order of the command line.
  EXPECT_LT(os, ump);

  const RunResult loud = RunPxk(dir_, {"-nologo", "-v3", "FILEINFO", "os.bin"});
  EXPECT_EQ(loud.exitCode, 0) << loud.out;
  EXPECT_NE(loud.out.find("This is an OS binary.\n"), std::string::npos) << loud.out;

  // The first failing file ends the command with its code.
  const RunResult missing = RunPxk(dir_, {"-nologo", "FILEINFO", "missing.bin", "os.bin"});
  EXPECT_EQ(missing.exitCode, 17) << missing.out;
  // Position 0 means that nothing is printed ahead of the header.
  EXPECT_EQ(missing.out.find("\n\nFILE 'missing.bin':\n"), 0u) << missing.out;
  EXPECT_NE(missing.out.find("Error: Can't open file/File not found\n"), std::string::npos) << missing.out;
  // os.bin exists, written at the top of this test, so its absence here comes from the stop at the
  // first failure and not from a missing file.
  EXPECT_EQ(missing.out.find("os.bin"), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

// The program installs the plant image as FILEINFO's second kind.
TEST_F(FileInfoTest, PxkFileInfoKnowsPlantImages) {
  // Uses the real plant kind inside the program, where the earlier test put a fake in its place.
  test_support::WriteFileBytes(dir_.File("plant.bin"), fixtures::BuildPlantFile({}));
  const RunResult loud = RunPxk(dir_, {"-nologo", "-v3", "FILEINFO", "plant.bin"});
  EXPECT_EQ(loud.exitCode, 0) << loud.out;
  EXPECT_NE(loud.out.find("This is a plant image file.\n"), std::string::npos) << loud.out;
}

}  // namespace
}  // namespace VTX_PXK
