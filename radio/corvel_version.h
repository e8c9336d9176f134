#pragma once
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {

/// Prints a Corvel version word (top byte a kind letter, three bytes a.b.c)
/// as "%s%02X.%02X.%02X": the kind letter ("I", "L", "D", "R", "T", "A",
/// "B"), "old D" for kind 0, "ERROR " for any other kind or a word above
/// 0x0DFFFFFF. Returns `buffer`.
char* FormatCorvelVersion(uint32_t word, char* buffer, size_t size);

/// Reads a nine-character version text such as "A01.02.03"; 0 or -1.
int32_t ParseCorvelVersion(const char* text, uint32_t* word);

/// An old-style version word: each lower byte's nibbles are read as two
/// decimal digits.
uint32_t ConvertOldDecimalVersion(uint32_t word);

}  // namespace VTX_PXK
