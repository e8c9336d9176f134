/*
 * Signs generated bodies with stacks of trailers, loads them and compares the verdict for each
 * signature kind with the expected result code. A stack is stored as SHA-512, SHA-256, RSA and a
 * final CRC word, and a signature covers what lies before its own trailer, so a change early in
 * the image breaks the later signatures too. Loading only locates trailers; verification is a
 * separate step that picks a key by kind and signer id. Tests on the fixture class run with the
 * test keys installed, while the key tests use the carried tables unless they install the test
 * keys themselves.
 */
#include "images/signed_file_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "crypto/tovlib_p521.h"
#include "data/verification_keys.h"
#include "fixtures/signed_image_fixtures.h"
#include "fixtures/test_key_set.h"
#include "images/verification_key_set.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildSignedImage;
using fixtures::kTrailerEC256;
using fixtures::kTrailerEC512;
using fixtures::kTrailerRSA;
using fixtures::TrailerDesc;
using Bytes = std::vector<uint8_t>;

// The generator's sequence is fixed by its seed, so the same size and seed give the same bytes in
// every run and a failure can be repeated.
Bytes Body(size_t size, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// The signer id and key role stay at the descriptor's defaults, which belong together: an image
// built from this alone verifies under the test keys.
TrailerDesc Desc(int kind, TrailerDesc::Signature signature = TrailerDesc::kSigned) {
  TrailerDesc s;
  s.kind = kind;
  s.signature = signature;
  s.signerName = kind == kTrailerRSA ? "RSA Signer" : kind == kTrailerEC256 ? "EC256 Signer" : "EC512 Signer";
  return s;
}

/// The usual stack: SHA-512, SHA-256, RSA, all signed with the default keys.
std::vector<TrailerDesc> AllThree() { return {Desc(kTrailerEC512), Desc(kTrailerEC256), Desc(kTrailerRSA)}; }

// The member is built before the test body runs and destroyed after it, so the test keys are in
// force for the whole test and gone before the next one.
class SignedFileImageTest : public ::testing::Test {
 protected:
  fixtures::UseTestKeys keys_;
};

ResultCode Load(SignedFileImage* image, const Bytes& bytes) {
  return image->LoadImageBuffer(bytes.data(), bytes.size());
}

TEST_F(SignedFileImageTest, OpenSslSignaturesVerifyInEveryKind) {
  // The offsets follow from the sizes: 1000 for the body, then 188 for SHA-512 gives 1188, another
  // 188 for SHA-256 gives 1376, and 180 for RSA plus the CRC word ends the image at 1560.
  const Bytes image = BuildSignedImage(Body(1000), AllThree());
  SignedFileImage s;
  ASSERT_EQ(Load(&s, image), 0);
  EXPECT_TRUE(s.IsValid());
  EXPECT_TRUE(s.HasTrailer(kSignatureAll));
  EXPECT_EQ(s.GetTrailerOffset(kSignatureEC512), 1000);
  EXPECT_EQ(s.GetTrailerOffset(kSignatureEC256), 1188);
  EXPECT_EQ(s.GetTrailerOffset(kSignatureRSA), 1376);
  // The sum counts the trailers alone and leaves out the 4-byte CRC word.
  EXPECT_EQ(s.GetTrailerSize(kSignatureAll), 188u + 188u + 180u);
  for (SignatureKind kind : {kSignatureRSA, kSignatureEC256, kSignatureEC512, kSignatureAll, kSignatureBest})
    EXPECT_EQ(s.VerifySignature(kind, false), 0) << kind;
  EXPECT_TRUE(s.IsValid());
}

/// Each case builds an image, optionally changes bytes after signing, and
/// names the verdict of each kind (RSA, EC256, EC512, all, best).
TEST_F(SignedFileImageTest, VerdictsByKind) {
  struct Case {
    const char* name;
    std::vector<TrailerDesc> trailers;
    std::function<void(Bytes*)> tamper;
    ResultCode expected[5];
  };
  // The role chooses the key that signs and the id chooses the key that verifies. Setting them
  // apart lets a case hold a well-formed signature made with the wrong key, such as role 1 with id
  // 49.
  auto keyed = [](int kind, int role, uint32_t signerId) {
    TrailerDesc s = Desc(kind);
    s.keyRole = role;
    s.signerId = signerId;
    return s;
  };
  const uint32_t body = 1000;
  // Here 0 is a good signature, 27 an unsigned trailer and 28 a signature that does not verify.
  // Best mode takes the first signed trailer in the order SHA-512, SHA-256, RSA and keeps its
  // verdict even when it is bad; only an unsigned trailer makes it move on. The mode for all kinds
  // needs every one of the three to be good. Tamper offsets count from the body's end: 188 reaches
  // the SHA-256 trailer and 376 the RSA trailer.
  const Case cases[] = {
      {"body byte changed", AllThree(), [](Bytes* b) { (*b)[17] ^= 1; }, {28, 28, 28, 28, 28}},
      {"last body byte changed", AllThree(), [](Bytes* b) { (*b)[body - 1] ^= 0x80; }, {28, 28, 28, 28, 28}},
      // The SHA-512 trailer is covered by the two signatures after it, not by its own.
      {"SHA-512 signer name changed", AllThree(), [](Bytes* b) { (*b)[body + 3] ^= 1; }, {28, 28, 0, 28, 0}},
      {"SHA-256 signature byte changed", AllThree(), [](Bytes* b) { (*b)[body + 188 + 50] ^= 1; }, {28, 28, 0, 28, 0}},
      {"RSA signature byte changed", AllThree(), [](Bytes* b) { (*b)[body + 376 + 100] ^= 1; }, {28, 0, 0, 28, 0}},
      {"wrong SHA-512 signature is final in best mode",
       {keyed(kTrailerEC512, 1, 49), Desc(kTrailerEC256), Desc(kTrailerRSA)},
       nullptr,
       {0, 0, 28, 28, 28}},
      {"unsigned SHA-512 falls back to SHA-256",
       {Desc(kTrailerEC512, TrailerDesc::kUnsigned), Desc(kTrailerEC256), Desc(kTrailerRSA)},
       nullptr,
       {0, 0, 27, 27, 0}},
      {"only RSA signed",
       {Desc(kTrailerEC512, TrailerDesc::kUnsigned), Desc(kTrailerEC256, TrailerDesc::kUnsigned), Desc(kTrailerRSA)},
       nullptr,
       {0, 27, 27, 27, 0}},
      {"nothing signed",
       {Desc(kTrailerEC512, TrailerDesc::kUnsigned), Desc(kTrailerEC256, TrailerDesc::kUnsigned),
        Desc(kTrailerRSA, TrailerDesc::kUnsigned)},
       nullptr,
       {27, 27, 27, 27, 27}},
      {"garbage signatures",
       {Desc(kTrailerEC512, TrailerDesc::kGarbage), Desc(kTrailerEC256, TrailerDesc::kGarbage),
        Desc(kTrailerRSA, TrailerDesc::kGarbage)},
       nullptr,
       {28, 28, 28, 28, 28}},
      // Keys are chosen by signer id: a UMP-signed trailer verifies only when it says "UMP".
      {"UMP keys with UMP ids",
       {keyed(kTrailerEC512, 1, 0x48504D55), keyed(kTrailerEC256, 1, 0x4C504D55), keyed(kTrailerRSA, 1, 0x00504D55)},
       nullptr,
       {0, 0, 0, 0, 0}},
      {"UMP keys with default ids",
       {keyed(kTrailerEC512, 1, 49), keyed(kTrailerEC256, 1, 49), keyed(kTrailerRSA, 1, 49)},
       nullptr,
       {28, 28, 28, 28, 28}},
      {"DYR keys with DYR ids",
       {keyed(kTrailerEC512, 2, 0x48525944), keyed(kTrailerEC256, 2, 0x4C525944), keyed(kTrailerRSA, 2, 0x00525944)},
       nullptr,
       {0, 0, 0, 0, 0}},
      // An id of the other kind's table selects the default key.
      {"SHA-256 id on the SHA-512 trailer",
       {keyed(kTrailerEC512, 1, 0x4C504D55), Desc(kTrailerEC256), Desc(kTrailerRSA)},
       nullptr,
       {0, 0, 28, 28, 28}},
      {"SDPI key",
       {keyed(kTrailerEC512, 3, 0x49504453), Desc(kTrailerEC256), Desc(kTrailerRSA)},
       nullptr,
       {0, 0, 0, 0, 0}},
      {"SDPI id only for SHA-512",
       {Desc(kTrailerEC512), keyed(kTrailerEC256, 0, 0x49504453), keyed(kTrailerRSA, 0, 0x49504453)},
       nullptr,
       {0, 0, 0, 0, 0}},
      {"length field not 136 counts as unsigned",
       {[] {
          TrailerDesc s = Desc(kTrailerEC512);
          // The signature itself is genuine, but a length other than 136 means it is never tried.
          // The verdict is therefore 27 instead of 28, and best mode may go on to SHA-256.
          s.lengthField = 132;
          return s;
        }(),
        Desc(kTrailerEC256), Desc(kTrailerRSA)},
       nullptr,
       {0, 0, 27, 27, 0}},
  };
  const SignatureKind kinds[] = {kSignatureRSA, kSignatureEC256, kSignatureEC512, kSignatureAll, kSignatureBest};
  for (const Case& c : cases) {
    Bytes image = BuildSignedImage(Body(body), c.trailers);
    // The change is made after signing, so the signatures still describe the old bytes. The CRC
    // word is not renewed either, and the load below accepts that.
    if (c.tamper) c.tamper(&image);
    SignedFileImage s;
    ASSERT_EQ(Load(&s, image), 0) << c.name;
    // The index pairs the kind with its column, so both arrays must keep the same order. Verifying
    // one kind must not disturb the verdict of the next on the same object.
    for (int k = 0; k < 5; ++k) EXPECT_EQ(s.VerifySignature(kinds[k], false), c.expected[k]) << c.name << " kind " << k;
    EXPECT_TRUE(s.IsValid()) << c.name;  // a failed verification leaves the image valid
  }
}

TEST_F(SignedFileImageTest, TrailerStacks) {
  struct Case {
    const char* name;
    size_t body;
    std::vector<TrailerDesc> trailers;
    bool has[3];
    ResultCode best;
  };
  // The size limits reserve room for an RSA trailer even when there is none: 188 + 180 + 4 = 372
  // and 188 + 188 + 180 + 4 = 560. A body of 176 with both EC trailers makes 556 bytes and hides
  // the SHA-512 trailer, while 180 makes 560 and shows it. A hidden trailer is simply part of the
  // bytes that the next signature covers.
  const Case cases[] = {
      {"RSA only, 184 bytes", 0, {Desc(kTrailerRSA)}, {true, false, false}, 0},
      {"EC P-521/SHA-256 only", 400, {Desc(kTrailerEC256)}, {false, true, false}, 0},
      {"both EC, no RSA", 400, {Desc(kTrailerEC512), Desc(kTrailerEC256)}, {false, true, true}, 0},
      {"SHA-512 without SHA-256 is not looked for",
       400,
       {Desc(kTrailerEC512), Desc(kTrailerRSA)},
       {true, false, false},
       0},
      // Below 372 bytes the SHA-256 trailer is not searched for; below 560 the SHA-512 one.
      {"SHA-256 only in 192 bytes", 0, {Desc(kTrailerEC256)}, {false, false, false}, 27},
      {"SHA-512 in 380 bytes", 0, {Desc(kTrailerEC512), Desc(kTrailerEC256)}, {false, true, false}, 0},
      {"SHA-512 in 556 bytes", 176, {Desc(kTrailerEC512), Desc(kTrailerEC256)}, {false, true, false}, 0},
      {"SHA-512 in 560 bytes", 180, {Desc(kTrailerEC512), Desc(kTrailerEC256)}, {false, true, true}, 0},
      {"all three in 560 bytes",
       0,
       {Desc(kTrailerEC512), Desc(kTrailerEC256), Desc(kTrailerRSA)},
       {true, true, true},
       0},
      {"SHA-256 size field 189",
       400,
       {[] {
          TrailerDesc s = Desc(kTrailerEC256);
          // One more than the real size of 188 is enough for the trailer not to be recognised. The
          // RSA trailer after it is still found and verifies.
          s.sizeField = 189;
          return s;
        }(),
        Desc(kTrailerRSA)},
       {true, false, false},
       0},
  };
  for (const Case& c : cases) {
    const Bytes image = BuildSignedImage(Body(c.body), c.trailers);
    SignedFileImage s;
    // The load succeeds even for the 192-byte image, where no trailer is then located: the SHA-256
    // magic before the CRC word satisfies the load, and best mode reports 27.
    ASSERT_EQ(Load(&s, image), 0) << c.name;
    EXPECT_EQ(s.HasTrailer(kSignatureRSA), c.has[0]) << c.name;
    EXPECT_EQ(s.HasTrailer(kSignatureEC256), c.has[1]) << c.name;
    EXPECT_EQ(s.HasTrailer(kSignatureEC512), c.has[2]) << c.name;
    // For this query best means that at least one trailer is present.
    EXPECT_EQ(s.HasTrailer(kSignatureBest), c.has[0] || c.has[1] || c.has[2]) << c.name;
    EXPECT_EQ(s.VerifySignature(kSignatureBest, false), c.best) << c.name;
  }
}

TEST_F(SignedFileImageTest, UnusableEndsAreRefused) {
  // This image has 400 + 560 = 960 bytes and loads as it stands, so the cases cut from it fail
  // because of the cut.
  const Bytes good = BuildSignedImage(Body(400), AllThree());
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto withSize = [](int64_t size) {
    TrailerDesc s = Desc(kTrailerRSA);
    // The RSA trailer is really 180 bytes long. Both 181 and 188, the size of an EC trailer, must
    // be refused.
    s.sizeField = size;
    return BuildSignedImage(Body(400), {s});
  };
  auto wrongMagic = [] {
    TrailerDesc s = Desc(kTrailerRSA);
    s.magic = 0xD7C82D1E;
    return BuildSignedImage(Body(400), {s});
  };
  // The last word before the CRC word must be the RSA or the SHA-256 magic, which is why a SHA-512
  // trailer cannot stand last. The 180-byte case keeps that magic in place but lacks the first 4
  // bytes of the trailer, as the least usable size is 180 + 4 = 184.
  const Case cases[] = {
      {"RSA size field 181", withSize(181)},
      {"RSA size field 188", withSize(188)},
      {"wrong RSA magic", wrongMagic()},
      {"SHA-512 magic last", BuildSignedImage(Body(400), {Desc(kTrailerEC512)})},
      {"no CRC word", Bytes(good.begin(), good.end() - 4)},
      {"trailer cut short", Bytes(good.begin(), good.end() - 8)},
      {"no trailer at all", Body(1024)},
      {"180 bytes", Bytes(good.end() - 180, good.end())},
  };
  for (const Case& c : cases) {
    SignedFileImage s;
    EXPECT_EQ(Load(&s, c.bytes), 16) << c.name;
    EXPECT_FALSE(s.IsValid()) << c.name;
    // A refused load must leave no trailer positions behind, or later queries would read from an
    // image that is not valid.
    EXPECT_FALSE(s.HasTrailer(kSignatureBest)) << c.name;
    EXPECT_EQ(s.GetTrailerSize(kSignatureAll), 0u) << c.name;
  }
  SignedFileImage s;
  EXPECT_EQ(s.LoadImageBuffer(nullptr, 100), 2);
  EXPECT_FALSE(s.IsValid());
  // Verification without a valid image answers 2, which keeps it apart from an unsigned image's 27
  // and a bad signature's 28.
  EXPECT_EQ(s.VerifySignature(kSignatureBest, false), 2);
}

TEST_F(SignedFileImageTest, FilesLoadWithTheCrcWordRewritten) {
  test_support::TempDir dir;
  // The image is built without its CRC, so a right word after loading can only come from the load
  // itself.
  Bytes image = BuildSignedImage(Body(600), AllThree(), /*crc=*/false);
  ASSERT_EQ(image.size() % 4, 0u);
  const std::string path = dir.File("signed.bin");
  test_support::WriteFileBytes(path, image);
  SignedFileImage s;
  ASSERT_EQ(s.LoadImageFileQuiet(path.c_str()), 0);
  ASSERT_EQ(s.GetSize(), image.size());
  const uint8_t* d = s.GetData();
  const uint32_t word = uint32_t(d[image.size() - 4]) | uint32_t(d[image.size() - 3]) << 8 |
                        uint32_t(d[image.size() - 2]) << 16 | uint32_t(d[image.size() - 1]) << 24;
  EXPECT_EQ(word, fixtures::ExpectedCrcWord(image));
  // The CRC word is the only part that loading from a file may change.
  EXPECT_EQ(std::memcmp(d, image.data(), image.size() - 4), 0);
  EXPECT_EQ(s.GetNumRegions(), 1u);
  EXPECT_EQ(s.GetRegionLength(0), image.size());
  // No signature covers the CRC word, so rewriting it leaves all three good.
  EXPECT_EQ(s.VerifySignature(kSignatureAll, false), 0);

  // Sizes that are not a multiple of 4, and missing files, leave the image not valid.
  Bytes odd = image;
  // The size becomes 1161, which a file load refuses. The object was valid until now, so this also
  // shows that a failed load drops the earlier state.
  odd.push_back(0);
  test_support::WriteFileBytes(path, odd);
  EXPECT_EQ(s.LoadImageFileQuiet(path.c_str()), 16);
  EXPECT_FALSE(s.IsValid());
  EXPECT_EQ(s.LoadImageFileQuiet(dir.File("missing.bin").c_str()), 17);
  EXPECT_FALSE(s.IsValid());
  EXPECT_EQ(s.LoadImageFileQuiet(nullptr), 4);
}

TEST_F(SignedFileImageTest, UpdateTrailerCrc) {
  SignedFileImage s;
  // There is no image yet, and so no CRC word to write.
  EXPECT_EQ(s.UpdateTrailerCrc(), 2);
  Bytes image = BuildSignedImage(Body(400), {Desc(kTrailerEC256)});
  ASSERT_EQ(Load(&s, image), 0);
  // The loaded bytes can be edited in place, after which the stored CRC word is out of date.
  // Updating it does not renew the signature.
  s.GetData()[10] ^= 0xFF;
  ASSERT_EQ(s.UpdateTrailerCrc(), 0);
  Bytes now(s.GetData(), s.GetData() + s.GetSize());
  EXPECT_EQ(
      now[now.size() - 4] | now[now.size() - 3] << 8 | now[now.size() - 2] << 16 | uint32_t(now[now.size() - 1]) << 24,
      fixtures::ExpectedCrcWord(now));
  // The word before the CRC word must be the RSA or the SHA-256 magic.
  s.GetData()[s.GetSize() - 8] ^= 1;
  // The flipped byte lies in the magic, 8 bytes from the end. The image loaded correctly before,
  // so the update must look at the magic again, and it marks the image as not valid on a mismatch.
  EXPECT_EQ(s.UpdateTrailerCrc(), 16);
  EXPECT_FALSE(s.IsValid());
}

TEST_F(SignedFileImageTest, TrailerQueries) {
  TrailerDesc ec512 = Desc(kTrailerEC512);
  ec512.signerName = std::string(32, 'N');  // fills the field: no NUL
  ec512.signerId = 0x48504D55;
  TrailerDesc rsa = Desc(kTrailerRSA, TrailerDesc::kUnsigned);
  rsa.signerName = "DYR";
  rsa.signerId = 0x00525944;
  const Bytes image = BuildSignedImage(Body(800), {ec512, Desc(kTrailerEC256), rsa});
  SignedFileImage s;
  ASSERT_EQ(Load(&s, image), 0);
  // The name field is 32 bytes and may come without a NUL, so the buffer is compared by length and
  // must not be treated as a C string.
  char name[32];
  ASSERT_TRUE(s.GetSignerName(kSignatureEC512, name));
  EXPECT_EQ(std::string(name, 32), std::string(32, 'N'));
  ASSERT_TRUE(s.GetSignerName(kSignatureRSA, name));
  // A shorter name is filled up with NULs to the full 32 bytes.
  EXPECT_EQ(std::string(name, 32), std::string("DYR") + std::string(29, '\0'));
  EXPECT_EQ(s.GetSignerId(kSignatureEC512), 0x48504D55);
  // The name and id can be read although this trailer is unsigned.
  EXPECT_EQ(s.GetSignerId(kSignatureRSA), 0x00525944);
  EXPECT_EQ(s.GetSignerId(kSignatureEC256), 49);
  // A signer id belongs to one trailer, so a combined kind has none and gives -1.
  EXPECT_EQ(s.GetSignerId(kSignatureBest), -1);
  EXPECT_EQ(s.GetTrailerSize(kSignatureRSA), 180u);
  EXPECT_EQ(s.GetTrailerSize(kSignatureEC512), 188u);
  // Only the kind for all trailers gives a sum; best names no particular trailer here and gives 0.
  EXPECT_EQ(s.GetTrailerSize(kSignatureBest), 0u);
  EXPECT_FALSE(s.IsSigned(kSignatureRSA));
  // Best asks whether any trailer is signed and all asks whether every one is, so the unsigned RSA
  // trailer separates the two answers.
  EXPECT_TRUE(s.IsSigned(kSignatureBest));
  EXPECT_FALSE(s.IsSigned(kSignatureAll));

  s.ClearSignature(kSignatureEC512);
  EXPECT_FALSE(s.IsSigned(kSignatureEC512));
  // Best mode falls back to SHA-256, whose signature covered the bytes just cleared.
  EXPECT_EQ(s.VerifySignature(kSignatureBest, false), 28);
  // SHA-256 held the last signature still present, and clearing by best removes it. With nothing
  // signed, the verdict turns from 28 into 27.
  s.ClearSignature(kSignatureBest);
  EXPECT_FALSE(s.IsSigned(kSignatureBest));
  EXPECT_EQ(s.VerifySignature(kSignatureBest, false), 27);

  SignedFileImage empty;
  EXPECT_EQ(empty.GetSignerId(kSignatureRSA), -1);
  EXPECT_FALSE(empty.GetSignerName(kSignatureRSA, name));
  EXPECT_EQ(empty.GetTrailerSize(kSignatureAll), 0u);
}

TEST(SignedFileImageKeysTest, KeysAreChosenByKindAndSignerId) {
  struct Case {
    SignatureKind kind;
    uint32_t signerId;
    VerificationKeyRole role;
  };
  // An id is read as characters from its low byte, so 0x48504D55 is "UMP" followed by "H" and
  // 0x4C504D55 is "UMP" followed by "L". RSA ids have a zero there. The match is on the whole
  // word, so an id with another kind's last byte falls back to the default key, as does an id no
  // table lists.
  const Case cases[] = {
      {kSignatureRSA, 0x00504D55, kVerificationKeyUMP},       {kSignatureRSA, 0x00525944, kVerificationKeyDYR},
      {kSignatureRSA, 49, kVerificationKeyDefault},           {kSignatureRSA, 0x4C504D55, kVerificationKeyDefault},
      {kSignatureEC256, 0x4C504D55, kVerificationKeyUMP},     {kSignatureEC256, 0x4C525944, kVerificationKeyDYR},
      {kSignatureEC256, 0x4C45534F, kVerificationKeyDefault},  // "OSEL"
      {kSignatureEC256, 0x49504453, kVerificationKeyDefault}, {kSignatureEC512, 0x48504D55, kVerificationKeyUMP},
      {kSignatureEC512, 0x48525944, kVerificationKeyDYR},     {kSignatureEC512, 0x49504453, kVerificationKeySDPI},
      {kSignatureEC512, 0x4845534F, kVerificationKeyDefault},  // "OSEH"
      {kSignatureEC512, 0x00504D55, kVerificationKeyDefault},
  };
  for (const Case& c : cases) EXPECT_EQ(GetVerificationKeyRole(c.kind, c.signerId, true), c.role) << c.signerId;
  // With the last argument false the SDPI key is not offered, and the same id that selected it
  // above falls back to the default.
  EXPECT_EQ(GetVerificationKeyRole(kSignatureEC512, 0x49504453, false), kVerificationKeyDefault);

  // Without a loaded image the default keys of the carried table answer.
  SignedFileImage s;
  const VerificationKey rsa = s.GetVerificationKey(kSignatureRSA);
  // The pointers are compared, not the bytes: the returned key refers to the table entry and is no
  // copy.
  EXPECT_EQ(rsa.key, kRSAVerificationKeys[0]);
  EXPECT_EQ(rsa.length, 128u);
  EXPECT_EQ(rsa.exponent, 3u);
  const VerificationKey ec = s.GetVerificationKey(kSignatureEC512);
  EXPECT_EQ(ec.key, kEC512VerificationKeys[0]);
  // An uncompressed P-521 point is one form byte and two 66-byte coordinates, 1 + 66 + 66 = 133.
  // The exponent has a meaning for RSA only and is 0 for EC keys.
  EXPECT_EQ(ec.length, 133u);
  EXPECT_EQ(ec.exponent, 0u);
  EXPECT_EQ(s.GetVerificationKey(kSignatureEC256).key, kEC256VerificationKeys[0]);
  // Combined and unknown kinds name no single key, so callers must expect a null pointer with
  // length 0.
  for (SignatureKind other : {kSignatureAll, kSignatureBest, static_cast<SignatureKind>(9)}) {
    const VerificationKey none = s.GetVerificationKey(other);
    EXPECT_EQ(none.key, nullptr);
    EXPECT_EQ(none.length, 0u);
  }
  // The seam replaces the set for its lifetime only.
  {
    // The object existed before the keys were swapped, so it must look up the current set at each
    // call. Leaving the block brings the carried set back.
    fixtures::UseTestKeys keys;
    EXPECT_EQ(s.GetVerificationKey(kSignatureRSA).key, fixtures::TestPublicKey(kTrailerRSA, 0).data());
  }
  EXPECT_EQ(s.GetVerificationKey(kSignatureRSA).key, kRSAVerificationKeys[0]);
}

TEST(SignedFileImageKeysTest, CarriedKeysHaveTheirForms) {
  EXPECT_TRUE(kVerificationKeysArePlaceholders);
  for (const auto& modulus : kRSAVerificationKeys) {
    // The first byte is the most significant. With its top bit set the modulus uses all 1024 bits.
    EXPECT_GE(modulus[0], 0x80);     // a full 1024-bit modulus
    EXPECT_EQ(modulus[127] & 1, 1);  // odd
  }
  auto onCurve = [](const uint8_t* point) {
    Tovlib_P521_Point q;
    // The 0x04 prefix marks an uncompressed point. It is tested first, and the import must then
    // accept all 133 bytes.
    return point[0] == 0x04 && Tovlib_ECC_P521_importPublicKey(133, point, &q) == 0;
  };
  for (const auto& point : kEC256VerificationKeys) EXPECT_TRUE(onCurve(point));
  for (const auto& point : kEC512VerificationKeys) EXPECT_TRUE(onCurve(point));
  // Test-key signatures do not verify against the carried keys.
  const Bytes image = BuildSignedImage(Body(600), AllThree());
  // This test has no fixture class, so the carried keys do the verifying. The trailers are signed,
  // hence 28 and not 27.
  SignedFileImage s;
  ASSERT_EQ(Load(&s, image), 0);
  EXPECT_EQ(s.VerifySignature(kSignatureRSA, false), 28);
  EXPECT_EQ(s.VerifySignature(kSignatureBest, false), 28);
}

TEST_F(SignedFileImageTest, SignatureReport) {
  TrailerDesc ec512 = Desc(kTrailerEC512);
  // This id selects the default key for SHA-512, so the invalid verdict below comes from the
  // changed body and not from a key mismatch.
  ec512.signerId = 0x4845534F;
  TrailerDesc rsa = Desc(kTrailerRSA);
  rsa.signerId = 0x31;
  Bytes image = BuildSignedImage(Body(700), {ec512, Desc(kTrailerEC256, TrailerDesc::kUnsigned), rsa});
  image[5] ^= 1;  // every signature over the body now fails
  SignedFileImage s;
  ASSERT_EQ(Load(&s, image), 0);
  RecordingNotifier out;
  s.PrintSignatures(&out, 2, "OS");
  // The report runs in the order RSA, SHA-256, SHA-512, the reverse of the stored order. The
  // signer lines are left out for an unsigned trailer, but appear for an invalid signature. Ids
  // are printed as eight hex digits.
  EXPECT_EQ(out.printed,
            "\n"
            "    OS RSA signature:             Invalid!\n"
            "    OS RSA signer ID:             0x00000031\n"
            "    OS RSA signer name:           RSA Signer\n"
            "    OS EC521-SHA-256 signature:   Not signed.\n"
            "    OS EC521-SHA-512 signature:   Invalid!\n"
            "    OS EC521-SHA-512 signer ID:   0x4845534F\n"
            "    OS EC521-SHA-512 signer name: EC512 Signer\n"
            "\n\n");

  const Bytes rsaOnly = BuildSignedImage(Bytes(), {Desc(kTrailerRSA)});
  ASSERT_EQ(rsaOnly.size(), 184u);
  ASSERT_EQ(Load(&s, rsaOnly), 0);
  RecordingNotifier small;
  s.PrintSignatures(&small, 5, nullptr);
  // A null label counts as an empty one, and the space after it remains, which makes the indent
  // five instead of four. The id 0x00000031 is the descriptor's default 49.
  EXPECT_EQ(small.printed,
            "\n"
            "     RSA signature:             Valid!\n"
            "     RSA signer ID:             0x00000031\n"
            "     RSA signer name:           RSA Signer\n"
            "     EC521-SHA-256 signature:   Not supported by build.\n"
            "     EC521-SHA-512 signature:   Not supported by build.\n"
            "\n\n");

  const Bytes ecOnly = BuildSignedImage(Body(400), {Desc(kTrailerEC256)});
  ASSERT_EQ(Load(&s, ecOnly), 0);
  RecordingNotifier ec;
  s.PrintSignatures(&ec, 2, "DSP OS");
  // Absent trailers are worded by kind: a missing RSA trailer reads as not signed, a missing EC
  // trailer as not supported. At 592 bytes the image is large enough for the SHA-512 search, so
  // that trailer is truly absent.
  EXPECT_EQ(ec.printed,
            "\n"
            "    DSP OS RSA signature:             Not signed.\n"
            "    DSP OS EC521-SHA-256 signature:   Valid!\n"
            "    DSP OS EC521-SHA-256 signer ID:   0x00000031\n"
            "    DSP OS EC521-SHA-256 signer name: EC256 Signer\n"
            "    DSP OS EC521-SHA-512 signature:   Not supported by build.\n"
            "\n\n");

  // One recorder collects both calls, so the empty text proves that neither level 1 nor an image
  // that is not valid prints anything, even at level 5.
  RecordingNotifier quiet;
  s.PrintSignatures(&quiet, 1, "OS");
  SignedFileImage invalid;
  invalid.PrintSignatures(&quiet, 5, "OS");
  EXPECT_EQ(quiet.printed, "");
}

}  // namespace
}  // namespace VTX_PXK
