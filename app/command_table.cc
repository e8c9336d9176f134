// The command table: the keywords of the commands and of the CORVEL
// sub-commands.
#include "app/command_table.h"

namespace VTX_PXK {

// The order must match CommandRowId, because ParseCommand stores the index it finds and the
// parsers switch on it. LOAD sits at index 1 with number 2. The sub-commands must stay together
// from index 26 to the end, since IsCorvelSubCommand tests the index and not the flag.
const CommandTableRow CommandTable[kCommandTableRows] = {
    {0, "HELP", 1},
    {0, "LOAD", 2},
    {0, "SAVEFS", 3},
    {0, "WIPE", 4},
    {0, "NUKE", 5},
    {0, "FRESH", 6},
    {0, "SETNFC_LOCK_FLAG", 7},
    {0, "ERASE", 8},
    {0, "READVERIFY", 9},
    {0, "WRITE", 10},
    {0, "READ", 11},
    {0, "HIS", 12},
    {0, "HOS", 13},
    {0, "GETHISMODE", 14},
    {0, "SETHISMODE", 15},
    {0, "HASHBOOTROM", 16},
    {0, "FLASHINFO", 17},
    {0, "DDRINFO", 18},
    {0, "INFO", 19},
    {0, "FILEINFO", 20},
    {0, "USBMS", 21},
    {0, "CREAD", 22},
    {0, "CSAVEFS", 23},
    {0, "GETLOG", 24},
    {0, "RESETDYROSREGION", 25},
    {0, "CORVEL", 26},
    {1, "HELP", 27},
    {1, "INFO", 28},
    {1, "LOAD", 29},
    {1, "ERASE", 30},
    {1, "WRITE", 31},
    {1, "READ", 32},
    {1, "RESETLOG", 33},
    {1, "DOBBET", 34},
    {1, "LOCKSTATUS", 35},
    {1, "MEMTEST", 36},
    {1, "WIPE", 37},
};

}  // namespace VTX_PXK
