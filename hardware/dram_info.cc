#include "hardware/dram_info.h"

#include <cstring>

#include "core/byte_view.h"
#include "hardware/flash_tables.h"

namespace VTX_PXK {

DRAMInfo::DRAMInfo() { std::memset(bytes_, 0, sizeof(bytes_)); }

void DRAMInfo::Set(const void* record, uint32_t length) {
  std::memset(bytes_, 0, sizeof(bytes_));
  if (record != nullptr && length >= kSize) std::memcpy(bytes_, record, kSize);
}

uint32_t DRAMInfo::Word(uint32_t offset) const { return ByteView(bytes_, kSize).U32(offset); }

uint32_t DRAMInfo::GetSizeMB() const { return Word(8); }

uint32_t DRAMInfo::GetVendorID() const { return IsPresent() ? Word(16) : 0xFFFF; }

const char* DRAMInfo::GetVendorName() const { return IsPresent() ? GetLPDDR2VendorName(Word(16)) : nullptr; }

uint32_t DRAMInfo::GetRevision() const { return IsPresent() ? Word(20) : 0; }

}  // namespace VTX_PXK
