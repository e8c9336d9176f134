/*
 * Converts between a 32-bit version word and its text, and rewrites old-style words. Formatting
 * and parsing share kKinds, so a new kind goes there once, but a code above 0x0D also needs the
 * limit in FormatCorvelVersion raised. "old D" and "ERROR " texts do not parse back, being longer
 * than nine characters.
 */
#include "radio/corvel_version.h"

#include <cctype>
#include <cstdio>

#include "platform/hex_digit.h"

namespace VTX_PXK {
namespace {

struct VersionKind {
  uint8_t code;
  char letter;
};

const VersionKind kKinds[] = {{0x03, 'I'}, {0x04, 'L'}, {0x05, 'D'}, {0x0A, 'R'},
                              {0x0B, 'T'}, {0x0C, 'A'}, {0x0D, 'B'}};

}  // namespace

// For example, 0x0A010203 gives "R01.02.03". A kind missing from the table, such as 0x06, keeps
// the "ERROR " prefix.
char* FormatCorvelVersion(uint32_t word, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  const uint8_t kind = static_cast<uint8_t>(word >> 24);
  char letter[2] = {0, 0};
  const char* prefix = "ERROR ";
  if (kind == 0) {
    prefix = "old D";
  } else if (word <= 0x0DFFFFFFu) {
    for (const VersionKind& k : kKinds)
      if (k.code == kind) {
        letter[0] = k.letter;
        prefix = letter;
      }
  }
  snprintf(buffer, size, "%s%02X.%02X.%02X", prefix, (word >> 16) & 0xFF, (word >> 8) & 0xFF, word & 0xFF);
  return buffer;
}

int32_t ParseCorvelVersion(const char* text, uint32_t* word) {
  if (text == nullptr || word == nullptr) return -1;
  // Looking for an early NUL first keeps the fixed-position reads below inside a shorter string.
  for (int i = 0; i < 9; ++i)
    if (text[i] == 0) return -1;
  if (text[9] != 0) return -1;
  if (text[3] != '.' || text[6] != '.') return -1;
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  uint32_t value = 0;
  bool found = false;
  for (const VersionKind& k : kKinds)
    if (k.letter == letter) {
      value = static_cast<uint32_t>(k.code) << 24;
      found = true;
    }
  if (!found) return -1;
  const int positions[3] = {1, 4, 7};
  for (int i = 0; i < 3; ++i) {
    const int high = HexDigitValue(text[positions[i]]);
    const int low = HexDigitValue(text[positions[i] + 1]);
    if (high < 0 || low < 0) return -1;
    // The shifts are 16, 8 and 0, so "A01.02.03" gives 0x0C010203.
    value |= static_cast<uint32_t>(high * 16 + low) << (16 - 8 * i);
  }
  *word = value;
  return 0;
}

uint32_t ConvertOldDecimalVersion(uint32_t word) {
  uint32_t out = word & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t byte = (word >> shift) & 0xFF;
    // Each result is at most 99 and stays in its byte: 0x12 becomes 12 (0x0C), and 0xA5 becomes
    // 100 % 100 + 5 = 5.
    const uint32_t converted = (10 * (byte >> 4)) % 100 + (byte & 0x0F) % 10;
    out |= converted << shift;
  }
  return out;
}

}  // namespace VTX_PXK
