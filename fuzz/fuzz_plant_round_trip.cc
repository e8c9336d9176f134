// Plant files read, written and read again: whatever loads must write a
// file that loads, and writing that again must give the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "images/plant_file_image.h"
#include "radio/corvel_plant_reader.h"

namespace {

bool SameBytes(VTX_PXK::FileImage& a, VTX_PXK::FileImage& b) {
  if (a.GetSize() != b.GetSize()) return false;
  return a.GetSize() == 0 || std::memcmp(a.GetData(), b.GetData(), static_cast<size_t>(a.GetSize())) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  SetCorvelFileReader(&CorvelPlantReader::Instance());
  PlantFileImage first;
  if (first.LoadImageBuffer(data, size) != 0) return 0;
  for (bool compress : {false, true}) {
    FileImage written;
    if (first.Serialize(&written, compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain) != 0) continue;
    PlantFileImage second;
    if (second.LoadImageBuffer(written.GetData(), written.GetSize()) != 0) __builtin_trap();
    FileImage again;
    if (second.Serialize(&again, compress ? PlantFileForm::kCompressed : PlantFileForm::kPlain) != 0 ||
        !SameBytes(written, again))
      __builtin_trap();
  }
  return 0;
}
