#pragma once
// The maintenance command that needs no device: HASHBOOTROM with a bootrom
// file and an HWV file hashes the file alone, so it runs before any
// device-manager service is looked for.
#include "app/cmd_line_options.h"
#include "app/prepared_files.h"
#include "core/result_code.h"

namespace VTX_PXK {

class Notifier;

/// True when the prepared command runs without a device.
bool RunsWithoutDevice(const CmdLineOptions& options, const PreparedFiles& files);
/// Runs such a command and prints its end line ("\nDone.\n\n" or the error).
[[nodiscard]] ResultCode RunWithoutDevice(Notifier& notifier, PreparedFiles& files);

}  // namespace VTX_PXK
