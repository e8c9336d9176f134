// CmdLineOptions::ParseCommand and the parsers of each command.
#include "app/cmd_line_options.h"

#include <strings.h>
#include <cctype>
#include <cstring>
#include <string>

#include "app/command_table.h"
#include "app/help.h"
#include "app/number_parsing.h"

namespace VTX_PXK {

namespace {

// A word that begins with '/' and holds another '/' is a file path here, not an option.
bool IsOptionWord(const char* word) {
  // A leading dash decides at once; a leading slash counts only when no second slash follows. So
  // "/v" is an option and "/tmp/os.bin" a file name, but "/os.bin" is taken as an option. An empty
  // word is not an option.
  if (word[0] == '-') return true;
  return word[0] == '/' && std::strchr(word + 1, '/') == nullptr;
}

// Reads the second character alone, so "-verify" and "/V" both give 'v', and a lone "-" gives the
// terminator, which no parser accepts. The word must not be empty. The cast keeps the argument in
// the range tolower is defined for.
char OptionLetter(const char* word) { return static_cast<char>(std::tolower(static_cast<unsigned char>(word[1]))); }

}  // namespace

// The count is tested first because the cursor may stand past the last word.
bool CmdLineOptions::NextIsOption() const { return remaining > 0 && IsOptionWord(*cursor); }

// Looks the word up among the top-level rows and, for CORVEL, a second word among the sub-command
// rows. The row found last stays in commandRow and picks the argument parser. When a lookup fails,
// the cursor stays on the refused word, so CurrentWord() can name it.
ResultCode CmdLineOptions::ParseCommand(Notifier& notifier) {
  commandRow = -1;
  if (remaining > 0) {
    for (int row = 0; row < kCommandTableRows; ++row) {
      // Without this skip a bare "MEMTEST" would match row 35 and run as if CORVEL had come before
      // it.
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
      // The two halves share words such as INFO, LOAD and WIPE. Skipping the top-level rows makes
      // "LOAD" give row 28 here and not row 1.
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

// Dispatches on commandRow and may rewrite it: HELP CORVEL becomes kCmdCorvelHelp, and HIS and HOS
// become kCmdSetHisMode. Fields a command does not use are not reset, so parsing relies on the
// defaults the object was made with.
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
      // Must come before the next line, which overwrites the row compared here.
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

// Turns the next word into a help topic: "HELP CORVEL LOAD" asks for "CORVEL_LOAD" and "HELP LOAD"
// for "LOAD". With no word the topic is "CORVEL" or null. The topic word is not consumed.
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
    // LOAD compares the whole text after the option mark, because "nc" needs more than one letter.
    // "-force" is therefore refused here, while ParseWipe would take it as 'f'.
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
  // The option loop stops at the first file name, so a verify option after the names is looked for
  // at the end. For "a.bin b.bin -v" count is 3, the last word sets verify, and count drops to 2.
  // A single word left cannot be an option, as the loop would have handled it.
  if (count >= 2 && IsOptionWord(cursor[count - 1])) {
    const char* last = cursor[count - 1];
    if (OptionLetter(last) != 'v') {
      // Moves on to the refused word, so CurrentWord() gives it and not the first file name.
      cursor += count - 1;
      remaining = 1;
      return Result::kInvalidOption;
    }
    verify = true;
    AppendEcho(last);
    --count;
  }
  if (count == 0) return Result::kFileRequired;
  // files points into the caller's word list and copies nothing, so that list must outlive its
  // use. The cursor then advances by remaining, not by count, to step over a trailing verify
  // option too.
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
  // Checked after the loop, so the two options conflict in either order, and both are in the echo
  // by then.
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
  // Kept at 32 bits until the range check is done; if it were cast first, 256 would become 0 and
  // pass.
  const uint32_t value = ParseNumber(notifier, *cursor);
  if (value > 255) return Result::kInvalidOption;
  AppendEcho(*cursor);
  Consume();
  verifyValue = static_cast<uint8_t>(value);
  return kSuccess;
}

ResultCode CmdLineOptions::ParseRangeOrStart(Notifier& notifier) {
  const char* word = *cursor;
  // A word with '-' or ',' goes to ParseRange. A plain number sets the start alone, and
  // startAddressOnly records that the command line gave no end.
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
  // The offset is recognised by not being an option, so "-v" straight after the file name leaves
  // fileOffset at 0.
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
  // ParseWrite takes a bare start address, but here a word without '-' or ',' is refused before it
  // is parsed.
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
  // Both names are optional and told apart by position alone. The second is looked at once the
  // first is consumed, so hashHwvFile implies hashBootromFile and readsFile.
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
  // With no option usbmsMode keeps its default of 3; -c gives 2, -i gives 0 and -s gives 1. One
  // option at most is read.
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
  // Set last, so a refused option or a missing file name leaves it false.
  corvelLoadFile = true;
  return kSuccess;
}

}  // namespace VTX_PXK
