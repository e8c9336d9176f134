// Secondary-processor flash files and their S-record import: the first byte
// picks the road. 0: parse a flash file from memory, ask it everything and
// print it. 1: the rest is a configuration text, a NUL, then S-records.
// 2: a raw flash dump for the dump digest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_sink.h"
#include "radio/corvel_file_image.h"

// Every result is discarded: any outcome will do; the target only needs each call to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  FuzzSink sink;
  CorvelFileImage image;
  uint32_t sum = 0;
  if (mode == 0) {
    if (image.LoadFromMemory(data, size) == 0) {
      image.Print(&sink, 2);
      char text[300];
      image.GetCodeVersionString(text, sizeof(text));
      image.GetGrellingVersion(text, sizeof(text));
      uint8_t digest[20];
      (void)image.GetCodeDigest(digest);
      uint32_t platforms[4];
      uint32_t count = 4;
      sum += image.GetSupportedPlatforms(&count, platforms) + image.GetGrellingRegionStart();
      for (uint32_t i = 0; i < image.GetBlockCount(); ++i) {
        MemoryRegion r;
        (void)image.GetBlockRegion(&r, i);
        sum += r.GetStart() + CorvelFlashSectorOfAddress(r.GetStart());
      }
      FILE* out = tmpfile();
      if (out) {
        (void)image.Save(out, nullptr);
        fclose(out);
      }
    }
  } else if (mode == 1) {
    const uint8_t* split = static_cast<const uint8_t*>(memchr(data, 0, size));
    const size_t configSize = split ? static_cast<size_t>(split - data) : size;
    std::string config(reinterpret_cast<const char*>(data), configSize);
    std::string records =
        split ? std::string(reinterpret_cast<const char*>(split + 1), size - configSize - 1) : std::string();
    // fmemopen refuses an empty buffer; a space stands for an empty text.
    if (config.empty()) config = " ";
    if (records.empty()) records = " ";
    FILE* cfg = fmemopen(&config[0], config.size(), "r");
    FILE* srec = fmemopen(&records[0], records.size(), "r");
    if (cfg && srec && image.ImportS19(srec, 1, cfg, &sink) == 0) {
      image.Print(&sink, 2);
      sum += image.GetBlockCount();
    }
    if (cfg) fclose(cfg);
    if (srec) fclose(srec);
  } else {
    uint8_t digest[20];
    (void)CorvelFileImage::ComputeDumpDigest(digest, data, size);
  }
  return sum == 0xFFFFFFFFu ? 0 : 0;
}
