/*
 * Builds UMP packages in memory, damages or varies them, and checks which result code loading
 * gives and what the loaded image then reports. Most tests follow one path: set fields, build the
 * bytes, load them from a buffer or a file, then compare header, ELF metrics, CRC word or printed
 * text. The tests at the end do the same for the signed image class, where loading finds the
 * trailers and a separate call verifies them. Result codes are compared as plain numbers, so
 * renumbering them breaks these tests.
 */
#include "images/ump_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_view.h"
#include "images/signed_ump_file_image.h"
#include "support/recording_notifier.h"
#include "tests/fixtures/test_key_set.h"
#include "tests/fixtures/ump_fixtures.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildUmpPackage;
using fixtures::TrailerDesc;
using fixtures::UmpPackageFields;

// Reads the final four bytes, where the package keeps its CRC word. The size must be at least 4,
// because the subtraction is unsigned and would wrap for anything shorter.
uint32_t LastWord(const uint8_t* data, uint64_t size) { return ByteView(data, size).U32(size - 4); }

TEST(UMPFileImageTest, LoadsAPackageAndReadsItsHeader) {
  UmpPackageFields f;
  f.name = "calculator";
  std::vector<uint8_t> bytes = BuildUmpPackage(f);
  UMPFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(image.IsValid());
  EXPECT_EQ(image.GetNumRegions(), 1u);
  EXPECT_EQ(image.GetHeader().GetName(), "calculator");
  EXPECT_EQ(image.GetHeader().GetDataSize(), f.elf.size());
  // With no signature trailers the additional length is just the 4-byte CRC word.
  EXPECT_EQ(image.GetHeader().GetAdditionalLength(), 4u);
  ASSERT_NE(image.GetElfImage(), nullptr);
  EXPECT_EQ(image.GetElfImage()->GetMetrics().GetVersion(), 3u);
}

// The version word has the major number in its high half and the minor in its low half, so
// 0x00010002 is 1.2. The table ties header length to minor version: 48 bytes pass for minor 0 and
// 1 but not 2, and 64 bytes pass for minor 3 but not 2. A wrong total size gives 123, while a bad
// magic, version or header length gives 16.
TEST(UMPFileImageTest, HeaderAndSizeRules) {
  struct Case {
    const char* label;
    uint32_t magic, version, headerLength;
    uint32_t extra;
    ResultCode rc;
  } cases[] = {
      {"current layout", 0x5770A1A9, 0x00010002, 52, 0, 0},
      {"one byte too many", 0x5770A1A9, 0x00010002, 52, 1, 123},
      {"bad magic", 0x5770A1A8, 0x00010002, 52, 0, 16},
      {"major 2", 0x5770A1A9, 0x00020002, 52, 0, 16},
      {"short header, minor 1", 0x5770A1A9, 0x00010001, 48, 0, 0},
      {"short header, minor 0", 0x5770A1A9, 0x00010000, 48, 0, 0},
      {"short header, minor 2", 0x5770A1A9, 0x00010002, 48, 0, 16},
      {"long header, minor 3", 0x5770A1A9, 0x00010003, 64, 0, 0},
      {"long header, minor 2", 0x5770A1A9, 0x00010002, 64, 0, 16},
  };
  for (const Case& c : cases) {
    UmpPackageFields f;
    f.magic = c.magic;
    f.version = c.version;
    f.headerLength = c.headerLength;
    f.extraBytes = c.extra;
    if (c.headerLength < 52) f.trailerLengthField = 0;  // the field lies past the header: reads 0
    std::vector<uint8_t> bytes = BuildUmpPackage(f);
    // The data size sits little-endian at offset 12 and must grow by 4 so that header plus data
    // still equals the whole package. An ELF of 300 bytes becomes 304, or 0x0130, stored as 0x30
    // then 0x01. Only the two low bytes are rewritten, so the addition must not carry past 16
    // bits.
    if (c.headerLength < 52) {
      // The trailer field is missing, so the CRC word counts as ELF bytes.
      bytes[12] = static_cast<uint8_t>(f.elf.size() + 4);
      bytes[13] = static_cast<uint8_t>((f.elf.size() + 4) >> 8);
    }
    UMPFileImage image;
    EXPECT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), c.rc) << c.label;
    // Validity has to follow the result code, so a refused package must not leave an image that
    // claims to be usable.
    EXPECT_EQ(image.IsValid(), c.rc == 0) << c.label;
    if (c.rc == 0 && c.headerLength < 52) {
      EXPECT_EQ(image.GetHeader().GetAdditionalLength(), 0u) << c.label;
    }
  }
  UMPFileImage image;
  EXPECT_EQ(image.LoadImageBuffer(nullptr, 10), 2);
  // These are the first three bytes of the good magic in file order. The input is too short to
  // hold the full word, and it gets the same code as a wrong magic.
  const uint8_t tiny[3] = {0xA9, 0xA1, 0x70};
  EXPECT_EQ(image.LoadImageBuffer(tiny, sizeof(tiny)), 16);
}

// A CRC word of all zeros or all ones counts as blank, and loading replaces it in the image's data
// with the computed value. Both blanks must end in the same kind of result, so the loop runs the
// same check on each.
TEST(UMPFileImageTest, CrcWordIsFilledOnlyWhenBlank) {
  for (uint32_t blank : {0u, 0xFFFFFFFFu}) {
    UmpPackageFields f;
    f.crc = false;
    std::vector<uint8_t> bytes = BuildUmpPackage(f);
    // Writes the blank word low byte first over the last four bytes, so the test controls the word
    // itself whatever the builder left there.
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<uint8_t>(blank >> (8 * i));
    UMPFileImage image;
    ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
    EXPECT_EQ(LastWord(image.GetData(), image.GetSize()), fixtures::ExpectedCrcWord(bytes)) << blank;
  }
  UmpPackageFields f;
  std::vector<uint8_t> bytes = BuildUmpPackage(f);
  // Flips one bit in the high byte of the stored word. The load still returns 0, which shows that
  // loading neither repairs nor refuses a CRC word that is merely different.
  bytes[bytes.size() - 1] ^= 0x40;  // some other word: kept
  UMPFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(LastWord(image.GetData(), image.GetSize()), LastWord(bytes.data(), bytes.size()));
  // An image that was never loaded has no trailer to fill, so the call reports 2.
  UMPFileImage invalid;
  EXPECT_EQ(invalid.FillTrailerCrc(), 2);
}

TEST(UMPFileImageTest, LoadFromFile) {
  test_support::TempDir dir;
  std::vector<uint8_t> bytes = BuildUmpPackage(UmpPackageFields());
  std::string path = dir.File("app.ump");
  test_support::WriteFileBytes(path, bytes);
  UMPFileImage image;
  ASSERT_EQ(image.LoadImageFileQuiet(path.c_str()), 0);
  EXPECT_EQ(image.GetHeader().GetName(), "app");
  // One extra byte makes the file longer than its header accounts for, giving 123 as in the buffer
  // test. The image was valid from the earlier load, so the check after it proves that a failed
  // reload drops the old state.
  bytes.push_back(0);
  test_support::WriteFileBytes(path, bytes);
  EXPECT_EQ(image.LoadImageFileQuiet(path.c_str()), 123);
  EXPECT_FALSE(image.IsValid());
  EXPECT_EQ(image.LoadImageFileQuiet(dir.File("absent").c_str()), 17);
}

TEST(UMPFileImageTest, Print) {
  UmpPackageFields f;
  f.name = std::string(32, 'n');  // fills the field: no terminator
  f.version = 0x00010002;
  std::vector<uint8_t> bytes = BuildUmpPackage(f);
  UMPFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  RecordingNotifier r;
  image.Print(&r, 2);
  // The full text is compared, so any change in spacing or line breaks fails here. The
  // 32-character name must stop at the end of its field without running into the bytes behind it.
  // Version words print as major.minor: 0x00010002 gives 1.2, and metrics version 3 gives 0.3.
  EXPECT_EQ(r.printed,
            "\nUMP File\n"
            "    Name: " +
                std::string(32, 'n') +
                "\n"
                "    Size: " +
                std::to_string(f.elf.size()) +
                "\n"
                "    Version: 1.2\n"
                "\n"
                "    ELF Metrics\n"
                "        Metrics Version: 0.3\n\n"
                "        Application UUID: 404142434445464748494a4b4c4d4e4f"
                "\n        Vendor UUID: 505152535455565758595a5b5c5d5e5f"
                "\n\n        Build Date: Feb 03 2026\n"
                "        Build Time: 01:02:03\n");
}

// Describes one trailer whose signer id matches its kind. Any kind other than RSA or EC256 falls
// through to the third id.
TrailerDesc UmpSigned(int kind) {
  TrailerDesc s;
  s.kind = kind;
  s.keyRole = 1;
  s.signerId = kind == fixtures::kTrailerRSA ? 0x00504D55 : kind == fixtures::kTrailerEC256 ? 0x4C504D55 : 0x48504D55;
  return s;
}

// Loading succeeds once the trailers are found, and the signatures are checked only when asked
// for. Asking for the best signature passes with the two kinds present, while asking for all of
// them needs every kind.
TEST(SignedUMPFileImageTest, LocatesTrailersAndVerifiesLater) {
  fixtures::UseTestKeys keys;
  UmpPackageFields f;
  f.trailers = {UmpSigned(fixtures::kTrailerEC256), UmpSigned(fixtures::kTrailerRSA)};
  std::vector<uint8_t> bytes = BuildUmpPackage(f);
  SignedUMPFileImage image;
  ASSERT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_TRUE(image.HasTrailer(kSignatureRSA));
  EXPECT_TRUE(image.HasTrailer(kSignatureEC256));
  EXPECT_FALSE(image.HasTrailer(kSignatureEC512));
  EXPECT_EQ(image.VerifySignature(kSignatureBest, false), 0);
  EXPECT_EQ(image.VerifySignature(kSignatureAll, false), 27);  // no EC512 trailer
  RecordingNotifier r;
  image.Print(&r, 2);
  EXPECT_NE(r.printed.find("    UMP RSA signature:             Valid!\n"), std::string::npos) << r.printed;
  // The printed text opens with a newline, so the heading is found at index 1 and nothing else may
  // come before it.
  EXPECT_EQ(r.printed.find("UMP File\n"), 1u);

  // With a 52-byte header, index 60 is byte 8 of the ELF, inside its 16-byte identification block.
  // The package therefore still loads, and the change shows up only as code 28 from verification.
  bytes[60] ^= 1;  // an ELF byte: the signatures no longer match
  SignedUMPFileImage tampered;
  ASSERT_EQ(tampered.LoadImageBuffer(bytes.data(), bytes.size()), 0);  // locating only
  EXPECT_EQ(tampered.VerifySignature(kSignatureBest, false), 28);
}

// The signed class refuses a package without signature trailers, from a buffer and from a file
// alike, although the plain class loads the same default package. The exact code is left open;
// only failure and an invalid image are required.
TEST(SignedUMPFileImageTest, UnsignedPackageFailsToLocate) {
  std::vector<uint8_t> bytes = BuildUmpPackage(UmpPackageFields());
  SignedUMPFileImage image;
  EXPECT_NE(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  EXPECT_FALSE(image.IsValid());
  test_support::TempDir dir;
  std::string path = dir.File("plain.ump");
  test_support::WriteFileBytes(path, bytes);
  EXPECT_NE(image.LoadImageFileQuiet(path.c_str()), 0);
  EXPECT_FALSE(image.IsValid());
}

}  // namespace
}  // namespace VTX_PXK
