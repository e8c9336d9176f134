/*
 * Exercises the DSP OS image class from loading through signature checks and placement to
 * printing. Images come from BuildDspOsBody plus real trailers, with one field or byte changed for
 * each malformed case. File loads apply stricter rules than buffer loads, so the case tables give
 * both results or check the buffer separately. Placement runs against fake maps whose regions can
 * be resized or withdrawn.
 */
#include "images/dsp_os_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_image_map.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "support/image_file_test.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::DspImageFields;
using fixtures::TrailerDesc;

TrailerDesc Trailer(int kind) {
  TrailerDesc s;
  s.kind = kind;
  return s;
}

// With the default body this is 2048 bytes, trailers of 188, 188 and 180, and the 4-byte CRC word:
// 2608 in all.
Bytes DspImage(const DspImageFields& f = DspImageFields()) {
  return fixtures::BuildSignedImage(
      fixtures::BuildDspOsBody(f),
      {Trailer(fixtures::kTrailerEC512), Trailer(fixtures::kTrailerEC256), Trailer(fixtures::kTrailerRSA)});
}

// Adds nothing to ImageFileTest; it only gives these tests a suite name of their own.
class DSPOSFileImageTest : public ImageFileTest {};

TEST_F(DSPOSFileImageTest, LoadsFromFileAndFromMemory) {
  DspImageFields f;
  // Differs from the fixture's default 0x00004101, so the hardware ID read back must come from the
  // kernel record the metrics point at.
  f.kernelHardwareId = 0x00004207;
  const Bytes bytes = DspImage(f);
  DSPOSFileImage file;
  ASSERT_EQ(LoadFile(&file, bytes), 0);
  EXPECT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetMetricsOffset(), 0x100);
  EXPECT_EQ(file.GetDSPOS().GetVersion(), f.metrics.dspVersion);
  EXPECT_EQ(file.GetDSPOS().GetStartAddress(), f.metrics.start);
  EXPECT_EQ(file.GetHardwareID(), 0x00004207u);
  // The first trailer begins right where the 2048-byte body ends.
  EXPECT_EQ(file.GetTrailerOffset(kSignatureEC512), 2048);
  EXPECT_EQ(file.GetNumRegions(), 1u);
  EXPECT_EQ(file.GetRegionLength(0), bytes.size());
  EXPECT_EQ(file.VerifySignature(kSignatureBest, false), 0);

  DSPOSFileImage copy;
  ASSERT_EQ(copy.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  EXPECT_NE(copy.GetData(), bytes.data());
  EXPECT_EQ(copy.GetHardwareID(), 0x00004207u);
  EXPECT_EQ(copy.VerifySignature(kSignatureAll, false), 0);

  Bytes adopted = bytes;
  {
    DSPOSFileImage adopt;
    // The inner scope destroys the adopting image before the buffer is compared, which shows that
    // it neither frees nor alters memory it was lent.
    ASSERT_EQ(adopt.LoadImageBuffer(adopted.data(), adopted.size(), true), 0);
    EXPECT_EQ(adopt.GetData(), adopted.data());
    EXPECT_EQ(adopt.GetSize(), adopted.size());
  }
  EXPECT_EQ(adopted, bytes);  // the caller's buffer outlives the image

  DSPOSFileImage none;
  // A null buffer is refused even with a nonzero length, and the image then reports hardware ID 0.
  EXPECT_EQ(none.LoadImageBuffer(nullptr, 100, false), 2);
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.GetHardwareID(), 0u);
}

TEST_F(DSPOSFileImageTest, MalformedFilesAreRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    ResultCode file;
    ResultCode buffer;
  };
  auto with = [](auto change) {
    DspImageFields f;
    change(&f);
    return DspImage(f);
  };
  // One extra byte makes the size 2609.
  Bytes odd = DspImage();
  odd.push_back(0);
  const Case cases[] = {
      {"odd size", odd, 16, 16},
      {"1020 bytes of own data",
       fixtures::BuildSignedImage(fixtures::BuildDspOsBody([] {
                                    DspImageFields f;
                                    // One RSA trailer and the CRC word add 184 bytes, for a total
                                    // of exactly 1020. The records still fit, so the buffer loads
                                    // and only the file is refused.
                                    f.size = 1020 - 184;
                                    return f;
                                  }()),
                                  {Trailer(fixtures::kTrailerRSA)}),
       16, 0},
      {"wrong magic", with([](DspImageFields* f) { f->magic = 0xD7582D1E; }), 16, 16},
      {"metrics beyond the image", with([](DspImageFields* f) {
         // The builder grows the body past 8 MiB to place the record, then cuts it back to 2048
         // bytes; the header keeps the address 0x027FFFF0.
         f->metricsOffset = 0x7FFFF0;
         f->kernelOffset = 0x200;
       }),
       16, 16},
      {"metrics address below the base",
       [] {
         Bytes b = DspImage();
         // Bytes 20 to 23 are the third header word, the metrics address, lowest byte first. The
         // new value lies 0x100 below the base 0x02000000.
         b[20] = 0x00, b[21] = 0xFF, b[22] = 0xFF, b[23] = 0x01;  // 0x01FFFF00
         return b;
       }(),
       16, 16},
      {"kernel beyond the image", with([](DspImageFields* f) { f->kernelOffset = 2048 + 560; }), 16, 16},
      {"metrics version below 1.0", with([](DspImageFields* f) { f->metrics.version = 0x00000009; }), 16, 16},
      {"no trailer", fixtures::BuildDspOsBody(DspImageFields()), 16, 16},
  };
  // Separate objects keep the result of one load path from affecting the other.
  for (const Case& c : cases) {
    DSPOSFileImage file, buffer;
    EXPECT_EQ(LoadFile(&file, c.bytes), c.file) << c.name;
    EXPECT_EQ(file.IsValid(), c.file == 0) << c.name;
    EXPECT_EQ(buffer.LoadImageBuffer(c.bytes.data(), c.bytes.size(), false), c.buffer) << c.name;
    EXPECT_EQ(buffer.IsValid(), c.buffer == 0) << c.name;
  }
}

TEST_F(DSPOSFileImageTest, EvenSizeThatIsNotAMultipleOfFourLoads) {
  DspImageFields f;
  // 2046 + 184 = 2230 bytes, which leaves 2 when divided by 4. The signature must verify too, so
  // the odd half-word has to be counted in.
  f.size = 2046;
  const Bytes image = fixtures::BuildSignedImage(fixtures::BuildDspOsBody(f), {Trailer(fixtures::kTrailerRSA)});
  ASSERT_EQ(image.size() % 4, 2u);
  DSPOSFileImage dsp;
  EXPECT_EQ(LoadFile(&dsp, image), 0);
  EXPECT_EQ(dsp.VerifySignature(kSignatureRSA, false), 0);
}

TEST_F(DSPOSFileImageTest, OverflowCodeMustLieOutsideTheDspOsWhenLoadedFromAFile) {
  struct Case {
    const char* name;
    uint32_t version, overflowStart, overflowEnd;
    ResultCode file;
  };
  // The DSP OS spans [0x02000000, 0x020FFFFF].
  const Case cases[] = {
      {"outside", 0x00010005, 0x02200000, 0x02210000, 0},
      {"starts inside", 0x00010005, 0x020F0000, 0x02210000, 16},
      {"ends inside", 0x00010005, 0x01F00000, 0x02000000, 16},
      {"ends on the last byte", 0x00010005, 0x01F00000, 0x020FFFFF, 16},
      {"ends just past it", 0x00010005, 0x020FFFFF + 1, 0x02110000, 0},
      {"no overflow code", 0x00010005, 0x02050000, 0x02050000, 0},
      {"metrics 1.2 are not checked", 0x00010002, 0x02050000, 0x02060000, 0},
  };
  for (const Case& c : cases) {
    DspImageFields f;
    f.metrics.version = c.version;
    f.metrics.overflowStart = c.overflowStart;
    f.metrics.overflowEnd = c.overflowEnd;
    const Bytes bytes = DspImage(f);
    DSPOSFileImage file, buffer;
    EXPECT_EQ(LoadFile(&file, bytes), c.file) << c.name;
    // The same bytes load from memory in every case, so the overlap rule belongs to the file path
    // alone.
    EXPECT_EQ(buffer.LoadImageBuffer(bytes.data(), bytes.size(), false), 0) << c.name;
  }
}

TEST_F(DSPOSFileImageTest, PlacedInTheDspOsRegion) {
  const Bytes bytes = DspImage();
  DSPOSFileImage dsp;
  ASSERT_EQ(dsp.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  test_support::FakeImageMap map;
  ASSERT_EQ(dsp.SetRegionsFromMap(&map), 0);
  MemoryRegion r;
  ASSERT_EQ(dsp.GetRegion(0, &r), 0);
  // The map decides the start, while the length is the image's own and not that of the whole
  // 0x00100000-byte region.
  EXPECT_EQ(r.GetStart(), 0x02000000u);
  EXPECT_EQ(r.GetLength(), bytes.size());

  // A region counted in sectors takes whole sectors.
  map.dspos = MemoryRegion(0x02000000, 4, true);
  DSPOSFileImage units;
  ASSERT_EQ(units.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  ASSERT_EQ(units.SetRegionsFromMap(&map), 0);
  ASSERT_EQ(units.GetRegion(0, &r), 0);
  EXPECT_TRUE(r.IsInUnits());
  EXPECT_EQ(r.GetLength(), 1u);

  // Four bytes too small for the image, which gives 86 instead of a shortened region.
  map.dspos = MemoryRegion(0x02000000, uint32_t(bytes.size() - 4), false);
  EXPECT_EQ(dsp.SetRegionsFromMap(&map), 86);
  // A region the map reports missing, a map without image regions and a null map all end in the
  // same result 2; the map's own code 9 is not passed on.
  map.dsposValid = false;
  EXPECT_EQ(dsp.SetRegionsFromMap(&map), 2);
  test_support::PlainFlashMap plain;
  EXPECT_EQ(dsp.SetRegionsFromMap(&plain), 2);
  EXPECT_EQ(dsp.SetRegionsFromMap(nullptr), 2);

  // The map is restored to its defaults so that the 5 below can only come from the image, which
  // was never loaded.
  map = test_support::FakeImageMap();
  DSPOSFileImage invalid;
  EXPECT_EQ(invalid.SetRegionsFromMap(&map), 5);
  EXPECT_FALSE(invalid.IsValid());
}

TEST_F(DSPOSFileImageTest, PrintShowsMetricsAndSignatures) {
  const Bytes bytes = DspImage();
  DSPOSFileImage dsp;
  ASSERT_EQ(dsp.LoadImageBuffer(bytes.data(), bytes.size(), false), 0);
  RecordingNotifier out;
  dsp.Print(&out, 2);
  // A reverse search limited to position 0 succeeds only if the text starts with the word.
  EXPECT_EQ(out.printed.rfind("DSPOS", 0), 0u) << out.printed;
  EXPECT_NE(out.printed.find("    DSP OS RSA signature:             Valid!\n"), std::string::npos) << out.printed;
  EXPECT_NE(out.printed.find("    DSP OS EC521-SHA-512 signature:   Valid!\n"), std::string::npos);
  RecordingNotifier none;
  // An image that was never loaded prints nothing, not even a heading.
  DSPOSFileImage().Print(&none, 2);
  EXPECT_EQ(none.printed, "");
}

}  // namespace
}  // namespace VTX_PXK
