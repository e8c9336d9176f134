// Engine operations of the roads that this build does not carry yet
// (loads, erases, reads, writes, verification, maintenance). Each answers
// 109, "Value unavailable", without touching the device; the files that
// implement them replace the entries here one by one.
#include "device/pxk_imp.h"

namespace VTX_PXK {

namespace {
constexpr ResultCode kUnavailable = 109;
}  // namespace

ResultCode PXK_Imp::SetHardwareIDOverride(uint32_t, uint32_t) { return kUnavailable; }
ResultCode PXK_Imp::SendHIS(bool, bool, uint32_t*) { return kUnavailable; }
ResultCode PXK_Imp::HashBootrom(uint8_t*) { return kUnavailable; }
ResultCode PXK_Imp::Wipe() { return kUnavailable; }
ResultCode PXK_Imp::EraseAppStore() { return kUnavailable; }
ResultCode PXK_Imp::SetUSBMS(uint32_t*, uint32_t) { return kUnavailable; }
ResultCode PXK_Imp::FixMisc(const char*, uint8_t*, uint32_t) { return kUnavailable; }
ResultCode PXK_Imp::SetRamImageTestMode(uint32_t) { return kUnavailable; }
ResultCode PXK_Imp::SetTriColourLED(uint8_t, uint8_t, uint8_t, uint8_t) { return kUnavailable; }
// Until the maintenance operations land: the plain loader request, as LOAD needs it.
ResultCode PXK_Imp::RemoveInstaller() { return RequireLoader() != 0 ? 6 : loader_.RemoveInstaller(); }
ResultCode PXK_Imp::SetBootMode(bool, uint32_t*, uint32_t*, bool) { return kUnavailable; }

}  // namespace VTX_PXK
