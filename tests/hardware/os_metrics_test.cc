/*
 * Feeds built metrics records to an OS object and checks what it keeps, what its getters return
 * and what Print writes. The fixtures turn field structs into bytes, SetMetrics loads them, and
 * kernel and application records are then added to the same object. A length of -1 takes the size
 * from the record's own length field. Offsets, counts and lengths in a record are expected to be
 * limited to the bytes really there, and a refused record to leave the held one in place. The
 * model rule list outlives a test, so the test that fills it also empties it.
 */
#include "hardware/os_metrics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/model_rules.h"
#include "fixtures/metrics_fixtures.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildAppMetrics;
using fixtures::BuildKernelMetrics;
using fixtures::BuildOsMetrics;
using fixtures::Bytes;
using fixtures::OsMetricsFields;

ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

// The expect argument serves loads that end with a non-zero result, such as 10. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value.
OS Loaded(const OsMetricsFields& f, ResultCode expect = 0) {
  OS os;
  std::vector<uint8_t> block = BuildOsMetrics(f);
  EXPECT_EQ(os.SetMetrics(View(block), -1), expect);
  return os;
}

// Valid and present are separate states: sixteen zero bytes load with result 0 and make the object
// valid but not present. The load also puts the SV number back from 7 to 255.
TEST(OSMetrics, NewObjectIsNotValidAndClearIsValidButNotPresent) {
  OS os;
  EXPECT_FALSE(os.IsValid());
  EXPECT_EQ(os.GetStatus(), 5);
  EXPECT_EQ(os.GetSVNumber(), 255);
  EXPECT_EQ(os.GetHardwareIDByte0(), -1);
  std::vector<uint8_t> zero(16, 0);
  os.SetSVNumber(7);
  EXPECT_EQ(os.SetMetrics(View(zero), 16), 0);
  EXPECT_TRUE(os.IsValid());
  EXPECT_FALSE(os.IsPresent());
  EXPECT_EQ(os.GetSVNumber(), 255);
  EXPECT_EQ(os.GetStatus(), 0);
  EXPECT_EQ(os.GetHWVCount(), -1);
}

TEST(OSMetrics, LegacyBlockMovesIntoTheCurrentLayout) {
  Bytes legacy;
  // Four words take 16 bytes, the texts 16 + 12 + 12 + 64 = 104 and the last two words 8, together
  // 128. There is no length word; the start address sits at offset 4.
  legacy.U32(0x00010000).U32(0x01010000).U32(0x01800000).U32(0x80FFFFFF);
  legacy.Text("olduser", 16).Text("Jan 01 2001", 12).Text("01:01:01", 12).Text("Old Board", 64);
  legacy.U32(0x00000601).U32(0xDEADBEEF);  // hardware id, then the dropped word
  ASSERT_EQ(legacy.Size(), 128u);
  OS os;
  ASSERT_EQ(os.SetMetrics(ByteView(legacy.Data(), legacy.Size()), 128), 0);
  EXPECT_EQ(os.GetMetricsVersion(), 0x00010000u);
  // The current layout has a length word at offset 4, so the load writes 128 there and the start
  // address has to move.
  EXPECT_EQ(ByteView(os.GetMetricsBlock(), kOSMetricsSize).U32(4), 128u);
  EXPECT_EQ(os.GetStartAddress(), 0x01010000u);
  EXPECT_EQ(os.GetEndAddress(), 0x01800000u);
  EXPECT_STREQ(os.GetHardwareName(), "Old Board");
  EXPECT_EQ(os.GetHardwareID(), 0x601u);
  EXPECT_EQ(os.GetVersion(), 0u);
  for (uint32_t i = 132; i < kOSMetricsSize; ++i) EXPECT_EQ(os.GetMetricsBlock()[i], 0) << i;
  // A legacy block cut short loads what is there and no more.
  OS cut;
  // Twenty bytes cover the four leading words and four letters of the user name. RAM end at offset
  // 12 is loaded; the hardware ID at offset 120 is missing and reads as 0.
  EXPECT_EQ(cut.SetMetrics(ByteView(legacy.Data(), 20), -1), 0);
  EXPECT_EQ(cut.GetRAMEnd(), 0x80FFFFFFu);
  EXPECT_EQ(cut.GetHardwareID(), 0u);
}

TEST(OSMetrics, CopiedLengthIsCappedByTheRecordAndTheBytesThere) {
  OsMetricsFields f;
  std::vector<uint8_t> block = BuildOsMetrics(f);
  // The 0xAB padding shows where byte 463, the last of the record, came from. Length 600 copies up
  // to the record's end; the next load stops earlier and must leave zero there, not the old 0xAB.
  block.resize(600, 0xAB);
  OS os;
  ASSERT_EQ(os.SetMetrics(View(block), 600), 0);
  EXPECT_EQ(os.GetMetricsBlock()[463], 0xAB);
  ASSERT_EQ(os.SetMetrics(View(block), -1), 0);  // own length field: the fixture's size
  EXPECT_EQ(os.GetMetricsBlock()[463], 0);
  // A length field claiming more than the reply holds copies only what is there.
  std::vector<uint8_t> shortReply(block.begin(), block.begin() + 250);
  // The low half of the length word becomes 0xFFFF, so it claims at least 65535 bytes where 250
  // exist. Byte 250 is the first one not supplied and must read as zero.
  shortReply[4] = 0xFF;
  shortReply[5] = 0xFF;
  ASSERT_EQ(os.SetMetrics(View(shortReply), -1), 0);
  EXPECT_EQ(os.GetMetricsBlock()[250], 0);
  ASSERT_EQ(os.SetMetrics(View(shortReply), 100000), 0);
}

// One good record, marked by OS version 0x01020304, is held throughout. A zero start or end gives
// 26, the words 1, 1 give 11, and no usable length or bytes give 4. A refused load may not clear
// or partly overwrite what is held.
TEST(OSMetrics, RefusedRecordsKeepWhatIsHeld) {
  OsMetricsFields good;
  good.osVersion = 0x01020304;
  OS os = Loaded(good);
  ASSERT_TRUE(os.IsPresent());
  OsMetricsFields noStart;
  noStart.start = 0;
  OsMetricsFields noEnd;
  noEnd.end = 0;
  const std::vector<uint8_t> tooNew = {1, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9};
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    int64_t length;
    ResultCode result;
  } cases[] = {
      {"start 0", BuildOsMetrics(noStart), -1, 26},
      {"end 0", BuildOsMetrics(noEnd), -1, 26},
      {"words 1, 1", tooNew, -1, 11},
      {"length 0", BuildOsMetrics(good), 0, 4},
      {"empty", {}, -1, 4},
      {"three bytes", {1, 2, 3}, -1, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os.SetMetrics(View(c.block), c.length), c.result) << c.name;
    EXPECT_TRUE(os.IsValid());
    EXPECT_TRUE(os.IsPresent());
    EXPECT_EQ(os.GetVersion(), 0x01020304u) << c.name;
    EXPECT_EQ(os.GetStartAddress(), 0x01010000u) << c.name;
  }
}

// A non-zero result does not always mean refusal: here 10 is returned and kept as the status, yet
// the record is loaded and readable. Kernel metrics of version 2.0 also return 10 but are not
// stored.
TEST(OSMetrics, MajorVersionFourStaysLoadedWithStatus10) {
  OsMetricsFields f;
  f.version = 0x00040000;
  OS os = Loaded(f, 10);
  EXPECT_TRUE(os.IsPresent());
  EXPECT_EQ(os.GetStatus(), 10);
  EXPECT_EQ(os.GetHardwareID(), 0x4101u);
}

TEST(OSMetrics, MappingFollowsStartAndEndInsideTheImage) {
  // An image linked at 0x01010000: the metrics hold the addresses of the words.
  Bytes image(0x100);
  image.PutU32(0x40, 0x01010000).PutU32(0x44, 0x01234568);
  OsMetricsFields f;
  f.start = 0x01010040;
  f.end = 0x01010044;
  std::vector<uint8_t> block = BuildOsMetrics(f);
  // With a shift, start and end are addresses of words to read, not the values themselves.
  // 0x01010040 less the base 0x01010000 is offset 0x40, and the word there becomes the start
  // address.
  SimpleShift shift(0x01010000);
  OS os;
  ASSERT_EQ(os.SetMetrics(View(block), -1, &shift, ByteView(image.Data(), image.Size())), 0);
  EXPECT_EQ(os.GetStartAddress(), 0x01010000u);
  EXPECT_EQ(os.GetEndAddress(), 0x01234568u);
  // Addresses that lead outside the image refuse the record and keep the held one.
  for (uint32_t address : {0x010100FDu, 0x01010100u, 0x0100FFFFu, 0xFFFFFFFFu}) {
    OsMetricsFields lying = f;
    lying.end = address;
    std::vector<uint8_t> b = BuildOsMetrics(lying);
    EXPECT_EQ(os.SetMetrics(View(b), -1, &shift, ByteView(image.Data(), image.Size())), 26) << std::hex << address;
    EXPECT_EQ(os.GetEndAddress(), 0x01234568u);
  }
}

// A getter reports a field only once the metrics version is new enough to have it. Below that the
// companion and FS code getters give 0xFFFFFFFF, the HWV count -1, the package text null and the
// other gated getters 0. FS code, for example, is 0xFFFFFFFF at version 3.5 and 0x04000000 at 3.6.
TEST(OSMetrics, AccessorsFollowTheVersionGates) {
  OsMetricsFields f;
  f.companion = 0x100;
  f.fatCode = 0x00010002;
  f.ramStart = 0x80100000;
  f.codeSignature = 0x01700000;
  f.osExtended = 0x02000000;
  f.hwv = {{5, 1, 2, 4}};
  struct Case {
    uint32_t version;
    int32_t hwvCount;
    uint32_t companion, fsCode, fat, radio, osApi, stp, osExt, ramStart, codeSig;
    bool package;
  } cases[] = {
      {0x00030001, -1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, false},
      {0x00030002, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, false},
      {0x00030004, 1, 0x100, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, false},
      {0x00030005, 1, 0x100, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0, 0, false},
      {0x00030006, 1, 0x100, 0x04000000, 0, 0, 0, 0, 0, 0, 0, true},
      {0x00030009, 1, 0x100, 0x04000000, 0x00010002, 2, 0, 0, 0, 0, 0, true},
      {0x0003000C, 1, 0x100, 0x04000000, 0x00010002, 2, 0x00020003, 0x01000204, 0, 0, 0, true},
      {0x00030011, 1, 0x100, 0x04000000, 0x00010002, 2, 0x00020003, 0x01000204, 0x02000000, 0x80100000, 0x01700000,
       true},
  };
  for (const Case& c : cases) {
    f.version = c.version;
    OS os = Loaded(f);
    SCOPED_TRACE(c.version);
    EXPECT_EQ(os.GetHWVCount(), c.hwvCount);
    EXPECT_EQ(os.GetCompanionBinary(), c.companion);
    EXPECT_EQ(os.GetFSCodeVersion(), c.fsCode);
    EXPECT_EQ(os.GetFATCodeVersion(), c.fat);
    EXPECT_EQ(os.GetRadioCode(), c.radio);
    EXPECT_EQ(os.GetOSAPIVersion(), c.osApi);
    EXPECT_EQ(os.GetSTPProtocolVersion(), c.stp);
    EXPECT_EQ(os.GetOSExtendedAddress(), c.osExt);
    EXPECT_EQ(os.GetRAMStart(), c.ramStart);
    EXPECT_EQ(os.GetCodeSignatureTableAddress(), c.codeSig);
    EXPECT_EQ(os.GetPackageVersion() != nullptr, c.package);
    EXPECT_EQ(os.GetHardwareIDByte1(), 0x41);
    uint32_t value;
    EXPECT_EQ(os.FindVersionEntry(1, &value, nullptr), false);
  }
}

TEST(OSMetrics, HWVTableIsReadOnlyInsideTheRecord) {
  OsMetricsFields f;
  f.hwv = {{5, 1, 2, 4}, {3, 0, 0, 9}};
  OS os = Loaded(f);
  ASSERT_EQ(os.GetHWVCount(), 2);
  EXPECT_EQ(os.GetHWVEntry(1)[3], 9);
  EXPECT_EQ(os.GetHWVEntry(2), nullptr);
  EXPECT_EQ(os.GetHWVEntry(-1), nullptr);
  // The offset is 64-bit so that -1 can stand for the fixture's own offset while 0xFFFFFFFC stays
  // a real field value. Two entries take 8 bytes, and 0xFFFFFFFC + 8 would wrap to 4 in 32 bits
  // and seem to fit; the count must be 0.
  struct Case {
    const char* name;
    int64_t offset, count;
    int32_t expect;
  } cases[] = {
      {"count near 2^32", -1, 0xFFFFFFFF, -1},  // clipped to the entries that fit
      {"offset past the record", 0x10000, 2, 0},
      {"offset near 2^32", 0xFFFFFFFC, 2, 0},
      {"last entry cut by the record's end", -1, 2, 2},
  };
  std::vector<uint8_t> base = BuildOsMetrics(f);
  for (const Case& c : cases) {
    OsMetricsFields l = f;
    l.hwvOffset = c.offset;
    l.hwvCount = c.count;
    std::vector<uint8_t> block = BuildOsMetrics(l);
    int64_t length = -1;
    // The table begins at offset 244, so 250 bytes hold 6 bytes of it. At four bytes an entry that
    // is one whole entry, and the count must be 1.
    if (std::string(c.name).find("cut") != std::string::npos) length = 244 + 6;  // 1.5 entries present
    OS lying;
    ASSERT_EQ(lying.SetMetrics(View(block), length), 0) << c.name;
    int32_t count = lying.GetHWVCount();
    if (c.expect == -1) {
      EXPECT_EQ(count, static_cast<int32_t>((block.size() - 244) / 4)) << c.name;
    } else if (length > 0) {
      EXPECT_EQ(count, 1) << c.name;
    } else {
      EXPECT_EQ(count, c.expect) << c.name;
    }
    for (int32_t i = 0; i < count; ++i) EXPECT_NE(lying.GetHWVEntry(i), nullptr);
    EXPECT_EQ(lying.GetHWVEntry(count), nullptr);
  }
}

TEST(OSMetrics, PackageTextMustLieTerminatedInsideTheRecord) {
  OsMetricsFields f;
  // The OS returned by Loaded is a temporary that ends with this statement, so the text has to be
  // compared here and not kept.
  EXPECT_STREQ(Loaded(f).GetPackageVersion(), "pkg 1.0");
  f.packageOffset = 464;
  EXPECT_EQ(Loaded(f).GetPackageVersion(), nullptr);
  f.packageOffset = 0xFFFFFFFF;
  EXPECT_EQ(Loaded(f).GetPackageVersion(), nullptr);
  // Text filling the record to its last byte without a terminator.
  OsMetricsFields full;
  // These 220 letters run from offset 244 to 463 and leave no room for a terminator. The getter
  // must answer null instead of text running past the record, and the report then says not
  // supported.
  full.package = std::string(464 - 244, 'p');
  full.withPackage = true;
  std::vector<uint8_t> block = BuildOsMetrics(full);
  OS os;
  ASSERT_EQ(os.SetMetrics(View(block), 464), 0);
  EXPECT_EQ(os.GetPackageVersion(), nullptr);
  RecordingNotifier rec;
  os.Print(&rec, 2, false, "OS");
  EXPECT_NE(rec.printed.find("    Package Version:   *not supported*\n"), std::string::npos);
}

TEST(OSMetrics, VersionTableLookups) {
  OsMetricsFields f;
  // Rows are value, kind, layout. Kind 11 appears twice and the lookup returns the first,
  // 0x00050000, so table order matters.
  f.versions = {{0x00020003, 1, 1}, {0x00050000, 11, 1}, {0x00000002, 9, 0}, {0x77, 11, 0}};
  OS os = Loaded(f);
  uint32_t value = 0;
  uint8_t layout = 0;
  ASSERT_TRUE(os.FindVersionEntry(11, &value, &layout));
  EXPECT_EQ(value, 0x00050000u);
  EXPECT_EQ(layout, 1);
  ASSERT_TRUE(os.FindVersionEntry(9 + 0x10000, &value, &layout)) << "kinds compare as 16 bits";
  EXPECT_EQ(value, 2u);
  EXPECT_FALSE(os.FindVersionEntry(4, &value, &layout));
  OsMetricsFields stop = f;
  stop.versions = {{1, 1, 0}, {0, 0, 0}, {2, 9, 0}};
  EXPECT_FALSE(Loaded(stop).FindVersionEntry(9, &value, &layout)) << "kind 0 ends the table";
  OsMetricsFields lying = f;
  // The claimed length reaches far past the record. Kind 11 must still be found among the real
  // entries, and the search for the absent kind 4 must end with false.
  lying.versionLength = 0xFFFFFFF8;
  EXPECT_TRUE(Loaded(lying).FindVersionEntry(11, &value, &layout));
  EXPECT_FALSE(Loaded(lying).FindVersionEntry(4, &value, &layout));
  lying.versionOffset = 0xFFFFFFF0;
  EXPECT_FALSE(Loaded(lying).FindVersionEntry(11, &value, &layout));
  OsMetricsFields shortLength = f;
  // The first entry, kind 1, is covered fully and the second, kind 11, only in part, so kind 11 is
  // not found.
  shortLength.versionLength = 15;  // one whole entry
  EXPECT_FALSE(Loaded(shortLength).FindVersionEntry(11, &value, &layout));
  EXPECT_TRUE(Loaded(shortLength).FindVersionEntry(1, &value, &layout));
}

// The OS record comes first because the kernel's hardware ID is compared with it: 0x4102 against
// 0x4101 gives 26. The refusals run before the first good load, so a zero first word shows that
// none of them stored anything.
TEST(OSMetrics, KernelMetrics) {
  OS os = Loaded(OsMetricsFields());
  std::vector<uint8_t> kernel = BuildKernelMetrics(0x00010001, 0x01028003, 0x4101);
  EXPECT_EQ(os.SetKernelMetrics(ByteView(), -1), 4);
  EXPECT_EQ(os.SetKernelMetrics(View(kernel), 0), 4);
  EXPECT_EQ(os.SetKernelMetrics(ByteView(kernel.data(), 15), -1), 4);
  std::vector<uint8_t> other = BuildKernelMetrics(0x00010001, 1, 0x4102);
  EXPECT_EQ(os.SetKernelMetrics(View(other), -1), 26);
  std::vector<uint8_t> v2 = BuildKernelMetrics(0x00020000, 1, 0x4101);
  EXPECT_EQ(os.SetKernelMetrics(View(v2), -1), 10);
  EXPECT_EQ(ByteView(os.GetKernelBlock(), kKernelMetricsSize).U32(0), 0u);
  ASSERT_EQ(os.SetKernelMetrics(View(kernel), -1), 0);
  EXPECT_EQ(ByteView(os.GetKernelBlock(), kKernelMetricsSize).U32(8), 0x01028003u);
  std::vector<uint8_t> cut(kernel.begin(), kernel.begin() + 20);  // length word says 124
  // Only 20 bytes are there to copy, and byte 20 must be zero, not a leftover of the full record
  // loaded before.
  ASSERT_EQ(os.SetKernelMetrics(View(cut), -1), 0);
  EXPECT_EQ(os.GetKernelBlock()[20], 0);
}

/// File-system header words for the compatibility check.
struct FakeFs : FileSystemVersionSource {
  uint32_t fs, appFs;
  uint8_t compat[8] = {};
  FakeFs(uint32_t f, uint32_t a) : fs(f), appFs(a) {}
  uint32_t GetFsCodeVersion() const override { return fs; }
  uint32_t GetAppFsCodeVersion() const override { return appFs; }
  const uint8_t* GetCompatInfo() const override { return compat; }
};

// A version's family is its top byte. Result 79 means the OS code cannot take the image, 78 that
// the application's FS version does not suit it. Equal families pass whatever the lower bytes, and
// family 4 code takes a family 3 image but not the reverse. Metrics 3.5 have no FS code and an
// image with 0xFFFFFFFF has no version, so both pass. 0x00FFFFFF has family 0 and counts as no
// application version.
TEST(OSMetrics, FileSystemCompatibility) {
  struct Case {
    const char* name;
    uint32_t metrics, osFs, imageFs, imageAppFs;
    bool app;
    uint32_t appFs;
    uint8_t compat0;
    ResultCode result;
  } cases[] = {
      {"old metrics", 0x00030005, 0x04000000, 0x07000000, 0, false, 0, 0, 0},
      {"image without version", 0x00030006, 0x04000000, 0xFFFFFFFF, 0, false, 0, 0, 0},
      {"same family", 0x00030006, 0x04010000, 0x04FF0000, 0, false, 0, 0, 0},
      {"family 3 on 4", 0x00030006, 0x04000000, 0x03000000, 0, false, 0, 0, 0},
      {"family 4 on 3", 0x00030006, 0x03000000, 0x04000000, 0, false, 0, 0, 79},
      {"5.1 takes 10 and up", 0x00030006, 0x05010000, 0x0A000001, 0, false, 0, 0, 0},
      {"5.1.0.1 does not", 0x00030006, 0x05010001, 0x0A000001, 0, false, 0, 0, 79},
      {"compat byte", 0x00030006, 0x06000000, 0x07000000, 0, false, 0, 6, 0},
      {"app fs family equal", 0x00030006, 0x04000000, 0x04000000, 0x0A000000, true, 0x0A010203, 0, 0},
      {"app fs family differs", 0x00030006, 0x04000000, 0x04000000, 0x0B000000, true, 0x0A010203, 0, 78},
      {"fs 10+ needs app fs", 0x00030006, 0x0A000000, 0x0A000000, 0x01000000, true, 0, 0, 78},
      {"fs 10+, no app fs either", 0x00030006, 0x0A000000, 0x0A000000, 0x00FFFFFF, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    OsMetricsFields f;
    f.version = c.metrics;
    f.fsCode = c.osFs;
    f.appStart = c.app ? 0x01400000 : 0;
    OS os = Loaded(f);
    if (c.app) {
      fixtures::AppMetricsFields a;
      a.appFs = c.appFs;
      ASSERT_EQ(os.SetAppMetrics(View(BuildAppMetrics(a)), -1), 0);
    }
    FakeFs fs(c.imageFs, c.imageAppFs);
    // Byte 3 decides the "compat byte" row: holding 6, it lets family 6 code accept a family 7
    // image.
    fs.compat[3] = c.compat0;
    EXPECT_EQ(os.CheckFileSystemCompatibility(fs), c.result) << c.name;
  }
}

TEST(OSMetrics, AppQueriesNeedALinkedValidApp) {
  OsMetricsFields f;
  OS os = Loaded(f);
  fixtures::AppMetricsFields a;
  std::vector<uint8_t> app = BuildAppMetrics(a);
  // The load succeeds with no application linked, but the getters answer 0 until appStart is
  // non-zero.
  ASSERT_EQ(os.SetAppMetrics(View(app), -1), 0);
  EXPECT_EQ(os.GetAppVersion(), 0u) << "no application linked";
  f.appStart = 0x01400000;
  os = Loaded(f);
  EXPECT_EQ(os.SetAppMetrics(ByteView(), -1), 2);
  ASSERT_EQ(os.SetAppMetricsBlock(View(app)), 0);
  EXPECT_EQ(os.GetAppVersion(), 0x01020304u);
  EXPECT_EQ(os.GetAppFSVersion(), 0x0A010203u);
  EXPECT_EQ(os.GetAppFSSize(), 0x20000u);
  // Application fields are gated by version too: 1.5 still gives the FS version but size 0, and
  // 1.2 gives 0 for the FS version as well.
  a.version = 0x00010005;
  ASSERT_EQ(os.SetAppMetrics(View(BuildAppMetrics(a)), -1), 0);
  EXPECT_EQ(os.GetAppFSVersion(), 0x0A010203u);
  EXPECT_EQ(os.GetAppFSSize(), 0u);
  a.version = 0x00010002;
  ASSERT_EQ(os.SetAppMetrics(View(BuildAppMetrics(a)), -1), 0);
  EXPECT_EQ(os.GetAppFSVersion(), 0u);
}

TEST(OSMetrics, CompanionBinary) {
  OsMetricsFields f;
  f.companion = 0x80;
  OS os = Loaded(f);
  // Two things are needed: the hardware ID in the rule list, and a companion value other than 0
  // and 0xFFFFFFFF. Adding 0x4101 to the list turns the answer for 0x80 from 0 to 1.
  EXPECT_EQ(HasCompanionBinary(os), 0);
  SetModelRuleIds(kCompanionBinaryRule, {0x4101});
  EXPECT_EQ(HasCompanionBinary(os), 1);
  f.companion = 0xFFFFFFFF;
  EXPECT_EQ(HasCompanionBinary(Loaded(f)), 0);
  f.companion = 0;
  EXPECT_EQ(HasCompanionBinary(Loaded(f)), 0);
  // Empties the shared list for later tests. The checks above are EXPECT, so a failed one does not
  // skip this reset.
  SetModelRuleIds(kCompanionBinaryRule, {});
  uint8_t buffer[0x100];
  const uint8_t* at = nullptr;
  // The rule list is empty here, so offset and size decide: 0x80 lies inside 0x100 bytes but
  // beyond 0x7F, which gives 4.
  EXPECT_EQ(GetCompanionBinaryData(buffer, 0x100, os, &at), 0);
  EXPECT_EQ(at, buffer + 0x80);
  EXPECT_EQ(GetCompanionBinaryData(buffer, 0x7F, os, &at), 4);
}

// Print gets HWV names through this callback; the name is padded to 20 characters to keep the
// report's columns.
const char* Names(uint32_t id) { return id == 5 ? "CPU Family          " : nullptr; }

OsMetricsFields ReportFields() {
  OsMetricsFields f;
  // The 0xFF row ends the HWV list in the report, so these two entries print one line.
  f.hwv = {{0x05, 0x01, 0x02, 0x04}, {0xFF, 0, 0, 0}};
  // Layout 1 prints two halves, 0x00020003 as 2.3; layout 0 prints four bytes, 0x0A000000 as
  // 10.0.0.0. Kind 20 has no label and is shown as raw hex, and kind 2 adds no line.
  f.versions = {{0x00020003, 1, 1}, {0x0A000000, 3, 0}, {0x12345678, 20, 0}, {1, 2, 0}};
  f.fatCode = 0x00010002;
  f.companion = 0x01020304;
  f.kernelAddress = 0x01020000;
  return f;
}

TEST(OSMetrics, FullReport) {
  OS os = Loaded(ReportFields());
  ASSERT_EQ(os.SetKernelMetrics(View(BuildKernelMetrics(0x00010001, 0x01028003, 0x4101)), -1), 0);
  RecordingNotifier rec;
  os.Print(&rec, 2, false, "OS", Names);
  const std::string label1 = "OS API Version:        ", label3 = "FAT FS Version:        ";
  const std::string unknown = "Unknown version:       ";
  EXPECT_EQ(rec.printed,
            "OS Version:            5.6.0.1800\n"
            "    Hardware ID:       0x00004101 Test Board\n"
            "    Metrics Version:   3.17\n"
            "    FS Code Version:   4.0.0.0\n"
            "    FAT Code Version:  1.2\n"
            "    Package Version:   \"pkg 1.0\"\n"
            "    Build Date:        Jan 02 2025\n"
            "    Build Time:        12:34:56\n"
            "    Build User:        builder\n"
            "    OS Address:        0x01010000-0x017FFFFF\n"
            "    App Start:         * No Application Linked *\n"
            "\n"
            "    Companion Binary:  1.2.3.4\n"
            "\n"
            "    RAM usage:         0x80000000-0x80FFFFFF\n"
            "    IRAM End:          no IRAM!\n"
            "    DSP ROM2 Address:  *not present*\n"
            "    OS Extended Addr:  0x00000000\n"
            "    LDR Blocks:        0x01700000\n"
            "\n"
            "    API Checksum:      0x11223344\n"
            "    JumpTable (<3):    0x01010100\n"
            "    JumpTable (>2):    0x01010200\n\n"
            "    Radio Code:        Ostrel radio code linked\n"
            "    OS API Version:    2.3\n"
            "    STP Protocol Ver:  1.2.4 (release OS)"
            "\n    HWV:\n"
            "        CPU Family           0x05 - [0x02 - 0x04], 0x01\n"
            "\n    Version Table:\n"
            "        " +
                label1 +
                "  2.3\n"
                "        " +
                label3 +
                "  10.0.0.0\n"
                "        " +
                unknown +
                "  20 = 0x12345678\n"
                "\n"
                "    Kernel Version:        1.2.1.3\n"
                "        Hardware ID:       0x00004101 Kernel Board\n"
                "        Metrics Version:   1.1\n"
                "        Build Date:        Mar 04 2025\n"
                "        Build Time:        04:05:06\n"
                "        Build User:        kuser\n"
                "\n");
}

// Level 0 prints the version line alone, level 1 adds build data, SV number, radio code, STP
// version and application, and level 2 adds the rest. With the third argument true the version is
// written differently and lines such as App Start and Radio Code are left out.
TEST(OSMetrics, ShortReportsAndStyles) {
  OsMetricsFields f = ReportFields();
  f.appStart = 0x01400000;
  f.svAddress = 0x01010100;
  OS os = Loaded(f);
  // Set after loading, because SetMetrics can put the number back to 255.
  os.SetSVNumber(42);
  ASSERT_EQ(os.SetAppMetrics(View(BuildAppMetrics(fixtures::AppMetricsFields())), -1), 0);
  RecordingNotifier level0;
  os.Print(&level0, 0, false, "OS");
  EXPECT_EQ(level0.printed, "OS Version:            5.6.0.1800\n\n");
  RecordingNotifier dyr0;
  os.Print(&dyr0, 0, true, "OS2");
  EXPECT_EQ(dyr0.printed, "OS2 Version:            5.0.24.1800 DEV\n\n");
  RecordingNotifier level1;
  os.Print(&level1, 1, false, "OS");
  EXPECT_EQ(level1.printed,
            "OS Version:            5.6.0.1800\n"
            "    Build Date:        Jan 02 2025\n"
            "    Build Time:        12:34:56\n"
            "    Build User:        builder\n"
            "    SV Number:         42\n"
            "    Radio Code:        Ostrel radio code linked\n"
            "    STP Protocol Ver:  1.2.4 (release OS)"
            "App:\n"
            "    Version:           1.2.3.4 (0x01020304)\n"
            "\n");
  RecordingNotifier dyr;
  os.Print(&dyr, 2, true, "OS");
  EXPECT_EQ(dyr.printed.find("App Start"), std::string::npos);
  EXPECT_EQ(dyr.printed.find("Radio Code"), std::string::npos);
  EXPECT_EQ(dyr.printed.find("API Checksum:      0x11223344"), std::string::npos);
  EXPECT_EQ(dyr.printed.find("LDR Blocks"), std::string::npos);
  EXPECT_EQ(dyr.printed.find("DSP ROM2"), std::string::npos);
  EXPECT_NE(dyr.printed.find("STP Protocol Ver:  1.2.4 (release OS)"), std::string::npos);
  EXPECT_NE(dyr.printed.find("App:\n"), std::string::npos) << "a linked valid App still prints";
  // An object that was never loaded prints nothing, which leaves this notifier empty for the
  // second Print. Clear makes the object valid, and only then does the not-present line appear.
  OS empty;
  RecordingNotifier none;
  empty.Print(&none, 2, false, "OS");
  EXPECT_EQ(none.printed, "");
  (void)empty.Clear();  // setup; the checks below read the outcome
  empty.Print(&none, 2, false, "OS");
  EXPECT_EQ(none.printed, "OS * Not present *\n\n");
}

// The marker depends on both the style flag and the metrics version. With version 3.7 the word
// 0x0102A003 prints byte by byte without a marker, 0xA0 becoming 160.
TEST(OSMetrics, DyrStyleVersionCarriesTheMarker) {
  OsMetricsFields f;
  f.osVersion = 0x0102A003;
  RecordingNotifier rec;
  Loaded(f).Print(&rec, 0, true, "OS");
  EXPECT_EQ(rec.printed, "OS Version:            1.0.9.3 PROD\n\n");
  f.version = 0x00030007;
  RecordingNotifier old;
  Loaded(f).Print(&old, 0, true, "OS");
  EXPECT_EQ(old.printed, "OS Version:            1.2.160.3\n\n");
}

TEST(OSMetrics, TableEndsAndOddValuesInTheReport) {
  OsMetricsFields f;
  f.hwv = {{0xFF, 0, 0, 0}};
  // Kind 0 in the first row ends the table, so the kind 1 entry behind it must not be printed.
  f.versions = {{5, 0, 0}, {1, 1, 0}};
  f.radioCode = 16;
  f.fsCode = 0xFFFFFFFF;
  f.dspRom2 = 0x03000000;
  f.dspRom2Size = 0x1000;
  f.ramStart = 0x80100000;
  f.iramEnd = 0x40010000;
  // This ID has its top bit set, unlike 0x4101 in FullReport, which prints no Supported Bands
  // line. Here 0x00F3 is printed with eight digits.
  f.hardwareId = 0x80004101;
  f.bands = 0x00F3;
  f.buildTime = "123456789012";  // fills its 12 bytes: no terminator before the hardware name
  // Text that begins with a control character is reported as not supported, although there is text
  // at the offset.
  f.package = "\x01pkg";
  OS os = Loaded(f);
  RecordingNotifier rec;
  os.Print(&rec, 2, false, "OS");
  const std::string& s = rec.printed;
  EXPECT_NE(s.find("\n    HWV:\n        *none*\n    Version Table:\n\n"), std::string::npos) << s;
  EXPECT_NE(s.find("    Radio Code:        Unknown radio code linked\n"), std::string::npos);
  EXPECT_NE(s.find("    FS Code Version:   unknown\n"), std::string::npos);
  EXPECT_NE(s.find("    DSP ROM2 Address:  0x03000000\n    DSP ROM2 Size:     0x00001000\n"), std::string::npos);
  EXPECT_NE(s.find("    RAM usage:         0x80100000-0x80FFFFFF\n"), std::string::npos);
  EXPECT_NE(s.find("    IRAM End:          0x40010000\n"), std::string::npos);
  EXPECT_NE(s.find("    Supported Bands:   0x000000F3\n"), std::string::npos);
  EXPECT_NE(s.find("    Build Time:        123456789012\n"), std::string::npos);
  EXPECT_NE(s.find("    Package Version:   *not supported*\n"), std::string::npos);
  // No kernel record was loaded, so the report must have no kernel section.
  EXPECT_EQ(s.find("Kernel Version"), std::string::npos);
}

}  // namespace
}  // namespace VTX_PXK
