#pragma once
// The roads of the commands, one function per family of commands. FILEINFO's
// runs once its command line is read; each device road runs once the input
// files are prepared, the engine exists and the device is selected. Each
// returns the road's result.
#include "app/cmd_line_options.h"
#include "app/prepared_files.h"
#include "core/result_code.h"
#include "device/pxk.h"

class CmdLineNotifier;

namespace VTX_PXK {

class Notifier;
class PXKRoadOperations;

/// "Connect" of the roads: the default RAM loader with the connect time-out
/// and the hardware-version check.
[[nodiscard]] inline ResultCode ConnectToLoader(const CmdLineOptions& options, PXK& engine,
                                                DeviceOSMetrics osMetrics = DeviceOSMetrics::kRead) {
  return engine.ConnectToDefaultRamImage(options.connectTimeout, -1, osMetrics, RamImageHWVCheck::kCheck);
}

/// Prints the description of one file for FILEINFO; returns its result code.
using FileInfoPrinter = ResultCode (*)(Notifier& notifier, const char* path, int32_t detail);

/// FILEINFO: `print` at detail level 2 for each file name under the cursor in
/// turn, until one gives a non-zero code, which is returned (the names after
/// it stay under the cursor).
[[nodiscard]] ResultCode RunFileInfoRoad(CmdLineOptions& options, Notifier& notifier, FileInfoPrinter print);

/// READ, CREAD, WRITE, ERASE, READVERIFY, SAVEFS and CSAVEFS.
[[nodiscard]] ResultCode RunFlashDataRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                          PXKRoadOperations& operations, PreparedFiles& files);

/// WIPE, NUKE, FRESH, SETNFC_LOCK_FLAG, GETHISMODE, SETHISMODE (HIS, HOS),
/// HASHBOOTROM, USBMS, GETLOG and RESETDYROSREGION.
[[nodiscard]] ResultCode RunMaintenanceRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                            PXKRoadOperations& operations, PreparedFiles& files);

/// LOAD, of signed containers or of a plant image.
[[nodiscard]] ResultCode RunLoadRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                     PXKRoadOperations& operations, PreparedFiles& files);

/// The CORVEL sub-commands, once the Corvel driver is connected.
[[nodiscard]] ResultCode RunCorvelRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine, PreparedFiles& files);

/// Preparing the input files, before any device is touched. 0 to go on;
/// otherwise the run ends with the returned code. A HASHBOOTROM file that
/// cannot be used ends the process at once (throws CmdLineExit).
[[nodiscard]] ResultCode PrepareHashBootromFiles(CmdLineOptions& options, CmdLineNotifier& notifier,
                                                 PreparedFiles& files);
[[nodiscard]] ResultCode PrepareLoadFiles(CmdLineOptions& options, CmdLineNotifier& notifier, PreparedFiles& files);
[[nodiscard]] ResultCode PrepareCorvelLoadFile(CmdLineOptions& options, CmdLineNotifier& notifier,
                                               PreparedFiles& files);

}  // namespace VTX_PXK
