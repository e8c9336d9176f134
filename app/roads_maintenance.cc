// WIPE, NUKE, FRESH, SETNFC_LOCK_FLAG, the HIS modes, HASHBOOTROM, USBMS,
// GETLOG and RESETDYROSREGION.
#include "app/command_roads.h"

namespace VTX_PXK {

ResultCode RunMaintenanceRoad(CmdLineOptions&, Notifier&, PXK&, PreparedFiles&) { return 109; }

ResultCode PrepareHashBootromFiles(CmdLineOptions&, CmdLineNotifier&, PreparedFiles&) { return 0; }

}  // namespace VTX_PXK
