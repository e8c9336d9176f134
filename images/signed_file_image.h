#pragma once
#include <cstdint>

#include "core/byte_view.h"
#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "images/signature_trailer.h"

namespace VTX_PXK {

struct FileHead;

/// A public key as verification takes it: key bytes, length, public exponent.
struct VerificationKey {
  const uint8_t* key = nullptr;
  uint32_t length = 0;
  uint32_t exponent = 0;
};

/// The part of an image class whose image ends with signature trailers and a
/// CRC word: finds the trailers, keeps the CRC word up to date, verifies the
/// signatures against the carried public keys and prints the report.
class SignedFileImage : public virtual FileImage {
 public:
  SignedFileImage() {}
  ~SignedFileImage() override {}
  SignedFileImage(const SignedFileImage&) = delete;
  SignedFileImage& operator=(const SignedFileImage&) = delete;

  /// Kind 0 {modulus, 128, 3}; kinds 1 and 2 {point, 133, 0}; else {null, 0, 0}.
  /// The key is chosen by the signer id of the found trailer of that kind.
  virtual VerificationKey GetVerificationKey(SignatureKind kind) const;
  /// Copies the bytes in, then as LoadImageFileQuiet. 2 for null data.
  [[nodiscard]] virtual ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size);
  /// Reads the file (size a multiple of 4, below 4 GiB), one region over the
  /// whole image, rewrites the CRC word and locates the trailers.
  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  /// True when the file's last 8 bytes start with a trailer's magic, as the
  /// CRC update needs of every signed image.
  static bool TailShowsTrailer(const FileHead& head);
  [[nodiscard]] virtual ResultCode LoadImageFileQuiet(const char* path);

  /// Writes the CRC word when a trailer stands before it; 2 not valid, 16 no trailer.
  [[nodiscard]] ResultCode UpdateTrailerCrc();
  /// Locates the trailers, then (unless `locateOnly`) verifies `kind`:
  /// 0, 2, 16, 27 (not signed) or 28 (invalid).
  [[nodiscard]] ResultCode VerifySignature(SignatureKind kind, bool locateOnly);

  bool HasTrailer(SignatureKind kind) const;
  bool IsSigned(SignatureKind kind) const;
  uint32_t GetTrailerSize(SignatureKind kind) const;
  /// The signer id of a found trailer of kind 0 to 2, else -1.
  int64_t GetSignerId(SignatureKind kind) const;
  /// True when the trailer exists: its name up to the first NUL, zero-filled.
  bool GetSignerName(SignatureKind kind, char name[kSignerNameLength]) const;
  /// Fills the signature bytes with 0xFF; kinds 3 and 4 clear all three.
  void ClearSignature(SignatureKind kind);
  /// The signature report (level 2 or more), verifying each signature shown.
  void PrintSignatures(Notifier* notifier, int32_t level, const char* title);

  /// The found trailer of kind 0 to 2 (not present when not found).
  SignatureTrailer GetTrailer(SignatureKind kind) const;
  /// The trailer's offset from the start of the data (the bytes its
  /// signature covers), or -1 when not found.
  int64_t GetTrailerOffset(SignatureKind kind) const;

 protected:
  /// The image's bytes (empty without in-memory data).
  ByteView Bytes() const;
  /// Forgets the located trailers.
  void ClearTrailers();
  /// What every loader does after the bytes are in place: one region over
  /// the image, the CRC word, the trailers; not valid on failure.
  [[nodiscard]] ResultCode FinishSignedLoad();

 private:
  [[nodiscard]] ResultCode LocateTrailers();
  [[nodiscard]] ResultCode VerifyRSA();
  [[nodiscard]] ResultCode VerifyEC(SignatureKind kind);
  [[nodiscard]] ResultCode VerifyOne(SignatureKind kind);
  void PrintGroup(Notifier* notifier, SignatureKind kind, const char* title);

  static bool IsSingleKind(SignatureKind kind) { return kind >= kSignatureRSA && kind <= kSignatureEC512; }

  int64_t trailerOffset_[3] = {-1, -1, -1};
};

}  // namespace VTX_PXK
