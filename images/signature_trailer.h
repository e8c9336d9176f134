#pragma once
#include <cstdint>

#include "core/byte_view.h"

namespace VTX_PXK {

/// Which signature a query or a verification is about.
enum SignatureKind : int32_t {
  kSignatureRSA = 0,    ///< RSA-1024 with SHA-1, PKCS#1 v1.5
  kSignatureEC256 = 1,  ///< EC P-521 with SHA-256
  kSignatureEC512 = 2,  ///< EC P-521 with SHA-512
  kSignatureAll = 3,    ///< all three
  kSignatureBest = 4,   ///< the strongest one present
};

constexpr uint32_t kRSATrailerMagic = 0xD7C82D1Fu;
constexpr uint32_t kEC256TrailerMagic = 0xC6B71C0Eu;
constexpr uint32_t kEC512TrailerMagic = 0xB5A60BFDu;
constexpr uint32_t kRSATrailerSize = 180;
constexpr uint32_t kECTrailerSize = 188;
constexpr uint32_t kRSASignatureLength = 128;
constexpr uint32_t kECSignatureLength = 136;
constexpr uint32_t kSignerNameLength = 32;
constexpr uint32_t kTrailerCrcSize = 4;

/// One signature trailer inside an image: signer name and id, signature
/// length and bytes, trailer size and magic. A view: it holds no bytes.
class SignatureTrailer {
 public:
  SignatureTrailer() {}
  /// The trailer of `kind` (0 to 2) that starts at `trailer`.
  SignatureTrailer(ByteView trailer, SignatureKind kind) : bytes_(trailer), kind_(kind) {}

  static uint32_t MagicOf(SignatureKind kind);
  static uint32_t SizeOf(SignatureKind kind);
  static uint32_t SignatureLengthOf(SignatureKind kind);

  /// True when the bytes of `image` just before offset `end` are a trailer of
  /// `kind`: its magic in the last word and its size field 12 bytes before
  /// the end. `*start` becomes the trailer's offset.
  static bool Recognise(ByteView image, uint64_t end, SignatureKind kind, uint64_t* start);

  bool IsPresent() const { return !bytes_.Empty(); }
  SignatureKind GetKind() const { return kind_; }
  uint32_t GetSignerId() const { return bytes_.U32(32); }
  uint32_t GetSignatureLength() const { return bytes_.U32(36); }
  const uint8_t* GetSignature() const { return bytes_.At(40, SignatureLengthOf(kind_)); }
  uint32_t GetTrailerSize() const { return bytes_.U32(SizeOf(kind_) - 12); }
  uint32_t GetMagic() const { return bytes_.U32(SizeOf(kind_) - 4); }
  /// The 32 name bytes up to the first NUL, the rest of `out` zero-filled.
  void GetSignerName(char out[kSignerNameLength]) const;
  /// The length field names this kind's signature length and at least one
  /// signature byte is not 0xFF.
  bool IsSigned() const;

 private:
  ByteView bytes_;
  SignatureKind kind_ = kSignatureRSA;
};

}  // namespace VTX_PXK
