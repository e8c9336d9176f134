// Qualcomm NV data from memory: load, hardware match, report, header build
// and copy.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_sink.h"
#include "images/qcnv_file_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  QCNVFileImage image;
  if (image.LoadImageBuffer(data, size) != 0) return 0;
  FuzzSink sink;
  image.Print(&sink, 2);
  image.IsHardwareMismatch(0x7E001104);
  uint8_t header[kQCNVHeaderSize];
  (void)image.BuildHeader(header);  // any outcome will do; the target only needs the call to return
  QCNVFileImage copy;
  (void)copy.CopyFrom(image);  // any outcome will do; the target only needs the call to return
  copy.IsHardwareMismatch(0);
  return 0;
}
