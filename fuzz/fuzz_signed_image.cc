// Signed images: trailer location, the CRC word, every query, verification
// in each kind and the signature report.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_sink.h"
#include "images/signed_file_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  SignedFileImage image;
  if (image.LoadImageBuffer(data, size) != 0) return 0;
  char name[kSignerNameLength];
  for (int k = 0; k <= 4; ++k) {
    const SignatureKind kind = static_cast<SignatureKind>(k);
    image.HasTrailer(kind);
    image.IsSigned(kind);
    image.GetTrailerSize(kind);
    image.GetSignerId(kind);
    image.GetSignerName(kind, name);
    image.GetVerificationKey(kind);
    (void)image.VerifySignature(kind, false);  // any outcome will do; the target only needs the call to return
  }
  FuzzSink sink;
  image.PrintSignatures(&sink, 2, "OS");
  image.ClearSignature(kSignatureAll);
  (void)image.VerifySignature(kSignatureBest, false);  // any outcome will do; the target only needs the call to return
  return 0;
}
