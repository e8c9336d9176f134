// Hardware-version text files: parse, validate, build the MCT and print.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "hardware/hw_versioning.h"

// Feeds the input as a text stream to the hardware-version parser, then prints, builds the MCT
// blob and looks up values on the same object, even when parsing failed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  if (size == 0) return 0;
  // The stream reads the caller's bytes in place, and read mode keeps the cast from leading to
  // writes.
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (stream == nullptr) return 0;
  HWVersioning hwv;
  int32_t rc = hwv.LoadStream(stream);
  fclose(stream);
  FuzzSink sink;
  hwv.Print(&sink, 2);
  uint32_t words = 0;
  std::vector<uint8_t> blob = hwv.BuildMCTBlob(&words);
  uint32_t value = 0;
  hwv.GetHWVClassValue(2, &value);
  const char* name = hwv.GetPRGName(0);
  return (rc == 0x7FFFFFFF && blob.size() == words && name && value) ? 1 : 0;
}
