// Plant files from memory: segments, the compressed body, every part's
// loader, then the printout of what loaded.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_sink.h"
#include "images/plant_file_image.h"
#include "radio/corvel_plant_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  SetCorvelFileReader(&CorvelPlantReader::Instance());
  FuzzSink sink;
  PlantFileImage plant;
  // Parts loaded before a failure stay, so they are printed either way.
  (void)plant.LoadImageBuffer(data, size);  // any outcome will do; the target only needs the call to return
  plant.Print(&sink, 2);
  // Parsing again with the body kept replaces parts and body in place.
  (void)plant.Parse(data, size, InflatedBody::kKeep);  // any outcome will do; the target only needs the call to return
  plant.Print(&sink, 1);
  return 0;
}
