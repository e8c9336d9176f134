/*
 * Builds plant files with fixture builders, feeds them to PlantFileImage from a buffer or a
 * temporary file, and checks the result code and the parts that come out. A file is an 8-byte
 * header, a run of segments, then an end segment that carries a CRC. The parse tests cover layout,
 * checksum and compression. The setter tests hand loaded parts to one plant image after another
 * and check that a new part is compared with those already held. Corvel checks go through a
 * globally installed reader, which must be in place before such a part is set.
 */
#include "images/plant_file_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/bootrom_image_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "fixtures/small_image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "fixtures/ump_fixtures.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::BuildCompressedPlantFile;
using fixtures::BuildFsImageFile;
using fixtures::BuildPlantFile;
using fixtures::CompressedPlantFields;
using fixtures::PlantSegment;
using test_support::TempDir;
using test_support::WriteFileBytes;

fixtures::TrailerDesc Trailer(int kind) {
  fixtures::TrailerDesc s;
  s.kind = kind;
  return s;
}

// The defaults give an OS that agrees with DspImage() on the hardware id and declares no
// companion. A nonzero companion is what later lets SetCompanionBinary() accept a binary.
Bytes OsImage(uint32_t hardwareId = 0x00004101, uint32_t companion = 0) {
  fixtures::OsImageFields f;
  f.metrics.hardwareId = hardwareId;
  f.metrics.companion = companion;
  return fixtures::BuildOsImage(f);
}

Bytes DspImage(uint32_t hardwareId = 0x00004101) {
  fixtures::DspImageFields f;
  f.kernelHardwareId = hardwareId;
  return fixtures::BuildSignedImage(
      fixtures::BuildDspOsBody(f),
      {Trailer(fixtures::kTrailerEC512), Trailer(fixtures::kTrailerEC256), Trailer(fixtures::kTrailerRSA)});
}

// Partitions are looked up by name, so two packages of one name and different versions let a test
// tell which of them was kept.
Bytes UmpPackage(const std::string& name, uint32_t version = 0x00010002) {
  fixtures::UmpPackageFields f;
  f.name = name;
  f.version = version;
  return fixtures::BuildUmpPackage(f);
}

// Two sectors of 0x10000 bytes behind a 40-byte header: the file has 0x20028 bytes, while the
// loaded part counts 0x20000.
Bytes FsFile() { return fixtures::BuildFsImageFile(fixtures::FsImageFields(), fixtures::BuildFsSectors(2, 0x10000)); }

// Out of line: inlined into the tests, GCC 12 sees false array-bounds faults here.
__attribute__((noinline)) Bytes FlipLast(Bytes b, uint8_t mask) {
  // On an empty vector size() - 1 would wrap to a huge index, so empty input comes back unchanged.
  // In a whole plant file the last byte belongs to the CRC word.
  if (!b.empty()) b[b.size() - 1] ^= mask;
  return b;
}

__attribute__((noinline)) Bytes Wrap(const Bytes& inner, size_t before, size_t after) {
  // Either margin may be zero: Wrap(file, 0, 4) only appends four bytes, while Wrap(packed, 100,
  // 50) puts the packed file at offset 100.
  Bytes out(before + inner.size() + after, 0xEE);
  std::copy(inner.begin(), inner.end(), out.begin() + static_cast<std::ptrdiff_t>(before));
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

/// A plant file with one segment of every kind that loads on its own.
std::vector<PlantSegment> AllParts() {
  // The two UMP parts need different names, or the later one would replace the earlier and the
  // count of 2 in ExpectAllPartsPresent() would fail. The Corvel payload is plain filler, which
  // loading takes as it is. The bootrom kind has its own test.
  return {
      {kPlantSegmentOS, OsImage()},
      {kPlantSegmentDSPOS, DspImage()},
      {kPlantSegmentFileSystem, FsFile()},
      {kPlantSegmentSwPartList, fixtures::BuildSwPartList({"PART-A", "PART-B"})},
      {kPlantSegmentLabels, fixtures::BuildLabelBody({"first label", "second"})},
      {kPlantSegmentQCNV, fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(64, 0x3C))},
      {kPlantSegmentOSExt, fixtures::BuildOsExtImage(fixtures::OsExtFields())},
      {kPlantSegmentApp, fixtures::BuildAppImage(fixtures::AppImageFields())},
      {kPlantSegmentImportTable, Text("ImportOne 0x10\nImportTwo 0x20\n")},
      {kPlantSegmentExportTable, Text("ExportOne 0x30\n")},
      {kPlantSegmentFailureTable, Text("FailOne 0x40\n")},
      {kPlantSegmentCorvel, Bytes(32, 0xC5)},
      {kPlantSegmentUMP, UmpPackage("alpha")},
      {kPlantSegmentUMP, UmpPackage("beta")},
      {kPlantSegmentLDRAppend, fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}})},
  };
}

// Holds for a complete load of AllParts(), plain or compressed. The companion binary comes from
// the LDRAppend segment, and IsAppImageMissing() turns false only after the end segment has been
// accepted.
void ExpectAllPartsPresent(PlantFileImage& p) {
  EXPECT_TRUE(p.HasOS());
  EXPECT_TRUE(p.HasDSPOS());
  EXPECT_TRUE(p.HasFileSystem());
  EXPECT_TRUE(p.GetSwPartListImage().IsValid());
  EXPECT_EQ(p.GetLabelImage().GetCount(), 2u);
  EXPECT_TRUE(p.HasQCNV());
  EXPECT_TRUE(p.HasOSExt());
  EXPECT_TRUE(p.HasApp());
  EXPECT_TRUE(p.GetImportTable().IsValid());
  EXPECT_TRUE(p.GetExportTable().IsValid());
  EXPECT_TRUE(p.GetFailureTable().IsValid());
  EXPECT_TRUE(p.HasCorvel());
  EXPECT_EQ(p.GetUMPPartitionCount(), 2u);
  EXPECT_TRUE(p.HasCompanionBinary());
  EXPECT_FALSE(p.IsAppImageMissing());
  EXPECT_TRUE(p.HasContent());
}

TEST(PlantFileImageTest, HeaderAndEndSegmentAloneLoadWithNoPart) {
  const Bytes file = BuildPlantFile({});
  // 24 is 8 header bytes plus 16 for the end segment: type, length, version and CRC at four bytes
  // each.
  ASSERT_EQ(file.size(), 24u);
  PlantFileImage p;
  EXPECT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  // HasContent() does not need a part: a successful load sets it even when the file holds none.
  EXPECT_TRUE(p.HasContent());
  EXPECT_FALSE(p.HasOS());
  EXPECT_FALSE(p.HasBootrom());
  EXPECT_EQ(p.GetUMPPartitionCount(), 0u);
  EXPECT_TRUE(p.IsAppImageMissing());

  TempDir dir;
  WriteFileBytes(dir.File("empty.plant"), file);
  PlantFileImage q;
  // Offset 0 with length 0 takes the whole file.
  EXPECT_EQ(q.LoadImageFileQuiet(dir.File("empty.plant").c_str(), 0, 0), 0);
  EXPECT_TRUE(q.HasContent());
  ASSERT_NE(q.GetBody(), nullptr);
  EXPECT_EQ(q.GetBody()->GetSize(), 24u);
}

TEST(PlantFileImageTest, EveryPartKindLoadsIntoItsSubImage) {
  const Bytes file = BuildPlantFile(AllParts(), 0x10008);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  ExpectAllPartsPresent(p);
  EXPECT_EQ(p.GetOSImage().GetOS().GetHardwareID(), 0x00004101u);
  EXPECT_NE(p.FindUMPPartition("alpha"), nullptr);
  EXPECT_NE(p.FindUMPPartition("beta"), nullptr);
  const Bytes fs = FsFile();
  // The part's size counts the sectors only, so the 40 header bytes in front of them are taken
  // off.
  EXPECT_EQ(p.GetFileSystemImage().GetSize(), fs.size() - 40);
  EXPECT_EQ(p.GetCorvelImage().GetSize(), 32u);
}

TEST(PlantFileImageTest, BootromSegmentLoadsTheBootromImage) {
  const Bytes bootrom = fixtures::BareBootrom(fixtures::MetricsWithMct());
  const Bytes file = BuildPlantFile({{kPlantSegmentBootrom, bootrom}});
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  EXPECT_TRUE(p.HasBootrom());
  EXPECT_EQ(p.GetBootromImage().GetSize(), bootrom.size());
  RecordingNotifier r;
  p.Print(&r, 2);
  EXPECT_FALSE(r.printed.empty());
}

TEST(PlantFileImageTest, HeaderAndSegmentFaultsGiveTheirCodes) {
  // Type 0 segments are skipped, so this file loads without any real part and can be cut at either
  // end for the cases below.
  const Bytes good = BuildPlantFile({{0, Bytes(8, 1)}});
  // Code 16 stands for a broken layout, 10 for a version above 0x10008 and 26 for a segment type
  // that is not accepted. The fourth value of a segment overrides its length word, which is
  // otherwise 16 plus the payload size: 8 payload bytes give 24. A length of 15 is therefore less
  // than even an empty segment has.
  struct Case {
    const char* name;
    Bytes file;
    ResultCode rc;
  } cases[] = {
      {"bad magic", BuildPlantFile({}, 0x10000, true, 0x59AB797C), 16},
      {"version above the newest", BuildPlantFile({}, 0x10009), 10},
      {"newest version", BuildPlantFile({}, 0x10008), 0},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 6), 16},
      {"no end segment", BuildPlantFile({{0, Bytes(8, 1)}}, 0x10000, false), 16},
      {"end segment cut short", Bytes(good.begin(), good.end() - 1), 16},
      {"segment length below 16", BuildPlantFile({{0, Bytes(8, 1), 0, 15}}), 16},
      {"segment length reaching past the data", BuildPlantFile({{0, Bytes(8, 1), 0, 0x7FFFFFF0}}), 16},
      {"segment length 0xFFFFFFFF", BuildPlantFile({{0, Bytes(8, 1), 0, 0xFFFFFFFF}}), 16},
      {"type 8 is refused", BuildPlantFile({{8, Bytes(8, 1)}}), 26},
      {"type 19 is unknown", BuildPlantFile({{19, Bytes(8, 1)}}), 26},
      {"type 0x7FFFFFFF is unknown", BuildPlantFile({{0x7FFFFFFF, {}}}), 26},
      {"types 0 and -1 are skipped", BuildPlantFile({{0, Bytes(5, 1)}, {0xFFFFFFFF, Bytes(9, 2)}}), 0},
      {"end segment of length 16 has no CRC word",
       [] {
         // Offset 12 is the low byte of the end segment's length word. Lowering it from 20 to 16
         // declares an empty payload, which leaves no room for the CRC.
         Bytes f = BuildPlantFile({});
         f[12] = 16;
         return f;
       }(),
       16},
  };
  for (const Case& c : cases) {
    PlantFileImage p;
    EXPECT_EQ(p.LoadImageBuffer(c.file.data(), c.file.size()), c.rc) << c.name;
    // A refused file must also leave HasContent() false, so that a half-read plant is not taken
    // for a loaded one.
    EXPECT_EQ(p.HasContent(), c.rc == 0) << c.name;
  }
  PlantFileImage p;
  // The size alone would be enough for a file, so the null pointer is what gives 2. Parse()
  // answers the same when it is called directly.
  EXPECT_EQ(p.LoadImageBuffer(nullptr, 24), 2);
  EXPECT_EQ(p.Parse(nullptr, 24, InflatedBody::kDrop), 2);
}

TEST(PlantFileImageTest, EveryByteBeforeTheEndSegmentIsCovered) {
  // The header takes bytes 0 to 7, the first segment 8 to 35, the second 36 to 55 and the end
  // segment 56 to 71, so the loop below stops after byte 55.
  const Bytes file = BuildPlantFile({{0, Bytes(16, 0x77), 0x1234}, {kPlantSegmentCorvel, Bytes(8, 0xC5)}});
  // Every byte after the magic and version whose change still leaves a readable layout.
  for (size_t i = 8; i + 16 < file.size(); ++i) {
    // A changed type or length word can alter how the file is walked and give another code before
    // the CRC is compared, so bytes 8 to 15 and 36 to 43 are left out.
    if ((i >= 8 && i < 16) || (i >= 36 && i < 44)) continue;  // type and length words
    Bytes bad = file;
    bad[i] ^= 0x01;
    PlantFileImage p;
    EXPECT_EQ(p.LoadImageBuffer(bad.data(), bad.size()), 45) << "byte " << i;
  }
  const Bytes wrongCrc = FlipLast(file, 0x80);
  // Four bytes after the end segment must not be ignored: they fail with the checksum code too.
  const Bytes appended = Wrap(file, 0, 4);
  for (const Bytes* f : {&wrongCrc, &appended}) {
    PlantFileImage p;
    EXPECT_EQ(p.LoadImageBuffer(f->data(), f->size()), 45);
    EXPECT_FALSE(p.HasContent());
  }
}

TEST(PlantFileImageTest, AnyVersionReadsUMPSegmentsAndALaterPartOfTheSameNameWins) {
  // Version 0x10000 is below the 0x10008 that the writer picks for UMP parts, and the reader takes
  // the segments all the same.
  const Bytes file = BuildPlantFile(
      {{kPlantSegmentUMP, UmpPackage("same")}, {kPlantSegmentUMP, UmpPackage("same", 0x00010003)}}, 0x10000);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  // One name is one slot: two segments leave a single partition, and version 0x00010003 shows that
  // the second one filled it.
  ASSERT_EQ(p.GetUMPPartitionCount(), 1u);
  EXPECT_EQ(p.FindUMPPartition("same")->GetHeader().GetVersion(), 0x00010003u);
}

TEST(PlantFileImageTest, AFailingPartStopsTheParseAndKeepsThePartsBeforeIt) {
  Bytes badOs = OsImage();
  // The damage is done before the file is built, so the file's CRC fits the bad bytes and the
  // error has to come from the OS part itself.
  badOs[32] ^= 0xFF;  // the OS image magic
  const Bytes file = BuildPlantFile({{kPlantSegmentLabels, fixtures::BuildLabelBody({"kept"})},
                                     {kPlantSegmentOS, badOs},
                                     {kPlantSegmentCorvel, Bytes(8, 1)}});
  PlantFileImage p;
  const ResultCode rc = p.LoadImageBuffer(file.data(), file.size());
  EXPECT_NE(rc, 0);
  // 45 would mean that the parse had run on to the checksum instead of stopping at the failing
  // part.
  EXPECT_NE(rc, 45);
  EXPECT_FALSE(p.HasContent());
  // Nothing is rolled back: the labels stood before the failing segment and stay, while the Corvel
  // part behind it is not reached. Callers have to go by the result code or HasContent(), not by
  // the presence of parts.
  EXPECT_EQ(p.GetLabelImage().GetCount(), 1u);
  EXPECT_FALSE(p.HasOS());
  EXPECT_FALSE(p.HasCorvel());
}

TEST(PlantFileImageTest, AppImageMissingIsClearedOnlyWhenTheEndSegmentIsReached) {
  Bytes file = BuildPlantFile({{kPlantSegmentApp, fixtures::BuildAppImage(fixtures::AppImageFields())}});
  // Only the CRC word is damaged, so the application is already loaded when the end segment is
  // refused.
  const Bytes badCrc = FlipLast(file, 1);
  PlantFileImage p;
  EXPECT_EQ(p.LoadImageBuffer(badCrc.data(), badCrc.size()), 45);
  EXPECT_TRUE(p.HasApp());
  // HasApp() and IsAppImageMissing() can both be true, because the second is cleared only when the
  // end segment passes its check.
  EXPECT_TRUE(p.IsAppImageMissing());
  // The same object is used again, which shows that a failed load does not block a later good one.
  EXPECT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  EXPECT_FALSE(p.IsAppImageMissing());
}

TEST(PlantFileImageTest, CompressedBodyLoadsAsIfItsSegmentsStoodInTheFile) {
  const Bytes plain = BuildPlantFile(AllParts(), 0x10007);
  const Bytes packed = BuildCompressedPlantFile(plain);
  // Guards the premise of the test: a packed file that is not shorter would mean the fixture
  // compressed nothing.
  ASSERT_LT(packed.size(), plain.size());
  PlantFileImage fromBuffer;
  ASSERT_EQ(fromBuffer.LoadImageBuffer(packed.data(), packed.size()), 0);
  ExpectAllPartsPresent(fromBuffer);
  // After a load from a buffer no inflated body is kept, yet the parts are present, so they must
  // not rely on it.
  EXPECT_EQ(fromBuffer.GetBody(), nullptr);

  TempDir dir;
  WriteFileBytes(dir.File("packed.plant"), packed);
  PlantFileImage fromFile;
  ASSERT_EQ(fromFile.LoadImageFileQuiet(dir.File("packed.plant").c_str(), 0, 0), 0);
  ExpectAllPartsPresent(fromFile);
  ASSERT_NE(fromFile.GetBody(), nullptr);
  // The kept body is the inflated file rather than the packed bytes on disk: it equals plain in
  // size and content, the 8-byte header included.
  ASSERT_EQ(fromFile.GetBody()->GetSize(), plain.size());
  EXPECT_EQ(Bytes(fromFile.GetBody()->GetData(), fromFile.GetBody()->GetData() + plain.size()), plain);

  // A plant file inside a larger file, read by offset and length.
  const Bytes wrapped = Wrap(packed, 100, 50);
  WriteFileBytes(dir.File("wrapped.bin"), wrapped);
  PlantFileImage inner;
  // Offset 100 and the packed length select the inner file and keep the 0xEE filler on both sides
  // out of the parse.
  EXPECT_EQ(inner.LoadImageFileQuiet(dir.File("wrapped.bin").c_str(), 100, packed.size()), 0);
  EXPECT_TRUE(inner.HasOS());
  EXPECT_EQ(inner.LoadImageFileQuiet(dir.File("missing.bin").c_str(), 0, 0), 17);
  // The failed open also clears the content flag that the successful load just before had set.
  EXPECT_FALSE(inner.HasContent());
}

TEST(PlantFileImageTest, CompressedBodyFaultsAreRefusedWithoutOverrun) {
  const Bytes plain = BuildPlantFile({{kPlantSegmentLabels, fixtures::BuildLabelBody({"x"})}});
  auto with = [&](const CompressedPlantFields& f) { return BuildCompressedPlantFile(plain, f); };
  // Each of these departs from a correct file in one way. The stated size counts the whole
  // inflated file, so 7 cannot even hold the 8-byte header, and plain.size() plus or minus 4
  // disagrees with the stream by one word.
  CompressedPlantFields huge, tiny, small, large, cut, afterSkip;
  huge.statedSize = 0xFFFFFFF0;
  tiny.statedSize = 7;
  small.statedSize = static_cast<int64_t>(plain.size()) - 4;
  large.statedSize = static_cast<int64_t>(plain.size()) + 4;
  cut.streamCut = 10;
  // The compressed segment has to come first: even a type 0 segment, which is normally skipped,
  // may not stand before it.
  afterSkip.leading = {{0, Bytes(4, 0)}};
  // A body whose own first segment is compressed again.
  Bytes nested = BuildPlantFile({{kPlantSegmentCompressed, {0x01, 0, 0, 0, 0x40, 0, 0, 0}, 1, 24}});
  struct Case {
    const char* name;
    Bytes file;
    ResultCode rc;
  } cases[] = {
      {"stated size no stream can produce", with(huge), 16},
      {"stated size below the header", with(tiny), 16},
      {"stated size short of the stream", with(small), 16},
      {"stated size beyond the stream", with(large), 16},
      {"stream cut short", with(cut), 16},
      {"compressed segment after a skipped one", with(afterSkip), 16},
      {"compressed segment inside the body", BuildCompressedPlantFile(nested), 16},
      {"segment too short for its size word",
       [] {
         // Four payload bytes hold the flags word at offset 20 and nothing else, so there is no
         // stated size behind it. Setting the flag also makes the file's CRC stale, but the
         // expected 16 rather than 45 shows that the layout is judged first.
         Bytes f = BuildPlantFile({{kPlantSegmentCompressed, Bytes(4, 0)}});
         f[20] = 1;  // flags bit 0
         return f;
       }(),
       16},
  };
  for (const Case& c : cases) {
    PlantFileImage p;
    EXPECT_EQ(p.LoadImageBuffer(c.file.data(), c.file.size()), c.rc) << c.name;
  }
}

TEST(PlantFileImageTest, CompressedSegmentWithoutItsFlagIsSkipped) {
  // The first payload word is the flags word. With 0 there, the segment is stepped over instead of
  // inflated, and the Corvel segment behind it is read as usual.
  const Bytes file =
      BuildPlantFile({{kPlantSegmentCompressed, {0, 0, 0, 0, 0x40, 0, 0, 0}, 1}, {kPlantSegmentCorvel, Bytes(8, 1)}});
  PlantFileImage p;
  EXPECT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  EXPECT_TRUE(p.HasCorvel());
}

TEST(PlantFileImageTest, ALoadAfterABodyReplacesIt) {
  TempDir dir;
  // This file leaves an inflated body behind and the next one a body of 24 bytes, so the size
  // tells a replaced body from a leftover one.
  const Bytes first = BuildCompressedPlantFile(BuildPlantFile({{kPlantSegmentCorvel, Bytes(100, 1)}}));
  const Bytes second = BuildPlantFile({});
  WriteFileBytes(dir.File("a"), first);
  WriteFileBytes(dir.File("b"), second);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageFileQuiet(dir.File("a").c_str(), 0, 0), 0);
  ASSERT_EQ(p.LoadImageFileQuiet(dir.File("b").c_str(), 0, 0), 0);
  EXPECT_EQ(p.GetBody()->GetSize(), second.size());
}

class PlantSetterTest : public ::testing::Test {
 protected:
  // ASSERT_EQ works only in a function returning void. A failure ends this helper but not the
  // calling test, which then goes on with a part that is not loaded.
  static void Load(OSFileImage* os, const Bytes& b) { ASSERT_EQ(os->LoadImageBuffer(b.data(), b.size(), false), 0); }
  static void Load(DSPOSFileImage* d, const Bytes& b) { ASSERT_EQ(d->LoadImageBuffer(b.data(), b.size(), false), 0); }
};

TEST_F(PlantSetterTest, OSAndDSPOSMustShareTheHardwareId) {
  PlantFileImage p;
  DSPOSFileImage dsp;
  Load(&dsp, DspImage(0x00004101));
  // No OS is held yet, so there is nothing to compare the hardware id with.
  ASSERT_EQ(p.SetDSPOS(&dsp), 0);
  EXPECT_TRUE(p.HasContent());

  OSFileImage good, other;
  Load(&good, OsImage(0x00004101));
  Load(&other, OsImage(0x00004102));
  ASSERT_EQ(p.SetOS(&good), 0);
  // The new OS is compared with the DSP OS held, 0x4102 against 0x4101, and a refusal leaves the
  // OS already held in place.
  EXPECT_EQ(p.SetOS(&other), 21);
  EXPECT_EQ(p.GetOSImage().GetOS().GetHardwareID(), 0x00004101u);

  DSPOSFileImage wrong;
  Load(&wrong, DspImage(0x00004102));
  EXPECT_EQ(p.SetDSPOS(&wrong), 21);
  DSPOSFileImage notLoaded;
  // A part that was never loaded counts as a mismatch and does not clear the slot; a null pointer
  // does that.
  EXPECT_EQ(p.SetDSPOS(&notLoaded), 21);
  EXPECT_EQ(p.GetDSPOSImage().GetHardwareID(), 0x00004101u);

  EXPECT_EQ(p.SetDSPOS(nullptr), 0);
  EXPECT_FALSE(p.HasDSPOS());
  // With the DSP OS gone nothing disagrees any more, so the OS refused above now replaces the one
  // held.
  EXPECT_EQ(p.SetOS(&other), 0);
  EXPECT_EQ(p.SetOS(nullptr), 0);
  EXPECT_FALSE(p.HasOS());
}

/// A plant image holding a bootrom of hardware id 0x84001203 (bands 3), secure or not.
void LoadBootrom(PlantFileImage* p, bool secure) {
  Bytes bootrom = fixtures::BareBootrom(fixtures::MetricsWithMct());
  const uint32_t word = secure ? 0 : 1;  // the security-disabled word of the metrics
  // The word goes in low byte first at 0x400 + 124 = 0x47C, so 1 becomes the bytes 1, 0, 0, 0. It
  // has to be patched before BuildPlantFile() computes the CRC over it.
  for (int i = 0; i < 4; ++i) bootrom[0x400 + 124 + i] = static_cast<uint8_t>(word >> (8 * i));
  const Bytes file = BuildPlantFile({{kPlantSegmentBootrom, bootrom}});
  ASSERT_EQ(p->LoadImageBuffer(file.data(), file.size()), 0);
  ASSERT_EQ(p->GetBootromImage().GetBootrom().IsSecurityEnabled(), secure);
}

Bytes BootromOs(uint32_t hardwareId, bool signedImage) {
  fixtures::OsImageFields f;
  f.metrics.hardwareId = hardwareId;
  // Equal to the bands of the bootrom from LoadBootrom(), which leaves the hardware id and the
  // signature as the things these tests vary.
  f.metrics.bands = 3;
  if (!signedImage)
    for (fixtures::TrailerDesc& t : f.trailers) t.signature = fixtures::TrailerDesc::kUnsigned;
  return fixtures::BuildOsImage(f);
}

TEST_F(PlantSetterTest, OSIsCheckedAgainstTheBootromAndSignedOnASecureOne) {
  PlantFileImage open;
  LoadBootrom(&open, false);
  OSFileImage matching, other, unsigned_;
  Load(&matching, BootromOs(0x84001203, true));
  Load(&other, BootromOs(0x84001303, true));
  Load(&unsigned_, BootromOs(0x84001203, false));
  // One differing digit, 0x84001303 against 0x84001203, gives 21 even on a bootrom with security
  // off.
  EXPECT_EQ(open.SetOS(&other), 21);
  EXPECT_FALSE(open.HasOS());
  EXPECT_EQ(open.SetOS(&unsigned_), 0);

  PlantFileImage secure;
  LoadBootrom(&secure, true);
  // The hardware id matches, so 27 comes from the missing signature: the open bootrom took this
  // same image.
  EXPECT_EQ(secure.SetOS(&unsigned_), 27);
  EXPECT_FALSE(secure.HasOS());
  {
    // The test keys are in force for the signed image only and end with this scope, before the
    // later checks.
    fixtures::UseTestKeys keys;
    EXPECT_EQ(secure.SetOS(&matching), 0);
  }
  EXPECT_TRUE(secure.HasOS());

  OSExtFileImage ext;
  fixtures::OsExtFields unsignedExt;
  unsignedExt.signature = fixtures::TrailerDesc::kUnsigned;
  const Bytes extBytes = fixtures::BuildOsExtImage(unsignedExt);
  ASSERT_EQ(ext.LoadImageBuffer(extBytes.data(), extBytes.size(), false), 0);
  // The extension follows the rule for the OS: the secure bootrom refuses it unsigned, and the
  // open one takes it.
  EXPECT_NE(secure.SetOSExt(&ext), 0);
  EXPECT_FALSE(secure.HasOSExt());
  EXPECT_EQ(open.SetOSExt(&ext), 0);
}

TEST_F(PlantSetterTest, QualcommNVDataNeedsAQualcommRadioOS) {
  const Bytes file =
      BuildPlantFile({{kPlantSegmentQCNV, fixtures::BuildQcnvFile(fixtures::QcnvFields(), Bytes(16, 1))}});
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  OSFileImage plain, qualcomm;
  Load(&plain, OsImage(0x00004101));
  // The two ids, 0x4101 and 0x4104, differ only in the last digit, which is enough to change what
  // IsQualcommRadioOS() answers.
  Load(&qualcomm, OsImage(0x00004104));
  // The NV data was loaded while no OS was there to check it against, so the check falls to
  // SetOS().
  EXPECT_EQ(p.SetOS(&plain), 49);
  EXPECT_FALSE(p.HasOS());
  EXPECT_EQ(p.SetOS(&qualcomm), 0);
  EXPECT_TRUE(IsQualcommRadioOS(qualcomm.GetOS()));
  EXPECT_FALSE(IsQualcommRadioOS(plain.GetOS()));
}

TEST_F(PlantSetterTest, FileSystemIsCopiedWithItsHeaderButNotItsHardwareId) {
  const Bytes fsFile = FsFile();
  FileSystemImage fs;
  ASSERT_EQ(fs.LoadImageBuffer(fsFile.data(), fsFile.size(), false, false), 0);
  PlantFileImage p;
  ASSERT_EQ(p.SetFileSystem(&fs), 0);
  FileSystemImage& part = p.GetFileSystemImage();
  EXPECT_TRUE(p.HasContent());
  EXPECT_EQ(part.GetSize(), fs.GetSize());
  ASSERT_NE(part.GetData(), nullptr);
  EXPECT_EQ(Bytes(part.GetData(), part.GetData() + part.GetSize()), Bytes(fs.GetData(), fs.GetData() + fs.GetSize()));
  EXPECT_EQ(part.GetFsCodeVersion(), fs.GetFsCodeVersion());
  // Entry 0 is the top byte of the code version: a version of 0x05010203 would give 5.
  EXPECT_EQ(part.GetCompatInfo(0), static_cast<uint8_t>(fs.GetFsCodeVersion() >> 24));
  EXPECT_EQ(part.GetCompatInfo(1), fs.GetCompatInfo(1));
  EXPECT_EQ(part.GetSectorSize(), 0x10000u);
  EXPECT_TRUE(part.HasSectorSize());
  EXPECT_EQ(part.GetSectorCount(), 2u);
  // The hardware id is not taken along with the other header values and reads as 0.
  EXPECT_EQ(part.GetHardwareID(), 0u);
  EXPECT_EQ(p.SetFileSystem(nullptr), 0);
  EXPECT_FALSE(p.HasFileSystem());
}

TEST_F(PlantSetterTest, CompanionBinaryNeedsAnOSThatHasOne) {
  const Bytes chain = fixtures::BuildLdrChain({{4, 0x8000, {1, 2, 3, 4}}});
  FileImage ldr;
  // A bare FileImage has to be given storage by SetSize() before WriteData() can fill it.
  ASSERT_EQ(ldr.SetSize(chain.size(), DataStorage::kAllocate), 0);
  ASSERT_EQ(ldr.WriteData(0, chain.size(), chain.data()), 0);

  PlantFileImage none;
  EXPECT_EQ(none.SetCompanionBinary(&ldr), 0);
  EXPECT_TRUE(none.HasCompanionBinary());
  // A companion binary alone does not give the plant content, whereas setting a DSP OS or a file
  // system does.
  EXPECT_FALSE(none.HasContent());
  EXPECT_EQ(none.SetCompanionBinary(nullptr), 0);
  EXPECT_FALSE(none.HasCompanionBinary());

  PlantFileImage without;
  OSFileImage os;
  Load(&os, OsImage(0x00004101, 0));
  ASSERT_EQ(without.SetOS(&os), 0);
  EXPECT_EQ(without.SetCompanionBinary(&ldr), 116);
  // With an OS that declares no companion, even a null pointer, which otherwise clears the slot,
  // is answered with 116.
  EXPECT_EQ(without.SetCompanionBinary(nullptr), 116);

  PlantFileImage with;
  OSFileImage os2;
  Load(&os2, OsImage(0x00004101, 1));
  ASSERT_EQ(with.SetOS(&os2), 0);
  EXPECT_EQ(with.SetCompanionBinary(&ldr), 0);
}

TEST_F(PlantSetterTest, UMPPartitionsAreKeptByName) {
  const Bytes a = UmpPackage("one");
  UMPFileImage one, again;
  ASSERT_EQ(one.LoadImageBuffer(a.data(), a.size()), 0);
  const Bytes b = UmpPackage("one", 0x00010003);
  ASSERT_EQ(again.LoadImageBuffer(b.data(), b.size()), 0);
  PlantFileImage p;
  ASSERT_EQ(p.AddUMPPartition(&one, false), 0);
  EXPECT_TRUE(p.HasContent());
  // Without the replace flag a name already present gives 110 and the older part stays. With the
  // flag set, the new part takes its place.
  EXPECT_EQ(p.AddUMPPartition(&again, false), 110);
  EXPECT_EQ(p.FindUMPPartition("one")->GetHeader().GetVersion(), 0x00010002u);
  EXPECT_EQ(p.AddUMPPartition(&again, true), 0);
  EXPECT_EQ(p.FindUMPPartition("one")->GetHeader().GetVersion(), 0x00010003u);
  EXPECT_EQ(p.FindUMPPartition("two"), nullptr);
  EXPECT_EQ(p.RemoveUMPPartition("one"), 0);
  EXPECT_EQ(p.GetUMPPartitionCount(), 0u);
}

TEST_F(PlantSetterTest, OSExtensionLoadsWithoutABootrom) {
  const Bytes ext = fixtures::BuildOsExtImage(fixtures::OsExtFields());
  OSExtFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(ext.data(), ext.size(), false), 0);
  PlantFileImage p;
  EXPECT_EQ(p.SetOSExt(&image), 0);
  EXPECT_TRUE(p.HasOSExt());
  EXPECT_EQ(p.SetOSExt(nullptr), 0);
  EXPECT_FALSE(p.HasOSExt());
}

/// A reader of the test's own flash-file stand-in: a count word, then the ids.
class FakeCorvelReader : public CorvelFileReader {
 public:
  // The count is the first byte alone, and size must cover 4 + 4 * n bytes, which is 12 for two
  // ids. A list longer than capacity is reported as a count of 0 with a success code, so the
  // caller sees an empty list rather than a cut one. When the data is refused, count is not
  // written.
  ResultCode ReadPlatforms(const uint8_t* data, uint64_t size, uint32_t* ids, uint32_t capacity,
                           uint32_t* count) const override {
    if (size < 4) return 16;
    const uint32_t n = data[0];
    if (size < 4 + 4ull * n) return 16;
    *count = n > capacity ? 0 : n;
    // The top byte is widened to unsigned before the shift by 24; as an int, a value of 0x80 or
    // more would be shifted into the sign bit.
    for (uint32_t i = 0; i < *count; ++i)
      ids[i] =
          data[4 + 4 * i] | data[5 + 4 * i] << 8 | data[6 + 4 * i] << 16 | static_cast<uint32_t>(data[7 + 4 * i]) << 24;
    return 0;
  }
  void Print(const uint8_t*, uint64_t size, Notifier* notifier, int32_t) const override {
    notifier->Print("Corvel file of %u bytes\n", static_cast<unsigned>(size));
  }
};

class ScopedCorvelReader {
 public:
  // old_ is initialised before the body runs, so it holds the reader that was in force until then.
  // The new reader is not owned and must outlive this object. Nested scopes restore correctly
  // because they end in reverse order.
  explicit ScopedCorvelReader(const CorvelFileReader* r) : old_(GetCorvelFileReader()) { SetCorvelFileReader(r); }
  ~ScopedCorvelReader() { SetCorvelFileReader(old_); }

 private:
  const CorvelFileReader* old_;
};

std::unique_ptr<FileImage> CorvelStandIn(const std::vector<uint32_t>& ids) {
  // FakeCorvelReader takes its count from this single byte, so a list has to stay below 256 ids.
  Bytes b = {static_cast<uint8_t>(ids.size()), 0, 0, 0};
  for (uint32_t id : ids)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  std::unique_ptr<FileImage> image(new FileImage);
  (void)image->SetSize(b.size(), DataStorage::kAllocate);  // setup; the checks below read the outcome
  (void)image->WriteData(0, b.size(), b.data());           // setup; the checks below read the outcome
  return image;
}

TEST_F(PlantSetterTest, CorvelPlatformListMustNameTheOSHardware) {
  // Declared before scoped, so it is destroyed only after the previous reader is back in place.
  FakeCorvelReader reader;
  ScopedCorvelReader scoped(&reader);
  std::vector<uint32_t> twelve;
  // The ids run from 0x4105 through 0x4205 up to 0x4C05. The first is the id of the OS used below,
  // so a refusal of this list cannot come from a missing id.
  for (uint32_t i = 0; i < 12; ++i) twelve.push_back(0x4105 + (i << 8));
  auto manyImage = CorvelStandIn(twelve);
  auto namedImage = CorvelStandIn({0x00004205, 0x00004105});
  auto notNamedImage = CorvelStandIn({0x00004205});
  FileImage& many = *manyImage;
  FileImage& named = *namedImage;
  FileImage& notNamed = *notNamedImage;

  PlantFileImage alone;
  EXPECT_EQ(alone.SetCorvelImage(&many), 0);
  EXPECT_TRUE(alone.HasCorvel());

  PlantFileImage withOS;
  OSFileImage os;
  Load(&os, OsImage(0x00004105));
  ASSERT_EQ(withOS.SetOS(&os), 0);
  // The OS id is in the list, but twelve ids exceed the capacity passed to the reader, which then
  // reports none.
  EXPECT_EQ(withOS.SetCorvelImage(&many), 72);
  EXPECT_EQ(withOS.SetCorvelImage(&notNamed), 72);
  EXPECT_FALSE(withOS.HasCorvel());
  // The matching id stands second in this list, so the search must go beyond the first entry.
  EXPECT_EQ(withOS.SetCorvelImage(&named), 0);
  EXPECT_EQ(withOS.GetCorvelImage().GetSize(), named.GetSize());

  // The check runs the other way when the OS comes second.
  PlantFileImage corvelFirst;
  ASSERT_EQ(corvelFirst.SetCorvelImage(&notNamed), 0);
  EXPECT_EQ(corvelFirst.SetOS(&os), 72);
  OSFileImage osNot5;
  Load(&osNot5, OsImage(0x00004201));
  PlantFileImage lowByte;
  auto lowByteList = CorvelStandIn({0x00004201});
  ASSERT_EQ(lowByte.SetCorvelImage(lowByteList.get()), 0);
  // The list names exactly the OS id and still gives 72. This id ends in 01 while the one accepted
  // above ends in 05, so a matching entry is not enough by itself.
  EXPECT_EQ(lowByte.SetOS(&osNot5), 72);

  RecordingNotifier r;
  withOS.Print(&r, 1);
  EXPECT_NE(r.printed.find("Corvel file of 12 bytes"), std::string::npos);
}

TEST_F(PlantSetterTest, CorvelChecksNeedAReader) {
  ScopedCorvelReader none(nullptr);
  auto image = CorvelStandIn({0x4105});
  PlantFileImage p;
  // No OS is held, so nothing has to match, but a Corvel file cannot be set without a reader.
  EXPECT_EQ(p.SetCorvelImage(image.get()), 16);
  EXPECT_FALSE(p.HasCorvel());
}

TEST(PlantFileImagePrintTest, PrintsThePartsAndTheTablesFromLevelTwo) {
  const Bytes file = BuildPlantFile(AllParts(), 0x10008);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
  RecordingNotifier one, two;
  p.Print(&one, 1);
  p.Print(&two, 2);
  EXPECT_EQ(one.printed.find("API Table: Import Table"), std::string::npos);
  EXPECT_NE(two.printed.find("first label"), std::string::npos);
  const size_t import = two.printed.find("API Table: Import Table");
  const size_t exportAt = two.printed.find("API Table: Export Table");
  const size_t failure = two.printed.find("API Table: Failure Table");
  ASSERT_NE(import, std::string::npos);
  ASSERT_NE(exportAt, std::string::npos);
  ASSERT_NE(failure, std::string::npos);
  // Positions in the output give the order: labels, import, export, failure. The writer differs
  // here and puts the export table before the import table.
  EXPECT_LT(import, exportAt);
  EXPECT_LT(exportAt, failure);
  EXPECT_LT(two.printed.find("SFI Labels:"), import);

  PlantFileImage empty;
  RecordingNotifier none;
  empty.Print(&none, 2);
  EXPECT_EQ(none.printed.find("SFI Labels:"), std::string::npos);
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

// A plant file read from disk leaves its file system where it lies: the part
// is a region of the file, not a copy, its bytes right at every offset, and
// handing it to another plant image shares the region.
TEST(PlantFileImageTest, TheFileSystemOfAFileIsARegionOfIt) {
  // Declared first so that it outlives the images, whose regions still read from the file inside
  // it.
  TempDir dir;
  const Bytes fs = FsFile();
  const Bytes file = BuildPlantFile({{kPlantSegmentOS, OsImage()}, {kPlantSegmentFileSystem, fs}});
  WriteFileBytes(dir.File("p.plant"), file);
  PlantFileImage p;
  ASSERT_EQ(p.LoadImageFileQuiet(dir.File("p.plant").c_str(), 0, 0), 0);
  ASSERT_TRUE(p.HasOS());
  ASSERT_TRUE(p.HasFileSystem());
  FileSystemImage& part = p.GetFileSystemImage();
  EXPECT_TRUE(part.IsFileRegion());
  // The sectors are not in memory, so ReadBytes() is the way to reach them.
  EXPECT_EQ(part.GetData(), nullptr);
  EXPECT_EQ(part.GetSectorCount(), 2u);
  ASSERT_EQ(part.GetSize(), 2u * 0x10000);
  const Bytes sectors = fixtures::BuildFsSectors(2, 0x10000);
  // The offsets cover the start, an odd address, a read at 0xFFFF that crosses into the second
  // sector, the sector boundary itself, and the last 16 bytes, since 0x20000 - 0x1FFF0 is 16.
  for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFF}, uint64_t{0x10000}, uint64_t{0x1FFF0}}) {
    uint8_t got[16] = {};
    const uint64_t n = std::min<uint64_t>(sizeof(got), part.GetSize() - at);
    ASSERT_EQ(part.ReadBytes(at, n, got), 0) << at;
    EXPECT_TRUE(std::equal(got, got + n, sectors.begin() + static_cast<std::ptrdiff_t>(at))) << at;
  }
  uint8_t past[2];
  // The read starts on the last byte and asks for two, and it is refused with 2 instead of being
  // cut short.
  EXPECT_EQ(part.ReadBytes(part.GetSize() - 1, 2, past), 2);

  PlantFileImage into;
  ASSERT_EQ(into.SetFileSystem(&part), 0);
  EXPECT_TRUE(into.GetFileSystemImage().IsFileRegion());
  EXPECT_EQ(into.GetFileSystemImage().GetSectorCount(), 2u);
  uint8_t first[4] = {};
  // Reading from the second sector would reveal a region that was handed over with a wrong base
  // offset.
  ASSERT_EQ(into.GetFileSystemImage().ReadBytes(0x10000, 4, first), 0);
  EXPECT_TRUE(std::equal(first, first + 4, sectors.begin() + 0x10000));

  // The same file as a buffer gives the same parts and codes.
  PlantFileImage fromBuffer;
  ASSERT_EQ(fromBuffer.LoadImageBuffer(file.data(), file.size()), 0);
  ASSERT_NE(fromBuffer.GetFileSystemImage().GetData(), nullptr);
  EXPECT_TRUE(std::equal(sectors.begin(), sectors.end(), fromBuffer.GetFileSystemImage().GetData()));
}

// A file-system part of no sectors is an empty file system, read from a
// buffer or from a file, written back and merged like any other.
TEST(PlantFileImageTest, AFileSystemPartOfNoSectorsLoadsEmpty) {
  TempDir dir;
  fixtures::FsImageFields f;
  f.sectorCount = 0;
  const Bytes file = BuildPlantFile({{kPlantSegmentOS, OsImage()}, {kPlantSegmentFileSystem, BuildFsImageFile(f, {})}});
  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "from a file" : "from a buffer");
    PlantFileImage p;
    if (fromFile) {
      ASSERT_EQ(p.LoadImageFileQuiet(dir.Write("empty-fs.plant", file).c_str(), 0, 0), 0);
    } else {
      ASSERT_EQ(p.LoadImageBuffer(file.data(), file.size()), 0);
    }
    // Presence and size are separate: a file system of size 0 is still there, so neither
    // Serialize() nor Merge() may take it for a missing part.
    ASSERT_TRUE(p.HasFileSystem());
    EXPECT_EQ(p.GetFileSystemImage().GetSize(), 0u);
    EXPECT_EQ(p.GetFileSystemImage().GetSectorCount(), 0u);
    FileImage written;
    ASSERT_EQ(p.Serialize(&written, PlantFileForm::kPlain), 0);
    // The empty part keeps its segment and its header, or the written file would be shorter than
    // the source.
    EXPECT_EQ(written.GetSize(), file.size());
    PlantFileImage back;
    ASSERT_EQ(back.LoadImageBuffer(written.GetData(), written.GetSize()), 0);
    EXPECT_TRUE(back.HasFileSystem());
    EXPECT_EQ(back.GetFileSystemImage().GetSectorCount(), 0u);
    PlantFileImage merged;
    ASSERT_EQ(merged.Merge(&p), 0);
    EXPECT_TRUE(merged.HasFileSystem());
    EXPECT_EQ(merged.GetFileSystemImage().GetSize(), 0u);
  }
}

}  // namespace
}  // namespace VTX_PXK
