/*
 * Fills partitions with small UMP packages and checks how they are stored, ordered, replaced and
 * written out. Each package is first loaded into an image the test owns, then added to the
 * partition, which keeps a separate copy. The stored parts stay in name order whatever the order
 * of adding, and the writing and printing tests rely on that order for their expected output.
 * Writing is checked against an image, a buffer, an appended file and a hash file.
 */
#include "images/ump_file_partition.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "images/signed_ump_file_image.h"
#include "support/recording_notifier.h"
#include "tests/fixtures/ump_fixtures.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildUmpPackage;
using fixtures::UmpPackageFields;

// Builds a package whose first UUID byte can be chosen, so that two packages with the same name
// can be told apart after a replacement.
std::vector<uint8_t> Package(const std::string& name, uint8_t uuidFirst = 0x40, bool signedRsa = false) {
  UmpPackageFields f;
  f.name = name;
  f.elf = fixtures::BuildUmpElf(3, uuidFirst);
  if (signedRsa) f.trailers = {fixtures::TrailerDesc()};
  return BuildUmpPackage(f);
}

/// A loaded package the test keeps; the partition stores its own copy.
struct Part {
  // The load reads the member vector rather than the parameter, so the source bytes live as long
  // as the image. A constructor cannot use the ASSERT macros, which return from the function,
  // hence EXPECT.
  explicit Part(const std::vector<uint8_t>& b) : bytes(b) {
    EXPECT_EQ(image.LoadImageBuffer(bytes.data(), bytes.size()), 0);
  }
  std::vector<uint8_t> bytes;
  UMPFileImage image;
};

// Walks the parts by index, so the result shows the stored order as well as the content.
std::vector<std::string> Names(const UMPFilePartition& p) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < p.GetPartCount(); ++i) names.push_back(p.GetPart(i)->GetHeader().GetName());
  return names;
}

// Parts are added as b, a, c and must come back as a, b, c. A second b is refused with 110 unless
// replacing is allowed, and a refusal must leave the first b in place. The first UUID byte tells
// which one is stored: 0x40 for the old, 0x77 for the new.
TEST(UMPFilePartitionTest, KeepsPartsInNameOrderAndReplaces) {
  Part b(Package("b")), a(Package("a")), c(Package("c")), b2(Package("b", 0x77));
  UMPFilePartition p;
  ASSERT_EQ(p.AddPart(&b.image, false), 0);
  ASSERT_EQ(p.AddPart(&a.image, false), 0);
  ASSERT_EQ(p.AddPart(&c.image, false), 0);
  EXPECT_EQ(Names(p), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.AddPart(&b2.image, false), 110);
  EXPECT_EQ(p.FindPart("b")->GetElfImage()->GetMetrics().GetAppUUID()[0], 0x40);
  ASSERT_EQ(p.AddPart(&b2.image, true), 0);
  EXPECT_EQ(Names(p), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(p.FindPart("b")->GetElfImage()->GetMetrics().GetAppUUID()[0], 0x77);
  EXPECT_NE(p.FindPart("b"), &b2.image);  // a copy
  // Three parts use indexes 0 to 2, so index 3 is the first one out of range and yields null.
  EXPECT_EQ(p.GetPart(3), nullptr);
  // The total counts the replacement b once and no longer counts the part it replaced.
  EXPECT_EQ(p.GetTotalSize(), a.bytes.size() + b2.bytes.size() + c.bytes.size());
  EXPECT_EQ(p.AddPart(nullptr, false), 2);

  ASSERT_EQ(p.RemovePart("b"), 0);
  EXPECT_EQ(Names(p), (std::vector<std::string>{"a", "c"}));
  // Removing a name that is not stored counts as success, so callers need not look it up first.
  EXPECT_EQ(p.RemovePart("zz"), 0);
  EXPECT_EQ(p.FindPart("b"), nullptr);
  p.Clear();
  EXPECT_EQ(p.GetPartCount(), 0u);
}

// Both packages are handed over as plain images, yet the stored copy of the one with an RSA
// trailer is a signed image. The casts check the type of the stored object, not of the argument.
TEST(UMPFilePartitionTest, SignedPartsStaySignedUnsignedOnesArePlain) {
  Part plain(Package("plain")), signedPart(Package("signed", 0x40, true));
  UMPFilePartition p;
  ASSERT_EQ(p.AddPart(&plain.image, false), 0);
  ASSERT_EQ(p.AddPart(&signedPart.image, false), 0);
  EXPECT_EQ(dynamic_cast<SignedUMPFileImage*>(p.FindPart("plain")), nullptr);
  SignedUMPFileImage* s = dynamic_cast<SignedUMPFileImage*>(p.FindPart("signed"));
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->HasTrailer(kSignatureRSA));
}

TEST(UMPFilePartitionTest, APartThatDoesNotLoadIsNotStored) {
  // This image was never loaded, so it has no package to copy. The refusal must leave the part
  // count at zero.
  UMPFileImage empty;
  UMPFilePartition p;
  EXPECT_NE(p.AddPart(&empty, false), 0);
  EXPECT_EQ(p.GetPartCount(), 0u);
}

TEST(UMPFilePartitionTest, WritesPartsEndToEnd) {
  Part a(Package("a")), b(Package("b", 0x10));
  UMPFilePartition p;
  ASSERT_EQ(p.AddPart(&b.image, false), 0);
  ASSERT_EQ(p.AddPart(&a.image, false), 0);
  // The expected bytes are a followed by b, although b is added first, because output follows name
  // order with no gap between parts.
  std::vector<uint8_t> expected = a.bytes;
  expected.insert(expected.end(), b.bytes.begin(), b.bytes.end());

  FileImage image;
  // The parts go in at offset 16, so the image needs 16 bytes more than their total. It starts one
  // byte smaller to make the write without growth fail with 4.
  ASSERT_EQ(image.SetSize(16 + expected.size() - 1, DataStorage::kAllocate), 0);
  EXPECT_EQ(p.WriteToImage(&image, 16, false), 4);  // one byte short
  ASSERT_EQ(image.WriteData(0, 4, reinterpret_cast<const uint8_t*>("KEEP")), 0);
  // With growth allowed, the image ends exactly after the last part. The marker written at offset
  // 0 must survive, so growing has to keep the bytes in front of the parts.
  ASSERT_EQ(p.WriteToImage(&image, 16, true), 0);
  ASSERT_EQ(image.GetSize(), 16 + expected.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(image.GetData()), 4), "KEEP");
  EXPECT_EQ(std::vector<uint8_t>(image.GetData() + 16, image.GetData() + image.GetSize()), expected);

  std::vector<uint8_t> buffer(expected.size());
  EXPECT_EQ(p.CopyToBuffer(buffer.data(), buffer.size() - 1), 4);
  ASSERT_EQ(p.CopyToBuffer(buffer.data(), buffer.size()), 0);
  EXPECT_EQ(buffer, expected);

  test_support::TempDir dir;
  std::string file = dir.File("parts.bin");
  // The file starts with four bytes of its own, which appending must leave in front of the parts.
  test_support::WriteFileBytes(file, {1, 2, 3, 4});
  ASSERT_EQ(p.AppendPartsToFile(file.c_str()), 0);
  std::vector<uint8_t> appended = test_support::ReadFileBytes(file);
  ASSERT_EQ(appended.size(), 4 + expected.size());
  EXPECT_EQ(std::vector<uint8_t>(appended.begin() + 4, appended.end()), expected);

  std::string hash = dir.File("parts.sha1");
  ASSERT_EQ(p.WriteHashFile(hash.c_str()), 0);
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The hash covers the joined parts only, in name order. Its 20 bytes become 40 uppercase hex
  // digits, and the file must hold exactly those, with no newline.
  SHA1(expected.data(), expected.size(), digest);
  std::string hex;
  for (unsigned char d : digest) {
    char two[3];
    snprintf(two, sizeof(two), "%02X", d);
    hex += two;
  }
  std::vector<uint8_t> text = test_support::ReadFileBytes(hash);
  EXPECT_EQ(std::string(text.begin(), text.end()), hex);
}

// A package of odd length can be added, but each of the three ways of writing it out returns 5.
TEST(UMPFilePartitionTest, PartsNotAWholeNumberOfWordsAreRefused) {
  UmpPackageFields f;
  f.name = "odd";
  f.elf.push_back(0);  // the package is no longer a multiple of 4 bytes
  Part odd(BuildUmpPackage(f));
  UMPFilePartition p;
  ASSERT_EQ(p.AddPart(&odd.image, false), 0);
  FileImage image;
  EXPECT_EQ(p.WriteToImage(&image, 0, true), 5);
  std::vector<uint8_t> buffer(odd.bytes.size());
  EXPECT_EQ(p.CopyToBuffer(buffer.data(), buffer.size()), 5);
  test_support::TempDir dir;
  std::string file = dir.File("never.bin");
  EXPECT_EQ(p.AppendPartsToFile(file.c_str()), 5);
  // The refusal must leave no file behind, not even an empty one.
  EXPECT_FALSE(test_support::FileExists(file));
}

// Adds bravo before alpha and compares the positions of their name lines, so the printout has to
// follow name order rather than the order of adding.
TEST(UMPFilePartitionTest, PrintsEachPartInOrder) {
  Part b(Package("bravo")), a(Package("alpha"));
  UMPFilePartition p;
  ASSERT_EQ(p.AddPart(&b.image, false), 0);
  ASSERT_EQ(p.AddPart(&a.image, false), 0);
  RecordingNotifier r;
  p.Print(&r, 2);
  size_t alpha = r.printed.find("    Name: alpha\n"), bravo = r.printed.find("    Name: bravo\n");
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(bravo, std::string::npos);
  EXPECT_LT(alpha, bravo);
}

}  // namespace
}  // namespace VTX_PXK
