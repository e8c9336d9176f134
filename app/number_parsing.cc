// ParseNumber and ParseRange, and the scan of one number they share, which
// follows strtoul with base 0.
#include "app/number_parsing.h"

#include <cctype>

#include "app/cmd_line_options.h"
#include "core/result_code.h"

namespace VTX_PXK {

namespace {

// Letters past 'f' give 16 to 35 and anything else gives 99, so one "less than base" test rejects
// every non-digit in bases 8, 10 and 16. The closing NUL also gives 99, which stops a scan at the
// end of the text.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

/// Outcome of scanning one number the way strtoul with base 0 does.
struct ScannedNumber {
  uint32_t value = 0;
  const char* end = nullptr;  // first character not used; the text itself when no digits
  bool refused = false;       // negative, or above 0xFFFFFFFF
};

ScannedNumber ScanNumber(const char* text) {
  ScannedNumber out;
  out.end = text;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  int base = 10;
  // The prefix counts only when a hex digit follows it. "0xg" is scanned as octal 0 and stops at
  // the 'x', which the caller then sees as left-over text.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    // The leading 0 is not skipped, because it is a digit itself: "0" alone must still convert.
    // "08" stops at the '8'.
    base = 8;
  }
  uint64_t value = 0;
  bool overflow = false;
  const char* digits = p;
  while (DigitValue(*p) < base) {
    value = value * base + DigitValue(*p);
    // Clamping keeps the next multiplication far inside 64 bits however long the text is. The scan
    // goes on, so `end` still lands after the last digit.
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;
    }
    ++p;
  }
  if (p == digits) return out;  // no conversion
  out.end = p;
  out.value = static_cast<uint32_t>(value);
  // The sign alone is enough to refuse, so "-0" is refused too.
  out.refused = overflow || negative;
  return out;
}

[[noreturn]] void EndRun() { throw CmdLineExit{Result::kBadParameters}; }

[[noreturn]] void RefuseNumber(Notifier& notifier, const char* text) {
  notifier.Print("ERROR: '%s' is not a valid hex number\n", text);
  EndRun();
}

}  // namespace

uint32_t ParseNumber(Notifier& notifier, const char* text) {
  ScannedNumber number = ScanNumber(text);
  if (number.refused || *number.end != '\0') RefuseNumber(notifier, text);
  return number.value;
}

void ParseRange(Notifier& notifier, const char* text, MemoryRegion& region) {
  ScannedNumber start = ScanNumber(text);
  if (start.refused) RefuseNumber(notifier, text);
  // The region is changed before the rest of the text is checked, so after a CmdLineExit it may
  // hold only the new start.
  region.SetStart(start.value, false);
  const char punctuation = *start.end;
  if (punctuation == '\0') {
    notifier.Print("ERROR: missing punctuation after start address\n");
    EndRun();
  }
  if (punctuation != ',' && punctuation != '-') {
    notifier.Print("ERROR: expected '-' or ',' after start address\n");
    EndRun();
  }
  // The second number picks its own base: "0x100-10" ends at decimal 10 and is refused as lying
  // below its start.
  ScannedNumber second = ScanNumber(start.end + 1);
  if (second.refused) RefuseNumber(notifier, text);
  if (*second.end != '\0') {
    notifier.Print("ERROR: unexpected data after address/length '%s'\n", second.end);
    EndRun();
  }
  if (punctuation == '-') {
    if (second.value < start.value) {
      notifier.Print("ERROR: start address > end address\n");
      EndRun();
    }
    if (start.value == 0 && second.value == 0xFFFFFFFFu) {
      // 4 GiB does not fit in the region's 32-bit length.
      notifier.Print("ERROR: range '%s' is too long\n", text);
      EndRun();
    }
    region.SetEnd(second.value);
    return;
  }
  // This has to come before the last-address sum below, where a length of 0 would subtract one
  // from the start.
  if (second.value == 0) {
    notifier.Print("ERROR: 0 length -- nothing to do\n");
    EndRun();
  }
  // The sum is the last address used, taken in 64 bits so it cannot wrap: 0xFFFFFF00,0x100 ends at
  // 0xFFFFFFFF and passes, while a length of 0x101 is refused.
  if (static_cast<uint64_t>(start.value) + second.value - 1 > 0xFFFFFFFFull) {
    notifier.Print("ERROR: range '%s' runs past address 0xFFFFFFFF\n", text);
    EndRun();
  }
  region.SetLength(second.value);
}

}  // namespace VTX_PXK
