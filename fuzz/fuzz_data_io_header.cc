// Data I/O programmer headers: identification and the EXT_CSD and
// multi-vendor prints over any bytes. The first input byte chooses whether
// the rest is read as it is (short buffers) or padded with 0xFF to the
// header's 1 MiB.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "images/plant_file_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  if (size == 0) return 0;
  FuzzSink sink;
  const bool asIs = (data[0] & 1) != 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  if (asIs) {
    std::vector<uint8_t> exact(body, body + length);
    (void)IdentifyDataIOHeader(exact.empty() ? nullptr : exact.data(), exact.size(),
                               &sink);  // any outcome will do; the target only needs the call to return
    return 0;
  }
  std::vector<uint8_t> header(kDataIOHeaderSize, 0xFF);
  std::memcpy(header.data(), body, length < header.size() ? length : header.size());
  (void)IdentifyDataIOHeader(header.data(), header.size(),
                             &sink);  // any outcome will do; the target only needs the call to return
  PrintExtCSD(&sink, header.data() + 512);
  return 0;
}
