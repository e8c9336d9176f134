/*
 * Keeps a 32-byte Trustzone record, filled either by copying a device reply (Set) or by unpacking
 * two words (Decode), and prints it as text. Both ways fill the same byte positions, so the
 * getters and Print need not know the source. Byte 0 is the format, and Print shows details only
 * when it is 1.
 */
#include "hardware/trustzone_info.h"

#include <cstring>

#include "core/byte_view.h"

#include "core/notifier.h"

namespace VTX_PXK {
namespace {

const char* PlatformName(uint8_t code) {
  switch (code) {
    case 0:
      return "All";
    case 1:
    case 2:
    case 3:
    case 4:
      return "4430";
    case 5:
      return "4460";
    case 6:
      return "4470";
    case 7:
      return "4460/4470";
    default:
      return "Unknown";
  }
}

const char* DebugTypeName(uint8_t code) {
  switch (code) {
    case 0:
      return "Full/Insecure";
    case 1:
      return "Restricted";
    case 2:
      return "Off/Secure";
    default:
      return "Unknown";
  }
}

const char* TracesName(uint8_t code) {
  // Codes 1 to 3 all mean disabled, so a value unpacked by Decode, which has two bits, is never
  // unknown here; a byte copied by Set can be.
  if (code == 0) return "Enabled";
  if (code <= 3) return "Disabled";
  return "Unknown";
}

const char* KeySizeName(uint8_t code) {
  if (code == 0) return "1024";
  if (code == 1) return "2048";
  return "Unknown";
}

const char* EmifName(uint8_t code) {
  if (code == 0) return "On";
  if (code == 1) return "Off";
  return "Unknown";
}

const char* EfuseName(uint8_t code) {
  switch (code) {
    case 0:
      return "NO_BUILD_CP";
    case 1:
      return "CP_PPA_SWRV_ONLY";
    case 2:
      return "BUILD_CP_PPA";
    case 3:
      return "BUILD_CP_PA";
    default:
      return "Unknown";
  }
}

}  // namespace

void TrustzoneInfo::Clear() { std::memset(raw_, 0, sizeof raw_); }

ResultCode TrustzoneInfo::Set(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr) return Result::kBadParameters;
  // A longer reply is accepted and its excess ignored.
  if (length < sizeof raw_) return Result::kInternalError;
  std::memcpy(raw_, bytes, sizeof raw_);
  return kSuccess;
}

uint32_t TrustzoneInfo::GetVersion() const { return ByteView(raw_, sizeof raw_).U32(4); }

// Unpacks the fields from the low bits upward: four bits of tag, four of platform, then two each
// for key size, Emif, debug type, traces and Efuse library. For example 0x26151 gives platform 5
// (4460), key size 1 (2048), Emif 0 (On), debug type 2 (Off/Secure), traces 1 (Disabled) and Efuse
// library 2 (BUILD_CP_PPA).
void TrustzoneInfo::Decode(uint32_t packed, uint32_t version) {
  if ((packed & 0xF) != 1) return;
  // Marks the record as format 1, without which Print would report no information.
  raw_[0] = 1;
  // Stored low byte first, so 0x01020304 becomes 4, 3, 2, 1 in bytes 4 to 7 and Print, going from
  // byte 7 down, shows 1.2.3.4.
  for (int i = 0; i < 4; ++i) raw_[4 + i] = static_cast<uint8_t>(version >> (8 * i));
  raw_[26] = static_cast<uint8_t>((packed >> 4) & 0xF);
  raw_[27] = static_cast<uint8_t>((packed >> 8) & 0x3);
  raw_[28] = static_cast<uint8_t>((packed >> 10) & 0x3);
  raw_[29] = static_cast<uint8_t>((packed >> 12) & 0x3);
  raw_[30] = static_cast<uint8_t>((packed >> 14) & 0x3);
  raw_[31] = static_cast<uint8_t>((packed >> 16) & 0x3);
}

void TrustzoneInfo::Print(Notifier* notifier, int32_t level) const {
  if (notifier == nullptr || level < 1) return;
  // A cleared record has format 0 and ends here.
  if (raw_[0] != 1) {
    notifier->Print("\tNo information available\n\n");
    return;
  }
  notifier->Print("\tVersion: \t%d.%d.%d.%d\n", raw_[7], raw_[6], raw_[5], raw_[4]);
  // When byte 1 is 1, the report stops after the version.
  if (raw_[1] == 1) {
    notifier->Print("\n\n");
    return;
  }
  // The build time field has no terminator of its own.
  notifier->Print("\tBuildtime: \t%.18s\n", reinterpret_cast<const char*>(raw_ + 8));
  notifier->Print("\tSupported: \t%s - 0x%X\n", PlatformName(GetPlatform()), GetPlatform());
  notifier->Print("\tDebug type: \t%s - 0x%X\n", DebugTypeName(GetDebugType()), GetDebugType());
  notifier->Print("\tTraces: \t%s - 0x%X\n", TracesName(GetTraces()), GetTraces());
  notifier->Print("\tKey Size: \t%s - 0x%X\n", KeySizeName(GetKeySize()), GetKeySize());
  notifier->Print("\tEmif Obf: \t%s - 0x%X\n", EmifName(GetEmifObfuscation()), GetEmifObfuscation());
  notifier->Print("\tEfuse Lib: \t%s - 0x%X\n", EfuseName(GetEfuseLibrary()), GetEfuseLibrary());
  notifier->Print("\tExtra Flags: \t0x%X", ByteView(raw_, sizeof raw_).U32(0));
  notifier->Print("\n\n");
}

}  // namespace VTX_PXK
