#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "images/plant_file_image.h"
#include "plant_corvel_stand_in.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::BuildPlantFile;
using fixtures::PlantSegment;
using test_support::FileExists;
using test_support::ReadFileBytes;
using test_support::ScopedStandInReader;
using test_support::StandInCorvelReader;
using test_support::TempDir;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
PlantSegment Seg(uint32_t type, Bytes payload) { return PlantSegment{type, std::move(payload)}; }

// One hardware id for the OS, the DSP OS and the Corvel list, so that the setters a merge runs accept them.
constexpr uint32_t kHardwareId = 0x00004105;
Bytes OsImage() {
  fixtures::OsImageFields f;
  f.metrics.hardwareId = kHardwareId;
  f.metrics.companion = 1;  // takes LDR append data
  return fixtures::BuildOsImage(f);
}
// Carries the same hardware id as the OS, plus an RSA trailer, so it is loaded as a signed image.
Bytes DspImage() {
  fixtures::DspImageFields f;
  f.kernelHardwareId = kHardwareId;
  fixtures::TrailerDesc t;
  t.kind = fixtures::kTrailerRSA;
  return fixtures::BuildSignedImage(fixtures::BuildDspOsBody(f), {t});
}
Bytes UmpPackage(const std::string& name) {
  fixtures::UmpPackageFields f;
  f.name = name;
  return fixtures::BuildUmpPackage(f);
}
// This is the file form, which the export writes back unchanged. The image held by the plant is
// the bare sectors, so the two must not be compared with each other.
Bytes FsFile() { return fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000)); }
Bytes Ldr() { return fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}}); }
Bytes Corvel() { return test_support::StandInCorvelFile({kHardwareId}); }
Bytes Qcnv() { return fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(64, 0x3C)); }

// Takes the first part by value and appends to that copy, so the caller's bytes stay as they were.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives 40 upper-case digits without a line end, exactly the text expected in the digest files for
// the parts other than Corvel.
std::string ShaHex(const Bytes& b) {
  uint8_t d[20];
  SHA1(b.data(), b.size(), d);
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : d) {
    s.push_back(kHex[x >> 4]);
    s.push_back(kHex[x & 15]);
  }
  return s;
}

std::string ReadText(const std::string& path) {
  const Bytes b = ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// An invalid image gives an empty vector, so two absent parts compare equal. A test that needs a
// part to be there must check that separately.
Bytes BytesOf(FileImage& image) {
  if (!image.IsValid() || image.GetData() == nullptr) return {};
  return Bytes(image.GetData(), image.GetData() + image.GetSize());
}

// The ASSERTs here leave only this helper: a failed load is reported, but the calling test goes
// on. The file bytes are gone on return, so the tests depend on the plant not needing them any
// more.
void Load(PlantFileImage* p, const std::vector<PlantSegment>& segments) {
  const Bytes file = BuildPlantFile(segments, 0x10008);
  ASSERT_EQ(p->LoadImageBuffer(file.data(), file.size()), 0);
}

// The order matters to callers: the merge test removes the NV data by its position, the fifth
// entry. UMP alpha stands before beta, which sets the order in the joined files.
std::vector<PlantSegment> ExportParts() {
  return {Seg(kPlantSegmentOS, OsImage()),
          Seg(kPlantSegmentDSPOS, DspImage()),
          Seg(kPlantSegmentOSExt, fixtures::BuildOsExtImage(fixtures::OsExtFields())),
          Seg(kPlantSegmentFileSystem, FsFile()),
          Seg(kPlantSegmentQCNV, Qcnv()),
          Seg(kPlantSegmentApp, fixtures::BuildAppImage(fixtures::AppImageFields())),
          Seg(kPlantSegmentImportTable, Text("ImportOne 0x10\n")),
          Seg(kPlantSegmentExportTable, Text("ExportOne 0x30\n")),
          Seg(kPlantSegmentFailureTable, Text("FailOne 0x40\n")),
          Seg(kPlantSegmentCorvel, Corvel()),
          Seg(kPlantSegmentUMP, UmpPackage("alpha")),
          Seg(kPlantSegmentUMP, UmpPackage("beta")),
          Seg(kPlantSegmentLDRAppend, Ldr())};
}

// Members are destroyed in reverse order, so scoped_ puts the old reader back before reader_ dies.
// Swapping the two declarations would leave a dead reader installed for a moment.
class PlantExportTest : public ::testing::Test {
 protected:
  StandInCorvelReader reader_;
  ScopedStandInReader scoped_{&reader_};
};

// The base is a prefix and not a folder: "unit" inside dir becomes "unit-os", "unit-app.bin" and
// so on.
TEST_F(PlantExportTest, EveryPartIsSavedUnderItsSuffix) {
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "read from a file" : "in memory");
    PlantFileImage p;
    // Must live until the export is done, because the file system is still read from the file in
    // this folder.
    TempDir source;
    if (fromFile) {
      // Its file system stays in the file and is saved from there.
      const Bytes file = BuildPlantFile(ExportParts(), 0x10008);
      ASSERT_EQ(p.LoadImageFileQuiet(source.Write("source.plant", file).c_str(), 0, 0), 0);
      ASSERT_TRUE(p.GetFileSystemImage().IsFileRegion());
    } else {
      Load(&p, ExportParts());
    }
    TempDir dir;
    ASSERT_EQ(p.ExportParts(dir.File("unit").c_str(), PartExport::kFiles), 0);
    // The list is in byte order, so the capital L comes before the small letters. Comparing the
    // whole list also catches stray files.
    const std::vector<std::string> expected = {
        "unit-LDRAppend.bin", "unit-alpha.ump",   "unit-app.bin", "unit-beta.ump",   "unit-corvel", "unit-dspos",
        "unit-export.txt",    "unit-failure.txt", "unit-fs.dmp",  "unit-import.txt", "unit-os",     "unit-osext",
        "unit-qcnv.bin"};
    EXPECT_EQ(dir.List(), expected);
    EXPECT_EQ(ReadFileBytes(dir.File("unit-os")), BytesOf(p.GetOSImage()));
    EXPECT_EQ(ReadFileBytes(dir.File("unit-dspos")), BytesOf(p.GetDSPOSImage()));
    EXPECT_EQ(ReadFileBytes(dir.File("unit-LDRAppend.bin")), Ldr());
    // The Corvel file comes out with its bytes in the original order, not swapped in pairs.
    EXPECT_EQ(ReadFileBytes(dir.File("unit-corvel")), Corvel());
    EXPECT_EQ(ReadFileBytes(dir.File("unit-alpha.ump")), UmpPackage("alpha"));
    EXPECT_EQ(ReadFileBytes(dir.File("unit-export.txt")), Text("ExportOne 0x30\n"));
    // The export gives the complete file back, although the plant's own image holds the sectors
    // alone.
    EXPECT_EQ(ReadFileBytes(dir.File("unit-fs.dmp")), FsFile());
    // The exported NV file loads back to the same data.
    QCNVFileImage nv;
    ASSERT_EQ(nv.LoadImageFile(dir.File("unit-qcnv.bin").c_str()), 0);
    EXPECT_EQ(BytesOf(nv), BytesOf(p.GetQCNVImage()));
  }
}

// In raw form the LDR data follows the OS bytes in one file and the UMP packages follow each other
// in plant order. The separate files of the other form must then not appear.
TEST_F(PlantExportTest, RawExportJoinsTheOSWithItsLDRAndTheUMPParts) {
  PlantFileImage p;
  Load(&p, ExportParts());
  TempDir dir;
  ASSERT_EQ(p.ExportParts(dir.File("raw").c_str(), PartExport::kRaw), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("raw-os")), Cat(BytesOf(p.GetOSImage()), Ldr()));
  EXPECT_FALSE(FileExists(dir.File("raw-LDRAppend.bin")));
  EXPECT_EQ(ReadFileBytes(dir.File("raw-ump")), Cat(UmpPackage("alpha"), UmpPackage("beta")));
  EXPECT_FALSE(FileExists(dir.File("raw-alpha.ump")));
  EXPECT_EQ(ReadFileBytes(dir.File("raw-corvel")), Corvel());
  // A second export replaces the joined files rather than growing them.
  ASSERT_EQ(p.ExportParts(dir.File("raw").c_str(), PartExport::kRaw), 0);
  EXPECT_EQ(ReadFileBytes(dir.File("raw-ump")), Cat(UmpPackage("alpha"), UmpPackage("beta")));
}

// The UMP name stored in a package becomes part of a file name. Slash, backslash and colon turn
// into underscores, so "../x" gives "base-.._x.ump", and the bare name ".." gets an underscore in
// front.
TEST_F(PlantExportTest, StoredPartNamesCannotLeaveTheBaseFolder) {
  PlantFileImage p;
  Load(&p, {Seg(kPlantSegmentUMP, UmpPackage("../x")), Seg(kPlantSegmentUMP, UmpPackage("/etc/x")),
            Seg(kPlantSegmentUMP, UmpPackage("..")), Seg(kPlantSegmentUMP, UmpPackage("a\\b:c"))});
  // Makes sure all four packages were loaded, so a short file list below can only come from the
  // export.
  ASSERT_EQ(p.GetUMPPartitionCount(), 4u);
  TempDir dir;
  ASSERT_EQ(p.ExportParts(dir.File("base").c_str(), PartExport::kFiles), 0);
  const std::vector<std::string> expected = {"base-.._x.ump", "base-_...ump", "base-_etc_x.ump", "base-a_b_c.ump"};
  EXPECT_EQ(dir.List(), expected);
  EXPECT_EQ(ReadFileBytes(dir.File("base-.._x.ump")), UmpPackage("../x"));
  // These are the two places where the file would land if "../x" were used as a path, without and
  // with the base prefix.
  EXPECT_FALSE(FileExists(dir.path() + "/../x.ump"));
  EXPECT_FALSE(FileExists(dir.path() + "/../base-x.ump"));
}

// The OS digest covers the OS and its LDR data together, and the UMP packages share one digest.
// These are the same bytes as in the raw export, so a digest can be checked against a raw file.
// The file system, app, text tables and NV data get no digest file.
TEST_F(PlantExportTest, DigestFilesNameTheirParts) {
  PlantFileImage p;
  Load(&p, ExportParts());
  TempDir dir;
  ASSERT_EQ(p.WriteHashFiles(dir.File("h").c_str()), 0);
  const std::vector<std::string> expected = {"h-corvel.sha", "h-dspos.sha", "h-os.sha", "h-osext.sha", "h-ump.sha"};
  EXPECT_EQ(dir.List(), expected);
  EXPECT_EQ(ReadText(dir.File("h-os.sha")), ShaHex(Cat(BytesOf(p.GetOSImage()), Ldr())));
  EXPECT_EQ(ReadText(dir.File("h-dspos.sha")), ShaHex(BytesOf(p.GetDSPOSImage())));
  EXPECT_EQ(ReadText(dir.File("h-osext.sha")), ShaHex(BytesOf(p.GetOSExtImage())));
  EXPECT_EQ(ReadText(dir.File("h-ump.sha")), ShaHex(Cat(UmpPackage("alpha"), UmpPackage("beta"))));
  uint8_t d[20];
  // Each Corvel() call makes a temporary that lives until the end of this statement, so the
  // pointer stays good during the hash.
  SHA1(Corvel().data(), Corvel().size(), d);
  // This digest is 20 raw bytes, as the reader's digest is not turned into hex text like the
  // others.
  EXPECT_EQ(ReadFileBytes(dir.File("h-corvel.sha")), Bytes(d, d + 20));

  // Without LDR data the OS digest is of the OS alone.
  PlantFileImage osOnly;
  Load(&osOnly, {Seg(kPlantSegmentOS, OsImage())});
  TempDir only;
  ASSERT_EQ(osOnly.WriteHashFiles(only.File("o").c_str()), 0);
  EXPECT_EQ(only.List(), std::vector<std::string>{"o-os.sha"});
  EXPECT_EQ(ReadText(only.File("o-os.sha")), ShaHex(BytesOf(osOnly.GetOSImage())));
}

// Code 4 stands for a base that is null or too long, 17 for a file that cannot be opened.
TEST_F(PlantExportTest, BadBasesAndUnwritableFoldersAreRefused) {
  PlantFileImage p;
  Load(&p, {Seg(kPlantSegmentOS, OsImage())});
  EXPECT_EQ(p.ExportParts(nullptr, PartExport::kFiles), 4);
  EXPECT_EQ(p.WriteHashFiles(nullptr), 4);
  TempDir dir;
  // The extra 1 is the separator between folder and name; the full path then has exactly 1001
  // characters, whatever the length of the temporary folder.
  const std::string longBase = dir.File(std::string(1001 - dir.path().size() - 1, 'b'));
  ASSERT_EQ(longBase.size(), 1001u);
  EXPECT_EQ(p.ExportParts(longBase.c_str(), PartExport::kFiles), 4);
  EXPECT_EQ(p.WriteHashFiles(longBase.c_str()), 4);
  // An overlong base is refused before anything is written.
  EXPECT_TRUE(dir.List().empty());
  // The export does not create the missing folder.
  EXPECT_EQ(p.ExportParts(dir.File("missing/unit").c_str(), PartExport::kFiles), 17);
  EXPECT_EQ(p.WriteHashFiles(dir.File("missing/unit").c_str()), 17);
}

// ------------------------------------------------------------------ merging

TEST_F(PlantExportTest, MergeStopsAtAPartBothHoldAndKeepsWhatCameBefore) {
  const std::vector<PlantSegment> otherParts = {
      Seg(kPlantSegmentOS, OsImage()),
      Seg(kPlantSegmentDSPOS, DspImage()),
      Seg(kPlantSegmentOSExt, fixtures::BuildOsExtImage(fixtures::OsExtFields())),
      Seg(kPlantSegmentExportTable, Text("ExportOne 0x30\n")),
      Seg(kPlantSegmentFileSystem, FsFile()),
      Seg(kPlantSegmentApp, fixtures::BuildAppImage(fixtures::AppImageFields())),
      Seg(kPlantSegmentImportTable, Text("ImportOne 0x10\n"))};
  PlantFileImage other;
  Load(&other, otherParts);
  // A snapshot of the source; the comparison at the end shows that even a failed merge leaves the
  // source unchanged.
  FileImage otherBefore;
  ASSERT_EQ(other.Serialize(&otherBefore, PlantFileForm::kPlain), 0);

  PlantFileImage mine;
  Load(&mine, {Seg(kPlantSegmentFileSystem, FsFile())});
  EXPECT_EQ(mine.Merge(&other), 103);
  EXPECT_TRUE(mine.HasOS());
  EXPECT_TRUE(mine.HasDSPOS());
  EXPECT_TRUE(mine.HasOSExt());
  EXPECT_TRUE(mine.GetExportTable().IsValid());
  EXPECT_FALSE(mine.HasApp());
  EXPECT_FALSE(mine.GetImportTable().IsValid());
  EXPECT_EQ(BytesOf(mine.GetOSImage()), BytesOf(other.GetOSImage()));

  FileImage otherAfter;
  ASSERT_EQ(other.Serialize(&otherAfter, PlantFileForm::kPlain), 0);
  EXPECT_EQ(BytesOf(otherAfter), BytesOf(otherBefore));
}

TEST_F(PlantExportTest, MergeTakesEveryPartButTheLabels) {
  // The NV data is taken out by position: begin() + 4 is the fifth entry of ExportParts(), so a
  // new part placed before it there would make this remove the wrong one.
  std::vector<PlantSegment> parts = ExportParts();
  // Not a Qualcomm-radio OS: its NV data would be refused (tested below).
  parts.erase(parts.begin() + 4);
  parts.push_back(Seg(kPlantSegmentLabels, fixtures::BuildLabelBody({"not merged"})));
  parts.push_back(Seg(kPlantSegmentSwPartList, fixtures::BuildSwPartList({"P1", "P2"})));
  // Declared outside the loop so that the source file outlives both plants, whose file system may
  // still be read from it.
  TempDir dir;
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "merged from a plant read from a file" : "merged from a plant in memory");
    PlantFileImage other;
    if (fromFile) {
      // Its file system stays in the file, and so does the merged one.
      const Bytes file = BuildPlantFile(parts, 0x10008);
      ASSERT_EQ(other.LoadImageFileQuiet(dir.Write("other.plant", file).c_str(), 0, 0), 0);
    } else {
      Load(&other, parts);
    }
    PlantFileImage mine;
    ASSERT_EQ(mine.Merge(&other), 0);
    // A merge keeps the way the file system is stored: a region of a file stays one, and a copy in
    // memory stays in memory.
    EXPECT_EQ(mine.GetFileSystemImage().IsFileRegion(), fromFile);
    EXPECT_TRUE(mine.HasContent());
    EXPECT_EQ(mine.GetLabelImage().GetCount(), 0u);
    EXPECT_EQ(mine.GetSwPartListImage().GetCount(), 2u);
    EXPECT_EQ(mine.GetUMPPartitionCount(), 2u);
    EXPECT_FALSE(mine.IsAppImageMissing());
    // What was merged writes the same file as the source without its labels.
    ASSERT_EQ(other.RemoveLabel(0), 0);
    FileImage a, b;
    ASSERT_EQ(other.Serialize(&a, PlantFileForm::kPlain), 0);
    ASSERT_EQ(mine.Serialize(&b, PlantFileForm::kPlain), 0);
    // The software part lists are rebuilt by name: compare the rest byte for byte.
    PlantFileImage ra, rb;
    // Both outputs are loaded again, so the comparison also covers writing and reading the merged
    // parts.
    ASSERT_EQ(ra.LoadImageBuffer(a.GetData(), a.GetSize()), 0);
    ASSERT_EQ(rb.LoadImageBuffer(b.GetData(), b.GetSize()), 0);
    EXPECT_EQ(BytesOf(ra.GetOSImage()), BytesOf(rb.GetOSImage()));
    EXPECT_EQ(BytesOf(ra.GetFileSystemImage()), BytesOf(rb.GetFileSystemImage()));
    EXPECT_FALSE(rb.HasQCNV());
    EXPECT_EQ(BytesOf(ra.GetCorvelImage()), BytesOf(rb.GetCorvelImage()));
    EXPECT_EQ(BytesOf(ra.GetCompanionBinary()), BytesOf(rb.GetCompanionBinary()));
    // Indexes start at 0, so this is the second of the two names and shows that their order was
    // kept.
    EXPECT_EQ(std::string(rb.GetSwPartListImage().GetPart(1)), "P2");
    // Compares with known sectors, since the equality above would also hold if both file systems
    // were empty.
    EXPECT_EQ(BytesOf(rb.GetFileSystemImage()), fixtures::BuildFsSectors(2, 0x10000));
  }
}

// A repeated UMP name has its own code, 110, while a second set of LDR data gives 103 like other
// parts held twice.
TEST_F(PlantExportTest, MergeRefusesUMPNamesAndLDRDataAlreadyHeld) {
  PlantFileImage other;
  Load(&other, {Seg(kPlantSegmentUMP, UmpPackage("alpha")), Seg(kPlantSegmentLDRAppend, Ldr())});
  PlantFileImage sameName;
  Load(&sameName, {Seg(kPlantSegmentUMP, UmpPackage("alpha"))});
  EXPECT_EQ(sameName.Merge(&other), 110);
  PlantFileImage withLdr;
  Load(&withLdr, {Seg(kPlantSegmentLDRAppend, Ldr())});
  EXPECT_EQ(withLdr.Merge(&other), 103);
  // The UMP package was merged before the LDR data stopped the merge, so it stays.
  EXPECT_EQ(withLdr.GetUMPPartitionCount(), 1u);
  PlantFileImage empty;
  EXPECT_EQ(empty.Merge(nullptr), 2);
}

// ------------------------------------------------------------------ setters

TEST_F(PlantExportTest, SoftwarePartsAndLabelsHaveTheirLimits) {
  PlantFileImage p;
  // Streaming i names the entry at which a failure happened.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(p.AddSwPart(("PART-" + std::to_string(i)).c_str()), 0) << i;
  EXPECT_TRUE(p.HasContent());
  EXPECT_EQ(p.AddSwPart("ONE-TOO-MANY"), 62);
  EXPECT_EQ(p.GetSwPartListImage().GetCount(), 16u);
  EXPECT_EQ(p.RemoveSwPart(0), 0);
  EXPECT_EQ(p.GetSwPartListImage().GetCount(), 15u);
  EXPECT_EQ(p.AddSwPart(nullptr), 4);

  for (int i = 0; i < 8; ++i) ASSERT_EQ(p.AddLabel(("label " + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(p.AddLabel("ninth"), 65);
  EXPECT_EQ(p.RemoveLabel(7), 0);
  EXPECT_EQ(p.GetLabelImage().GetCount(), 7u);

  // Both write out and read back.
  FileImage out;
  ASSERT_EQ(p.Serialize(&out, PlantFileForm::kPlain), 0);
  // 15 parts and 7 labels are left after one removal from each, and a fresh plant must read back
  // the same counts.
  PlantFileImage back;
  ASSERT_EQ(back.LoadImageBuffer(out.GetData(), out.GetSize()), 0);
  EXPECT_EQ(back.GetSwPartListImage().GetCount(), 15u);
  EXPECT_EQ(back.GetLabelImage().GetCount(), 7u);
}

// For the tables and the OTP block, null is not an error: it removes what was set and returns 0.
TEST_F(PlantExportTest, TextTablesAppAndOTPSetters) {
  PlantFileImage p;
  FileImage text;
  const Bytes t = Text("Name 0x10\n");
  // The buffer has to be allocated before WriteData can fill it.
  ASSERT_EQ(text.SetSize(t.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(text.WriteData(0, t.size(), t.data()), 0);
  EXPECT_EQ(p.SetImportTable(&text), 0);
  EXPECT_EQ(p.SetExportTable(&text), 0);
  EXPECT_EQ(p.SetFailureTable(&text), 0);
  EXPECT_EQ(BytesOf(p.GetFailureTable()), t);
  EXPECT_EQ(p.SetExportTable(nullptr), 0);
  EXPECT_FALSE(p.GetExportTable().IsValid());

  AppFileImage app;
  const Bytes appBytes = fixtures::BuildAppImage(fixtures::AppImageFields());
  ASSERT_EQ(app.LoadImageBuffer(appBytes.data(), appBytes.size(), false), 0);
  // A plant counts its app as missing until one is set.
  EXPECT_TRUE(p.IsAppImageMissing());
  EXPECT_EQ(p.SetApp(&app), 0);
  EXPECT_FALSE(p.IsAppImageMissing());
  EXPECT_EQ(BytesOf(p.GetAppImage()), appBytes);

  // The block may hold an x among the digits, and it is returned character for character. The
  // four-character string below is refused with 4.
  const char bits[] = "0101010101010101010101010101010x";
  EXPECT_EQ(p.SetOTPBlock(bits), 0);
  EXPECT_TRUE(p.IsOTPPresent());
  EXPECT_EQ(std::string(p.GetOTPBlock()), bits);
  EXPECT_EQ(p.SetOTPBlock("0101"), 4);
  EXPECT_EQ(p.SetOTPBlock(nullptr), 0);
  EXPECT_FALSE(p.IsOTPPresent());
  p.SetOSSpanning(true);
  EXPECT_TRUE(p.IsOSSpanning());
}

// The null second argument means that no HWV file is given, so the OS held by the plant decides.
// This OS has no Qualcomm radio and the data is refused with 49; a plant without an OS accepts it.
TEST_F(PlantExportTest, QCNVNeedsAQualcommRadioOSWithoutAnHWVFile) {
  QCNVFileImage nv;
  const Bytes nvBytes = Qcnv();
  ASSERT_EQ(nv.LoadImageBuffer(nvBytes.data(), nvBytes.size()), 0);
  PlantFileImage plain;
  Load(&plain, {Seg(kPlantSegmentOS, OsImage())});
  EXPECT_EQ(plain.SetQCNV(&nv, nullptr), 49);
  EXPECT_FALSE(plain.HasQCNV());
  PlantFileImage none;
  EXPECT_EQ(none.SetQCNV(&nv, nullptr), 0);
  EXPECT_EQ(BytesOf(none.GetQCNVImage()), BytesOf(nv));
  // Merged NV data goes through the same check.
  PlantFileImage nvSource;
  Load(&nvSource, {Seg(kPlantSegmentQCNV, nvBytes)});
  // The plant with the OS refuses the data with the same 49 when it comes from another plant.
  EXPECT_EQ(plain.Merge(&nvSource), 49);
  EXPECT_EQ(none.SetQCNV(nullptr, nullptr), 0);
  EXPECT_FALSE(none.HasQCNV());
}

// The same bootrom is accepted by an empty plant and refused by one with a Corvel part, so it is
// the platform list that makes the difference.
TEST_F(PlantExportTest, BootromSetterLoadsAndChecksTheCorvelList) {
  const Bytes bytes = fixtures::BareBootrom(fixtures::MetricsWithMct());
  BootromFileImage bootrom;
  // LoadBuffer takes a non-const pointer, hence the cast. The bytes are declared before bootrom
  // and so outlive it.
  ASSERT_EQ(bootrom.LoadBuffer(const_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), false), 0);
  PlantFileImage p;
  ASSERT_EQ(p.SetBootromImage(&bootrom, 0), 0);
  EXPECT_TRUE(p.HasBootrom());
  EXPECT_EQ(BytesOf(p.GetBootromImage()), bytes);
  // Null removes the bootrom and counts as success.
  EXPECT_EQ(p.SetBootromImage(nullptr, 0), 0);
  EXPECT_FALSE(p.HasBootrom());

  // The list names just 0x12345605, which does not fit this bootrom. The setter gives 72 and must
  // not leave the refused image in the plant.
  PlantFileImage withCorvel;
  Load(&withCorvel, {Seg(kPlantSegmentCorvel, test_support::StandInCorvelFile({0x12345605}))});
  EXPECT_EQ(withCorvel.SetBootromImage(&bootrom, 0), 72);
  EXPECT_FALSE(withCorvel.HasBootrom());
}

}  // namespace
}  // namespace VTX_PXK
