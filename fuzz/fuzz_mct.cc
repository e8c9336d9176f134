// Memory configuration tables from a device or a file: load, walk, print.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_sink.h"
#include "hardware/memory_config_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  MemoryConfigTable table;
  (void)table.Load(data, static_cast<uint32_t>(size),
                   0);  // any outcome will do; the target only needs the call to return
  FuzzSink sink;
  table.Print(&sink, 2, "fuzz");
  uint32_t sum = table.GetCRC() + table.CountEntries(MCT_ANY);
  for (const uint8_t* e = table.FindEntry(MCT_ANY); e; e = table.FindEntry(MCT_ANY, e)) {
    ByteView v = MemoryConfigTable::GetEntryView(e);
    sum += v.U32(4) + v.U32(v.Size() >= 4 ? v.Size() - 4 : 0);
  }
  return sum == 0xFFFFFFFFu ? 0 : 0;
}
