/*
 * Tests the OS image: its header, metrics, loader records, DSP area, linked application,
 * signatures and placement in flash. Fixtures build an image from fields, and patches then
 * overwrite single words by offset to break one rule at a time. ExpectLoads runs the bytes through
 * a file load and a buffer load, whose verdicts differ only in the minimum size. Model rules are
 * shared settings outside the image, so ScopedRule sets them around a load and clears them
 * afterwards. Placement comes last and needs an image that has loaded.
 */
#include "images/os_file_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/model_rules.h"
#include "fake_image_map.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "support/image_file_test.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::OsImageFields;

// Must equal the default start address in OsImageFields, since the patches below build absolute
// addresses from it.
constexpr uint32_t kStart = 0x01010000;

// Applies one change to the default fields, which on their own load with 0.
OsImageFields With(const std::function<void(OsImageFields*)>& change) {
  OsImageFields f;
  change(&f);
  return f;
}

/// Clears a model rule when the test ends.
class ScopedRule {
 public:
  ScopedRule(const char* rule, const std::vector<uint32_t>& ids) : rule_(rule) { SetModelRuleIds(rule, ids); }
  // Sets an empty list instead of restoring an earlier one, so two scopes for the same rule must
  // not be nested.
  ~ScopedRule() { SetModelRuleIds(rule_, {}); }

 private:
  // Only the pointer is kept, so the name has to outlive this object; the tests pass named
  // constants.
  const char* rule_;
};

class OSFileImageTest : public ImageFileTest {
 protected:
  /// The verdicts of a file load and a buffer load of the same bytes.
  void ExpectLoads(const Bytes& bytes, ResultCode file, ResultCode buffer, const char* name) {
    // Two separate objects, so the outcome of the file load cannot influence the buffer load.
    OSFileImage a, b;
    EXPECT_EQ(LoadFile(&a, bytes), file) << name;
    EXPECT_EQ(a.IsValid(), file == 0) << name;
    EXPECT_EQ(b.LoadImageBuffer(bytes.data(), bytes.size(), false), buffer) << name;
    EXPECT_EQ(b.IsValid(), buffer == 0) << name;
  }
};

TEST_F(OSFileImageTest, LoadsFromFileAndMemory) {
  const Bytes bytes = fixtures::BuildOsImage(OsImageFields());
  OSFileImage file;
  ASSERT_EQ(LoadFile(&file, bytes), 0);
  EXPECT_TRUE(file.IsValid());
  // The metrics start at 0x100, which is why the patches in later tests are written as 0x100 plus
  // an offset into them.
  EXPECT_EQ(file.GetMetricsOffset(), 0x100);
  const OS& os = file.GetOS();
  EXPECT_EQ(os.GetStartAddress(), kStart);  // resolved through the range words
  EXPECT_EQ(os.GetEndAddress(), kStart + bytes.size());
  EXPECT_EQ(os.GetHardwareID(), 0x00004101u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(os.GetKernelBlock()) + 16), "Kernel Board");
  MemoryRegion r;
  ASSERT_EQ(file.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), kStart);
  EXPECT_EQ(r.GetLength(), bytes.size());
  EXPECT_TRUE(file.HasTrailer(kSignatureAll));
  EXPECT_EQ(file.VerifySignature(kSignatureBest, false), 0);
  EXPECT_EQ(file.AddressToData(kStart + 0x100), file.GetData() + 0x100);
  // The end address is exclusive: the last valid address is one below it.
  EXPECT_EQ(file.AddressToData(kStart + uint32_t(bytes.size())), nullptr);
  EXPECT_EQ(file.AddressToData(kStart - 1), nullptr);

  // From memory: a larger buffer is fine, the image takes end - start bytes.
  Bytes longer = bytes;
  longer.resize(bytes.size() + 100, 0);
  OSFileImage copy;
  ASSERT_EQ(copy.LoadImageBuffer(longer.data(), longer.size(), false), 0);
  EXPECT_EQ(copy.GetSize(), bytes.size());
  EXPECT_EQ(copy.VerifySignature(kSignatureAll, false), 0);
  OSFileImage adopt;
  ASSERT_EQ(adopt.LoadImageBuffer(longer.data(), longer.size(), true), 0);
  // With true the image uses the caller's buffer itself, so that buffer must live as long as the
  // image does.
  EXPECT_EQ(adopt.GetData(), longer.data());
  OSFileImage shorter;
  EXPECT_EQ(shorter.LoadImageBuffer(bytes.data(), bytes.size() - 4, false), 16);
  EXPECT_FALSE(shorter.IsValid());
  EXPECT_EQ(shorter.LoadImageBuffer(nullptr, 100, false), 2);
}

TEST_F(OSFileImageTest, SizeRules) {
  // A 1024-byte file with a valid header and only an RSA trailer.
  OsImageFields small;
  // 840 bytes of body plus the 184-byte RSA trailer make 1024. The kernel and the loader records
  // are moved to 0x220 and 0x2A0 so that they lie within so short a body.
  small.bodySize = 1024 - 184;
  small.trailers = {{fixtures::kTrailerRSA}};
  small.kernelOffset = 0x220;
  small.ldrOffset = 0x2A0;
  const Bytes exact = fixtures::BuildOsImage(small);
  ASSERT_EQ(exact.size(), 1024u);
  ExpectLoads(exact, 0, 0, "1024 bytes");
  // 1023 bytes: too short for a file (and its size no multiple of 4).
  OsImageFields shorter = small;
  shorter.bodySize -= 1;
  // The minimum of 1024 bytes holds for files only; the same 1023 bytes load from memory.
  ExpectLoads(fixtures::BuildOsImage(shorter), 16, 0, "1023 bytes");
  // The size must be exactly end - start.
  ExpectLoads(fixtures::BuildOsImage(With([](OsImageFields* f) { f->endOverride = kStart + 0x2000 + 560 + 4; })), 16,
              16, "end past the file");
  // The default image has 0x2000 + 560 = 8752 bytes. With the end 4 lower, a buffer load would
  // take 8748 bytes and lose the last four of the trailers.
  ExpectLoads(fixtures::BuildOsImage(With([](OsImageFields* f) { f->endOverride = kStart + 0x2000 + 560 - 4; })), 16,
              16, "end before the file end");
  // From memory an image must hold at least 560 bytes.
  OsImageFields tiny = small;
  // The buffer still holds 1024 bytes. What falls below 560 is the size given by the header, end -
  // start = 556.
  tiny.endOverride = kStart + 556;
  const Bytes t = fixtures::BuildOsImage(tiny);
  OSFileImage image;
  EXPECT_EQ(image.LoadImageBuffer(t.data(), t.size(), false), 16);
}

TEST_F(OSFileImageTest, HeaderAndMetricsFormat) {
  struct Case {
    const char* name;
    OsImageFields fields;
    ResultCode expected;
  };
  // A patch is an offset and the word written there. Offset 40 holds the address of the metrics;
  // within the metrics, 8 and 12 hold the start and end words and 168 the kernel address. Versions
  // keep the major number in the upper 16 bits, so 0x00020005 is 2.5.
  const Case cases[] = {
      {"alternative magic", With([](OsImageFields* f) { f->magic = 0xD7EE2D1F; }), 0},
      {"wrong magic", With([](OsImageFields* f) { f->magic = 0xD7A82D1E; }), 16},
      {"2.5 with the name marker", With([](OsImageFields* f) {
         f->metrics.version = 0x00020005;
         f->metrics.hardwareName = "Vtx Board";
         // Clears the word at offset 156 of the metrics, so the image passes on the board name
         // alone.
         f->patches = {{0x100 + 156, 0}};
       }),
       0},
      {"2.5 with another name", With([](OsImageFields* f) {
         // Without the space the name is no marker, and the load fails.
         f->metrics.version = 0x00020005;
         f->metrics.hardwareName = "VtxBoard";
       }),
       16},
      {"1.5 with the name marker", With([](OsImageFields* f) {
         f->metrics.version = 0x00010005;
         f->metrics.hardwareName = "Vtx Board";
       }),
       16},
      {"3.1 without the metrics magic", With([](OsImageFields* f) {
         // The name that is enough for 2.5 does not help here: at 3.1 a wrong word at offset 156
         // is refused.
         f->metrics.version = 0x00030001;
         f->metrics.hardwareName = "Vtx Board";
         f->patches = {{0x100 + 156, 0x12345678}};
       }),
       16},
      {"metrics beyond the image", With([](OsImageFields* f) {
         f->patches = {{40, kStart + 0x100000}};
       }),
       16},
      {"metrics address below the base", With([](OsImageFields* f) {
         f->patches = {{40, kStart - 0x100}};
       }),
       16},
      {"start word outside the image", With([](OsImageFields* f) {
         f->patches = {{0x100 + 8, kStart + 0x80000}};
       }),
       16},
      {"end word outside the image", With([](OsImageFields* f) {
         f->patches = {{0x100 + 12, 0xFFFFFFF0}};
       }),
       16},
      {"kernel of another hardware id", With([](OsImageFields* f) { f->kernelHardwareId = 0x4102; }), 26},
      {"kernel past the image", With([](OsImageFields* f) {
         // The address itself is inside the image, but only 8 bytes follow it, too few for the
         // kernel block.
         f->patches = {{0x100 + 168, kStart + 0x2000 + 560 - 8}};
       }),
       16},
      {"metrics 4.0", With([](OsImageFields* f) { f->metrics.version = 0x00040000; }), 10},
  };
  for (const Case& c : cases) ExpectLoads(fixtures::BuildOsImage(c.fields), c.expected, c.expected, c.name);
}

TEST_F(OSFileImageTest, LdrSection) {
  struct Case {
    const char* name;
    OsImageFields fields;
    ResultCode expected;
  };
  // A record takes 12 bytes plus its payload, so 16 payload bytes make 28. The total is 56, and a
  // length field of 60 or 52 is refused with 88.
  const uint32_t records = 28 + 12 + 16;  // {16} 28 bytes, {no payload} 12, {5, last} 16
  const Case cases[] = {
      {"well formed", OsImageFields(), 0},
      {"last record 4 bytes short of the length", With([&](OsImageFields* f) { f->ldrLengthField = records + 4; }), 88},
      {"length shorter than the records", With([&](OsImageFields* f) { f->ldrLengthField = records - 4; }), 88},
      {"no last record", With([](OsImageFields* f) {
         // Neither record is marked as the last, so the walk finds no proper end.
         f->ldr = {{16, 0}, {8, 0}};
       }),
       88},
      {"a payload past the image", With([](OsImageFields* f) {
         f->ldr = {{16, 0}, {0x10000, 0x8000}};
         f->ldrLengthField = 0x1001C;
       }),
       88},
      {"section past the image", With([](OsImageFields* f) {
         f->patches = {{0x100 + 208, kStart + 0x100000}};
       }),
       88},
      {"no LDR address", With([](OsImageFields* f) {
         // An address of 0, like the all-ones address in the next case, gives 16; a section that
         // has an address but fails the check gives 88.
         f->ldrOffset = -1;
         f->metrics.ldrBlocks = 0;
       }),
       16},
      {"LDR address all ones", With([](OsImageFields* f) {
         f->ldrOffset = -1;
         f->metrics.ldrBlocks = 0xFFFFFFFF;
       }),
       16},
      {"3.10 is not checked", With([](OsImageFields* f) {
         // The version is 3.10, as the minor number 0x0A is ten. A length of 4 is far below the 56
         // bytes of records, so the 0 shows that the section was not examined.
         f->metrics.version = 0x0003000A;
         f->ldrLengthField = 4;
       }),
       0},
      {"no kernel, not checked", With([](OsImageFields* f) {
         // The same bad length as in the previous case, this time passed over because the image
         // has no kernel.
         f->kernelOffset = -1;
         f->ldrLengthField = 4;
       }),
       0},
  };
  for (const Case& c : cases) ExpectLoads(fixtures::BuildOsImage(c.fields), c.expected, c.expected, c.name);
  OSFileImage image;
  EXPECT_EQ(image.ValidateLDRSection(nullptr), 88);
}

TEST_F(OSFileImageTest, DspRom2MustLieInsideTheOs) {
  // The end is exclusive and 0x2230 above the start. From offset 0x1000 an area of 0x1230 bytes
  // just fits, and one byte more is refused. With size 0 the address is not checked, so even
  // 0x7F000000 passes.
  const uint32_t end = kStart + 0x2000 + 560;
  struct Case {
    const char* name;
    uint32_t address, size;
    ResultCode expected;
  } cases[] = {
      {"inside", kStart + 0x1000, 0x800, 0},
      {"up to the end", kStart + 0x1000, end - kStart - 0x1000, 0},
      {"past the end", kStart + 0x1000, end - kStart - 0x1000 + 1, 16},
      {"before the start", kStart - 4, 0x10, 16},
      {"size 0", 0x7F000000, 0, 0},
  };
  for (const Case& c : cases) {
    OsImageFields f;
    f.metrics.dspRom2 = c.address;
    f.metrics.dspRom2Size = c.size;
    ExpectLoads(fixtures::BuildOsImage(f), c.expected, c.expected, c.name);
  }
}

TEST_F(OSFileImageTest, SvNumberAndCodeSignatures) {
  OsImageFields f;
  f.svOffset = 0x900;
  f.sv[0] = 3;
  f.sv[1] = 7;
  f.codeSignatureOffset = 0xA00;
  f.codeSignatures = {{1, 0xB00}, {2, 0xB40}, {0x55, 0xB80}};
  const Bytes bytes = fixtures::BuildOsImage(f);
  OSFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  // The two SV values 3 and 7 read as the decimal digits of 37.
  EXPECT_EQ(image.GetOS().GetSVNumber(), 37);
  ASSERT_EQ(image.GetCodeSignatureCount(), 3u);
  CodeSignatureEntry e;
  ASSERT_TRUE(image.GetCodeSignatureEntry(2, &e));
  EXPECT_EQ(e.id, 0x55u);
  EXPECT_EQ(e.data, image.GetData() + 0xB80);
  // An index equal to the count is already out of range.
  EXPECT_FALSE(image.GetCodeSignatureEntry(3, &e));
  RecordingNotifier out;
  image.Print(&out, 2);
  EXPECT_NE(out.printed.find("    Code signature table has 3 entries.\n"), std::string::npos);
  EXPECT_NE(out.printed.find("    OS RSA signature:             Valid!\n"), std::string::npos);

  // Below 3.17 there is no table; a table without its end entry counts what lies inside.
  OsImageFields old = f;
  // 0x00030010 is 3.16, since the minor number is hexadecimal. The table is still in the image, so
  // the count of 0 comes from the version, and the reload must also drop the earlier count of 3.
  old.metrics.version = 0x00030010;
  const Bytes b16 = fixtures::BuildOsImage(old);
  ASSERT_EQ(image.LoadImageBuffer(b16.data(), b16.size(), false), 0);
  EXPECT_EQ(image.GetCodeSignatureCount(), 0u);
  OsImageFields open = f;
  open.codeSignatures.clear();
  open.codeSignatureOffset = 0x2000 - 16;  // two entries of the pattern, then the trailers
  open.patches = {{0x2000 - 16, 9}, {0x2000 - 8, 10}};
  Bytes b = fixtures::BuildOsImage(open);
  ASSERT_EQ(image.LoadImageBuffer(b.data(), b.size(), false), 0);
  // Entries run on through the trailers until the image ends (or an end id appears).
  EXPECT_GE(image.GetCodeSignatureCount(), 2u);
  // An entry takes 8 bytes. The 16 bytes left in the body and 560 of trailers hold at most 72
  // entries; how many count depends on the trailer bytes, so the test checks bounds.
  EXPECT_LE(image.GetCodeSignatureCount(), (16u + 560u) / 8);

  ExpectLoads(fixtures::BuildOsImage(With([](OsImageFields* g) {
                g->svOffset = 0;
                g->patches = {{0x100 + 192, kStart + 0x100000}};
              })),
              16, 16, "SV number outside the image");
}

TEST_F(OSFileImageTest, LinkedApplication) {
  OsImageFields f;
  f.appOffset = 0x1000;
  f.app.size = 0x400;
  f.app.metrics.appVersion = 0x0A0B0C0D;
  const Bytes bytes = fixtures::BuildOsImage(f);
  OSFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  EXPECT_TRUE(image.GetOS().GetApp().IsValid());
  EXPECT_EQ(image.GetOS().GetApp().GetVersion(), 0x0A0B0C0Du);
  EXPECT_EQ(image.GetOS().GetApp().GetMemoryMapStart(), kStart + 0x1000);
  // The map end is exclusive: 0x1000 + 0x400 = 0x1400.
  EXPECT_EQ(image.GetOS().GetApp().GetMemoryMapEnd(), kStart + 0x1400);

  ExpectLoads(fixtures::BuildOsImage(With([](OsImageFields* g) {
                g->appOffset = 0x1000;
                g->app.magic = 1;
              })),
              16, 16, "application without its header");
  ExpectLoads(fixtures::BuildOsImage(With([](OsImageFields* g) {
                g->appOffset = 0x1C00;
                g->app.size = 0x400;
                // The application's 0x400 bytes end at 0x2000, inside the OS. Its map length of
                // 0x1000 reaches 0x2C00, beyond the OS end at 0x2230, and that is what fails.
                g->app.mapLength = 0x1000;
              })),
              16, 16, "application past the OS end");
}

TEST_F(OSFileImageTest, ApplicationAliasOfListedModels) {
  OsImageFields f;
  f.bodySize = 0x101000;
  f.trailers = {{fixtures::kTrailerRSA}};
  f.appOffset = 0x100000;
  // The application lies at offset 0x100000 but is linked at 0x39110000, far outside the address
  // range of the OS.
  f.appAddressDelta = 0x38000000;  // linked at start + 0x38100000
  f.app.size = 0x800;
  const Bytes bytes = fixtures::BuildOsImage(f);
  {
    OSFileImage image;
    EXPECT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 16);  // not a listed model
  }
  // The hardware id of the image is the second in the list, so a match on the first entry alone
  // would not do. The rule is set only after the refusal above has been checked.
  ScopedRule rule(kOSAppAliasRule, {0x1111, 0x00004101});
  OSFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  EXPECT_TRUE(image.GetOS().GetApp().IsValid());
  EXPECT_EQ(image.GetOS().GetApp().GetVersion(), f.app.metrics.appVersion);
}

TEST_F(OSFileImageTest, DefectiveBuildScan) {
  struct Case {
    const char* name;
    uint32_t offset, word;
    bool listed;
    ResultCode expected;
  } cases[] = {
      {"second marker at 128 KiB", 0x20000, 0x97A3E347, true, 97},
      {"third marker at 128 KiB", 0x20000, 0x31F373FE, true, 97},
      {"marker off the 128 KiB grid", 0x20004, 0x37C30547, true, 0},
      {"marker, model not listed", 0x20000, 0x37C30547, false, 0},
  };
  for (const Case& c : cases) {
    OsImageFields f;
    // 0x21000 bytes, so that offset 0x20000, the 128 KiB mark, still lies in the body.
    f.bodySize = 0x21000;
    f.patches = {{c.offset, c.word}};
    const Bytes bytes = fixtures::BuildOsImage(f);
    // Created anew in each round, so the last case runs with an empty list although the rounds
    // before it listed the model.
    ScopedRule rule(kOSDefectiveBuildRule, c.listed ? std::vector<uint32_t>{0x00004101} : std::vector<uint32_t>{});
    ExpectLoads(bytes, c.expected, c.expected, c.name);
  }
}

TEST_F(OSFileImageTest, PlacedInTheOsRegion) {
  const Bytes bytes = fixtures::BuildOsImage(OsImageFields());
  OSFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  test_support::FakeImageMap map;
  map.os = MemoryRegion(kStart, 0x10000, false);
  ASSERT_EQ(image.SetRegionsFromMap(&map), 0);
  MemoryRegion r;
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), kStart);
  EXPECT_EQ(r.GetLength(), bytes.size());

  // From here on the changes to the map add up: each step keeps what the earlier ones set.
  map.os = MemoryRegion(kStart + 0x10000, 0x10000, false);
  EXPECT_EQ(image.SetRegionsFromMap(&map), 64);
  map.flashConfigured = true;  // with a flash configuration the OS may start elsewhere
  ASSERT_EQ(image.SetRegionsFromMap(&map), 0);
  ASSERT_EQ(image.GetRegion(0, &r), 0);
  EXPECT_EQ(r.GetStart(), kStart + 0x10000);
  // The start fits again, but 0x1000 bytes cannot hold the 8752-byte image. The 86 comes even with
  // the flash configured.
  map.os = MemoryRegion(kStart, 0x1000, false);
  EXPECT_EQ(image.SetRegionsFromMap(&map), 86);
  map.osValid = false;
  EXPECT_EQ(image.SetRegionsFromMap(&map), 2);
  test_support::PlainFlashMap plain;
  EXPECT_EQ(image.SetRegionsFromMap(&plain), 2);
  // A fresh map with a usable OS region, so the 5 below can only come from the image that was
  // never loaded.
  map = test_support::FakeImageMap();
  map.flashConfigured = true;
  OSFileImage invalid;
  EXPECT_EQ(invalid.SetRegionsFromMap(&map), 5);
}

}  // namespace
}  // namespace VTX_PXK
