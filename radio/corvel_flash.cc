#include "radio/corvel_driver.h"

namespace VTX_PXK {

ResultCode CorvelDriver::Load(CorvelFlashFile*, bool) { return 109; }
ResultCode CorvelDriver::EraseFlash() { return 109; }
ResultCode CorvelDriver::RepairOverErase() { return 109; }
ResultCode CorvelDriver::EraseRegion(const MemoryRegion&, uint32_t, uint32_t) { return 109; }
ResultCode CorvelDriver::WriteFlash(FileImage*, uint32_t, uint32_t) { return 109; }
ResultCode CorvelDriver::ReadFlash(FileImage*) { return 109; }
ResultCode CorvelDriver::PrintResetLog() { return 109; }
ResultCode CorvelDriver::GetLockStatus(uint16_t, bool*) { return 109; }
bool CorvelDriver::IsValidFlashRange(const MemoryRegion&) const { return false; }
ResultCode CorvelDriver::EraseSectors(const MemoryRegion&, uint32_t, uint32_t) { return 109; }
ResultCode CorvelDriver::WriteFlashBlocks(FileImage*, uint32_t, uint32_t) { return 109; }
ResultCode CorvelDriver::ProgramFlash(CorvelFileImage*, bool) { return 109; }
ResultCode CorvelDriver::InitGrelling() { return 109; }
ResultCode CorvelDriver::PrepareKernel() { return 109; }
ResultCode CorvelDriver::RecordAction(const char*) { return 109; }
ResultCode CorvelDriver::WriteChunkSecondFamily(uint32_t, const uint8_t*, uint32_t) { return 109; }
ResultCode CorvelDriver::WriteChunkBrasko(uint32_t, const uint8_t*, uint32_t, uint32_t*) { return 109; }

}  // namespace VTX_PXK
