// LOAD: signed flash-image containers, or the parts of plant images.
#include "app/command_roads.h"

namespace VTX_PXK {

ResultCode RunLoadRoad(CmdLineOptions&, Notifier&, PXK&, PreparedFiles&) { return 109; }

ResultCode PrepareLoadFiles(CmdLineOptions&, CmdLineNotifier&, PreparedFiles&) { return 0; }

}  // namespace VTX_PXK
