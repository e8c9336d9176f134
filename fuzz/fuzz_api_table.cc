// API table text: tokens, names, values and the report.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_sink.h"
#include "images/api_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  ApiTable table(kApiExportTable);
  (void)table.Parse(reinterpret_cast<const char*>(data),
                    size);  // any outcome will do; the target only needs the call to return
  FuzzSink sink;
  table.Print(&sink, 2);
  if (table.GetCount() > 0) table.FindByName(table.GetEntry(table.GetCount() - 1).name);
  return 0;
}
