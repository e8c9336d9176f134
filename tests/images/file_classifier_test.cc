#include "images/file_classifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_image_fixture.h"
#include "image_fixtures.h"
#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/os_file_image.h"
#include "images/plant_file_image.h"
#include "images/tesk_file_image.h"
#include "images/ump_file_image.h"
#include "platform/input_file.h"
#include "plant_fixture.h"
#include "temp_dir.h"
#include "ump_fixture.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

/// A sparse file of `size` bytes whose first bytes are `head`: no disk
/// space, whatever its size.
std::string SparseFile(const test_support::TempDir& dir, const std::string& name, uint64_t size, const Bytes& head) {
  const std::string path = dir.Write(name, head);
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

// A file of no known kind is refused by every LOAD kind after its head
// alone: 2 GiB, of which only a few KiB are read.
TEST(FileClassifierTest, HugeFileOfNoKnownKindIsRefusedFromItsHead) {
  test_support::TempDir dir;
  const std::string path = SparseFile(dir, "unknown.bin", 2ull << 30, Bytes{'J', 'U', 'N', 'K', 'J', 'U', 'N', 'K'});
  const uint64_t before = InputBytesRead();
  const FileClassifier classifier(path.c_str());
  EXPECT_TRUE(classifier.Head().opened);
  EXPECT_EQ(classifier.Head().size, 2ull << 30);
  for (FileKind kind : kLoadFileKinds) EXPECT_FALSE(classifier.MayBe(kind)) << static_cast<int>(kind);
  for (FileKind kind : {FileKind::kBootrom, FileKind::kApp, FileKind::kRamImage, FileKind::kSignedUMP,
                        FileKind::kSigned})
    EXPECT_FALSE(classifier.MayBe(kind)) << static_cast<int>(kind);
  EXPECT_LE(InputBytesRead() - before, FileHead::kHeadBytes + FileHead::kTailBytes);

  // Each kind's own load refuses it the same way, without reading it.
  OSFileImage os;
  EXPECT_EQ(os.LoadImageFile(path.c_str(), nullptr), 16);
  UMPFileImage ump;
  EXPECT_EQ(ump.LoadImageFileQuiet(path.c_str()), 16);
  FileSystemImage fs;
  EXPECT_EQ(fs.LoadImageFileQuiet(path.c_str()), 16);
  DSPOSFileImage dspos;
  EXPECT_EQ(dspos.LoadImageFileQuiet(path.c_str()), 16);
  PlantFileImage plant;
  EXPECT_EQ(plant.LoadImageFile(path.c_str(), nullptr, 0, 0), 16);
  EXPECT_LE(InputBytesRead() - before, 64u * 1024);
}

// A large plant file tried first as a signed container (FILEINFO's first
// kind) is refused by the container after its head alone, so the plant try
// that follows is the only read of the whole file.
TEST(FileClassifierTest, ContainerTryOfLargePlantFileReadsOnlyItsHead) {
  test_support::TempDir dir;
  const std::string path = SparseFile(dir, "plant.bin", 1ull << 30, fixtures::BuildPlantFile({}));
  const uint64_t before = InputBytesRead();
  TESKFileImage container;
  EXPECT_EQ(container.OpenFile(path.c_str(), nullptr), Result::kHeadersInvalid);
  EXPECT_LE(InputBytesRead() - before, 64u * 1024);
  EXPECT_TRUE(FileClassifier(path.c_str()).MayBe(FileKind::kPlant));
}

// A file of a known kind stays possible as its kind, and the kinds whose
// head it does not show are ruled out.
TEST(FileClassifierTest, KnownKindsAreKeptAndOthersRuledOut) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    Bytes bytes;
    FileKind kind;
  } cases[] = {
      {"os.bin", fixtures::BuildOsImage(fixtures::OsImageFields()), FileKind::kOS},
      {"ump.bin", fixtures::BuildUmpPackage(fixtures::UmpPackageFields()), FileKind::kUMP},
      {"fs.bin", fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000)),
       FileKind::kFileSystem},
      {"plant.bin", fixtures::BuildPlantFile({}), FileKind::kPlant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileClassifier classifier(dir.Write(c.name, c.bytes).c_str());
    for (FileKind kind : kLoadFileKinds) EXPECT_EQ(classifier.MayBe(kind), kind == c.kind) << static_cast<int>(kind);
  }
}

// A file that cannot be read, or holds nothing, is left to each kind's load,
// which gives its own code.
TEST(FileClassifierTest, MissingAndEmptyFilesAreLeftToTheLoads) {
  test_support::TempDir dir;
  const FileClassifier missing(dir.File("missing.bin").c_str());
  const FileClassifier empty(dir.Write("empty.bin", {}).c_str());
  for (FileKind kind : kFileInfoKinds) {
    EXPECT_TRUE(missing.MayBe(kind)) << static_cast<int>(kind);
    EXPECT_TRUE(empty.MayBe(kind)) << static_cast<int>(kind);
  }
  EXPECT_FALSE(missing.Head().opened);
  EXPECT_TRUE(empty.Head().opened);
}

}  // namespace
}  // namespace VTX_PXK
