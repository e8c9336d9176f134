#pragma once
#include <atomic>
#include <cstdint>

#include "app/cmd_line_options.h"
#include "app/prepared_files.h"
#include "core/result_code.h"
#include "platform/event.h"

class CmdLineNotifier;

namespace VTX_PXK {

class PXK;
class PXKRoadOperations;
class USBDriver;

/// What the run shares with the watcher and the console control handler.
struct RunState {
  /// Signalled while the console notifier reads a password.
  Event promptActive{true};
  /// Signalled once the command is over.
  Event operationFinished{true};
  /// Signalled when the watcher thread has ended.
  Event watcherDone{true};
  bool watcherStarted = false;
  /// The engine and the transport while they exist; the watcher and the
  /// console control handler abort through them.
  std::atomic<PXK*> engine{nullptr};
  std::atomic<USBDriver*> transport{nullptr};
  /// Set by the console control handler at a stop request it does not
  /// ignore, before it aborts the engine and the transport: a request that
  /// came before they existed ends the run before any device is opened.
  std::atomic<bool> stopRequested{false};
  /// The notifier whose password prompt a request to end ends.
  CmdLineNotifier* notifier = nullptr;
  /// The files the command names, prepared before any device is touched.
  PreparedFiles files;
};

/// The whole run of the program over the words after its own name; returns
/// the process exit code.
int RunMain(int32_t count, WordList words, CmdLineNotifier& notifier);

/// Prepares every file the parsed command names, before any device is
/// touched. 0 to go on; otherwise the run ends with the returned code.
[[nodiscard]] ResultCode PrepareInputFiles(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state);

/// Creates the transport and the engine, selects the device and runs the
/// command's road; prints the outcome and returns the run's result.
[[nodiscard]] ResultCode RunDeviceCommand(CmdLineOptions& options, CmdLineNotifier& notifier, RunState& state);

/// Runs the road of the parsed command on a created engine whose device is
/// selected (`operations` are the engine's road operations); the road's result.
[[nodiscard]] ResultCode RunCommandRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                        PXKRoadOperations& operations, PreparedFiles& files);

}  // namespace VTX_PXK
