/*
 * Keeps one application metrics record as a fixed 112-byte buffer that the getters decode on
 * demand. Load assembles the new record in a scratch buffer, optionally replaces address fields by
 * the words they point to in an image, and copies the result over at the end. The first word holds
 * the metrics version, major in the high half, and decides which later fields Print and
 * GetVersionLayout use.
 */
#include "hardware/app_metrics.h"

#include <algorithm>
#include <cstring>

#include "hardware/version_format.h"

namespace VTX_PXK {

void App::Clear() {
  std::memset(record_, 0, sizeof(record_));
  valid_ = false;
}

bool App::Load(ByteView block, int64_t length, const Mapping* mapping, ByteView image) {
  if (block.Empty() || length == 0) return false;
  uint32_t version;
  if (!block.ReadU32(0, &version)) return false;
  // Success here leaves a zeroed, invalid object, so a true result alone does not mean that a
  // record is present; IsValid tells.
  if (version == 0) {
    Clear();
    return true;
  }
  // A length field of 200 in a 300-byte view copies 112 bytes; one of 80 copies 80 and leaves the
  // rest of scratch zero.
  uint64_t want = length < 0 ? block.U32(4) : static_cast<uint64_t>(length);
  uint64_t n = std::min<uint64_t>({want, kAppMetricsSize, block.Size()});
  uint8_t scratch[kAppMetricsSize] = {};
  std::memcpy(scratch, block.Data(), n);
  MutableByteView out(scratch, sizeof(scratch));
  if (mapping) {
    // These fields hold the addresses of the real words inside the image.
    const uint32_t lengthField = out.View().U32(4);
    // A followed field turns from address into value in place, so following it twice would take
    // the value for an address.
    auto follow = [&](uint32_t offset) {
      uint32_t word;
      if (!image.ReadU32(mapping->Unmap(out.View().U32(offset)), &word)) return false;
      out.PutU32(offset, word);
      return true;
    };
    if (!follow(8) || !follow(12)) return false;
    if (out.View().U32(72) != 0 && !follow(72)) return false;
    // The block may supply more bytes than the record's own length covers, so a field past that
    // length is zeroed, not followed. A length of 80 follows the word at 76 and zeroes the one at
    // 80.
    if (lengthField > 76) {
      if (!follow(76)) return false;
    } else {
      out.PutU32(76, 0);
    }
    if (lengthField > 80) {
      if (!follow(80)) return false;
    } else {
      out.PutU32(80, 0);
    }
  }
  std::memcpy(record_, scratch, sizeof(record_));
  valid_ = true;
  return true;
}

bool App::LoadBlock(ByteView block) {
  if (block.Empty()) return false;
  return Load(block, -1);
}

// 0x00010007 shifts down to 1 and passes; 0x00020000 gives 2 and is refused.
ResultCode App::CheckMetricsVersion() const { return (GetMetricsVersion() >> 16) > 1 ? Result::kOSTooNew : kSuccess; }

ResultCode App::GetVersionLayout(uint8_t* layout) const {
  if (!From(0x00010007)) return Result::kUnavailable;
  if (layout) *layout = record_[108];
  return kSuccess;
}

void App::Print(Notifier* n, int32_t level) const {
  if (!valid_ || level == 0 || !n) return;
  uint8_t layout = 0;
  if (GetVersionLayout(&layout) != kSuccess) layout = 0;
  char version[kVersionTextSize];
  (void)FormatVersion(GetVersion(), layout, version, sizeof(version));  // on a too-small buffer the text is left empty
  n->Print("App:\n");
  n->Print("    Version:           %s (0x%08X)\n", version, GetVersion());
  if (level == 1) return;
  const uint32_t mv = GetMetricsVersion();
  n->Print("    Metrics Version:   %d.%d\n", static_cast<int>(mv >> 16), static_cast<int>(mv & 0xFFFF));
  // The precision stops the read at the field width, since a full field has no terminator.
  n->Print("    Build Date:        %.12s\n", GetBuildDate());
  n->Print("    Build Time:        %.12s\n", GetBuildTime());
  n->Print("    Build User:        %.16s\n", GetBuildUser());
  n->Print("    Memory Map:        0x%08X-0x%08X\n", GetMemoryMapStart(), GetMemoryMapEnd() - 1);
  n->Print("    App c_main:        0x%08X\n", GetCMain());
  n->Print("    API Checksum:      0x%08X\n", GetAPIChecksum());
  if (From(0x00010002)) {
    n->Print("    JumpTable (<3):    0x%08X\n", GetJumpTableLow());
    n->Print("    JumpTable (>2):    0x%08X\n", GetJumpTableHigh());
  }
  if (From(0x00010003)) {
    // One byte per part: 0x01020304 prints as 1.2.3.4.
    const uint32_t fs = GetAppFSVersion();
    n->Print("    AppFSVersion:      %d.%d.%d.%d\n", static_cast<int>(fs >> 24), static_cast<int>((fs >> 16) & 0xFF),
             static_cast<int>((fs >> 8) & 0xFF), static_cast<int>(fs & 0xFF));
  }
  if (From(0x00010006)) n->Print("    AppFSSize:         0x%X\n", GetAppFSSize());
  if (From(0x00010004)) {
    const uint32_t api = GetOSAPIVersion();
    n->Print("    OS API Version:    %d.%d\n", static_cast<int>(api >> 16), static_cast<int>(api & 0xFFFF));
  }
  if (GetRAMMapStart() != 0) {
    n->Print("    RAM Map:           0x%08X-0x%08X\n", GetRAMMapStart(), GetRAMMapEnd());
  } else {
    n->Print("    RAM Map:           ?-0x%08X\n", GetRAMMapEnd());
  }
  // With a start of 0, an end exactly 4 above the RAM map end reads as unused, for example
  // 0x04000004 after a RAM end of 0x04000000.
  if (GetIRAMMapStart() != 0) {
    n->Print("    IRAM Map:          0x%08X-0x%08X\n", GetIRAMMapStart(), GetIRAMMapEnd());
  } else if (GetIRAMMapEnd() == GetRAMMapEnd() + 4) {
    n->Print("    IRAM Map:          Unused\n");
  } else {
    n->Print("    IRAM Map:          ?-0x%08X\n", GetIRAMMapEnd());
  }
  if (From(0x00010005)) {
    n->Print("    App Type:          ");
    switch (GetAppType()) {
      case 1:
        n->Print("JVM\n");
        break;
      case 2:
        n->Print("OS Test App\n");
        break;
      case 3:
        n->Print("Remote Control App\n");
        break;
      case 4:
        n->Print("Dongle Application\n");
        break;
      default:
        n->Print("unknown (%d)\n", static_cast<int>(GetAppType()));
        break;
    }
  }
  n->Print("\n");
}

}  // namespace VTX_PXK
