// READ, CREAD, WRITE, ERASE, READVERIFY, SAVEFS and CSAVEFS.
#include "app/command_roads.h"

namespace VTX_PXK {

ResultCode RunFlashDataRoad(CmdLineOptions&, Notifier&, PXK&, PreparedFiles&) { return 109; }

}  // namespace VTX_PXK
