/*
 * Consumes the global options that stand before the command word, and prints the banner and the
 * usage text. ParseGlobalOptions looks up each word by prefix in a table and calls that row's
 * action, which stores its result in CmdLineOptions, in the notifier or in the preset password. A
 * GlobalOptionState passed to the actions carries what was seen earlier, so duplicates and
 * conflicts show up whatever the order. Options take effect as they are read, so a later bad word
 * does not undo earlier ones. Failure leaves either as a returned ResultCode or, after text has
 * been printed, as a thrown CmdLineExit.
 */
#include "app/cmd_line_options.h"

#include <strings.h>
#include <unistd.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/cmd_line_notifier.h"
#include "app/number_parsing.h"
#include "core/message_table.h"
#include "core/usb_port_map.h"
#include "platform/version.h"

namespace VTX_PXK {

// A negative count becomes 0. The initialiser of wordCount reads remaining, so remaining must be
// declared before it in the class. cursor and remaining can move on during parsing, while wordList
// and wordCount keep the whole command line for the information dump.
CmdLineOptions::CmdLineOptions(int32_t count, WordList words)
    : remaining(count > 0 ? count : 0), cursor(words), wordCount(remaining), wordList(words) {}

// Joins words with single blanks and cuts the result at kMaxEchoLength without notice. Once the
// echo is full, further words leave it unchanged.
void CmdLineOptions::AppendEcho(const char* word) {
  if (!echo.empty()) echo += ' ';
  echo += word;
  if (echo.size() > kMaxEchoLength) echo.resize(kMaxEchoLength);
}

namespace {

/// What the global options have seen so far (duplicates and conflicts).
struct GlobalOptionState {
  // Set by a bare -u as well, which is enough to keep the registry's default port from being
  // applied.
  bool port = false;
  bool guid = false;
  bool ignoreGuid = false;
  bool password = false;
  // Shared by -v and -vd, so giving both counts as a duplicate.
  bool verbosity = false;
  bool connectTimeout = false;
  bool commandTimeout = false;
  bool ramTestMode = false;
  // Stays false for -sl without a path, so a later -sl with one is still accepted.
  bool statsFile = false;
};

/// One row of the global option table, matched by prefix in table order.
struct GlobalOption {
  // Without the leading '-' or '/'; letter case does not matter in the match.
  const char* name;
  // `word` is the whole option as typed and `text` is what follows the matched name, never null
  // but possibly empty. Any result other than kSuccess ends the parsing.
  ResultCode (*action)(CmdLineNotifier& notifier, const char* word, const char* text, CmdLineOptions& options,
                       GlobalOptionState& state);
};

// Reads a decimal number the way atoi does, without its undefined overflow:
// leading blanks, a sign, digits; anything else ends the number. Out-of-range
// values are clamped.
long ReadDecimal(const char* text, const char** end) {
  // strtol itself stops at the limits of long, and the two comparisons then narrow the value to 32
  // bits. Without any digits the result is 0 and `end` equals `text`. For "3,run.log" the result
  // is 3 and `end` points at the comma.
  char* stop = nullptr;
  long value = std::strtol(text, &stop, 10);
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  if (end != nullptr) *end = stop;
  return value;
}

// Handles "<level>[,<log file>]". With `disabled` the level is fixed at -1 and no number is read,
// so the comma is expected right at the start, as in "-vd,run.log". The level is checked before
// the file is opened, so a bad level does not truncate an existing log.
[[nodiscard]] ResultCode SetVerbosityFrom(CmdLineNotifier& notifier, const char* text, bool disabled,
                                          CmdLineOptions& options) {
  int32_t verbosity = -1;
  const char* rest = text;
  if (!disabled) {
    // A bare -v keeps the current level, yet the caller has already marked verbosity as seen.
    if (*text == '\0') return kSuccess;
    verbosity = static_cast<int32_t>(ReadDecimal(text, &rest));
    if (verbosity < -1 || verbosity > 6) return Result::kBadParameters;
  }
  if (*rest == ',') {
    // Mode "w" empties an existing file. After SetLogFile the notifier owns the stream and closes
    // it, so it must not be closed here.
    std::FILE* log = std::fopen(rest + 1, "w");
    if (log == nullptr) return Result::kLogFileFailed;
    notifier.SetLogFile(log, rest + 1);
  }
  // Kept twice: the notifier filters its output by the level, and ParseGlobalOptions reads the
  // copy in options to decide on the information dump.
  options.verbosity = verbosity;
  notifier.SetVerbosity(verbosity);
  return kSuccess;
}

// The notifier tests this flag before it looks at a preset password, so -np wins over -w in either
// order.
[[nodiscard]] ResultCode OptNoPassword(CmdLineNotifier& notifier, const char*, const char*, CmdLineOptions&,
                                       GlobalOptionState&) {
  notifier.SetNoPassword(true);
  return kSuccess;
}

// The password is the rest of the word, as "abc" in "-wabc". SetPresetPassword keeps its own copy,
// which answers the next password request in place of a prompt.
[[nodiscard]] ResultCode OptPassword(CmdLineNotifier&, const char*, const char* text, CmdLineOptions&,
                                     GlobalOptionState& state) {
  if (*text == '\0') return Result::kEmptyPassword;
  if (state.password) return Result::kDuplicateOption;
  state.password = true;
  SetPresetPassword(text);
  return kSuccess;
}

[[nodiscard]] ResultCode OptVerbosityDisabled(CmdLineNotifier& notifier, const char*, const char* text,
                                              CmdLineOptions& options, GlobalOptionState& state) {
  if (state.verbosity) return Result::kDuplicateOption;
  state.verbosity = true;
  return SetVerbosityFrom(notifier, text, true, options);
}

[[nodiscard]] ResultCode OptVerbosity(CmdLineNotifier& notifier, const char*, const char* text, CmdLineOptions& options,
                                      GlobalOptionState& state) {
  if (state.verbosity) return Result::kDuplicateOption;
  state.verbosity = true;
  return SetVerbosityFrom(notifier, text, false, options);
}

// A port, a GUID and -ig exclude one another; whichever comes second is refused here or in its own
// action. A bare -u is valid and leaves options.port untouched.
[[nodiscard]] ResultCode OptPort(CmdLineNotifier& notifier, const char*, const char* text, CmdLineOptions& options,
                                 GlobalOptionState& state) {
  if (state.port) return Result::kDuplicateOption;
  if (state.guid) {
    notifier.Print("ERROR: Cannot use -u and -g together\n");
    return Result::kOptionConflict;
  }
  if (state.ignoreGuid) {
    notifier.Print("ERROR: Cannot use -u and -ig together\n");
    return Result::kOptionConflict;
  }
  state.port = true;
  if (*text != '\0') {
    const uint32_t port = ParseNumber(notifier, text);
    // The field is a signed 32-bit number: 0x7FFFFFFF still fits, while 0x80000000 would turn
    // negative in the cast below.
    if (port > static_cast<uint32_t>(INT32_MAX)) {
      // A port number that would read as "no port" must not select any device.
      notifier.Print("ERROR: '%s' is not a valid hex number\n", text);
      throw CmdLineExit{Result::kBadParameters};
    }
    options.port = static_cast<int32_t>(port);
  }
  return kSuccess;
}

[[nodiscard]] ResultCode OptNoProgress(CmdLineNotifier& notifier, const char*, const char*, CmdLineOptions&,
                                       GlobalOptionState&) {
  notifier.SetNoProgress(true);
  return kSuccess;
}

// The throw passes straight through ParseGlobalOptions, so no later word is looked at.
[[nodiscard]] ResultCode OptUsage(CmdLineNotifier& notifier, const char*, const char*, CmdLineOptions&,
                                  GlobalOptionState&) {
  PrintUsage(notifier);
  throw CmdLineExit{Result::kBadParameters};
}

// Shared by -t and -c; `timeout` and `seen` refer to the caller's own pair, so the two options are
// counted separately. `seen` is set only once there is text to read.
[[nodiscard]] ResultCode ReadTimeout(CmdLineNotifier& notifier, const char* word, const char* text, int32_t& timeout,
                                     bool& seen) {
  if (seen) return Result::kDuplicateOption;
  if (*text == '\0') {
    notifier.Print("ERROR: no timeout specified after '%s'.\n", word);
    return Result::kBadParameters;
  }
  seen = true;
  timeout = static_cast<int32_t>(ReadDecimal(text, nullptr));
  return kSuccess;
}

[[nodiscard]] ResultCode OptConnectTimeout(CmdLineNotifier& notifier, const char* word, const char* text,
                                           CmdLineOptions& options, GlobalOptionState& state) {
  return ReadTimeout(notifier, word, text, options.connectTimeout, state.connectTimeout);
}

[[nodiscard]] ResultCode OptCommandTimeout(CmdLineNotifier& notifier, const char* word, const char* text,
                                           CmdLineOptions& options, GlobalOptionState& state) {
  return ReadTimeout(notifier, word, text, options.commandTimeout, state.commandTimeout);
}

[[nodiscard]] ResultCode OptGuid(CmdLineNotifier& notifier, const char*, const char* text, CmdLineOptions& options,
                                 GlobalOptionState& state) {
  if (state.guid) return Result::kDuplicateOption;
  if (state.port) {
    notifier.Print("ERROR: Cannot specify both -u and -g\n");
    return Result::kOptionConflict;
  }
  if (state.ignoreGuid) {
    notifier.Print("ERROR: Cannot specify both -g and -ig\n");
    return Result::kOptionConflict;
  }
  state.guid = true;
  // Longer text is cut to kMaxGuidLength without an error, and strnlen reads no further than that.
  options.guid.assign(text, strnlen(text, CmdLineOptions::kMaxGuidLength));
  // toupper is undefined for negative values other than EOF, hence the cast for characters above
  // 127.
  for (char& c : options.guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return kSuccess;
}

// Unlike -u and -g, this action reports conflicts and duplicates by throwing, after printing its
// message.
[[nodiscard]] ResultCode OptIgnoreGuid(CmdLineNotifier& notifier, const char* word, const char*,
                                       CmdLineOptions& options, GlobalOptionState& state) {
  if (state.guid) {
    notifier.Print("Cannot specify both -ig and -g\n");
    throw CmdLineExit{Result::kBadParameters};
  }
  if (state.port) {
    notifier.Print("Cannot specify both -ig and -u\n");
    throw CmdLineExit{Result::kBadParameters};
  }
  if (state.ignoreGuid) {
    notifier.Print("Duplicate option %s\n", word);
    throw CmdLineExit{Result::kBadParameters};
  }
  state.ignoreGuid = true;
  options.ignoreGuid = true;
  return kSuccess;
}

[[nodiscard]] ResultCode OptFullSpeedOnly(CmdLineNotifier&, const char*, const char*, CmdLineOptions& options,
                                          GlobalOptionState&) {
  options.allowFallback = false;
  return kSuccess;
}

[[nodiscard]] ResultCode OptRamTestMode(CmdLineNotifier&, const char*, const char* text, CmdLineOptions& options,
                                        GlobalOptionState& state) {
  if (state.ramTestMode) return Result::kDuplicateOption;
  const long value = std::strtol(text, nullptr, 10);
  // strtol also returns 0 when there are no digits, so a zero counts only if the text begins with
  // '0': "0" is accepted, "abc" and an empty text are refused.
  if (value == 0 && text[0] != '0') return Result::kBadParameters;
  state.ramTestMode = true;
  options.ramTestMode = static_cast<uint32_t>(value);
  // Tells an explicit mode 0 apart from an option that was not given.
  options.ramTestModeSet = true;
  return kSuccess;
}

[[nodiscard]] ResultCode OptStatsFile(CmdLineNotifier& notifier, const char*, const char* text, CmdLineOptions&,
                                      GlobalOptionState& state) {
  if (*text == '\0') return kSuccess;
  if (state.statsFile) return Result::kDuplicateOption;
  state.statsFile = true;
  notifier.OpenStatsFile(text);
  return kSuccess;
}

// Order matters because the first prefix match wins: "vd" must stand before "v", or "-vd" would be
// read as -v with the text "d". A new name that begins with an existing shorter one must likewise
// go above it.
const GlobalOption kGlobalOptions[] = {
    {"np", OptNoPassword},  {"w", OptPassword},       {"vd", OptVerbosityDisabled},
    {"v", OptVerbosity},    {"u", OptPort},           {"sp", OptNoProgress},
    {"?", OptUsage},        {"t", OptConnectTimeout}, {"c", OptCommandTimeout},
    {"g", OptGuid},         {"ig", OptIgnoreGuid},    {"fs", OptFullSpeedOnly},
    {"mt", OptRamTestMode}, {"sl", OptStatsFile},
};

// Skips the option sign without looking at it, so the word must not be empty. A lone "-" matches
// nothing and gives null. The returned row is static.
const GlobalOption* FindGlobalOption(const char* word) {
  const char* body = word + 1;
  for (const GlobalOption& option : kGlobalOptions) {
    if (strncasecmp(body, option.name, std::strlen(option.name)) == 0) return &option;
  }
  return nullptr;
}

// The registry's default port holds a port option as typed, e.g. "-u4".
[[nodiscard]] ResultCode ApplyDefaultPort(CmdLineNotifier& notifier, CmdLineOptions& options) {
  const std::optional<std::string> value = GetDefaultPort();
  if (!value) return kSuccess;
  const char* text = value->c_str();
  // The length test comes first, so that text[1] is a real character; text[0] is not checked.
  if (std::strlen(text) >= 2 && (text[1] == 'u' || text[1] == 'U')) {
    const long port = ReadDecimal(text + 2, nullptr);
    // Zero, a negative number or text without digits leaves options.port as it was and still
    // counts as success.
    if (port > 0) options.port = static_cast<int32_t>(port);
    return kSuccess;
  }
  notifier.Print("ERROR: %s (%s)\n", GetResultMessage(Result::kPortOpenFailed), text);
  return Result::kPortOpenFailed;
}

}  // namespace

// Advances `cursor` and `remaining` in place, so on success they stand at the command word, or at
// the end if commandOptional allows that. When an action fails they still point at the offending
// word.
[[nodiscard]] ResultCode ParseGlobalOptions(CmdLineNotifier& notifier, WordList& cursor, int32_t& remaining,
                                            CmdLineOptions& options, bool commandOptional) {
  // Recognised only as the very first word; further on it matches no table row and is an invalid
  // option. The banner comes before any option is read, so a -vd on the same command line does not
  // hide it.
  if (remaining > 0 && strcasecmp(*cursor, "-nologo") == 0) {
    --remaining;
    ++cursor;
  } else {
    PrintBanner(notifier);
  }
  // With no words left at this point the caller gets a code and no message; the later check covers
  // options that were given without a command.
  if (remaining == 0 && !commandOptional) return Result::kMissingCommand;

  GlobalOptionState state;
  // An empty word fails both comparisons and so ends the options.
  while (remaining > 0 && ((*cursor)[0] == '-' || (*cursor)[0] == '/')) {
    const char* word = *cursor;
    const GlobalOption* option = FindGlobalOption(word);
    if (option == nullptr) return Result::kInvalidOption;
    // For "-t500" the matched name is "t", so the text is "500".
    const char* text = word + 1 + std::strlen(option->name);
    const ResultCode result = option->action(notifier, word, text, options, state);
    if (result != kSuccess) return result;
    // The password itself never enters the echo.
    options.AppendEcho(option->action == OptPassword ? "-w" : word);
    --remaining;
    ++cursor;
    // Tied to the -v word itself, so later options do not repeat the dump. It runs after the
    // action, so a log file named in the same option already receives it. The original word list
    // is passed, which includes words not parsed yet.
    if (option->action == OptVerbosity && options.verbosity > 1) {
      notifier.PrintInfoDump(options.wordCount, options.wordList);
    }
  }

  if (remaining == 0 && !commandOptional) {
    notifier.Print("ERROR: no command specified.\n");
    PrintUsage(notifier);
    throw CmdLineExit{Result::kBadParameters};
  }

  // The registry is asked only when the command line names neither a port nor a GUID.
  if (!state.port && !state.guid) {
    const ResultCode result = ApplyDefaultPort(notifier, options);
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

void PrintBanner(Notifier& notifier) {
  char path[256];
  // Only the length is used: readlink adds no terminating zero, so path must not be read as a
  // string. A link too long for the buffer returns 256 and is caught by the upper bound.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
  if (length <= 0 || length >= 138) return;
  notifier.Print("%s", kFileDescription);
  notifier.Print(" Version %s (%s) [%s %s]", kFileVersion, "Win32", BuildDate(), BuildTime());
  notifier.Print("\n");
  notifier.Print("%s", kLegalCopyright);
  notifier.Print("\n");
  notifier.Print("\n");
}

// Fixed text, not built from kGlobalOptions: a change to the table does not show here until it is
// made by hand. As it goes through Print, it also reaches an open log file, and verbosity -1 keeps
// it off the console.
void PrintUsage(Notifier& notifier) {
  notifier.Print("Usage: %s ", "PXK");
  notifier.Print("[-u<port>]");
  notifier.Print(" [-g<GUID>|-ig] ");
  notifier.Print(" [-w<password>|-np] ");
  notifier.Print("\n                [-v<verbosity>] ");
  notifier.Print("\n                [-t<max connect timeout>] ");
  notifier.Print("\n                [-c<max command timeout>] ");
  notifier.Print("\n                [-sp] ");
  notifier.Print("<command>\n");
  notifier.Print("   <command> is one of\n");

  notifier.Print("   %s [<command>]\n", "HELP");
  notifier.Print("   %s\n", "INFO");
  notifier.Print("   %s\n", "FLASHINFO");
  notifier.Print("   %s\n", "DDRINFO");
  notifier.Print("   %s <filename>\n", "FILEINFO");
  notifier.Print("   %s <filename1> [filename2] [-v] [-p]\n", "LOAD");
  notifier.Print("   %s [-F|-I]\n", "WIPE");
  notifier.Print("   %s [-X] <filename>\n", "SAVEFS");
  notifier.Print("   %s <filename>\n", "CSAVEFS");
  notifier.Print("   %s [-A]\n", "NUKE");
  notifier.Print("   %s\n", "FRESH");
  notifier.Print("   %s <range>\n", "ERASE");
  notifier.Print("   %s <range> [-A] [-B] <filename>\n", "READ");
  notifier.Print("   %s <range> [-A] <filename>\n", "CREAD");
  notifier.Print("   %s <range> [-B] <filename> [<offset>] [-v]\n", "WRITE");
  notifier.Print("   %s <start address> [-B] <filename> [<offset>] [-v]\n", "WRITE");
  notifier.Print("   %s\n", "HIS");
  notifier.Print("   %s\n", "HOS");
  notifier.Print("   %s\n", "GETHISMODE");
  notifier.Print("   %s\n", "SETHISMODE");
  notifier.Print("   %s [<bootromfile> [<hwvfile>]]\n", "HASHBOOTROM");
  notifier.Print("   %s [-i<INFO> | -s<ENABLE> | -c<DISABLE>] \n", "USBMS");
  notifier.Print("   %s [-o] <subcommand> [<arguments>]\n", "CORVEL");
  notifier.Print("   %s [filename]\n", "GETLOG");

  notifier.Print("\n");
  notifier.Print("   <range> is one of\n");
  // Both forms can name the same range: 1000-10FF and 1000,100 each cover 100 hex bytes, because
  // the end address is included.
  notifier.Print("       <start address>-<end address>     (start address < end address)\n");
  notifier.Print("       <start address>,<length>          (length > 0)\n");
  notifier.Print("       All addresses, lengths, and offsets are expressed in HEX. Also,\n");
  notifier.Print("       <end address> is the address of the last byte in the range (e.g.\n");
  notifier.Print("       <length> = <end address> - <start address> + 1)\n");

  notifier.Print("\n");
  notifier.Print("   Verbosity Level:\n");
  notifier.Print("      -vd    Display nothing at all (output disabled)\n");
  notifier.Print("      -v0    Display nothing other than progress\n");
  notifier.Print("      -v1    Display errors\n");
  notifier.Print("      -v2    Display errors and warnings (default)\n");
  notifier.Print("      -v3    Display procedural steps\n");
  notifier.Print("      -v4    Display protocol commands\n");
  notifier.Print("      -v5    Display everything. Lots of chatter!\n");

  notifier.Print("\n");
  notifier.Print("   USB Ports: to use this feature, configuration with Porthaven.exe\n");
  notifier.Print("   is required. Please see 'Porthaven.exe HELP' for more information.\n");
  notifier.Print("\n");
}

// For callers without a notifier at hand; uses the program's own, with whatever verbosity and log
// file it has by then.
void PrintUsage() { PrintUsage(GetCmdLineNotifier()); }

}  // namespace VTX_PXK
