#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/ump_fixtures.h"
#include "images/plant_file_image.h"
#include "plant_corvel_stand_in.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::BuildPlantFile;
using fixtures::PlantSegment;
using test_support::ReadFileBytes;
using test_support::ScopedStandInReader;
using test_support::StandInCorvelReader;
using test_support::TempDir;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes OsImage(uint32_t hardwareId = 0x00004101) {
  fixtures::OsImageFields f;
  f.metrics.hardwareId = hardwareId;
  return fixtures::BuildOsImage(f);
}

Bytes UmpPackage(const std::string& name) {
  fixtures::UmpPackageFields f;
  f.name = name;
  return fixtures::BuildUmpPackage(f);
}

Bytes DspImage() {
  fixtures::TrailerDesc t;
  t.kind = fixtures::kTrailerRSA;
  return fixtures::BuildSignedImage(fixtures::BuildDspOsBody(fixtures::DspImageFields()), {t});
}

Bytes FsFile() { return fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000)); }

// The version and length stay at the PlantSegment defaults, as these tests need no broken length
// words.
PlantSegment Seg(uint32_t type, Bytes payload) { return PlantSegment{type, std::move(payload)}; }

/// Every kind of part, in the order the writer puts them.
std::vector<PlantSegment> AllParts() {
  return {
      Seg(kPlantSegmentOS, OsImage()),
      Seg(kPlantSegmentDSPOS, DspImage()),
      Seg(kPlantSegmentOSExt, fixtures::BuildOsExtImage(fixtures::OsExtFields())),
      Seg(kPlantSegmentFileSystem, FsFile()),
      Seg(kPlantSegmentSwPartList, fixtures::BuildSwPartList({"PART-A", "PART-B"})),
      Seg(kPlantSegmentLabels, fixtures::BuildLabelBody({"first label", "second"})),
      Seg(kPlantSegmentQCNV, fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(64, 0x3C))),
      Seg(kPlantSegmentApp, fixtures::BuildAppImage(fixtures::AppImageFields())),
      Seg(kPlantSegmentExportTable, Text("ExportOne 0x30\n")),
      Seg(kPlantSegmentImportTable, Text("ImportOne 0x10\nImportTwo 0x20\n")),
      Seg(kPlantSegmentFailureTable, Text("FailOne 0x40\n")),
      Seg(kPlantSegmentCorvel, test_support::StandInCorvelFile({0x4105, 0x4205})),
      Seg(kPlantSegmentUMP, UmpPackage("alpha")),
      Seg(kPlantSegmentUMP, UmpPackage("beta")),
      Seg(kPlantSegmentLDRAppend, fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}})),
  };
}

/// The image's bytes wherever it holds them (a part read from a file stays there).
Bytes BytesOf(FileImage& image) {
  // An absent part gives an empty vector, so two plants that both lack it compare equal.
  if (!image.IsValid()) return {};
  Bytes b(static_cast<size_t>(image.GetSize()));
  // GetData() is null for a part that is a region of a file, so the bytes are fetched through
  // ReadBytes().
  if (image.ReadBytes(0, b.size(), b.data()) != 0) return {};
  return b;
}

/// Part for part: validity, bytes and the header values the parts carry.
void ExpectSameParts(PlantFileImage& a, PlantFileImage& b) {
  EXPECT_EQ(BytesOf(a.GetBootromImage()), BytesOf(b.GetBootromImage()));
  EXPECT_EQ(BytesOf(a.GetOSImage()), BytesOf(b.GetOSImage()));
  EXPECT_EQ(BytesOf(a.GetDSPOSImage()), BytesOf(b.GetDSPOSImage()));
  EXPECT_EQ(BytesOf(a.GetOSExtImage()), BytesOf(b.GetOSExtImage()));
  EXPECT_EQ(BytesOf(a.GetFileSystemImage()), BytesOf(b.GetFileSystemImage()));
  // Equal sectors would not reveal a lost header value, so both headers are rebuilt and compared
  // byte for byte.
  uint8_t ha[kFileSystemHeaderSize], hb[kFileSystemHeaderSize];
  a.GetFileSystemImage().BuildHeader(ha);
  b.GetFileSystemImage().BuildHeader(hb);
  EXPECT_EQ(Bytes(ha, ha + sizeof(ha)), Bytes(hb, hb + sizeof(hb)));
  EXPECT_EQ(BytesOf(a.GetSwPartListImage()), BytesOf(b.GetSwPartListImage()));
  EXPECT_EQ(a.GetLabelImage().GetCount(), b.GetLabelImage().GetCount());
  EXPECT_EQ(BytesOf(a.GetLabelImage()), BytesOf(b.GetLabelImage()));
  EXPECT_EQ(BytesOf(a.GetQCNVImage()), BytesOf(b.GetQCNVImage()));
  for (uint32_t i = 0; i < kQCNVHeaderWords; ++i)
    EXPECT_EQ(a.GetQCNVImage().GetHeaderWord(i), b.GetQCNVImage().GetHeaderWord(i)) << i;
  EXPECT_EQ(BytesOf(a.GetAppImage()), BytesOf(b.GetAppImage()));
  EXPECT_EQ(BytesOf(a.GetImportTable()), BytesOf(b.GetImportTable()));
  EXPECT_EQ(BytesOf(a.GetExportTable()), BytesOf(b.GetExportTable()));
  EXPECT_EQ(BytesOf(a.GetFailureTable()), BytesOf(b.GetFailureTable()));
  EXPECT_EQ(BytesOf(a.GetCorvelImage()), BytesOf(b.GetCorvelImage()));
  // A count mismatch ends the helper here, so the index below is valid for both plants.
  ASSERT_EQ(a.GetUMPPartitionCount(), b.GetUMPPartitionCount());
  for (uint32_t i = 0; i < a.GetUMPPartitionCount(); ++i)
    EXPECT_EQ(BytesOf(*a.GetUMPPartitions().GetPart(i)), BytesOf(*b.GetUMPPartitions().GetPart(i))) << i;
  EXPECT_EQ(BytesOf(a.GetCompanionBinary()), BytesOf(b.GetCompanionBinary()));
  EXPECT_EQ(a.IsAppImageMissing(), b.IsAppImageMissing());
}

uint32_t VersionWord(const FileImage& out) {
  // The cast lets callers pass a const image, and only a read follows. Offset 4 is the version
  // word, right behind the 4-byte magic.
  FileImage& o = const_cast<FileImage&>(out);
  return ByteView(o.GetData(), o.GetSize()).U32(4);
}

class PlantWriterTest : public ::testing::Test {
 protected:
  // Must stay declared before scoped_: members are destroyed in reverse order, so the reader
  // exists for as long as it is installed.
  StandInCorvelReader reader_;
  ScopedStandInReader scoped_{&reader_};
};

TEST_F(PlantWriterTest, EveryFixtureSurvivesReadWriteRead) {
  struct Case {
    const char* name;
    std::vector<PlantSegment> segments;
  } cases[] = {
      {"no part", {}},
      {"every part", AllParts()},
      {"OS and file system", {Seg(kPlantSegmentOS, OsImage()), Seg(kPlantSegmentFileSystem, FsFile())}},
      {"bootrom", {Seg(kPlantSegmentBootrom, fixtures::BareBootrom(fixtures::MetricsWithMct()))}},
      {"one UMP part", {Seg(kPlantSegmentUMP, UmpPackage("only"))}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The mode is two bits: bit 0 compresses the output and bit 1 reads the source from disk, so 3
    // does both.
    for (int mode = 0; mode < 4; ++mode) {
      const bool compress = (mode & 1) != 0, fromFile = (mode & 2) != 0;
      SCOPED_TRACE(std::string(c.name) + (compress ? ", compressed" : "") + (fromFile ? ", read from a file" : ""));
      const Bytes file = BuildPlantFile(c.segments, 0x10008);
      // Lives for one pass only, so a region of source.plant is gone before the next pass writes
      // that file again.
      PlantFileImage first;
      if (fromFile) {
        // Read where it lies: the file system stays a region of the file.
        ASSERT_EQ(first.LoadImageFileQuiet(dir.Write("source.plant", file).c_str(), 0, 0), 0);
        // This also holds for the cases without a file system, where both sides are false.
        EXPECT_EQ(first.GetFileSystemImage().IsFileRegion(), first.HasFileSystem());
      } else {
        ASSERT_EQ(first.LoadImageBuffer(file.data(), file.size()), 0);
      }
      FileImage written;
      ASSERT_EQ(first.Serialize(&written, compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain), 0);
      PlantFileImage second;
      ASSERT_EQ(second.LoadImageBuffer(written.GetData(), written.GetSize()), 0);
      ExpectSameParts(first, second);
      // Writing what was read back gives the same file again.
      FileImage again;
      ASSERT_EQ(second.Serialize(&again, compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain), 0);
      EXPECT_EQ(BytesOf(written), BytesOf(again));
      if (!compress) {
        // Segments in the writer's order: the fixture of every part is laid out
        // the same way, so the bytes differ only in the version words.
        EXPECT_EQ(written.GetSize(), file.size());
      }
      // A plant read from a file writes exactly what the same plant in memory writes.
      PlantFileImage inMemory;
      ASSERT_EQ(inMemory.LoadImageBuffer(file.data(), file.size()), 0);
      FileImage expected;
      ASSERT_EQ(inMemory.Serialize(&expected, compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain), 0);
      EXPECT_EQ(BytesOf(written), BytesOf(expected));
    }
  }
}

TEST_F(PlantWriterTest, FormatVersionIsTheLowestThatHoldsTheParts) {
  const Bytes os = OsImage();
  const Bytes fs = FsFile();
  const Bytes labels = fixtures::BuildLabelBody({"label"});
  // The expected version is the highest that any part or the form calls for: labels need 0x10003,
  // packing raises that to 0x10007, and UMP parts need 0x10008 whether packed or not. The sources
  // are built as 0x10008, so the writer has to work the version out and cannot pass on the one it
  // read.
  struct Case {
    const char* name;
    std::vector<PlantSegment> segments;
    bool compress;
    uint32_t version;
  } cases[] = {
      {"OS and file system", {Seg(2, os), Seg(3, fs)}, false, 0x10000},
      {"with labels", {Seg(2, os), Seg(3, fs), Seg(9, labels)}, false, 0x10003},
      {"with QC NV data",
       {Seg(2, os), Seg(7, fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(8, 1)))},
       false,
       0x10001},
      {"with an API table", {Seg(2, os), Seg(11, Text("A 0x1\n"))}, false, 0x10004},
      {"with an application", {Seg(10, fixtures::BuildAppImage(fixtures::AppImageFields()))}, false, 0x10004},
      {"with a DSP OS", {Seg(14, DspImage())}, false, 0x10005},
      {"with an OS extension", {Seg(15, fixtures::BuildOsExtImage(fixtures::OsExtFields()))}, false, 0x10006},
      {"compressed", {Seg(2, os), Seg(3, fs), Seg(9, labels)}, true, 0x10007},
      {"compressed, nothing", {}, true, 0x10007},
      {"with UMP parts", {Seg(2, os), Seg(17, UmpPackage("u"))}, false, 0x10008},
      {"with UMP parts, compressed", {Seg(17, UmpPackage("u"))}, true, 0x10008},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = BuildPlantFile(c.segments, 0x10008);
    PlantFileImage p;
    ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
    EXPECT_EQ(p.GetWriteVersion(c.compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain), c.version);
    FileImage out;
    ASSERT_EQ(p.Serialize(&out, c.compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain), 0);
    EXPECT_EQ(VersionWord(out), c.version);
    const ByteView v(out.GetData(), out.GetSize());
    if (c.compress) {
      // The words are type 16, length 24, version 1 and flags 1. The length is 16 + 8 for the
      // flags and stated size, so the stream behind them is not counted.
      EXPECT_EQ(v.U32(8), 16u);
      EXPECT_EQ(v.U32(12), 24u);
      EXPECT_EQ(v.U32(16), 1u);
      EXPECT_EQ(v.U32(20), 1u);
    } else {
      // The end segment fills the last 16 bytes with type 6, length 20, a version word and the
      // CRC, which covers everything in front of it, the file header included.
      EXPECT_EQ(v.U32(out.GetSize() - 16), 6u);
      EXPECT_EQ(v.U32(out.GetSize() - 12), 20u);
      EXPECT_EQ(v.U32(out.GetSize() - 4),
                fixtures::PlantCrcRegister(Bytes(out.GetData(), out.GetData() + out.GetSize() - 16)));
    }
  }
}

TEST_F(PlantWriterTest, SegmentsCarryTheirPartsVersionWords) {
  const Bytes file = BuildPlantFile(AllParts(), 0x10008);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  FileImage out;
  ASSERT_EQ(p.Serialize(&out, PlantFileForm::kPlain), 0);
  const ByteView v(out.GetData(), out.GetSize());
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // Starts behind the 8-byte file header and needs 12 bytes for a segment's type, length and
  // version words.
  for (uint64_t at = 8; at + 12 <= out.GetSize();) {
    seen.push_back({v.U32(at), v.U32(at + 8)});
    if (v.U32(at) == kPlantSegmentEnd) break;
    // A length word is 4 more than the bytes its segment takes up: the end segment stores 20 and
    // occupies 16. Without the subtraction the walk would land inside the next segment.
    at += v.U32(at + 4) - 4;
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {2, p.GetOSImage().GetOS().GetVersion()},
      {14, p.GetDSPOSImage().GetDSPOS().GetVersion()},
      {15, p.GetOSExtImage().GetHeaderVersion()},
      {3, 0x10005},
      {5, 0},
      {9, 0x10000},
      {7, p.GetQCNVImage().GetDataVersion()},
      {10, p.GetAppImage().GetApp().GetVersion()},
      {12, 0},
      {11, 0},
      {13, 0},
      {4, 0xC0DE0000u + static_cast<uint32_t>(p.GetCorvelImage().GetSize())},
      {17, p.GetUMPPartitions().GetPart(0)->GetHeader().GetVersion()},
      {17, p.GetUMPPartitions().GetPart(1)->GetHeader().GetVersion()},
      {18, 1},
      {6, 0},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(PlantWriterTest, ACorvelFileThatDoesNotParseEndsTheWrite) {
  const Bytes file = BuildPlantFile({Seg(kPlantSegmentCorvel, Bytes(2, 1))});
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  FileImage out;
  EXPECT_EQ(p.Serialize(&out, PlantFileForm::kPlain), 16);
  // Takes the place of the fixture's reader until the test ends; having no reader gives the same
  // code as a file that does not parse.
  ScopedStandInReader none(nullptr);
  EXPECT_EQ(p.Serialize(&out, PlantFileForm::kPlain), 16);
  // This plant would otherwise give 16, so the 2 shows that the output pointer is checked before
  // the parts.
  EXPECT_EQ(p.Serialize(nullptr, PlantFileForm::kPlain), 2);
}

TEST_F(PlantWriterTest, SaveAndStreamWriteTheSerializedFile) {
  const Bytes file = BuildPlantFile(AllParts(), 0x10008);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  FileImage expected;
  ASSERT_EQ(p.Serialize(&expected, PlantFileForm::kCompressed), 0);
  TempDir dir;
  const std::string saved = dir.File("saved.plant");
  ASSERT_EQ(p.SaveImageFile(saved.c_str(), PlantFileForm::kCompressed), 0);
  EXPECT_EQ(ReadFileBytes(saved), BytesOf(expected));
  PlantFileImage back;
  ASSERT_EQ(back.LoadImageFileQuiet(saved.c_str(), 0, 0), 0);
  ExpectSameParts(p, back);

  const std::string streamed = dir.File("streamed.plant");
  FILE* f = fopen(streamed.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(p.WriteStream(f, PlantFileForm::kCompressed), 0);
  // WriteStream() leaves the stream open for the caller. It has to be closed before the file is
  // read back, as buffered bytes may not have reached it yet.
  fclose(f);
  EXPECT_EQ(ReadFileBytes(streamed), BytesOf(expected));
  // A null target gives 4 here and in SaveImageFile(), whereas Serialize() answers 2 to a null
  // image.
  EXPECT_EQ(p.WriteStream(nullptr, PlantFileForm::kPlain), 4);
  EXPECT_EQ(p.SaveImageFile(nullptr, PlantFileForm::kPlain), 4);

  // A failing write leaves an existing file as it was.
  const Bytes before = ReadFileBytes(saved);
  const Bytes bad = BuildPlantFile({Seg(kPlantSegmentCorvel, Bytes(2, 1))});
  PlantFileImage broken;
  ASSERT_EQ(broken.LoadImageBuffer(bad.data(), bad.size()), 0);
  // The target already holds the good file saved above, so the failed write must not have
  // truncated or replaced it.
  EXPECT_NE(broken.SaveImageFile(saved.c_str(), PlantFileForm::kPlain), 0);
  EXPECT_EQ(ReadFileBytes(saved), before);
}

TEST_F(PlantWriterTest, PrintOfAWrittenFileMatchesItsFixture) {
  const Bytes file = BuildPlantFile(AllParts(), 0x10008);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  FileImage out;
  ASSERT_EQ(p.Serialize(&out, PlantFileForm::kPlain), 0);
  PlantFileImage back;
  ASSERT_EQ(back.LoadImageBuffer(out.GetData(), out.GetSize()), 0);
  RecordingNotifier a, b;
  // Level 3 takes in the API tables, which are printed from level 2 on, so the comparison covers
  // them too.
  p.Print(&a, 3);
  back.Print(&b, 3);
  // Rules out a match between two empty outputs.
  EXPECT_FALSE(a.printed.empty());
  EXPECT_EQ(a.printed, b.printed);
}

}  // namespace
}  // namespace VTX_PXK
