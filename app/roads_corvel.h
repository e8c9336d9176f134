#pragma once
// The CORVEL connect that comes before every CORVEL sub-command road.
#include "app/cmd_line_options.h"
#include "core/result_code.h"

namespace VTX_PXK {

class Notifier;
class PXK;

/// Connects the engine to the loader (unless the sub-command goes through
/// the OS) and the Corvel driver to the radio, printing "ERROR: %s\n\n" on a
/// failure. `*endProcess` is set when the engine has no driver: the process
/// then ends with exit code 3.
[[nodiscard]] ResultCode ConnectCorvelForRun(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                             bool* endProcess);

}  // namespace VTX_PXK
