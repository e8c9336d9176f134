#include "images/file_classifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "fixtures/ump_fixtures.h"
#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/os_ext_file_image.h"
#include "images/os_file_image.h"
#include "images/plant_file_image.h"
#include "images/qcnv_file_image.h"
#include "images/tesk_file_image.h"
#include "images/ump_file_image.h"
#include "platform/input_file.h"
#include "support/temp_dir.h"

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

/// Little-endian words, as a file's head.
Bytes Le32(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

/// `bytes` with the little-endian word at `offset` replaced.
Bytes WithWord(Bytes bytes, size_t offset, uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(word >> (8 * i));
  return bytes;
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
  for (FileKind kind :
       {FileKind::kBootrom, FileKind::kApp, FileKind::kRamImage, FileKind::kSignedUMP, FileKind::kSigned})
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

// The OS-extension and NV data kinds rule out a large file of no known kind
// from its head, and so does each one's own load; a file that carries the
// kind's header but shows at its head or tail that it cannot load is
// refused by the load, too, having read only its head.
TEST(FileClassifierTest, HugeFilesAreRefusedByTheOsExtensionAndNvDataHeads) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    Bytes head;
    ResultCode osExt;
    ResultCode qcnv;
  } cases[] = {
      {"junk", Bytes{'J', 'U', 'N', 'K', 'J', 'U', 'N', 'K'}, 16, 16},
      // An OS-extension header without sub-blocks, and no trailer at the end.
      {"os-ext header", Le32({kOSExtImageMagic, 0x00010000, 0}), 16, 16},
      // A 16-byte NV header whose data length is not the rest of the file.
      {"nv version 1", Le32({kQCNVMagic, 0x10000, 100, 0}), 16, 16},
      // A longer NV header whose data would start past the end of the file.
      {"nv version 2", Le32({kQCNVMagic, 0x20000, 100, 0, 0xFFFFFFF0u}), 16, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = SparseFile(dir, std::string(c.name) + ".bin", 2ull << 30, c.head);
    const uint64_t before = InputBytesRead();
    const FileClassifier classifier(path.c_str());
    EXPECT_FALSE(classifier.MayBe(FileKind::kOSExt));
    EXPECT_FALSE(classifier.MayBe(FileKind::kQCNV));
    EXPECT_LE(InputBytesRead() - before, FileHead::kHeadBytes + FileHead::kTailBytes);
    OSExtFileImage osExt;
    EXPECT_EQ(osExt.LoadImageFileQuiet(path.c_str()), c.osExt);
    QCNVFileImage qcnv;
    EXPECT_EQ(qcnv.LoadImageFile(path.c_str()), c.qcnv);
    EXPECT_LE(InputBytesRead() - before, 64u * 1024);
  }
}

// The OS-extension and NV data probes keep every file their load takes or
// stops at (a major version too new, 10), and rule out only files their
// load refuses.
TEST(FileClassifierTest, OsExtensionAndNvDataProbesAgreeWithTheirLoads) {
  const fixtures::UseTestKeys keys;
  test_support::TempDir dir;
  auto osExt = [](auto change) {
    fixtures::OsExtFields f;
    change(&f);
    return fixtures::BuildOsExtImage(f);
  };
  auto qcnv = [](auto change) {
    fixtures::QcnvFields f;
    change(&f);
    return fixtures::BuildQcnvFile(f, Bytes(64, 0x5C));
  };
  const struct {
    const char* name;
    FileKind kind;
    Bytes bytes;
    bool ruledOut;
    ResultCode load;
  } cases[] = {
      {"os-ext", FileKind::kOSExt, osExt([](fixtures::OsExtFields*) {}), false, 0},
      {"os-ext major 2", FileKind::kOSExt, osExt([](fixtures::OsExtFields* f) { f->version = 0x00020000; }), false, 10},
      {"os-ext major 2 without a trailer", FileKind::kOSExt, Le32({kOSExtImageMagic, 0x00020000, 0}), false, 10},
      {"os-ext without a trailer", FileKind::kOSExt, Le32({kOSExtImageMagic, 0x00010000, 0}), true, 16},
      {"os-ext wrong magic", FileKind::kOSExt, osExt([](fixtures::OsExtFields* f) { f->magic = 0xE83764D8; }), true,
       16},
      {"os-ext sub-block tag 2", FileKind::kOSExt, osExt([](fixtures::OsExtFields* f) { f->blocks[1].tag = 2; }), false,
       19},
      {"os-ext short header", FileKind::kOSExt, Bytes{0xD9, 0x64, 0x37, 0xE8, 0, 0, 1, 0, 0, 0}, true, 19},
      {"nv version 2", FileKind::kQCNV, qcnv([](fixtures::QcnvFields*) {}), false, 0},
      {"nv version 1", FileKind::kQCNV, qcnv([](fixtures::QcnvFields* f) { f->version = 0x10000; }), false, 0},
      {"nv version 1, length off by one", FileKind::kQCNV, qcnv([](fixtures::QcnvFields* f) {
         f->version = 0x10000;
         f->dataLength = 63;
       }),
       true, 16},
      {"nv version 3", FileKind::kQCNV, qcnv([](fixtures::QcnvFields* f) { f->version = 0x30000; }), false, 10},
      {"nv wrong magic", FileKind::kQCNV, qcnv([](fixtures::QcnvFields* f) { f->magic = 0xC7D1BD2D; }), true, 16},
      {"nv header of 20 bytes", FileKind::kQCNV, qcnv([](fixtures::QcnvFields* f) { f->headerSize = 20; }), false, 0},
      {"nv header one byte short of the file", FileKind::kQCNV, WithWord(qcnv([](fixtures::QcnvFields*) {}), 16, 95),
       false, 0},
      {"nv header as long as the file", FileKind::kQCNV, WithWord(qcnv([](fixtures::QcnvFields*) {}), 16, 96), true, 4},
      {"nv header past the file", FileKind::kQCNV, WithWord(qcnv([](fixtures::QcnvFields*) {}), 16, 97), true, 4},
      {"nv header without its size word", FileKind::kQCNV,
       Bytes{0x2C, 0xBD, 0xD1, 0xC7, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0}, true, 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("probe.bin", c.bytes);
    EXPECT_EQ(FileClassifier(path.c_str()).MayBe(c.kind), !c.ruledOut);
    if (c.kind == FileKind::kOSExt) {
      OSExtFileImage image;
      EXPECT_EQ(image.LoadImageFileQuiet(path.c_str()), c.load);
    } else {
      QCNVFileImage image;
      EXPECT_EQ(image.LoadImageFile(path.c_str()), c.load);
    }
  }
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
