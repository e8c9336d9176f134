/*
 * Finds, checks, clears and reports the signatures at the end of an image. Going backwards from
 * the end stand the 4-byte CRC word, then the RSA, EC256 and EC512 trailers, not all of which need
 * be there. LocateTrailers walks this chain and stores each start in trailerOffset_, which
 * GetTrailer and the queries built on it read, so they find nothing until a load or
 * VerifySignature has run. Both loads end in FinishSignedLoad, which rewrites the CRC word and
 * only locates the trailers; the cryptographic check runs when VerifySignature is called with
 * locateOnly false.
 */
#include "images/signed_file_image.h"

#include <cstring>
#include <string>

#include "core/file_head.h"
#include "crypto/crc32.h"
#include "crypto/rsa_key.h"
#include "crypto/rsa_signature.h"
#include "crypto/tovlib_p521.h"
#include "crypto/tovlib_sha256.h"
#include "crypto/tovlib_sha512.h"
#include "images/verification_key_set.h"
#include "platform/input_file.h"

namespace VTX_PXK {
namespace {

// The region length and the size covered by the RSA check are held in 32 bits, so a file has to be
// smaller than this.
constexpr uint64_t k4GiB = 0x100000000ull;
// Smallest images in which each trailer is looked for.
constexpr uint64_t kMinSignedSize = kRSATrailerSize + kTrailerCrcSize;  // 184
// Room for the RSA trailer is counted in, even for an image that ends with an EC256 trailer and
// has no RSA one.
constexpr uint64_t kMinEC256Size = kMinSignedSize + kECTrailerSize;     // 372
constexpr uint64_t kMinEC512Size = kMinEC256Size + kECTrailerSize;      // 560

/// The report lines of one signature kind.
struct ReportLines {
  // Null for RSA, which makes PrintGroup report a missing RSA trailer as not signed.
  const char* notSupported;
  const char* valid;
  const char* invalid;
  const char* signerId;
  const char* signerName;
  const char* notSigned;
};

// Indexed by SignatureKind, so the rows must stay in the order RSA, EC256, EC512. Each format
// takes the title first; the signer lines take the id or name as a second argument.
const ReportLines kReportLines[3] = {
    {nullptr, "    %s RSA signature:             Valid!\n", "    %s RSA signature:             Invalid!\n",
     "    %s RSA signer ID:             0x%08X\n", "    %s RSA signer name:           %s\n",
     "    %s RSA signature:             Not signed.\n"},
    {"    %s EC521-SHA-256 signature:   Not supported by build.\n", "    %s EC521-SHA-256 signature:   Valid!\n",
     "    %s EC521-SHA-256 signature:   Invalid!\n", "    %s EC521-SHA-256 signer ID:   0x%08X\n",
     "    %s EC521-SHA-256 signer name: %s\n", "    %s EC521-SHA-256 signature:   Not signed.\n"},
    {"    %s EC521-SHA-512 signature:   Not supported by build.\n", "    %s EC521-SHA-512 signature:   Valid!\n",
     "    %s EC521-SHA-512 signature:   Invalid!\n", "    %s EC521-SHA-512 signer ID:   0x%08X\n",
     "    %s EC521-SHA-512 signer name: %s\n", "    %s EC521-SHA-512 signature:   Not signed.\n"},
};

}  // namespace

ByteView SignedFileImage::Bytes() const {
  // GetData is not const only because it hands out a writable pointer.
  SignedFileImage* self = const_cast<SignedFileImage*>(this);
  // The view borrows the image's memory, so it must not be kept across a call that resizes the
  // data.
  return ByteView(self->GetData(), GetSize());
}

void SignedFileImage::ClearTrailers() {
  for (int64_t& offset : trailerOffset_) offset = -1;
}

SignatureTrailer SignedFileImage::GetTrailer(SignatureKind kind) const {
  // The kind is tested first because it then serves as an array index. An empty trailer is the
  // answer for a combined kind, a trailer not located or an invalid image, so callers need only
  // ask IsPresent.
  if (!IsSingleKind(kind) || trailerOffset_[kind] < 0 || !IsValid()) return SignatureTrailer();
  ByteView trailer = Bytes().Sub(static_cast<uint64_t>(trailerOffset_[kind]), SignatureTrailer::SizeOf(kind));
  return trailer.Empty() ? SignatureTrailer() : SignatureTrailer(trailer, kind);
}

int64_t SignedFileImage::GetTrailerOffset(SignatureKind kind) const {
  return IsSingleKind(kind) ? trailerOffset_[kind] : -1;
}

VerificationKey SignedFileImage::GetVerificationKey(SignatureKind kind) const {
  VerificationKey key;
  if (!IsSingleKind(kind)) return key;
  const SignatureTrailer trailer = GetTrailer(kind);
  // The signer id chooses the key's role. The key tables have their own lengths, so a role beyond
  // the end of this kind's table falls back to the default entry.
  const VerificationKeyRole role = GetVerificationKeyRole(kind, trailer.GetSignerId(), trailer.IsPresent());
  const VerificationKeySet& keys = GetVerificationKeySet();
  switch (kind) {
    case kSignatureRSA:
      key.key = keys.rsa[role < kRSAVerificationKeyCount ? role : kVerificationKeyDefault];
      key.length = kRSAVerificationKeyLength;
      key.exponent = kRSAVerificationExponent;
      break;
    case kSignatureEC256:
      key.key = keys.ec256[role < kEC256VerificationKeyCount ? role : kVerificationKeyDefault];
      key.length = kECVerificationKeyLength;
      break;
    default:
      key.key = keys.ec512[role < kEC512VerificationKeyCount ? role : kVerificationKeyDefault];
      key.length = kECVerificationKeyLength;
      break;
  }
  return key;
}

ResultCode SignedFileImage::FinishSignedLoad() {
  ResultCode rc = SetNumRegions(1);
  if (rc == kSuccess) rc = SetRegion(0, MemoryRegion(0, static_cast<uint32_t>(GetSize()), false));
  // This step also demands a known trailer magic 8 bytes before the end, so an image without one
  // fails here, before the trailers are searched for.
  if (rc == kSuccess) rc = UpdateTrailerCrc();
  if (rc == kSuccess) rc = VerifySignature(kSignatureBest, true);
  if (rc != kSuccess) SetValid(false);
  return rc;
}

bool SignedFileImage::TailShowsTrailer(const FileHead& head) {
  // The trailer's magic stands 8 bytes before the end of the file.
  if (head.size < 8 || head.tailBytes != FileHead::kTailBytes) return false;
  const uint32_t magic = head.Tail().U32(0);
  return magic == kRSATrailerMagic || magic == kEC256TrailerMagic;
}

bool SignedFileImage::RulesOut(const FileHead& head) {
  if (!head.CanRuleOut()) return false;
  // A file under 8 bytes, or one whose tail was not read in full, shows no trailer and is ruled
  // out as well.
  return head.size % 4 != 0 || head.size >= k4GiB || !TailShowsTrailer(head);
}

ResultCode SignedFileImage::LoadImageFileQuiet(const char* path) {
  ClearTrailers();
  if (RulesOut(FileHead::Read(path))) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  ResultCode rc = FileImage::LoadFileQuiet(path, ImageSize::kFitFile, 0, 0);
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  // RulesOut lets a file through when its head cannot settle the matter, so the same limits are
  // tested again on the loaded bytes.
  if (GetSize() % 4 != 0 || GetSize() >= k4GiB || GetData() == nullptr) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  return FinishSignedLoad();
}

ResultCode SignedFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size) {
  ClearTrailers();
  if (data == nullptr) {
    SetValid(false);
    return Result::kInternalError;
  }
  ResultCode rc = SetSize(size, DataStorage::kAllocate);
  if (rc == kSuccess && GetData() == nullptr) rc = Result::kInternalError;
  if (rc != kSuccess) {
    SetValid(false);
    return rc;
  }
  // The image gets its own copy, so the CRC written later does not change the caller's buffer.
  std::memcpy(GetData(), data, static_cast<size_t>(size));
  return FinishSignedLoad();
}

ResultCode SignedFileImage::UpdateTrailerCrc() {
  if (!IsValid()) return Result::kInternalError;
  uint8_t* data = GetData();
  const uint64_t size = GetSize();
  ByteView view(data, size);
  uint32_t magic = 0;
  // The size test stands before the read so that size - 8 cannot wrap.
  if (data == nullptr || size < 8 || !view.ReadU32(size - 8, &magic) ||
      (magic != kRSATrailerMagic && magic != kEC256TrailerMagic)) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  Crc32 crc;
  // The CRC covers everything but its own word: in a 1560-byte image bytes 0 to 1555 are summed
  // and the complement goes to offset 1556. The old word is replaced without being compared. A
  // signature covers only bytes before its own trailer, so this write breaks none.
  crc.Update64(data, size - kTrailerCrcSize);
  MutableByteView(data, size).PutU32(size - kTrailerCrcSize, ~crc.GetValue());
  return kSuccess;
}

ResultCode SignedFileImage::LocateTrailers() {
  ClearTrailers();
  if (!IsValid()) return Result::kInternalError;
  const ByteView image = Bytes();
  const uint64_t size = image.Size();
  if (size < kMinSignedSize) return Result::kFileNotValid;
  // `position` is the end of the next trailer to look for. With all three in a 1560-byte image it
  // starts at 1556, the RSA trailer starts at 1376, EC256 at 1188 and EC512 at 1000.
  uint64_t position = size - kTrailerCrcSize;
  uint64_t start = 0;
  const uint32_t lastMagic = image.U32(position - 4);
  // An RSA magic with a wrong size field fails Recognise and drops to the next branch, where it is
  // refused because it is not the EC256 magic either.
  if (lastMagic == kRSATrailerMagic && SignatureTrailer::Recognise(image, position, kSignatureRSA, &start)) {
    trailerOffset_[kSignatureRSA] = static_cast<int64_t>(start);
    position = start;
  } else if (lastMagic != kEC256TrailerMagic) {
    SetValid(false);
    return Result::kFileNotValid;
  }
  if (size >= kMinEC256Size && SignatureTrailer::Recognise(image, position, kSignatureEC256, &start)) {
    trailerOffset_[kSignatureEC256] = static_cast<int64_t>(start);
    position = start;
    // EC512 is looked for only directly in front of an EC256 trailer, so it is never found alone.
    if (size >= kMinEC512Size && SignatureTrailer::Recognise(image, position, kSignatureEC512, &start))
      trailerOffset_[kSignatureEC512] = static_cast<int64_t>(start);
  }
  return kSuccess;
}

ResultCode SignedFileImage::VerifyRSA() {
  const SignatureTrailer trailer = GetTrailer(kSignatureRSA);
  const VerificationKey key = GetVerificationKey(kSignatureRSA);
  const uint8_t* signature = trailer.GetSignature();
  if (key.key == nullptr || signature == nullptr) return Result::kOSSignatureInvalid;
  RSAKey rsaKey;
  rsaKey.modulusLength = key.length;
  rsaKey.modulus.assign(reinterpret_cast<const char*>(key.key), key.length);
  rsaKey.publicExponent = key.exponent;
  // VerifyOne has already called IsSigned, which makes sure that the length field is 128, so this
  // copy stays within the trailer's signature bytes.
  const std::string signatureBytes(reinterpret_cast<const char*>(signature), trailer.GetSignatureLength());
  try {
    RSASignature verifier(rsaKey, false);
    // The offset of the trailer is also the count of signed bytes. It takes in the EC trailers in
    // front, so changing an EC signature makes the RSA one invalid.
    const uint32_t covered = static_cast<uint32_t>(trailerOffset_[kSignatureRSA]);
    return verifier.Verify(covered, Bytes().Data(), signatureBytes) == 1 ? kSuccess : Result::kOSSignatureInvalid;
  } catch (...) {
    // An exception from the verifier counts as an invalid signature and does not reach the caller.
    return Result::kOSSignatureInvalid;
  }
}

ResultCode SignedFileImage::VerifyEC(SignatureKind kind) {
  const SignatureTrailer trailer = GetTrailer(kind);
  const uint8_t* signature = trailer.GetSignature();
  if (signature == nullptr) return Result::kOSSignatureInvalid;
  const uint64_t covered = static_cast<uint64_t>(trailerOffset_[kind]);
  uint8_t hash[64] = {};
  // The verifier takes a 64-byte hash for both kinds. A SHA-256 digest has 32 bytes and goes into
  // the second half, with the first half left zero; SHA-512 fills all 64.
  if (kind == kSignatureEC256) {
    Tovlib_SHA256_Context context;
    if (Tovlib_SHA256_init(&context) != kTovlibDone ||
        Tovlib_SHA256_update64(&context, Bytes().Data(), covered) != kTovlibDone ||
        Tovlib_SHA256_getDigest(&context, hash + 32, 0) != kTovlibDone)
      return Result::kInternalError;
  } else if (Tovlib_SHA512_hash64(covered, Bytes().Data(), hash) != kTovlibDone) {
    // A failed hash says nothing about the signature, so it gets a result of its own.
    return Result::kInternalError;
  }
  const VerificationKey key = GetVerificationKey(kind);
  if (key.key == nullptr) return Result::kOSSignatureInvalid;
  Tovlib_P521_Point publicKey;
  if (Tovlib_ECC_P521_importPublicKey(key.length, key.key, &publicKey) != kTovlibP521Imported)
    return Result::kOSSignatureInvalid;
  Tovlib_P521_Point rs;
  Tovlib_P521_readSignature(signature, &rs);
  return Tovlib_ECC_P521_verify(&rs, &publicKey, hash) == kTovlibP521Valid ? kSuccess : Result::kOSSignatureInvalid;
}

ResultCode SignedFileImage::VerifyOne(SignatureKind kind) {
  // Kept apart from the invalid result, so that the search for the best signature can move on to
  // the next kind.
  if (!IsSigned(kind)) return Result::kOSNotSigned;
  return kind == kSignatureRSA ? VerifyRSA() : VerifyEC(kind);
}

ResultCode SignedFileImage::VerifySignature(SignatureKind kind, bool locateOnly) {
  ResultCode rc = LocateTrailers();
  // The trailers are located afresh on every call, which refreshes trailerOffset_ even when no
  // check follows. With locateOnly true, `kind` has no effect.
  if (rc != kSuccess || locateOnly) return rc;
  if (!IsSigned(kind)) return Result::kOSNotSigned;
  switch (kind) {
    case kSignatureRSA:
    case kSignatureEC256:
    case kSignatureEC512:
      return VerifyOne(kind);
    case kSignatureAll:
      // IsSigned has already required all three, so a failure here means a check went wrong; even
      // a hash error is reported as an invalid signature.
      for (SignatureKind one : {kSignatureRSA, kSignatureEC256, kSignatureEC512})
        if (VerifyOne(one) != kSuccess) return Result::kOSSignatureInvalid;
      return kSuccess;
    case kSignatureBest:
      // Strongest first, and the first kind that is signed decides. An invalid EC512 signature is
      // returned as such, even if a valid RSA one is present.
      for (SignatureKind one : {kSignatureEC512, kSignatureEC256, kSignatureRSA}) {
        rc = VerifyOne(one);
        if (rc != Result::kOSNotSigned) return rc;
      }
      return Result::kOSNotSigned;
    default:
      return Result::kOSNotSigned;
  }
}

bool SignedFileImage::HasTrailer(SignatureKind kind) const {
  if (IsSingleKind(kind)) return GetTrailer(kind).IsPresent();
  // Single kinds have returned above, so these calls go only one level deep.
  const bool rsa = HasTrailer(kSignatureRSA), ec256 = HasTrailer(kSignatureEC256), ec512 = HasTrailer(kSignatureEC512);
  if (kind == kSignatureAll) return rsa && ec256 && ec512;
  if (kind == kSignatureBest) return rsa || ec256 || ec512;
  return false;
}

bool SignedFileImage::IsSigned(SignatureKind kind) const {
  if (IsSingleKind(kind)) return GetTrailer(kind).IsSigned();
  const bool rsa = IsSigned(kSignatureRSA), ec256 = IsSigned(kSignatureEC256), ec512 = IsSigned(kSignatureEC512);
  if (kind == kSignatureAll) return rsa && ec256 && ec512;
  if (kind == kSignatureBest) return rsa || ec256 || ec512;
  return false;
}

uint32_t SignedFileImage::GetTrailerSize(SignatureKind kind) const {
  if (!IsValid()) return 0;
  if (IsSingleKind(kind)) {
    const SignatureTrailer trailer = GetTrailer(kind);
    return trailer.IsPresent() ? trailer.GetTrailerSize() : 0;
  }
  // With all three present this gives 180 + 188 + 188 = 556, without the CRC word; an absent
  // trailer adds 0.
  if (kind == kSignatureAll)
    return GetTrailerSize(kSignatureRSA) + GetTrailerSize(kSignatureEC256) + GetTrailerSize(kSignatureEC512);
  return 0;
}

int64_t SignedFileImage::GetSignerId(SignatureKind kind) const {
  const SignatureTrailer trailer = GetTrailer(kind);
  // The 64-bit result keeps -1 for no trailer distinct from the id 0xFFFFFFFF.
  return trailer.IsPresent() ? static_cast<int64_t>(trailer.GetSignerId()) : -1;
}

bool SignedFileImage::GetSignerName(SignatureKind kind, char name[kSignerNameLength]) const {
  const SignatureTrailer trailer = GetTrailer(kind);
  if (!trailer.IsPresent()) return false;
  trailer.GetSignerName(name);
  return true;
}

void SignedFileImage::ClearSignature(SignatureKind kind) {
  if (kind == kSignatureAll || kind == kSignatureBest) {
    for (SignatureKind one : {kSignatureRSA, kSignatureEC256, kSignatureEC512}) ClearSignature(one);
    return;
  }
  const SignatureTrailer trailer = GetTrailer(kind);
  const uint32_t length = SignatureTrailer::SignatureLengthOf(kind);
  // A length field that does not match the kind leaves the bytes untouched; IsSigned calls such a
  // trailer unsigned anyway.
  if (!trailer.IsPresent() || trailer.GetSignatureLength() != length) return;
  const uint64_t at = static_cast<uint64_t>(trailerOffset_[kind]) + 40;
  // The signature starts 40 bytes into the trailer, after the name, id and length. The CRC word is
  // not rewritten here, so UpdateTrailerCrc must follow if it is to match the bytes.
  std::memset(GetData() + at, 0xFF, length);
}

void SignedFileImage::PrintGroup(Notifier* notifier, SignatureKind kind, const char* title) {
  // `kind` must be a single kind, since it indexes a table of three rows.
  const ReportLines& lines = kReportLines[kind];
  const SignatureTrailer trailer = GetTrailer(kind);
  if (!trailer.IsPresent() && lines.notSupported != nullptr) {
    notifier->Print(lines.notSupported, title);
    return;
  }
  if (!trailer.IsSigned()) {
    notifier->Print(lines.notSigned, title);
    return;
  }
  // Verification locates the trailers afresh, which leaves these offsets as they were.
  const bool good = VerifySignature(kind, false) == kSuccess;
  const SignatureTrailer again = GetTrailer(kind);
  // One byte longer than the name field, so that a full 32-byte name still ends in NUL when
  // printed.
  char name[kSignerNameLength + 1] = {};
  again.GetSignerName(name);
  notifier->Print(good ? lines.valid : lines.invalid, title);
  notifier->Print(lines.signerId, title, again.GetSignerId());
  notifier->Print(lines.signerName, title, name);
}

void SignedFileImage::PrintSignatures(Notifier* notifier, int32_t level, const char* title) {
  if (notifier == nullptr || !IsValid() || level < 2) return;
  // The report formats print the title with %s, which needs a real string.
  if (title == nullptr) title = "";
  notifier->Print("\n");
  PrintGroup(notifier, kSignatureRSA, title);
  PrintGroup(notifier, kSignatureEC256, title);
  PrintGroup(notifier, kSignatureEC512, title);
  notifier->Print("\n\n");
}

}  // namespace VTX_PXK
