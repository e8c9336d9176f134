// The CORVEL sub-commands.
#include "app/command_roads.h"

namespace VTX_PXK {

ResultCode RunCorvelRoad(CmdLineOptions&, Notifier&, PXK&, PreparedFiles&) { return 109; }

ResultCode PrepareCorvelLoadFile(CmdLineOptions&, CmdLineNotifier&, PreparedFiles&) { return 0; }

}  // namespace VTX_PXK
