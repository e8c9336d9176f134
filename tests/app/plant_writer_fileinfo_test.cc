// FILEINFO of the built pxk on plant images the writer made: the same report
// as on the fixture they were read from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "images/plant_file_image.h"
#include "program_run.h"
#include "radio/corvel_plant_reader.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::PlantSegment;

// An empty result means the run failed, so a caller must rule out empty text before comparing two
// reports, or two failed runs would count as equal.
std::string RunFileInfo(const test_support::TempDir& dir, const std::string& file) {
  // The bare file name resolves because the child changes into the test directory before it
  // starts. Standard error is mixed into the output here, so a warning printed for one image only
  // also makes the reports differ.
  const test_support::ProgramOutput run =
      test_support::RunProgramIn(dir, PXK_EXE, {"-nologo", "-v3", "FILEINFO", file}, {});
  if (run.exitCode != 0) return "";
  // Both "written.plant" and the shorter "packed.plant" become "F". The one-character replacement
  // cannot contain the name, so searching on from at + 1 neither loops nor skips a match.
  std::string text = run.out;
  // The report names the file (in the command line and its heading); compare the rest.
  for (size_t at = text.find(file); at != std::string::npos; at = text.find(file, at + 1))
    text.replace(at, file.size(), "F");
  return text;
}

TEST(PlantWriterFileInfoTest, WrittenPlantImagesReportAsTheirFixture) {
  // This reaches the test process only, where the image is loaded and saved below; pxk runs as a
  // separate process and takes nothing from it.
  SetCorvelFileReader(&CorvelPlantReader::Instance());
  fixtures::UmpPackageFields ump;
  ump.name = "radio";
  fixtures::OsImageFields os;
  os.metrics.companion = 1;
  const std::vector<PlantSegment> parts = {
      {kPlantSegmentOS, fixtures::BuildOsImage(os)},
      {kPlantSegmentFileSystem,
       fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000))},
      {kPlantSegmentSwPartList, fixtures::BuildSwPartList({"PART-A"})},
      {kPlantSegmentLabels, fixtures::BuildLabelBody({"a label"})},
      {kPlantSegmentQCNV, fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(32, 0x3C))},
      {kPlantSegmentOSExt, fixtures::BuildOsExtImage(fixtures::OsExtFields())},
      {kPlantSegmentImportTable, {'I', 'm', 'p', ' ', '0', 'x', '1', '\n'}},
      {kPlantSegmentCorvel, CorvelFileFixture().CodeVersion(0x0C010203).Data(0x6000, Bytes(32, 9)).End().bytes()},
      {kPlantSegmentUMP, fixtures::BuildUmpPackage(ump)},
      {kPlantSegmentLDRAppend, fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}})},
  };
  test_support::TempDir dir;
  const Bytes fixture = fixtures::BuildPlantFile(parts, 0x10008);
  // The baseline file gets the built bytes directly, without passing through PlantFileImage, so a
  // fault in loading or saving cannot also change the expected report.
  test_support::WriteFileBytes(dir.File("fixture.plant"), fixture);
  PlantFileImage plant;
  ASSERT_EQ(plant.LoadImageBuffer(fixture.data(), fixture.size()), 0);
  // Both files are saved from the one loaded image, so the second save also depends on the first
  // leaving that image intact.
  ASSERT_EQ(plant.SaveImageFile(dir.File("written.plant").c_str(), PlantFileForm::kPlain), 0);
  ASSERT_EQ(plant.SaveImageFile(dir.File("packed.plant").c_str(), PlantFileForm::kCompressed), 0);

  const std::string expected = RunFileInfo(dir, "fixture.plant");
  // This rejects the empty text of a failed run, which would otherwise let the final comparisons
  // pass with nothing reported.
  ASSERT_NE(expected.find("This is a plant image file.\n"), std::string::npos) << expected;
  // Every part shows in the report, so the comparison covers them all.
  for (const char* part : {"a label", "PART-A", "radio"})
    EXPECT_NE(expected.find(part), std::string::npos) << part << expected;
  EXPECT_EQ(RunFileInfo(dir, "written.plant"), expected);
  // The compressed form must give the very report of the plain one, so FILEINFO may not print
  // anything that depends on how the file is packed.
  EXPECT_EQ(RunFileInfo(dir, "packed.plant"), expected);
}

}  // namespace
}  // namespace VTX_PXK
