/*
 * Turns packed version words, OS types and radio codes into display text. FormatVersion and
 * FormatOSTypeFlags pick the text and hand it to CopyText, which copies it whole or reports
 * failure. The two name getters return pointers to static strings, so they need no buffer and the
 * caller frees nothing.
 */
#include "hardware/version_format.h"

#include <cstdio>
#include <cstring>

namespace VTX_PXK {
namespace {

// Takes bits low to high, both included, shifted down to bit 0: bits 8 to 15 of 0x12345678 give
// 0x56, printed as 86. A full 32-bit width gets its own mask because shifting a 32-bit value by 32
// is undefined.
int Bits(uint32_t value, int low, int high) {
  const int width = high - low + 1;
  return static_cast<int>((value >> low) & ((width >= 32) ? 0xFFFFFFFFu : ((1u << width) - 1)));
}

[[nodiscard]] ResultCode CopyText(const char* text, char* buffer, size_t size) {
  // The length leaves out the terminator, so a 7-character text needs a size of 8. Nothing is ever
  // cut short: the text fits whole or the buffer gets an empty string.
  size_t n = std::strlen(text);
  if (!buffer || n + 1 > size) {
    if (buffer && size > 0) buffer[0] = '\0';
    return Result::kInternalError;
  }
  std::memcpy(buffer, text, n + 1);
  return kSuccess;
}

}  // namespace

[[nodiscard]] ResultCode FormatVersion(uint32_t value, uint32_t layout, char* buffer, size_t size) {
  char text[32];
  const uint32_t v = value;
  switch (layout & 0xFF) {
    case 0:
      snprintf(text, sizeof(text), "%d.%d.%d.%d", Bits(v, 24, 31), Bits(v, 16, 23), Bits(v, 8, 15), Bits(v, 0, 7));
      break;
    case 1:
      snprintf(text, sizeof(text), "%d.%d", Bits(v, 16, 31), Bits(v, 0, 15));
      break;
    case 2:
      snprintf(text, sizeof(text), "%d.%d.%d.%d", Bits(v, 24, 31), Bits(v, 16, 23), Bits(v, 15, 15), Bits(v, 0, 14));
      break;
    case 3:
      snprintf(text, sizeof(text), "%d.%d.%d", Bits(v, 24, 31), Bits(v, 8, 23), Bits(v, 0, 7));
      break;
    case 4:
      snprintf(text, sizeof(text), "%d.%d.%d.%d", Bits(v, 24, 31), Bits(v, 16, 23), Bits(v, 14, 15), Bits(v, 0, 13));
      break;
    case 5:
      // Four 4-bit digits from the low half; the high half is ignored. 0x1234 gives "12.34", and a
      // digit above 9 prints as two characters.
      snprintf(text, sizeof(text), "%d%d.%d%d", Bits(v, 12, 15), Bits(v, 8, 11), Bits(v, 4, 7), Bits(v, 0, 3));
      break;
    case 6:
      snprintf(text, sizeof(text), "%d.%d.%d", Bits(v, 24, 31), Bits(v, 16, 23), Bits(v, 0, 15));
      break;
    case 7:
      snprintf(text, sizeof(text), "%d.%d.%d.%d.%d", Bits(v, 27, 31), Bits(v, 23, 26), Bits(v, 17, 22), Bits(v, 14, 16),
               Bits(v, 0, 13));
      break;
    case 8:
      snprintf(text, sizeof(text), "%d.%d.%d.%d %s", Bits(v, 24, 31), Bits(v, 19, 23),
               (Bits(v, 16, 18) << 2) | Bits(v, 13, 14), Bits(v, 0, 12), (v & 0x8000) ? "PROD" : "DEV");
      break;
    default:
      snprintf(text, sizeof(text), "0x%08X\n", v);
      break;
  }
  return CopyText(text, buffer, size);
}

const char* GetOSTypeName(uint32_t type) {
  static const char* const kNames[] = {"legacy OS",  "factory OS",     "STP ramimage", "RMA OS",
                                       "release OS", "RAM factory OS", "untrusted OS"};
  uint32_t t = type & 0xFF;
  return t < 7 ? kNames[t] : "type unknown";
}

[[nodiscard]] ResultCode FormatOSTypeFlags(uint32_t flags, char* buffer, size_t size) {
  const char* name = "PXK";
  // The whole value is matched, not single bits, so a combination such as 6 keeps "PXK".
  switch (flags) {
    case 1:
      name = "NONE";
      break;
    case 2:
      name = "FACTORY_OS";
      break;
    case 4:
      name = "STP_RAMIMAGE";
      break;
    case 8:
      name = "RMA_OS";
      break;
    case 16:
      name = "SHIPPING_OS";
      break;
    case 32:
      name = "RAM_FACTORY_OS";
      break;
    case 64:
      name = "UNTRUSTED_OS";
      break;
    default:
      break;
  }
  return CopyText(name, buffer, size);
}

const char* GetRadioCodeName(uint32_t code) {
  static const char* const kNames[] = {"No",          "Reserved", "Ostrel",     "Trindle", "Kalvo",         "Mervat",
                                       "Pavex",       "Pavex3",   "Sorbin",     "Quillet", "Qualcomm UMTS", "Pavex4",
                                       "Pavex4 UOOS", "Pavex5",   "Pavex4 FTS", "Pavex6"};
  // Unlike the OS type, the code is not masked to its low byte: 0x100 is "Unknown", not "No".
  return code < 16 ? kNames[code] : "Unknown";
}

}  // namespace VTX_PXK
