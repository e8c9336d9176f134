#pragma once
// The command table: the keywords of the commands and of the CORVEL
// sub-commands, and the ids of its rows.
#include <cstdint>

namespace VTX_PXK {

/// One row of the command table: a command or a CORVEL sub-command keyword.
struct CommandTableRow {
  uint8_t isSubCommand;
  const char* keyword;
  int32_t number;  // row index plus one
};

constexpr int kCommandTableRows = 37;
extern const CommandTableRow CommandTable[kCommandTableRows];

/// Rows of the command table.
enum CommandRowId : int32_t {
  kCmdHelp = 0,
  kCmdLoad = 1,
  kCmdSaveFs = 2,
  kCmdWipe = 3,
  kCmdNuke = 4,
  kCmdFresh = 5,
  kCmdSetNfcLockFlag = 6,
  kCmdErase = 7,
  kCmdReadVerify = 8,
  kCmdWrite = 9,
  kCmdRead = 10,
  kCmdHis = 11,
  kCmdHos = 12,
  kCmdGetHisMode = 13,
  kCmdSetHisMode = 14,
  kCmdHashBootrom = 15,
  kCmdFlashInfo = 16,
  kCmdDdrInfo = 17,
  kCmdInfo = 18,
  kCmdFileInfo = 19,
  kCmdUsbms = 20,
  kCmdCRead = 21,
  kCmdCSaveFs = 22,
  kCmdGetLog = 23,
  kCmdResetDyrosRegion = 24,
  kCmdCorvel = 25,
  kCmdCorvelHelp = 26,
  kCmdCorvelInfo = 27,
  kCmdCorvelLoad = 28,
  kCmdCorvelErase = 29,
  kCmdCorvelWrite = 30,
  kCmdCorvelRead = 31,
  kCmdCorvelResetLog = 32,
  kCmdCorvelDobbet = 33,
  kCmdCorvelLockStatus = 34,
  kCmdCorvelMemTest = 35,
  kCmdCorvelWipe = 36,
};

/// True for the rows of the CORVEL sub-commands.
inline bool IsCorvelSubCommand(int32_t row) { return row >= kCmdCorvelHelp && row < kCommandTableRows; }

}  // namespace VTX_PXK
