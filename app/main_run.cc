#include "app/main_run.h"

#include "app/cmd_line_notifier.h"
#include "app/command_table.h"
#include "core/message_table.h"
#include "platform/console_control.h"

namespace VTX_PXK {

namespace {

// The run the console control handler looks at; set for the length of RunMain.
RunState* gRunState = nullptr;

// Ctrl-C and Ctrl-Break abort the running operation instead of killing the
// process, except once the command is over or while a password is typed.
void ConsoleCtrlHandler(int /*signal*/) {
  RunState* state = gRunState;
  if (state == nullptr) return;
  if (state->operationFinished.IsSet() || state->promptActive.IsSet()) return;
  // The engine and the transport, which the abort reaches, do not exist yet.
}

// Result codes of ParseCommand that main reports with the word under the cursor.
bool QuotesWord(ResultCode result) {
  return result == 147 || result == 148 || result == 150 || result == 151;
}

bool IsParserCode(ResultCode result) { return result >= 145 && result <= 155; }

// Commands whose work is done once they are parsed.
bool IsDoneAfterParsing(int32_t row) {
  return row == kCmdHelp || row == kCmdFileInfo || row == kCmdCorvelHelp;
}

/// How a run ends: the process exit code, and whether the run reached its
/// normal end (which logs its closing message) or stopped on an error that
/// ends the process at once.
struct RunEnd {
  int exitCode;
  bool normalEnd;
};

RunEnd ParseAndRun(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state) {
  ResultCode result =
      ParseGlobalOptions(notifier, options.cursor, options.remaining, options, false);
  if (result == 146) {
    PrintUsage(notifier);
    return {0, false};
  }
  if (result != 0) {
    notifier.Print("ERROR: %s\n", GetResultMessage(result));
    return {4, false};
  }

  result = options.ParseCommand(notifier);
  if (result != 0) {
    if (QuotesWord(result)) {
      notifier.Print("ERROR: %s '%s'.\n", GetResultMessage(result), options.CurrentWord());
      return {4, false};
    }
    if (IsParserCode(result)) {
      notifier.Print("ERROR: %s.\n", GetResultMessage(result));
      return {4, false};
    }
    return {result, false};
  }
  if (IsDoneAfterParsing(options.commandRow)) return {0, false};

  if (options.remaining > 0) {
    notifier.Print("ERROR: Extra Parameters found:");
    for (; options.remaining > 0; options.Consume()) notifier.Print(" %s", *options.cursor);
    notifier.Print("\n");
    return {4, false};
  }
  if (options.fileName != nullptr && options.fileName[0] == '\0' &&
      options.commandRow != kCmdLoad) {
    notifier.Print("ERROR: ' ' is not a valid file name.\n\n");
    return {17, false};
  }

  result = PrepareInputFiles(options, notifier, state);
  if (result != 0) return {result, true};
  return {RunDeviceCommand(options, notifier, state), true};
}

}  // namespace

ResultCode PrepareInputFiles(CmdLineOptions& /*options*/, CmdLineNotifier& /*notifier*/,
                             RunState& /*state*/) {
  // The image classes that classify and load the command's files are not
  // part of this build yet; nothing is prepared.
  return 0;
}

ResultCode RunDeviceCommand(CmdLineOptions& /*options*/, CmdLineNotifier& notifier,
                            RunState& /*state*/) {
  // No device-manager service is available to this build: the device
  // selection fails as it does on a machine without one.
  const ResultCode result = 36;
  notifier.Print("ERROR:%s\n\n", GetResultMessage(result));
  return result;
}

int RunMain(int32_t count, WordList words, CmdLineNotifier& notifier) {
  CmdLineOptions options(count, words);
  options.AppendEcho("PXK");
  RunState state;
  gRunState = &state;
  ConsoleControl::Install(ConsoleCtrlHandler);
  notifier.SetPromptActiveEvent(&state.promptActive);

  RunEnd end{0, false};
  try {
    end = ParseAndRun(options, notifier, state);
  } catch (const CmdLineExit& exit) {
    end = {exit.exitCode, false};
  }

  state.operationFinished.Set();
  if (state.watcherStarted) state.watcherDone.Wait(1000);
  notifier.SetPromptActiveEvent(nullptr);
  ConsoleControl::Uninstall();
  gRunState = nullptr;
  if (end.normalEnd) notifier.Message(5, "Exiting application.");
  return end.exitCode;
}

}  // namespace VTX_PXK
