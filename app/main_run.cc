#include "app/main_run.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/cmd_line_notifier.h"
#include "app/command_roads.h"
#include "app/command_table.h"
#include "app/roads_corvel.h"
#include "app/roads_maintenance.h"
#include "core/message_table.h"
#include "core/usb_port_map.h"
#include "device/pxk.h"
#include "device/usb_device_selection.h"
#include "device/usb_driver.h"
#include "hardware/hardware_specifics.h"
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
    if (console.KeyWaiting() && console.ReadKey() == kEscapeKey) break;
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

// "Connect" of the roads: the default RAM loader with the connect time-out.
ResultCode Connect(const CmdLineOptions& options, PXK& engine) {
  return engine.ConnectToDefaultRamImage(options.connectTimeout, -1, false, false);
}

// Ctrl-C and Ctrl-Break abort the running operation instead of killing the
// process, except once the command is over or while a password is typed.
void ConsoleCtrlHandler(int /*signal*/) {
  RunState* state = gRunState;
  if (state == nullptr) return;
  if (state->operationFinished.IsSet() || state->promptActive.IsSet()) return;
  AbortRun(*state);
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
  // A command that needs no device runs before the transport exists.
  if (RunsWithoutDevice(options, state.files)) return {RunWithoutDevice(notifier, state.files), true};
  return {RunDeviceCommand(options, notifier, state), true};
}

}  // namespace

ResultCode PrepareInputFiles(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state) {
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
      return 0;
  }
}

ResultCode RunCommandRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine, PreparedFiles& files) {
  ResultCode result = 0;
  switch (options.commandRow) {
    case kCmdInfo:
      result = Connect(options, engine);
      if (result == 0) {
        // The road's result is the connection's: a query the prints cannot make is not a failure.
        (void)engine.PrintDeviceInfo(2);
        return 0;
      }
      if (result == 1 || result == 2 || result == 13 || result == 126) return result;
      notifier.Print("\nAn error occured, only limited device information available\n\n");
      engine.PrintBootromInfo(2, 0);
      return result;
    case kCmdFlashInfo:
      result = Connect(options, engine);
      if (result != 0) return result;
      result = engine.PrintFlashInfo();
      if (result != 0) notifier.Print("\n%s\n\n", GetResultMessage(result));
      return result;
    case kCmdDdrInfo:
      result = Connect(options, engine);
      if (result != 0) return result;
      result = engine.PrintDDRInfo();
      if (result != 0) notifier.Print("\n%s\n\n", GetResultMessage(result));
      return result;
    case kCmdRead:
    case kCmdCRead:
    case kCmdWrite:
    case kCmdErase:
    case kCmdReadVerify:
    case kCmdSaveFs:
    case kCmdCSaveFs:
      return RunFlashDataRoad(options, notifier, engine, files);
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
      return RunMaintenanceRoad(options, notifier, engine, files);
    case kCmdLoad:
      return RunLoadRoad(options, notifier, engine, files);
    default:
      if (IsCorvelSubCommand(options.commandRow)) return RunCorvelRoad(options, notifier, engine, files);
      return 109;
  }
}

ResultCode RunDeviceCommand(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state) {
  std::unique_ptr<USBDriver> transport(CreateUSBDriver(&notifier));
  if (!transport) throw CmdLineExit{3};
  state.transport.store(transport.get());
  std::unique_ptr<PXK> engine;
  InstallRadioCorvelFactory();
  try {
    engine.reset(CreatePXK(transport.get(), &notifier, 0, nullptr, 0));
  } catch (const std::exception& error) {
    notifier.Message(1, error.what());
  }
  if (!engine) {
    state.transport.store(nullptr);
    throw CmdLineExit{3};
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

  if (!engine->HasRamImages()) {
    notifier.Print("ERROR: %s\n", GetResultMessage(5));
    return finish(5);
  }
  (void)engine->SetActionLogText(options.echo.c_str());  // without the copy the entries carry no echo text
  engine->GetHardwareSpecifics().SetAllowFallback(options.allowFallback);

  watcher = std::thread(AbortWatcherThread, &state, options.commandTimeout);
  state.watcherStarted = true;

  USBDeviceChoice choice;
  choice.ignoreGuid = options.ignoreGuid;
  choice.guid = options.guid;
  choice.port = options.port;
  ResultCode result = SelectUSBDevice(transport.get(), &notifier, choice, LookUpHubAddresses);
  if (result != 0) {
    notifier.Print("ERROR:%s\n\n", GetResultMessage(result));
    return finish(result);
  }

  if (IsCorvelSubCommand(options.commandRow)) {
    bool endProcess = false;
    result = ConnectCorvelForRun(options, notifier, *engine, &endProcess);
    if (result != 0) {
      finish(result);
      if (endProcess) throw CmdLineExit{result};
      return result;
    }
  }
  result = RunCommandRoad(options, notifier, *engine, state.files);
  engine->DumpActionLog();
  if (result != 0)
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
