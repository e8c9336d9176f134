// Engine operations of the roads that this build does not carry yet
// (loads, erases, reads, writes, verification, maintenance). Each answers
// 109, "Value unavailable", without touching the device; the files that
// implement them replace the entries here one by one.
#include "device/pxk_imp.h"

namespace VTX_PXK {

namespace {
constexpr ResultCode kUnavailable = 109;
}  // namespace

ResultCode PXK_Imp::LoadFlashImageFile(const char*, bool, bool, bool) { return kUnavailable; }
ResultCode PXK_Imp::LoadFlashImage(PlantFileImage*, bool, bool, bool) { return kUnavailable; }
ResultCode PXK_Imp::LoadOS(OSFileImage*) { return kUnavailable; }
ResultCode PXK_Imp::LoadFileSystem(FileSystemImage*, bool) { return kUnavailable; }
ResultCode PXK_Imp::LoadTESKFile(TESKFileImage*, bool, bool) { return kUnavailable; }
ResultCode PXK_Imp::VerifyFlash(PlantFileImage*, bool) { return kUnavailable; }
ResultCode PXK_Imp::VerifyUMPStore(PlantFileImage*) { return kUnavailable; }
ResultCode PXK_Imp::VerifyUMPFiles(PlantFileImage*, bool) { return kUnavailable; }

}  // namespace VTX_PXK
