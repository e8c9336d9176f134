/*
 * Stores version ranges and answers whether an OS version of a given type falls into one of them.
 * Count and ranges come through separate setters, and a count above ten is cut to ten when the
 * ranges are read, so both must be set before a lookup can match.
 */
#include "hardware/blocked_os_list.h"

#include <cstring>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "hardware/version_format.h"

namespace VTX_PXK {

BlockedOSList::BlockedOSList() { std::memset(ranges_, 0, sizeof ranges_); }

ResultCode BlockedOSList::SetRanges(const uint8_t* ranges, size_t length) {
  if (ranges == nullptr) return Result::kBadParameters;
  if (length < sizeof ranges_) return Result::kInternalError;
  std::memcpy(ranges_, ranges, sizeof ranges_);
  return kSuccess;
}

void BlockedOSList::CopyTo(uint8_t* buffer, size_t length) const {
  if (buffer == nullptr || length < sizeof ranges_) return;
  std::memset(buffer, 0, length);
  std::memcpy(buffer, ranges_, sizeof ranges_);
}

// Range i starts at byte 12 * i, so range 2 has its bounds at 24 and 28 and its mask at 32.
uint32_t BlockedOSList::From(uint32_t i) const { return ByteView(ranges_, sizeof ranges_).U32(12 * i); }
uint32_t BlockedOSList::To(uint32_t i) const { return ByteView(ranges_, sizeof ranges_).U32(12 * i + 4); }
uint32_t BlockedOSList::Mask(uint32_t i) const { return ByteView(ranges_, sizeof ranges_).U32(12 * i + 8); }

bool BlockedOSList::IsBlocked(uint32_t version, uint32_t typeBit) const {
  // typeBit is a bit number, not a mask; the modulo keeps the shift defined, so 33 tests the same
  // bit as 1.
  const uint32_t bit = 1u << (typeBit % 32);
  for (uint32_t i = 0; i < UsedRanges(); ++i) {
    if ((Mask(i) & bit) != 0 && From(i) <= version && version <= To(i)) return true;
  }
  return false;
}

void BlockedOSList::Print(Notifier* notifier, const char* title, int32_t level) const {
  if (notifier == nullptr || level < 1 || count_ == 0) return;
  notifier->Print("%s:\n", title != nullptr ? title : "");
  for (uint32_t i = 0; i < UsedRanges(); ++i) {
    // Layout 8 can take 19 characters; the buffers have room for them.
    char type[20], from[20], to[20];
    // A mask of 0x00000003 gives layout 8; one with a bit from 16 up, such as 0x00010000, gives 0.
    const uint32_t layout = Mask(i) < 0x10000 ? 8 : 0;
    if (FormatOSTypeFlags(Mask(i), type, sizeof type) != kSuccess ||
        FormatVersion(From(i), layout, from, sizeof from) != kSuccess ||
        FormatVersion(To(i), layout, to, sizeof to) != kSuccess) {
      notifier->Print("Error occurred during printing the string!\n");
      continue;
    }
    notifier->Print("   range:              From %s To %s\n", from, to);
    notifier->Print("    type:              %s\n", type);
  }
  notifier->Print("\n");
}

}  // namespace VTX_PXK
