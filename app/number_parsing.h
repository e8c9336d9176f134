#pragma once
// ParseNumber and ParseRange: the numbers and address ranges of the command
// line, read by the base-0 rules.
#include <cstdint>

#include "core/memory_region.h"
#include "core/notifier.h"

namespace VTX_PXK {

/// Reads `text` as an unsigned 32-bit number by the base-0 rules (0x prefix
/// hexadecimal, leading 0 octal, else decimal). Left-over characters, a
/// negative number or a value above 0xFFFFFFFF print an error and end the
/// run with exit code 4 (throws CmdLineExit).
uint32_t ParseNumber(Notifier& notifier, const char* text);

/// Reads "<start>-<end>" (inclusive end) or "<start>,<length>" into
/// `region`. A bad range prints its error and ends the run with exit code 4
/// (throws CmdLineExit).
void ParseRange(Notifier& notifier, const char* text, MemoryRegion& region);

}  // namespace VTX_PXK
