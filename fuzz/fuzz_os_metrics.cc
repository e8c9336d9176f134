// Metrics records from images and device replies: OS (with kernel and
// application records, plainly and through a mapping), DSP OS and RAM
// loader; queried and printed at every level.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_sink.h"
#include "hardware/dsp_os.h"
#include "hardware/os_metrics.h"
#include "hardware/ram_image_metrics.h"

namespace {

struct FuzzFs : VTX_PXK::FileSystemVersionSource {
  uint32_t fs = 0x04000000, appFs = 0;
  uint8_t compat[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t GetFsCodeVersion() const override { return fs; }
  uint32_t GetAppFsCodeVersion() const override { return appFs; }
  const uint8_t* GetCompatInfo() const override { return compat; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  ByteView all(data, size);
  // First byte picks the mapping's offset; the rest is the record and the image.
  const uint32_t shift = size > 0 ? data[0] * 0x100u : 0;
  ByteView record = all.Sub(size > 0 ? 1 : 0, size > 0 ? size - 1 : 0);
  FuzzSink sink;
  OS os;
  SimpleShift mapping(shift);
  (void)os.SetMetrics(record, -1, &mapping, all);  // any outcome will do; the target only needs the call to return
  (void)os.SetMetrics(
      record, static_cast<int64_t>(record.Size()));  // any outcome will do; the target only needs the call to return
  (void)os.SetKernelMetrics(record.Sub(record.Size() / 2, record.Size() - record.Size() / 2),
                            -1);       // any outcome will do; the target only needs the call to return
  (void)os.SetAppMetrics(record, -1);  // any outcome will do; the target only needs the call to return
  uint32_t value;
  uint8_t layout;
  for (uint32_t kind = 0; kind < 16; ++kind) os.FindVersionEntry(kind, &value, &layout);
  for (int32_t i = 0; i < os.GetHWVCount(); ++i) {
    if (!os.GetHWVEntry(i)) __builtin_trap();
  }
  FuzzFs fs;
  (void)os.CheckFileSystemCompatibility(fs);  // any outcome will do; the target only needs the call to return
  for (int level = 0; level < 3; ++level) {
    os.Print(&sink, level, false, "OS");
    os.Print(&sink, level, true, "OS");
  }
  App app;
  app.Load(record, -1, &mapping, all);
  app.Print(&sink, 2);
  DSPOS dsp(record, -1);
  (void)dsp.SetKernelMetrics(record.Sub(8, record.Size() > 8 ? record.Size() - 8 : 0),
                             -1);  // any outcome will do; the target only needs the call to return
  dsp.Print(&sink, 2);
  RamImageMetrics ram(record, -1);
  for (int32_t i = 0; i < ram.GetHWVCount(); ++i) {
    if (!ram.GetHWVEntry(i)) __builtin_trap();
  }
  return 0;
}
