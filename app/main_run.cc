#include "app/main_run.h"

#include <csignal>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "app/cmd_line_notifier.h"
#include "app/command_roads.h"
#include "app/command_table.h"
#include "app/file_info.h"
#include "app/roads_corvel.h"
#include "app/roads_maintenance.h"
#include "core/message_table.h"
#include "core/usb_port_map.h"
#include "device/pxk.h"
#include "device/pxk_road_operations.h"
#include "device/usb_device_selection.h"
#include "device/usb_driver.h"
#include "hardware/hardware_details.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/console_control.h"
#include "radio/corvel_factory.h"

namespace VTX_PXK {

namespace {

// The run the console control handler looks at; set for the length of RunMain.
RunState* gRunState = nullptr;

constexpr int kEscapeKey = 27;
constexpr uint32_t kWatcherPollMs = 100;

// Aborts the engine and the transport, each when it exists.
void AbortRun(RunState& state) {
  if (PXK* engine = state.engine.load()) engine->Abort();
  if (USBDriver* transport = state.transport.load()) transport->Abort();
}

// Ends the run on Esc or when the command time-out has passed, and aborts
// whatever is still running once the command is over.
void AbortWatcherThread(RunState* state, int32_t commandTimeoutMs) {
  const bool timed = commandTimeoutMs > 0;
  Console& console = GetConsole();
  console.FlushKeys();
  const uint64_t start = GetClock().NowMs();
  while (!state->operationFinished.Wait(kWatcherPollMs)) {
    if (state->promptActive.IsSet()) continue;
    // Keys an interactive terminal has claimed are its own (its Esc ends it).
    int key = 0;
    if (console.ReadKeyUnlessClaimed(&key) && key == kEscapeKey) break;
    if (timed && GetClock().NowMs() - start > static_cast<uint64_t>(commandTimeoutMs)) break;
  }
  AbortRun(*state);
  state->watcherDone.Set();
}

// Turns the command line's port into the hub addresses of the port map.
bool LookUpHubAddresses(int32_t port, std::wstring* first, std::wstring* second) {
  std::optional<std::wstring> a;
  std::optional<std::wstring> b;
  FindHubAddressesForPortWide(port, &a, &b);
  if (!a) return false;
  *first = *a;
  *second = b ? *b : std::wstring();
  return true;
}

// Ctrl-C and Ctrl-Break, and the terminal's closing or a stop request
// (SIGHUP, SIGTERM), abort the running operation instead of killing the
// process, except once the command is over. While a password is typed the
// prompt reads Ctrl-C itself, and a request to end ends the prompt as an
// empty entry does. The prompts are ended before the prompt is looked at,
// and the prompt looks at that once it is over: a prompt ending meanwhile
// either sees it or is seen over, and the run aborted.
void ConsoleCtrlHandler(int signal) {
  RunState* state = gRunState;
  if (state == nullptr || state->operationFinished.IsSet()) return;
  if ((signal == SIGHUP || signal == SIGTERM) && state->notifier != nullptr) state->notifier->EndPrompts();
  if (state->promptActive.IsSet()) return;
  state->stopRequested.store(true);
  AbortRun(*state);
}

// A stop request that came while the command prepared its files, before
// there was an engine or a transport to abort, ends the run here.
bool EndsOnEarlyStop(CmdLineNotifier& notifier, const RunState& state) {
  if (!state.stopRequested.load()) return false;
  notifier.Print("\n\nError: %s\n\n", GetResultMessage(Result::kAborted));
  return true;
}

// Result codes of ParseCommand that main reports with the word under the cursor.
bool QuotesWord(ResultCode result) {
  return result == Result::kUnknownCommand || result == Result::kInvalidOption ||
         result == Result::kUnknownCorvelCommand || result == Result::kInvalidCorvelOption;
}

bool IsParserCode(ResultCode result) { return result >= Result::kFileRequired && result <= Result::kDuplicateOption; }

// Commands whose work is done once they are parsed.
bool IsDoneAfterParsing(int32_t row) { return row == kCmdHelp || row == kCmdCorvelHelp; }

/// How a run ends: the process exit code, and whether the run reached its
/// normal end (which logs its closing message) or stopped on an error that
/// ends the process at once.
struct RunEnd {
  int exitCode;
  bool normalEnd;
};

/// `step()`, or 3 when an allocation in it fails: what the step holds is
/// freed as the failure unwinds, and with `report` the message of 3 is
/// printed as the input-file steps print their failures.
template <typename Step>
[[nodiscard]] ResultCode Guarded(CmdLineNotifier& notifier, bool report, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    if (report) notifier.Print("ERROR: %s\n", GetResultMessage(Result::kOutOfMemory));
    return Result::kOutOfMemory;
  }
}

RunEnd ParseAndRun(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state) {
  ResultCode result = ParseGlobalOptions(notifier, options.cursor, options.remaining, options, false);
  if (result == Result::kMissingCommand) {
    PrintUsage(notifier);
    return {kSuccess, false};
  }
  if (result != kSuccess) {
    notifier.Print("ERROR: %s\n", GetResultMessage(result));
    return {Result::kBadParameters, false};
  }

  result = options.ParseCommand(notifier);
  if (result != kSuccess) {
    if (QuotesWord(result)) {
      notifier.Print("ERROR: %s '%s'.\n", GetResultMessage(result), options.CurrentWord());
      return {Result::kBadParameters, false};
    }
    if (IsParserCode(result)) {
      notifier.Print("ERROR: %s.\n", GetResultMessage(result));
      return {Result::kBadParameters, false};
    }
    return {result, false};
  }
  if (IsDoneAfterParsing(options.commandRow)) return {kSuccess, false};
  // FILEINFO needs no device; like the parser's failures, it ends without the closing message.
  if (options.commandRow == kCmdFileInfo) return {RunFileInfoRoad(options, notifier, PrintFileInfo), false};

  if (options.remaining > 0) {
    notifier.Print("ERROR: Extra Parameters found:");
    for (; options.remaining > 0; options.Consume()) notifier.Print(" %s", *options.cursor);
    notifier.Print("\n");
    return {Result::kBadParameters, false};
  }
  if (options.fileName != nullptr && options.fileName[0] == '\0' && options.commandRow != kCmdLoad) {
    notifier.Print("ERROR: ' ' is not a valid file name.\n\n");
    return {Result::kOpenFailed, false};
  }

  result = Guarded(notifier, true, [&] { return PrepareInputFiles(options, notifier, state); });
  if (result != kSuccess) return {result, true};
  if (EndsOnEarlyStop(notifier, state)) return {Result::kAborted, true};
  // A command that needs no device runs before the transport exists.
  if (RunsWithoutDevice(options, state.files))
    return {Guarded(notifier, true, [&] { return RunWithoutDevice(notifier, state.files); }), true};
  return {RunDeviceCommand(options, notifier, state), true};
}

}  // namespace

[[nodiscard]] ResultCode PrepareInputFiles(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state) {
  switch (options.commandRow) {
    case kCmdHashBootrom:
      return PrepareHashBootromFiles(options, notifier, state.files);
    case kCmdLoad:
      return PrepareLoadFiles(options, notifier, state.files);
    case kCmdCorvelLoad:
      return PrepareCorvelLoadFile(options, notifier, state.files);
    default:
      // The data buffer of READ, CREAD, WRITE and the CORVEL READ and WRITE
      // sub-commands is encrypted when the command says so.
      if (options.usesImage) options.image.SetEncrypted(options.encrypted);
      return kSuccess;
  }
}

[[nodiscard]] ResultCode RunCommandRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                        PXKRoadOperations& operations, PreparedFiles& files) {
  ResultCode result = kSuccess;
  switch (options.commandRow) {
    case kCmdInfo:
      result = ConnectToLoader(options, engine);
      if (result == kSuccess) {
        // The road's result is the connection's: a query the prints cannot make is not a failure.
        (void)engine.PrintDeviceInfo(2);
        return kSuccess;
      }
      if (result == Result::kAborted || result == Result::kInternalError || result == Result::kPortOpenFailed ||
          result == Result::kDongleDeprecated)
        return result;
      notifier.Print("\nAn error occured, only limited device information available\n\n");
      engine.PrintBootromInfo(2, 0);
      return result;
    case kCmdFlashInfo:
      result = ConnectToLoader(options, engine);
      if (result != kSuccess) return result;
      result = engine.PrintFlashInfo();
      if (result != kSuccess) notifier.Print("\n%s\n\n", GetResultMessage(result));
      return result;
    case kCmdDdrInfo:
      result = ConnectToLoader(options, engine);
      if (result != kSuccess) return result;
      result = engine.PrintDDRInfo();
      if (result != kSuccess) notifier.Print("\n%s\n\n", GetResultMessage(result));
      return result;
    case kCmdRead:
    case kCmdCRead:
    case kCmdWrite:
    case kCmdErase:
    case kCmdReadVerify:
    case kCmdSaveFs:
    case kCmdCSaveFs:
      return RunFlashDataRoad(options, notifier, engine, operations, files);
    case kCmdWipe:
    case kCmdNuke:
    case kCmdFresh:
    case kCmdSetNfcLockFlag:
    case kCmdHis:
    case kCmdHos:
    case kCmdGetHisMode:
    case kCmdSetHisMode:
    case kCmdHashBootrom:
    case kCmdUsbms:
    case kCmdGetLog:
    case kCmdResetDyrosRegion:
      return RunMaintenanceRoad(options, notifier, engine, operations, files);
    case kCmdLoad:
      return RunLoadRoad(options, notifier, engine, operations, files);
    default:
      if (IsCorvelSubCommand(options.commandRow)) return RunCorvelRoad(options, notifier, engine, files);
      return Result::kUnavailable;
  }
}

[[nodiscard]] ResultCode RunDeviceCommand(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state) {
  std::unique_ptr<USBDriver> transport(CreateUSBDriver(&notifier));
  if (!transport) throw CmdLineExit{Result::kOutOfMemory};
  state.transport.store(transport.get());
  std::unique_ptr<PXK> engine;
  PXKRoadOperations* roadOperations = nullptr;
  InstallRadioCorvelFactory();
  try {
    engine.reset(CreatePXK(transport.get(), &notifier, 0, nullptr, 0, &roadOperations));
  } catch (const std::exception& error) {
    notifier.Message(MessageLevel::kError, error.what());
  }
  if (!engine) {
    state.transport.store(nullptr);
    throw CmdLineExit{Result::kOutOfMemory};
  }
  state.engine.store(engine.get());

  std::thread watcher;
  auto finish = [&](ResultCode result) {
    state.operationFinished.Set();
    if (state.watcherStarted) {
      state.watcherDone.Wait(1000);
      watcher.join();
    }
    state.engine.store(nullptr);
    engine.reset();
    state.transport.store(nullptr);
    transport.reset();
    return result;
  };

  // The handler sets the request before it looks at the pointers, and they
  // were set before this looks at it: a request either aborts them or ends the run here.
  if (EndsOnEarlyStop(notifier, state)) return finish(Result::kAborted);
  if (!engine->HasRamImages()) {
    notifier.Print("ERROR: %s\n", GetResultMessage(Result::kInvalidObject));
    return finish(Result::kInvalidObject);
  }
  (void)engine->SetActionLogText(options.echo.c_str());  // without the copy the entries carry no echo text
  engine->GetHardwareSpecifics().SetAllowFallback(options.allowFallback);

  try {
    watcher = std::thread(AbortWatcherThread, &state, options.commandTimeout);
  } catch (const std::system_error&) {
    // No thread can be had (a process or memory limit): the run ends before any device is touched.
    notifier.Print("ERROR: %s\n", GetResultMessage(Result::kOutOfMemory));
    return finish(Result::kOutOfMemory);
  }
  state.watcherStarted = true;

  USBDeviceChoice choice;
  choice.ignoreGuid = options.ignoreGuid;
  choice.guid = options.guid;
  choice.port = options.port;
  // From here on a helper thread runs: an allocation failure ends the step
  // it happens in with 3, and the run ends through `finish`.
  ResultCode result =
      Guarded(notifier, false, [&] { return SelectUSBDevice(transport.get(), &notifier, choice, LookUpHubAddresses); });
  if (result != kSuccess) {
    notifier.Print("ERROR:%s\n\n", GetResultMessage(result));
    return finish(result);
  }

  if (IsCorvelSubCommand(options.commandRow)) {
    bool endProcess = false;
    result = Guarded(notifier, false, [&] { return ConnectCorvelForRun(options, notifier, *engine, &endProcess); });
    if (result != kSuccess) {
      finish(result);
      if (endProcess) throw CmdLineExit{result};
      return result;
    }
  }
  result = Guarded(notifier, false,
                   [&] { return RunCommandRoad(options, notifier, *engine, *roadOperations, state.files); });
  if (state.files.endWithoutReport) return finish(result);
  (void)Guarded(notifier, false, [&] {
    engine->DumpActionLog();
    return kSuccess;
  });
  if (result != kSuccess)
    notifier.Print("\n\nError: %s\n\n", GetResultMessage(result));
  else if (options.commandRow == kCmdNuke)
    notifier.Print(
        "\nYour device is currently being erased. Please wait for\nthe LED to extinguish before attempting to "
        "reload code.\nThis operation may take several minutes.\n\n");
  else
    notifier.Print("\nDone.\n\n");
  return finish(result);
}

int RunMain(int32_t count, WordList words, CmdLineNotifier& notifier) {
  CmdLineOptions options(count, words);
  options.AppendEcho("PXK");
  RunState state;
  state.notifier = &notifier;
  gRunState = &state;
  ConsoleControl::Install(ConsoleCtrlHandler);
  notifier.SetPromptActiveEvent(&state.promptActive);

  RunEnd end{kSuccess, false};
  try {
    end = ParseAndRun(options, notifier, state);
  } catch (const CmdLineExit& exit) {
    end = {exit.exitCode, false};
  } catch (const std::bad_alloc&) {
    // The last line: the steps above turn their own allocation failures into 3.
    notifier.Print("ERROR: %s\n", GetResultMessage(Result::kOutOfMemory));
    end = {Result::kOutOfMemory, false};
  }

  state.operationFinished.Set();
  if (state.watcherStarted) state.watcherDone.Wait(1000);
  notifier.SetPromptActiveEvent(nullptr);
  // The handler goes with the run it looks at, but Ctrl-C stays harmless
  // until the process has ended, as it was once the command was over.
  ConsoleControl::Uninstall(ConsoleControl::Afterwards::kIgnore);
  gRunState = nullptr;
  if (end.normalEnd) notifier.Message(MessageLevel::kDetail, "Exiting application.");
  return end.exitCode;
}

}  // namespace VTX_PXK
