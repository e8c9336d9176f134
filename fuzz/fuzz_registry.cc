// Fuzzes the registry store's file parser: any text either is refused or
// parses into a store whose text parses back to the same store.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VTX_PXK::Registry store;
  if (!store.Parse(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string text = store.Serialize();
  VTX_PXK::Registry again;
  if (!again.Parse(text) || again.Serialize() != text) std::abort();
  VTX_PXK::RegistryValue v;
  for (size_t i = 0; again.EnumValue("SOFTWARE\\Vantrex\\USB Port Mappings", i, &v) == VTX_PXK::RegistryStatus::kOk;
       ++i) {
  }
  return 0;
}
