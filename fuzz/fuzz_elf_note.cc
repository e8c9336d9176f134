// ELF32 images of UMP partitions: header, section table and metrics notes.
#include <cstddef>
#include <cstdint>

#include "hardware/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  ElfImage elf;
  elf.Open(data, size);
  NoteMetricsRecord record;
  ParseMetricsNotes(data, size, &record);
  return 0;
}
