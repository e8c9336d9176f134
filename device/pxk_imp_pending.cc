// Engine operations of the roads that this build does not carry yet
// (loads, erases, reads, writes, verification, maintenance). Each answers
// 109, "Value unavailable", without touching the device; the files that
// implement them replace the entries here one by one.
#include "device/pxk_imp.h"

namespace VTX_PXK {

namespace {
constexpr ResultCode kUnavailable = 109;
}  // namespace


}  // namespace VTX_PXK
