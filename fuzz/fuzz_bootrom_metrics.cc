// Bootrom metrics records and the small records a device reports about
// itself (boot mode, boot counts, secure boot, UMP partitions, Trustzone,
// blocked OS ranges).
// The first byte picks the reader; the rest is its input.
#include <cstddef>
#include <cstdint>

#include "core/byte_view.h"
#include "fuzz/fuzz_sink.h"
#include "hardware/blocked_os_list.h"
#include "hardware/bootrom.h"
#include "hardware/trustzone_info.h"
#include "hardware/ump_partition_info.h"
#include "hardware/ump_partition_list.h"

namespace {

using namespace VTX_PXK;

void Exercise(const Bootrom& bootrom, Notifier* sink) {
  for (int level = 0; level <= 2; ++level) {
    bootrom.Print(sink, level, 0, 0, level == 1);
  }
  const uint32_t count = bootrom.CountHWVPairs(nullptr, false);
  HWVPair pair{0, 0};
  for (uint32_t i = 0; i < count && i < 100000; ++i) {
    if (!bootrom.GetHWVEntry(static_cast<int32_t>(i), nullptr, false, &pair)) break;
  }
  const MemoryConfigTable* mct = nullptr;
  uint32_t bytes = 0;
  if (bootrom.GetMCT(&mct, &bytes) == 0 && mct != nullptr) mct->Print(sink, 2, "bootrom");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] & 3;
  ++data;
  --size;
  FuzzSink sink;
  switch (mode) {
    case 0: {
      Bootrom bootrom;
      (void)bootrom.LoadMetrics(data, size);  // any outcome will do; the target only needs the call to return
      // Device records from the tail of the input.
      const size_t tail = size > 108 ? size - 108 : 0;
      (void)bootrom.SetBootMode(data + tail,
                                size - tail);  // any outcome will do; the target only needs the call to return
      (void)bootrom.SetBootCountInfo(data + tail,
                                     size - tail);  // any outcome will do; the target only needs the call to return
      (void)bootrom.SetSecureBootInfo(data + tail,
                                      size - tail);  // any outcome will do; the target only needs the call to return
      Exercise(bootrom, &sink);
      break;
    }
    case 1: {
      // Two little-endian u16 lengths split the input into record, MCT
      // blob and pair area.
      const ByteView in(data, size);
      const size_t recordSize = in.U16(0);
      const size_t mctSize = in.U16(2);
      if (size < 4) break;
      data += 4;
      size -= 4;
      const size_t r = recordSize < size ? recordSize : size;
      const size_t m = mctSize < size - r ? mctSize : size - r;
      Bootrom bootrom;
      (void)bootrom.LoadMetricsExternal(data, r, data + r, m, data + r + m,
                                        size - r - m);  // any outcome will do; the target only needs the call to return
      Exercise(bootrom, &sink);
      break;
    }
    case 2: {
      const ByteView in(data, size);
      const uint32_t words[3] = {in.U32(0), in.U32(4), in.U32(8)};
      if (size < 12) break;
      UMPPartitionInfo info;
      (void)info.Parse(words, data + 12, size - 12);  // any outcome will do; the target only needs the call to return
      info.Print(&sink);
      UMPPartitionList list;
      (void)list.Add(&info, false);  // any outcome will do; the target only needs the call to return
      list.Print(&sink);
      break;
    }
    default: {
      TrustzoneInfo trustzone;
      (void)trustzone.Set(data, size);  // any outcome will do; the target only needs the call to return
      trustzone.Print(&sink, 2);
      const ByteView in(data, size);
      trustzone.Decode(in.U32(0), in.U32(4));
      trustzone.Print(&sink, 1);
      BlockedOSList blocked;
      blocked.SetCount(in.U32(0));
      if (size >= 4)
        (void)blocked.SetRanges(data + 4, size - 4);  // any outcome will do; the target only needs the call to return
      blocked.Print(&sink, "Blocked", 1);
      blocked.IsBlocked(in.U32(8), in.U32(12));
      break;
    }
  }
  return 0;
}
