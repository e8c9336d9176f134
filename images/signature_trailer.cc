/*
 * Describes and recognises the signature trailers near the end of an image. Three static functions
 * give the magic, size and signature length of a kind, Recognise uses them to test the bytes
 * before a given offset, and the other methods read fields through a view of the image's memory.
 */
#include "images/signature_trailer.h"

#include <cstring>

namespace VTX_PXK {

uint32_t SignatureTrailer::MagicOf(SignatureKind kind) {
  switch (kind) {
    case kSignatureRSA:
      return kRSATrailerMagic;
    case kSignatureEC256:
      return kEC256TrailerMagic;
    case kSignatureEC512:
      return kEC512TrailerMagic;
    default:
      return 0;
  }
}

uint32_t SignatureTrailer::SizeOf(SignatureKind kind) {
  // Any kind but RSA gets the EC size, so callers must pass a single kind.
  return kind == kSignatureRSA ? kRSATrailerSize : kECTrailerSize;
}

uint32_t SignatureTrailer::SignatureLengthOf(SignatureKind kind) {
  return kind == kSignatureRSA ? kRSASignatureLength : kECSignatureLength;
}

bool SignatureTrailer::Recognise(ByteView image, uint64_t end, SignatureKind kind, uint64_t* start) {
  const uint32_t size = SizeOf(kind);
  // The first test keeps end - size from wrapping below zero.
  if (end < size || !image.Has(end - size, size)) return false;
  uint32_t magic = 0, sizeField = 0;
  if (!image.ReadU32(end - 4, &magic) || !image.ReadU32(end - 12, &sizeField)) return false;
  if (magic != MagicOf(kind) || sizeField != size) return false;
  *start = end - size;
  return true;
}

void SignatureTrailer::GetSignerName(char out[kSignerNameLength]) const {
  std::memset(out, 0, kSignerNameLength);
  const uint8_t* name = bytes_.At(0, kSignerNameLength);
  if (name == nullptr) return;
  // A name that fills all 32 bytes leaves `out` without a terminating NUL.
  for (uint32_t i = 0; i < kSignerNameLength && name[i] != 0; ++i) out[i] = static_cast<char>(name[i]);
}

bool SignatureTrailer::IsSigned() const {
  if (!IsPresent() || GetSignatureLength() != SignatureLengthOf(kind_)) return false;
  const uint8_t* signature = GetSignature();
  if (signature == nullptr) return false;
  // All 0xFF is the blank state that ClearSignature writes.
  for (uint32_t i = 0; i < SignatureLengthOf(kind_); ++i)
    if (signature[i] != 0xFF) return true;
  return false;
}

}  // namespace VTX_PXK
