#pragma once
#include <cstdint>
#include <string>

#include "core/file_image.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "core/result_code.h"

class CmdLineNotifier;

namespace VTX_PXK {

/// A command-line error that ends the run after its own message. `main`
/// catches it and leaves through its normal end, so that the log and
/// statistics files are still finished, with `exitCode` as the exit code.
struct CmdLineExit {
  int exitCode;
};

/// The word list of the command line, without the program's own name.
using WordList = const char* const*;

/// The parsed command line: global options, the matched command and its
/// options, file names and range. Owned by main for the whole run.
class CmdLineOptions {
 public:
  CmdLineOptions(int32_t count, WordList words);
  CmdLineOptions(const CmdLineOptions&) = delete;
  CmdLineOptions& operator=(const CmdLineOptions&) = delete;

  /// Finds the command under the cursor and reads its own options and
  /// arguments. 0 on success, else 145 to 155 or a failing FILEINFO's code.
  [[nodiscard]] ResultCode ParseCommand(Notifier& notifier);

  /// Consumes the word under the cursor.
  void Consume() {
    if (remaining > 0) {
      --remaining;
      ++cursor;
    }
  }
  /// The word under the cursor; the empty text when none remains.
  const char* CurrentWord() const { return remaining > 0 ? *cursor : ""; }
  /// Appends a blank (unless empty) and `word` to `echo`, cutting what does
  /// not fit in kMaxEchoLength characters.
  void AppendEcho(const char* word);

  static constexpr size_t kMaxEchoLength = 127;
  static constexpr size_t kMaxGuidLength = 63;

  // Global options.
  int32_t port = -1;
  int32_t connectTimeout = -1;
  int32_t commandTimeout = -1;
  bool ignoreGuid = false;
  std::string guid;
  bool allowFallback = true;
  int32_t verbosity = 1;
  std::string echo;
  uint32_t ramTestMode = 0;
  bool ramTestModeSet = false;
  int32_t commandRow = -1;
  int32_t remaining;
  WordList cursor;
  /// The whole word list the object was made from (for the information dump).
  int32_t wordCount;
  WordList wordList;

  // Command fields.
  bool preserveUmps = false;
  bool useAltOsRegion = false;
  bool altRegionFlag = true;
  bool hasFileList = false;
  bool forceBlockedOs = false;
  bool wipeFsOnly = false;
  bool wipeInstallerOnly = false;
  bool nukeAll = false;
  bool startAddressOnly = false;
  uint32_t fileOffset = 0;
  bool appendOutput = false;
  bool compressedSave = false;
  bool corvelThroughOs = false;
  bool corvelLoadFile = false;
  bool corvelForce = false;
  bool hisMode = false;
  int32_t usbmsMode = 3;
  bool hashBootromFile = false;
  bool hashHwvFile = false;
  bool readsFile = false;
  bool verify = false;
  bool usesImage = false;
  bool encrypted = false;
  bool bigFile = false;
  uint8_t verifyValue = 0;
  const char* fileName = nullptr;
  const char* secondFileName = nullptr;
  WordList files = nullptr;
  int32_t fileCount = 0;
  const char* memtestText = nullptr;

  MemoryRegion range;
  /// The data buffer of READ, CREAD, WRITE and the CORVEL READ and WRITE sub-commands.
  FileImage image;

 private:
  [[nodiscard]] ResultCode ParseCommandArguments(Notifier& notifier);
  [[nodiscard]] ResultCode ParseHelpTail(bool corvel);
  [[nodiscard]] ResultCode ParseLoad(Notifier& notifier);
  [[nodiscard]] ResultCode ParseSaveFs();
  [[nodiscard]] ResultCode ParseWipe(Notifier& notifier);
  [[nodiscard]] ResultCode ParseNuke();
  [[nodiscard]] ResultCode ParseErase(Notifier& notifier, bool record);
  [[nodiscard]] ResultCode ParseReadVerify(Notifier& notifier);
  [[nodiscard]] ResultCode ParseWrite(Notifier& notifier, bool corvel);
  [[nodiscard]] ResultCode ParseRead(Notifier& notifier);
  [[nodiscard]] ResultCode ParseCorvelRead(Notifier& notifier);
  [[nodiscard]] ResultCode ParseSetHisMode();
  [[nodiscard]] ResultCode ParseHashBootrom();
  [[nodiscard]] ResultCode ParseUsbms();
  [[nodiscard]] ResultCode ParseCorvelLoad();
  [[nodiscard]] ResultCode ParseRangeOrStart(Notifier& notifier);
  bool NextIsOption() const;
};

/// Reads the global options under the cursor (banner, option table,
/// registry default port). 0 on success; 146 when no word is left at all;
/// else the option's failure code. Some failures end the run directly by
/// throwing CmdLineExit after their own message.
[[nodiscard]] ResultCode ParseGlobalOptions(CmdLineNotifier& notifier, WordList& cursor, int32_t& remaining,
                                            CmdLineOptions& options, bool commandOptional);

/// The program's description, version, build stamp and legal notice.
void PrintBanner(Notifier& notifier);
/// The usage text, through the given notifier.
void PrintUsage(Notifier& notifier);
/// The usage text, through the console notifier.
void PrintUsage();

}  // namespace VTX_PXK
