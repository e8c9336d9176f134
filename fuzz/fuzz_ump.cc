// UMP packages: plain and signed loads, the CRC word, the report, and the
// part list built from the input split into two packages.
#include <cstddef>
#include <cstdint>

#include "core/file_image.h"
#include "fuzz/fuzz_sink.h"
#include "images/signed_ump_file_image.h"
#include "images/ump_file_partition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  FuzzSink sink;
  UMPFileImage plain;
  (void)plain.Parse(data, size);  // any outcome will do; the target only needs the call to return
  if (plain.LoadImageBuffer(data, size) == 0) plain.Print(&sink, 2);
  SignedUMPFileImage signedImage;
  if (signedImage.LoadImageBuffer(data, size) == 0) {
    signedImage.Print(&sink, 2);
    (void)signedImage.VerifySignature(kSignatureBest,
                                      false);  // any outcome will do; the target only needs the call to return
  }
  // The first byte picks a split: two packages into one partition.
  const size_t split = size == 0 ? 0 : (static_cast<size_t>(data[0]) * 4) % (size + 1);
  UMPFileImage first, second;
  UMPFilePartition partition;
  if (first.LoadImageBuffer(data, split) == 0)
    (void)partition.AddPart(&first, false);  // any outcome will do; the target only needs the call to return
  if (second.LoadImageBuffer(data + split, size - split) == 0)
    (void)partition.AddPart(&second, true);  // any outcome will do; the target only needs the call to return
  partition.Print(&sink, 2);
  FileImage laid;
  (void)partition.WriteToImage(&laid, 8, true);  // any outcome will do; the target only needs the call to return
  (void)partition.RemovePart("app");             // any outcome will do; the target only needs the call to return
  return 0;
}
