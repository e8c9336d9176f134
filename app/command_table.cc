#include "app/command_table.h"

#include <strings.h>
#include <cctype>
#include <cstring>
#include <string>

#include "app/help.h"

namespace VTX_PXK {

const CommandTableRow CommandTable[kCommandTableRows] = {
    {0, "HELP", 1},
    {0, "LOAD", 2},
    {0, "SAVEFS", 3},
    {0, "WIPE", 4},
    {0, "NUKE", 5},
    {0, "FRESH", 6},
    {0, "SETNFC_LOCK_FLAG", 7},
    {0, "ERASE", 8},
    {0, "READVERIFY", 9},
    {0, "WRITE", 10},
    {0, "READ", 11},
    {0, "HIS", 12},
    {0, "HOS", 13},
    {0, "GETHISMODE", 14},
    {0, "SETHISMODE", 15},
    {0, "HASHBOOTROM", 16},
    {0, "FLASHINFO", 17},
    {0, "DDRINFO", 18},
    {0, "INFO", 19},
    {0, "FILEINFO", 20},
    {0, "USBMS", 21},
    {0, "CREAD", 22},
    {0, "CSAVEFS", 23},
    {0, "GETLOG", 24},
    {0, "RESETDYROSREGION", 25},
    {0, "CORVEL", 26},
    {1, "HELP", 27},
    {1, "INFO", 28},
    {1, "LOAD", 29},
    {1, "ERASE", 30},
    {1, "WRITE", 31},
    {1, "READ", 32},
    {1, "RESETLOG", 33},
    {1, "DOBBET", 34},
    {1, "LOCKSTATUS", 35},
    {1, "MEMTEST", 36},
    {1, "WIPE", 37},
};

namespace {

// A word that begins with '/' and holds another '/' is a file path here, not an option.
bool IsOptionWord(const char* word) {
  if (word[0] == '-') return true;
  return word[0] == '/' && std::strchr(word + 1, '/') == nullptr;
}

char OptionLetter(const char* word) { return static_cast<char>(std::tolower(static_cast<unsigned char>(word[1]))); }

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
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  bool overflow = false;
  const char* digits = p;
  while (DigitValue(*p) < base) {
    value = value * base + DigitValue(*p);
    if (value > 0xFFFFFFFFull) {
      overflow = true;
      value = 0xFFFFFFFFull;
    }
    ++p;
  }
  if (p == digits) return out;  // no conversion
  out.end = p;
  out.value = static_cast<uint32_t>(value);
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
  if (second.value == 0) {
    notifier.Print("ERROR: 0 length -- nothing to do\n");
    EndRun();
  }
  if (static_cast<uint64_t>(start.value) + second.value - 1 > 0xFFFFFFFFull) {
    notifier.Print("ERROR: range '%s' runs past address 0xFFFFFFFF\n", text);
    EndRun();
  }
  region.SetLength(second.value);
}

// ---------------------------------------------------------------------------
// CmdLineOptions::ParseCommand and the parsers of each command.

bool CmdLineOptions::NextIsOption() const { return remaining > 0 && IsOptionWord(*cursor); }

ResultCode CmdLineOptions::ParseCommand(Notifier& notifier) {
  commandRow = -1;
  if (remaining > 0) {
    for (int row = 0; row < kCommandTableRows; ++row) {
      if (CommandTable[row].isSubCommand) continue;
      if (strcasecmp(*cursor, CommandTable[row].keyword) == 0) {
        commandRow = row;
        AppendEcho(*cursor);
        Consume();
        break;
      }
    }
  }
  if (commandRow == kCmdCorvel) {
    while (NextIsOption()) {
      if (OptionLetter(*cursor) != 'o') return Result::kInvalidCorvelOption;
      corvelThroughOs = true;
      AppendEcho(*cursor);
      Consume();
    }
    if (remaining == 0) return Result::kMissingCorvelCommand;
    int32_t subRow = -1;
    for (int row = 0; row < kCommandTableRows; ++row) {
      if (!CommandTable[row].isSubCommand) continue;
      if (strcasecmp(*cursor, CommandTable[row].keyword) == 0) {
        subRow = row;
        break;
      }
    }
    if (subRow < 0) return Result::kUnknownCorvelCommand;
    commandRow = subRow;
    AppendEcho(*cursor);
    Consume();
  }
  if (commandRow < 0) return Result::kUnknownCommand;
  return ParseCommandArguments(notifier);
}

ResultCode CmdLineOptions::ParseCommandArguments(Notifier& notifier) {
  switch (commandRow) {
    case kCmdHelp:
      if (remaining > 0 && strcasecmp(*cursor, "CORVEL") == 0) {
        Consume();
        commandRow = kCmdCorvelHelp;
        return ParseHelpTail(true);
      }
      return ParseHelpTail(false);
    case kCmdCorvelHelp:
      return ParseHelpTail(true);
    case kCmdLoad:
      return ParseLoad(notifier);
    case kCmdCSaveFs:
      encrypted = true;
      return ParseSaveFs();
    case kCmdSaveFs:
      return ParseSaveFs();
    case kCmdWipe:
      return ParseWipe(notifier);
    case kCmdNuke:
      return ParseNuke();
    case kCmdErase:
      return ParseErase(notifier, true);
    case kCmdCorvelErase:
      return ParseErase(notifier, false);
    case kCmdReadVerify:
      return ParseReadVerify(notifier);
    case kCmdWrite:
      return ParseWrite(notifier, false);
    case kCmdCorvelWrite:
      return ParseWrite(notifier, true);
    case kCmdCRead:
      encrypted = true;
      return ParseRead(notifier);
    case kCmdRead:
      return ParseRead(notifier);
    case kCmdHis:
    case kCmdHos:
      hisMode = (commandRow == kCmdHis);
      commandRow = kCmdSetHisMode;
      notifier.Print("\nHIS and HOS commands are deprecated and will soon be removed from PXK.");
      notifier.Print("\nPlease use GETHISMODE and SETHISMODE instead.");
      return kSuccess;
    case kCmdSetHisMode:
      return ParseSetHisMode();
    case kCmdHashBootrom:
      return ParseHashBootrom();
    case kCmdFileInfo:
      // The file names stay under the cursor for the FILEINFO road.
      return remaining > 0 ? kSuccess : Result::kFileRequired;
    case kCmdUsbms:
      return ParseUsbms();
    case kCmdGetLog:
      if (remaining > 0) {
        fileName = *cursor;
        Consume();
      }
      return kSuccess;
    case kCmdCorvelLoad:
      return ParseCorvelLoad();
    case kCmdCorvelRead:
      return ParseCorvelRead(notifier);
    case kCmdCorvelDobbet:
      if (remaining == 0) return Result::kFileRequired;
      fileName = *cursor;
      Consume();
      return kSuccess;
    case kCmdCorvelMemTest:
      if (remaining > 0) {
        memtestText = *cursor;
        Consume();
      }
      return kSuccess;
    default:
      // FRESH, SETNFC_LOCK_FLAG, GETHISMODE, FLASHINFO, DDRINFO, INFO,
      // RESETDYROSREGION and the CORVEL INFO, RESETLOG, LOCKSTATUS, WIPE
      // sub-commands take no arguments.
      return kSuccess;
  }
}

ResultCode CmdLineOptions::ParseHelpTail(bool corvel) {
  if (remaining == 0) {
    PrintHelp(corvel ? "CORVEL" : nullptr);
  } else if (corvel) {
    PrintHelp((std::string("CORVEL_") + *cursor).c_str());
  } else {
    PrintHelp(*cursor);
  }
  return kSuccess;
}

ResultCode CmdLineOptions::ParseLoad(Notifier& notifier) {
  while (NextIsOption()) {
    const char* option = *cursor + 1;
    if (strcasecmp(option, "i") == 0) {
      notifier.Print("**** -I is deprecated.  It is always on! ****\n\n");
    } else if (strcasecmp(option, "p") == 0) {
      preserveUmps = true;
    } else if (strcasecmp(option, "q") == 0) {
      useAltOsRegion = true;
    } else if (strcasecmp(option, "nc") == 0) {
      altRegionFlag = false;
    } else if (strcasecmp(option, "f") == 0) {
      forceBlockedOs = true;
    } else {
      return Result::kInvalidOption;
    }
    AppendEcho(*cursor);
    Consume();
  }
  int32_t count = remaining;
  if (count >= 2 && IsOptionWord(cursor[count - 1])) {
    const char* last = cursor[count - 1];
    if (OptionLetter(last) != 'v') {
      cursor += count - 1;
      remaining = 1;
      return Result::kInvalidOption;
    }
    verify = true;
    AppendEcho(last);
    --count;
  }
  if (count == 0) return Result::kFileRequired;
  files = cursor;
  fileCount = count;
  cursor += remaining;
  remaining = 0;
  hasFileList = true;
  readsFile = true;
  return kSuccess;
}

ResultCode CmdLineOptions::ParseSaveFs() {
  while (NextIsOption()) {
    if (OptionLetter(*cursor) != 'x') return Result::kInvalidOption;
    compressedSave = true;
    Consume();
  }
  if (remaining == 0) return Result::kFileRequired;
  fileName = *cursor;
  Consume();
  return kSuccess;
}

ResultCode CmdLineOptions::ParseWipe(Notifier& notifier) {
  while (NextIsOption()) {
    const char letter = OptionLetter(*cursor);
    if (letter == 'f') {
      wipeFsOnly = true;
    } else if (letter == 'i') {
      wipeInstallerOnly = true;
    } else {
      return Result::kInvalidOption;
    }
    AppendEcho(*cursor);
    Consume();
  }
  if (wipeFsOnly && wipeInstallerOnly) {
    notifier.Print("ERROR: Cannot specify both -f and -i\n");
    return Result::kOptionConflict;
  }
  return kSuccess;
}

ResultCode CmdLineOptions::ParseNuke() {
  while (NextIsOption()) {
    if (OptionLetter(*cursor) != 'a') return Result::kInvalidOption;
    nukeAll = true;
    AppendEcho(*cursor);
    Consume();
  }
  return kSuccess;
}

ResultCode CmdLineOptions::ParseErase(Notifier& notifier, bool record) {
  if (remaining == 0) return Result::kMissingRange;
  ParseRange(notifier, *cursor, range);
  if (record) AppendEcho(*cursor);
  Consume();
  return kSuccess;
}

ResultCode CmdLineOptions::ParseReadVerify(Notifier& notifier) {
  if (remaining == 0) return Result::kMissingRange;
  ParseRange(notifier, *cursor, range);
  AppendEcho(*cursor);
  Consume();
  if (remaining == 0) return Result::kInvalidOption;
  const uint32_t value = ParseNumber(notifier, *cursor);
  if (value > 255) return Result::kInvalidOption;
  AppendEcho(*cursor);
  Consume();
  verifyValue = static_cast<uint8_t>(value);
  return kSuccess;
}

ResultCode CmdLineOptions::ParseRangeOrStart(Notifier& notifier) {
  const char* word = *cursor;
  if (std::strchr(word, '-') != nullptr || std::strchr(word, ',') != nullptr) {
    ParseRange(notifier, word, range);
  } else {
    range.SetStart(ParseNumber(notifier, word), false);
    startAddressOnly = true;
  }
  return kSuccess;
}

ResultCode CmdLineOptions::ParseWrite(Notifier& notifier, bool corvel) {
  if (remaining == 0) return Result::kMissingRange;
  (void)ParseRangeOrStart(notifier);  // always succeeds: a bad range ends the run itself
  if (!corvel) AppendEcho(*cursor);
  Consume();
  if (!corvel) {
    while (NextIsOption()) {
      if (OptionLetter(*cursor) != 'b') return Result::kInvalidOption;
      bigFile = true;
      Consume();
    }
  }
  if (remaining == 0) return Result::kFileRequired;
  fileName = *cursor;
  Consume();
  usesImage = true;
  readsFile = true;
  if (corvel) return kSuccess;
  AppendEcho("file");
  if (remaining > 0 && !NextIsOption()) {
    fileOffset = ParseNumber(notifier, *cursor);
    Consume();
  }
  if (NextIsOption()) {
    if (OptionLetter(*cursor) != 'v') return Result::kInvalidOption;
    verify = true;
    Consume();
  }
  return kSuccess;
}

ResultCode CmdLineOptions::ParseRead(Notifier& notifier) {
  if (remaining == 0) return Result::kMissingRange;
  const char* word = *cursor;
  if (std::strchr(word, '-') == nullptr && std::strchr(word, ',') == nullptr) return Result::kInvalidOption;
  ParseRange(notifier, word, range);
  AppendEcho(word);
  Consume();
  while (NextIsOption()) {
    const char letter = OptionLetter(*cursor);
    if (letter == 'a') {
      appendOutput = true;
    } else if (letter == 'b') {
      bigFile = true;
    } else {
      return Result::kInvalidOption;
    }
    Consume();
  }
  usesImage = true;
  if (remaining == 0) return Result::kFileRequired;
  fileName = *cursor;
  Consume();
  return kSuccess;
}

ResultCode CmdLineOptions::ParseCorvelRead(Notifier& notifier) {
  if (remaining == 0) return Result::kMissingRange;
  ParseRange(notifier, *cursor, range);
  Consume();
  if (remaining == 0) return Result::kFileRequired;
  fileName = *cursor;
  Consume();
  usesImage = true;
  return kSuccess;
}

ResultCode CmdLineOptions::ParseSetHisMode() {
  if (remaining == 0) return Result::kMissingHisHosMode;
  if (strcasecmp(*cursor, "his") == 0) {
    hisMode = true;
  } else if (strcasecmp(*cursor, "hos") == 0) {
    hisMode = false;
  } else {
    return Result::kMissingHisHosMode;
  }
  AppendEcho(*cursor);
  Consume();
  return kSuccess;
}

ResultCode CmdLineOptions::ParseHashBootrom() {
  if (remaining > 0) {
    fileName = *cursor;
    hashBootromFile = true;
    readsFile = true;
    Consume();
  }
  if (remaining > 0) {
    secondFileName = *cursor;
    hashHwvFile = true;
    Consume();
  }
  return kSuccess;
}

ResultCode CmdLineOptions::ParseUsbms() {
  if (!NextIsOption()) return kSuccess;
  switch (OptionLetter(*cursor)) {
    case 'c':
      usbmsMode = 2;
      break;
    case 'i':
      usbmsMode = 0;
      break;
    case 's':
      usbmsMode = 1;
      break;
    default:
      return Result::kInvalidOption;
  }
  AppendEcho(*cursor);
  Consume();
  return kSuccess;
}

ResultCode CmdLineOptions::ParseCorvelLoad() {
  while (NextIsOption()) {
    if (OptionLetter(*cursor) != 'f') return Result::kInvalidOption;
    corvelForce = true;
    AppendEcho(*cursor);
    Consume();
  }
  if (remaining == 0) return Result::kFileRequired;
  fileName = *cursor;
  Consume();
  corvelLoadFile = true;
  return kSuccess;
}

}  // namespace VTX_PXK
