/*
 * Builds RAM loader images in memory, signs them with one RSA trailer and loads them both from a
 * file and from a buffer, since the two paths accept different sizes. Loading checks size, header,
 * metrics and the presence of a trailer, while signatures are checked by a separate call or by
 * Print. The print test then ties the metrics format version to the fields that appear in the
 * text.
 */
#include "images/ram_image_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "support/image_file_test.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;
using fixtures::RamLoaderFields;

// The result is the loader body followed by a 180-byte RSA trailer and a 4-byte CRC word, so it is
// 184 bytes longer than the body.
Bytes Loader(const RamLoaderFields& f = RamLoaderFields()) {
  fixtures::TrailerDesc rsa;
  rsa.kind = fixtures::kTrailerRSA;
  return fixtures::BuildSignedImage(fixtures::BuildRamLoaderBody(f), {rsa});
}

class RamImageFileImageTest : public ImageFileTest {};

TEST_F(RamImageFileImageTest, LoadsAndLocatesItsMetrics) {
  RamLoaderFields f;
  f.metrics.imageType = 4;
  const Bytes bytes = Loader(f);
  RamImageFileImage file;
  // Before a load there is no header to read, and -1 stands for no address.
  EXPECT_EQ(file.GetLoadAddress(), -1);
  ASSERT_EQ(LoadFile(&file, bytes), 0);
  EXPECT_EQ(file.GetLoadAddress(), 0x80000000);
  EXPECT_EQ(file.GetMetricsOffset(), 0x40);
  EXPECT_EQ(file.GetMetrics().GetImageType(), 4u);
  // The single trailer and the CRC word belong to the region, which spans the whole image.
  EXPECT_EQ(file.GetRegionLength(0), bytes.size());
  EXPECT_EQ(file.VerifySignature(kSignatureBest, false), 0);

  RamImageFileImage buffer;
  ASSERT_EQ(buffer.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(buffer.GetMetrics().GetRAMSize(), f.metrics.ramSize);
  EXPECT_EQ(buffer.VerifySignature(kSignatureRSA, false), 0);
}

TEST_F(RamImageFileImageTest, SizeAndHeaderRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    ResultCode file;
    ResultCode buffer;
  };
  // Starts from the default fields and alters one of them before signing, so a refusal comes from
  // that field and not from a stale signature.
  auto with = [](auto change) {
    RamLoaderFields f;
    change(&f);
    return Loader(f);
  };
  auto sized = [](uint32_t total) {
    RamLoaderFields f;
    // Takes off the trailer and CRC word to get the body size: a total of 1024 needs a body of 840
    // bytes.
    f.size = total - 184;
    return Loader(f);
  };
  Bytes notFour = sized(1208);
  // The size goes from 1208 to 1210. The insertion also spoils the signature, yet the buffer load
  // succeeds because loading does not verify it.
  notFour.insert(notFour.begin() + 200, 2, 0);  // still ends in the trailer
  // The two result columns differ where only files are restricted: 560 bytes and a size that is
  // not a multiple of 4 pass as a buffer but give 16 as a file.
  const Case cases[] = {
      {"1023 bytes",
       [] {
         Bytes b = Loader();
         b.insert(b.begin() + 200, 3, 0);
         b.resize(1023);
         return b;
       }(),
       16, 16},
      {"1024 bytes", sized(1024), 0, 0},
      {"560 bytes", sized(560), 16, 0},
      {"556 bytes", sized(556), 16, 16},
      {"size not a multiple of 4", notFour, 16, 0},
      {"wrong magic", with([](RamLoaderFields* f) { f->magic = 1; }), 16, 16},
      {"metrics past the end", with([](RamLoaderFields* f) { f->metricsOffset = 0x10000; }), 16, 16},
      {"metrics format 2.0", with([](RamLoaderFields* f) { f->metrics.version = 0x00020000; }), 16, 16},
      {"no trailer", fixtures::BuildRamLoaderBody(RamLoaderFields()), 16, 16},
  };
  for (const Case& c : cases) {
    // New objects for each case keep the result of one load from influencing the next.
    RamImageFileImage file, buffer;
    EXPECT_EQ(LoadFile(&file, c.bytes), c.file) << c.name;
    EXPECT_EQ(file.IsValid(), c.file == 0) << c.name;
    EXPECT_EQ(buffer.LoadImageBuffer(c.bytes.data(), c.bytes.size()), c.buffer) << c.name;
    EXPECT_EQ(buffer.IsValid(), c.buffer == 0) << c.name;
  }
  RamImageFileImage image;
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 1024), 2);
}

TEST_F(RamImageFileImageTest, PrintByFormatVersion) {
  RamLoaderFields f;
  f.metrics.version = 0x00010008;
  f.metrics.imageType = 8;
  f.metrics.transport = 1;
  f.metrics.ramSize = 0x40000;
  f.metrics.auth = 3;
  f.metrics.pxkVersion = 0x030A0000;
  f.metrics.flags = 1;
  f.metrics.blockMap = 4;
  const Bytes bytes = Loader(f);
  RamImageFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  RecordingNotifier out;
  image.Print(&out, 2);
  // The version's high half is the major and its low half the minor number, so 0x00010008 prints
  // as 1.8. Only the start of the output is compared, up to the RSA verdict.
  const std::string head =
      "RamImage (Format Version 1.8)\n"
      "    BootImageProtocol  2.1\n"
      "    Image Type:        corvel\n"
      "    Transport Type:    serial\n"
      "    RAM Size:          0x40000\n"
      "    AuthType:          0x3\n"
      "    PXK Version:       0x30A0000\n"
      "    Corvel tunnel:    1\n"
      "    BlockMap Version:  0x4\n"
      "\n"
      "    RamImage RSA signature:             Valid!\n";
  EXPECT_EQ(out.printed.substr(0, head.size()), head);

  // Fields appear as the version rises: 1.3 stops at the transport, 1.4 adds the RAM size and 1.5
  // the AuthType. The blank line ending each text proves that no later field was printed.
  struct Case {
    uint32_t version, type, transport;
    const char* text;
  } cases[] = {
      {0x00010003, 1, 2,
       "RamImage (Format Version 1.3)\n    BootImageProtocol  2.1\n    Image Type:        insecure\n"
       "    Transport Type:    USB\n\n"},
      {0x00010004, 12, 0,
       "RamImage (Format Version 1.4)\n    BootImageProtocol  2.1\n    Image Type:        unknown\n"
       "    Transport Type:    none\n    RAM Size:          0x40000\n\n"},
      {0x00010005, 11, 2,
       "RamImage (Format Version 1.5)\n    BootImageProtocol  2.1\n    Image Type:        fix\n"
       "    Transport Type:    USB\n    RAM Size:          0x40000\n    AuthType:          0x3\n\n"},
  };
  for (const Case& c : cases) {
    RamLoaderFields g;
    g.metrics.version = c.version;
    g.metrics.imageType = c.type;
    g.metrics.transport = c.transport;
    const Bytes b = Loader(g);
    // The same object is loaded again, so the new metrics must replace the old ones.
    ASSERT_EQ(image.LoadImageBuffer(b.data(), b.size()), 0);
    RecordingNotifier r;
    image.Print(&r, 2);
    EXPECT_EQ(r.printed.substr(0, std::string(c.text).size()), c.text);
  }
  RecordingNotifier brief;
  image.Print(&brief, 1);
  // Level 1 leaves out both the fields and the signature report. The version is 1.5 because the
  // last case is still loaded.
  EXPECT_EQ(brief.printed, "RamImage (Format Version 1.5)\n\n");
}

}  // namespace
}  // namespace VTX_PXK
