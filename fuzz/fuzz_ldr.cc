// The small plant parts from memory: LDR append chains, software part
// lists (with edits) and label bodies.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_sink.h"
#include "images/label_file_image.h"
#include "images/ldr_file_image.h"
#include "images/sw_part_list_file_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  FuzzSink sink;
  LDRFileImage ldr;
  if (ldr.LoadImageBuffer(data, size) == 0) ldr.Print(&sink, 2);

  SwPartListFileImage parts;
  if (parts.LoadImageBuffer(data, size) == 0) {
    parts.Print(&sink, 2);
    for (int32_t i = -1; i < 18; ++i) parts.GetPart(i);
    parts.AddPart("FUZZPART");
    (void)parts.RemovePart(0);  // any outcome will do; the target only needs the call to return
    uint8_t names[kSwPartListNamesSize];
    uint32_t length = sizeof(names);
    (void)parts.GetRegionData(0, nullptr, 0, names,
                              &length);  // any outcome will do; the target only needs the call to return
    parts.Print(&sink, 2);
    parts.ClearParts();
  }

  LabelFileImage labels;
  std::vector<uint8_t> body(data, data + size);
  body.resize(kLabelBodySize, 0);
  if (labels.LoadImageBuffer(body.data(), body.size()) == 0) {
    labels.Print(&sink, 2);
    (void)labels.RemoveLabel(0);    // any outcome will do; the target only needs the call to return
    (void)labels.AddLabel("fuzz");  // any outcome will do; the target only needs the call to return
  }
  return 0;
}
