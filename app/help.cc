/*
 * Holds the built-in help pages as a constant table and writes one of them to standard output.
 * PrintHelp gets the text from FormatHelp, which picks a row by its key and has AppendPage lay it
 * out, with AppendUnderlined drawing the title and the headings. The text grows in one string
 * passed down by reference, so the order of the appends is the order on the page. A null part in a
 * row is left out together with its heading. Nothing here changes the table, so calls need no
 * setup and no order.
 */
#include "app/help.h"

#include <strings.h>
#include <cstdio>

namespace VTX_PXK {

namespace {

// GETHISMODE and SETHISMODE share one description.
constexpr char kHisModeDescription[] =
    "The GETHISMODE gets the Head in Sand mode of the device. The modes are developer, \n"
    "user and default. In developer mode, the device will NOT reset on a catastrophic error \n"
    "and will display an error code. In user mode, the device will reset on a catastrophic \n"
    "error. In default mode, the HIS mode is dependent on the security of the device and \n"
    "the OS loaded on it. On insecure devices, the default mode is developer mode. On secure \n"
    "devices, the default mode is user mode if a SFI is loaded and developer mode if a MFI \n"
    " is loaded.\n";

}  // namespace

// {key, title, synopsis, where, description, examples}
const HelpPage HelpTable[kHelpPageCount] = {
    {"PXK", "PXK Usage",
     "    PXK [-u<port>] [-g<GUID>] [-IG] [-W<password>] [-NP] [-FS] [-V<verbosity>] [-T <max connect timeout>] [-C <max command timeout>]        <command>\n"
     "\n"
     "-U<port>     specifies the USB port (e.g. -U4 specifies USB port 4)\n"
     "             Configuration with Porthaven.exe is required.\n"
     "-G<GUID>     specifies the device GUID. Cannot be combined with -U\n"
     "-IG          specifies that pxk will ignore the device GUID when connecting\n"
     "             to a device. Cannot be used with -U or -G options.\n"
     "-W<password> specifies the device password. If a password is required, but\n"
     "             not provided, the user will be prompted to enter the password.\n"
     "-NP          specifies that the operation should only procede if there is NO\n"
     "             password.  The operation will abort if a password is set.\n"
     "-FS          specifies that only a full speed RAMImage may be uploaded.\n"
     "-V<verbosity> specifies the level of information chatter. If ,<filename> is\n"
     "             specified, all output other than the progress will be sent to the\n"
     "             specified file.\n"
     "-SP          turns off all progress notifications.\n"
     "-T<max connect timeout> specifies a maximum conection timeout in ms.\n"
     "-C<max command timeout> specifies a maximum command timeout in ms.\n"
     "\n"
     "All of the above are optional.\n"
     "\n"
     "<command> is one of HELP, INFO, FLASHINFO, FILEINFO, LOAD, SAVEFS, CSAVEFS,\n"
     "WIPE, ERASE, READ, CREAD, WRITE, USBMS, NUKE, FRESH, HASHBOOTROM, CORVEL,\n"
     "GETLOG, READVERIFY.\n",
     "The PXK command is used to load firmware and\n"
     "assist VTX internal developers.\n"
     "\n"
     "Use PXK HELP <command> for more information.\n",
     nullptr, nullptr},
    {"INFO", "INFO Usage", "    INFO\n", nullptr,
     "The INFO command extracts and then displays a wealth of information\n"
     "about the device.\n",
     "The following command will display all known information about a device:\n"
     "    PXK INFO\n"},
    {"FLASHINFO", "FLASHINFO Usage", "    FLASHINFO\n", nullptr,
     "The FLASHINFO command extracts and then displays information about the flash\n",
     "The following command will display all known information about a device:\n"
     "    PXK FLASHINFO\n"},
    {"FILEINFO", "FILEINFO Usage", "    FILEINFO <filename>\n",
     "<filename> is a list of one or more space separated filenames\n",
     "The FILEINFO command extracts and then displays a wealth of information\n"
     "about the specified files.\n"
     "NOTE: specifying a verbosity level >= 3 will cause extra info to be displayed.\n",
     "The following command will display all known information about pcs1900.bin:\n"
     "    PXK FILEINFO pcs1900.bin\n"},
    {"LOAD", "LOAD Usage", "    LOAD [-P] [-F] [-Q] [-NC] <file1> [file2] [-v] \n",
     "-P specifies that existing UMP files on the device should be preserved when\n"
     "   loading additional UMP files. However, if a file being loaded has the same \n"
     "   name as an existing file, then it will still replace the existing file.\n"
     "\n"
     "-F Force loading DYR OS regardless of device OS block list\n"
     "\n"
     "-Q load TESK archive into alternative DYR OS Region\n"
     "\n"
     "-NC Corrupt alternative DYR OS Region\n"
     "\n"
     "<file1> is a valid, supported binary or an SFI file\n"
     "\n"
     "-V Verify CRC between device and file after loading\n",
     "The LOAD command loads the specified file(s) onto a device.\n"
     "If the new OS is larger than the the OS currently on a device, the entire\n"
     "device will be erased and the contents of the file system will be lost.\n"
     "If loading a new FS image any old data on the device is lost.\n"
     "There must be a valid OS on the device.\n",
     "The following command will load the firmware onto a device:\n"
     "    PXK LOAD gsm.bin\n"},
    {"WIPE", "WIPE Usage", "    WIPE [-F|-I]\n",
     "-F specifies that only the filesystem should be wiped.\n"
     "-I specifies that only the installer partition should be removed.\n"
     "If no option is specified, both the filesystem and OS are wiped.\n",
     "The WIPE command allows the filesystem\n"
     "or all the filesystem and OS regions of flash to be irreversibly erased.\n"
     "\n"
     "This command should be used when initially upgrading to the new loader\n"
     "to ensure that old (unrecognized) versions of applications are destroyed.\n",
     nullptr},
    {"HELP", "HELP Usage", "    HELP [<command>]\n", "<command> is the name of a command to get help for.\n",
     "The HELP command invokes the built-in help system.  With no options\n"
     "a generic help message is produced.  Help for a specific command can\n"
     "be obtained by specifying it as an option.\n"
     "\n"
     "If the output is not redirected to a file, the help system uses a \n"
     "built-in paging system.  Press any key at the <MORE> prompts.\n",
     "To get help on the LOAD command, try:\n"
     "    PXK HELP LOAD\n"
     "To get this help page, type:\n"
     "    PXK HELP HELP\n"},
    {"SAVEFS", "SAVEFS Usage", "    SAVEFS [-X] <filename>\n",
     "-X implies that a compressed save is done.\n"
     "   Only valid file system segments are output.\n",
     "The SAVEFS command saves the file system data from a device to\n"
     "the specified file. There must be a valid OS on the device.  Since this saves a\n"
     "plaintext copy of the data, it is only supported on insecure devices.  For secure\n"
     "devices, use the CSAVEFS variant which will save an encrypted file.\n",
     "The following command will save the file system data from a device to the file\n"
     "filesys.dmp:\n"
     "    PXK SAVEFS filesys.dmp\n"},
    {"ERASE", "ERASE Usage", "    ERASE <range>\n",
     "<range> specifies the flash region to be erased.\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The ERASE command erases flash sectors on a device.\n"
     "The INFO will provide all of the address information required to use this \n"
     "command. Note that address ranges must be sector size aligned.\n"
     "Please BE CAREFUL! If you don't know exactly what you are doing, use WIPE\n"
     "This command is not fully functional on secure devices\n",
     "The following command will erase the OS & filesystem (depends on flash size:\n"
     "    PXK ERASE 0x01010000-0x13FFFFF\n"
     "So will:\n"
     "    PXK ERASE 0x01010000,0x3F0000\n"},
    {"WRITE", "WRITE Usage",
     "    WRITE <range> [-B] <filename> [<offset>] [-V]\n"
     "    WRITE <start address> [-B] <filename> [<offset>] [-V]\n",
     "<range> specifies the flash region to be erased.\n"
     "If <start address> is specified, the length of file <filename> will be used.\n"
     "-B use this parameter when you want to data greater than 1GB.\n"
     "-V use this parameter to add CRC verification between the data from the file and data flashed on device.\n"
     "<offset> specifies the data location offset from the start of file <filename>\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The WRITE command writes data from a file to flash on a device.\n"
     "The start address must be the start of a sector and the length must be a\n"
     "multiple of 4 (for now). Each sector written will first be erased -- this\n"
     "means that writing to the first byte of a sector will cause the sector to be\n"
     "empty aside from the first byte.\n"
     "Please BE CAREFUL!\n"
     "This command is not fully functional on secure devices\n",
     "The following command will load data.bin, starting at first sector of the\n"
     "OS:\n"
     "    PXK WRITE 0x01010000 data.bin\n"
     "Assuming that data.bin is 145 bytes in length, so will:\n"
     "    PXK WRITE 0x01010000,0x91 data.bin\n"
     "And so will:\n"
     "    PXK WRITE 0x01010000-0x0x01010090 data.bin\n"
     "\n"
     "The following command will load 1024 bytes to flash (address 0x01023424),\n"
     "starting 200 bytes into data.bin:\n"
     "    PXK WRITE 0x01023424,0x400 data.bin 0xC8\n"},
    {"READ", "READ Usage", "    READ <range> [-A] [-B]<filename>\n",
     "<range> specifies the flash region to be read.\n"
     "-A specifies that the data should be appended to file <filename>.\n"
     "-B use this parameter when you want to read out data greater than 1GB.\n"
     "\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The READ command reads data from flash on a device and writes\n"
     "it to a file. The INFO should provide all of the address\n"
     "information required to use this command. If not, you shouldn't be using\n"
     "this command.  Since this saves a plaintext copy of the data, it is only\n"
     "supported on insecure devices.  For secure devices, use the CREAD\n"
     "variant which will save an encrypted file.  This command is not fully\n"
     "functional on secure devices.\n",
     "The following command will read a sector of the filesystem:\n"
     "    PXK READ 0x013F0000-0x013FFFFF dump.bin\n"},
    {"READVERIFY", "READVERIFY Usage", "    READVERIFY <range> <verifyValue>\n",
     "<range> specifies the flash region to be read and verified.\n"
     "\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The READVERIFY command reads data from flash on a device\n"
     "and verifies the contents of those blocks all match the specified \n"
     "<verifyValue>; returning an error if verification fails \n",
     "The following command will read a block and verify it is all 0's\n"
     "    PXK READVERIFY 2137,1 0x00\n"},
    {"CREAD", "CREAD Usage", "   Save an encrypted image of memory.  See READ for usage details\n", nullptr, nullptr,
     nullptr},
    {"CSAVEFS", "CSAVEFS Usage", "   Save an encrypted filesystem dump.  See SAVEFS for usage details\n", nullptr,
     nullptr, nullptr},
    {"NUKE", "NUKE Usage", "    NUKE [-A]\n",
     "-A specifies that the OS should be erased as well (requires password).\n",
     "The NUKE command erases all of the user's data off the device\n"
     "including the filesystem and the password.  This command is useful if a\n"
     "password is lost and one would like to make the device usable again at the\n"
     "expense of lost data.\n"
     "    PXK NUKE\n",
     nullptr},
    {"FRESH", "FRESH Usage", "    FRESH\n", nullptr,
     "The FRESH command puts the device into freshness seal.\n"
     "Namely, after sending this command, the battery will be turned off \n"
     "and a manual reset will be required to turn the device back on.\n",
     "    PXK FRESH\n"},
    {"HIS", "HIS Usage", "    HIS\n", nullptr,
     "The HIS puts the device into Head in Sand mode.  Namely, after sending\n"
     "this command, the device will reset on a catastrophic error instead of\n"
     "displaying an error code.\n",
     "    PXK HIS\n"},
    {"HOS", "HOS Usage", "    HOS\n", nullptr,
     "The HOS takes the device out of Head in Sand mode.  Namely, after sending\n"
     "this command, the device will NOT reset on a catastrophic error and will display an error code.\n",
     "    PXK HOS\n"},
    {"GETHISMODE", "GETHISMODE Usage", "    GETHISMODE\n", nullptr, kHisModeDescription, "    PXK GETHISMODE\n"},
    {"SETHISMODE", "SETHISMODE Usage", "    SETHISMODE\n", nullptr, kHisModeDescription,
     "    PXK SETHISMODE HIS\n"
     "    PXK SETHISMODE HOS\n"},
    {"USBMS", "USBMS Usage", "    USBMS [-i | -s | -c]\n",
     "-i: Returns current USBMS mode\n"
     "-s: Enables USBMS mode\n"
     "-c: Disables USBMS mode\n",
     "The USBMS command can be used to check or change USB Mass\n"
     "Storage mode on USBMS-capable devices\n",
     "The following command will return the current USBMS mode\n"
     "    PXK USBMS -i\n"
     "The following command will enable USBMS mode on USBMS-capable devices\n"
     "    PXK USBMS -s\n"
     "The following command will disable USBMS mode on USBMS-capable devices\n"
     "    PXK USBMS -c\n"},
    {"HASHBOOTROM", "HASHBOOTROM Usage", "    HASHBOOTROM [<filename1> [<filename2>]]\n", nullptr,
     "The HASHBOOTROM command connects to a device and calculates a SHA-1 hash\n"
     "signature of the bootrom.  Optionally it can hash a specified bootrom file\n"
     "against the HWV on the device or against a provided HWV file.\n"
     "The provided bootrom file may be a BIN file or a valid bootrom contained in a SFI\n",
     "The following command will hash the file using the HWV from the connected device\n"
     "    PXK HASHBOOTROM bootromfile.bin\n"
     "The following command will hash the file using the specified HWV file\n"
     "    PXK HASHBOOTROM bootromfile.bin hwvfile.hwv\n"},
    {"GETLOG", "GETLOG Usage", "    GETLOG [filename]\n",
     "[filename] specifies that the Bessart log should be written to file [filename].\n"
     " If not specified then c:\\log.bug is assumed.\n"
     "\n",
     "The GETLOG command reads the Bessart log for debug RAMImages.\n",
     "The following command will read the Bessart log to file bug.bug:\n"
     "    PXK GETLOG bug.log\n"},
    {"CREAD", "CREAD Usage", "   Save an encrypted image of memory.  See READ for usage details\n", nullptr, nullptr,
     nullptr},
    {"CORVEL", "CORVEL Usage", "    CORVEL [-o] <subcommand> [<arguments>]\n",
     "-o specifies use of old-style Corvel communication (through the OS).\n"
     "\n"
     "<subcommand> is one of the following Corvel commands:\n"
     "    INFO\n"
     "    LOAD [-f] <corvel binary file>\n"
     "    DOBBET <Dobbet script file>\n"
     "    ERASE <range>\n"
     "    WRITE <range> <filename>\n"
     "    WRITE <start address> <filename>\n"
     "    READ <range> <filename>\n"
     "    LOCKSTATUS\n"
     "    RESETLOG\n"
     "    MEMTEST [<string>]\n"
     "    WIPE\n",
     "The CORVEL command accesses a set of sub-commands for Corvel\n"
     "operations.  LOAD, ERASE, WRITE and READ behave similarly to\n"
     "the standard PXK commands.\n"
     "DOBBET accepts a text file of line-delimited Dobbet command/response pairs.\n"
     "LOCKSTATUS checks the status of Corvel's flash lock state for Ostrel devices only.\n"
     "INFO command reports info on the loaded Corvel binary.\n"
     "RESETLOG command dumps the Corvel reset log.\n"
     "MEMTEST command loads the memory test kernel and sends out each character in the string and prints the response.\n"
     "    If the string is not specified then MEMTEST enters interactive mode.\n"
     "WIPE erases all erasable sections of Corvel.\n"
     "\n"
     "Use PXK HELP CORVEL <subcommand> for help with specific subcommands.\n",
     "The following command will load a Corvel binary\n"
     "    PXK CORVEL LOAD corvelbinary.bin\n"},
    {"CORVEL_LOAD", "CORVEL LOAD Usage", "    CORVEL LOAD [-f] <filename>\n",
     "-f will force a load even is PXK can determine if <filename> is the same as the\n"
     "   load already in the Corvel flash.\n"
     "<filename> is a valid VTX Corvel binary.\n",
     "The LOAD command loads the specified Corvel binary onto a\n"
     "device. It replaces the previous binary on the device.  This command also\n"
     "performs any final completion commands (embedded as a Dobbet script within\n"
     "the binary) required by the radio's maker to make Corvel function.\n",
     "The following command will load and set up the firmware for Corvel:\n"
     "    PXK CORVEL LOAD corvelbinary.bin\n"},
    {"CORVEL_DOBBET", "CORVEL DOBBET Usage", "    CORVEL DOBBET [-f <filename>] [-q]\n",
     "<filename> is a Dobbet script\n",
     "The DOBBET command provides a method of running Dobbet scripts\n"
     "on Corvel.  A script text file must be a set of line-delimited\n"
     "command/response pairs.  In general, odd lines of the file are\n"
     "Dobbet commands, and even lines are responses.\n"
     "A blank response line indicates that the response can be ignored.\n"
     "A sample script might look this:\n"
     "\n"
     "    PRO RES\n"
     "    PRO RES : PASSED\n"
     "    PHO SUB\n"
     "    PHO SUB\n"
     "    RES\n",
     "The following command will execute the script 'test.scr'\n"
     "    PXK CORVEL DOBBET test.scr \n"},
    {"CORVEL_INFO", "CORVEL INFO Usage", "    CORVEL INFO\n", nullptr,
     "The INFO command extracts and then displays information on\n"
     "the corvel kernel currently loaded.\n",
     "The following command will display all known information about a device:\n"
     "    PXK CORVEL INFO\n"},
    {"CORVEL_ERASE", "CORVEL ERASE Usage", "    CORVEL ERASE <range>\n",
     "<range> specifies the Corvel flash region to be erased.\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The ERASE command erases sectors in Corvel's flash.\n"
     "THIS SHOULD ONLY BE USED IF YOU KNOW WHAT YOU ARE DOING!!!\n"
     "Please note that erasing one byte of a sector will cause an entire\n"
     "sector to be erased.\n",
     "The following command will erase the whole corvel flash:\n"
     "    PXK CORVEL ERASE 0x000000-0x3FFFFF\n"},
    {"CORVEL_WRITE", "CORVEL WRITE Usage",
     "    CORVEL WRITE <range> <filename>\n"
     "    CORVEL WRITE <start address> <filename>\n",
     "<range> specifies the flash region to be written.\n"
     "If <start address> is specified, the length of file <filename> will be used.\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The WRITE command writes data from a file to flash on a device.\n"
     "THIS SHOULD ONLY BE USED IF YOU KNOW WHAT YOU ARE DOING!!!\n"
     "The start address must be the start of a sector and the length must be a\n"
     "multiple of 4 (for now). Each sector written will first be erased -- this\n"
     "means that writing to the first byte of a sector will cause the sector to be\n"
     "empty aside from the first byte.\n",
     "The following command will load data.bin, starting at first sector of flash\n"
     "    PXK CORVEL WRITE 0x000000 data.bin\n"
     "Assuming that data.bin is 145 bytes in length, so will:\n"
     "    PXK CORVEL WRITE 0x000000,0x91 data.bin\n"
     "And so will:\n"
     "    PXK CORVEL WRITE 0x000000-0x000090 data.bin\n"},
    {"CORVEL_READ", "CORVEL READ Usage", "    CORVEL READ <range> [-A] <filename>\n",
     "<range> specifies the flash region to be read.\n"
     "\n"
     "Please type PXK alone for the definition of <range>.\n",
     "The READ command reads data from flash on a device and writes\n"
     "it to a file.  The address specified should be relative to address 0.\n"
     "THIS SHOULD ONLY BE USED IF YOU KNOW WHAT YOU ARE DOING!!!\n",
     "The following command will read the entire flash:\n"
     "    PXK CORVEL READ 0x000000-0x3fffff dump.bin\n"},
    {"CORVEL_LOCKSTATUS", "CORVEL LOCKSTATUS Usage", "    CORVEL LOCKSTATUS\n", nullptr,
     "This command is for Ostrel devices only.\n"
     "This command checks the flash lock status of Corvel.  This is used to detect\n"
     "hardware problems with D501 during manufacture.\n",
     "The following command will check the lock status:\n"
     "    PXK CORVEL LOCKSTATUS\n"},
    {"CORVEL_RESETLOG", "CORVEL RESETLOG Usage", "    CORVEL RESETLOG\n", nullptr,
     "This command reads the reset log sector of Corvel's flash, parses the\n"
     "contents, and dumps the information to standard output.\n",
     "The following command will dump the Corvel reset log:\n"
     "    PXK CORVEL RESETLOG\n"},
    {"CORVEL_MEMTEST", "CORVEL MEMTEST Usage", "    CORVEL MEMTEST [<string>]\n", nullptr,
     "This command loads the memory test kernel and sends out each character in the \n"
     "string and prints the response from Corvel to standard output.\n"
     "If the string is not specified then MEMTEST enters interactive mode.\n",
     "The following command will run a memory test:\n"
     "    PXK CORVEL MEMTEST 1\n"},
    {"CORVEL_WIPE", "CORVEL WIPE Usage", "    CORVEL WIPE\n", nullptr,
     "This command loads erases all erasable sections of the Corvel flash. \n",
     "The following command will erase Corvel flash.\n"
     "    PXK CORVEL WIPE 1\n"},
};

namespace {

// The text, a line break, then as many `mark` characters as the text has, then a line break.
void AppendUnderlined(std::string& out, const char* text, char mark) {
  // The copy gives the length for the mark row below. A std::string cannot be built from null, so
  // `text` must be a real string. AppendPage keeps to that: it passes a title, which each row of
  // the table has, or one of its own literal headings.
  std::string line(text);
  out += line;
  out += '\n';
  // The length comes from the copy, not from the growing output, and leaves out the line break:
  // "INFO Usage" gets 10 '=' characters and "Where:" gets 6 '-' characters. It counts bytes, so
  // the row fits the text as long as each character takes one byte and one column, as in the plain
  // ASCII titles and headings used here. A title with accented UTF-8 letters would get too long a
  // row.
  out.append(line.size(), mark);
  out += '\n';
}

// Lays out one page behind whatever `out` already holds. The title is the one part it needs, as it
// is used without a null check; synopsis, where, description and examples may each be null. The
// CREAD page has just a title and a synopsis, so it comes out as "CREAD Usage", 11 '=' characters,
// the synopsis line and one empty line.
void AppendPage(std::string& out, const HelpPage& page) {
  AppendUnderlined(out, page.title, '=');
  // The synopsis stands right under the title's underline and has no heading, which is why it is
  // not one of the blocks below. Its indent is part of the table's text. The check is needed
  // because appending a null pointer to a string is not allowed.
  if (page.synopsis != nullptr) {
    out += page.synopsis;
    // The synopsis texts in the table end in a line break of their own, so this one makes an empty
    // line. A synopsis of two lines, such as that of WRITE, works the same way, as only its end
    // matters here.
    out += '\n';
  }
  // Pairs each heading with its part of the page so that the loop can treat them alike; the order
  // here is the order on the page. The pointers are borrowed from the row and nothing is copied. A
  // further block would need a new field in HelpPage and a pair here. With the field added last,
  // rows that give no value for it get null and so skip the block.
  const struct {
    const char* heading;
    const char* text;
  } blocks[] = {{"Where:", page.where}, {"Description:", page.description}, {"Examples:", page.examples}};
  for (const auto& block : blocks) {
    // This comes before the spacing and the heading, so a part the page lacks leaves no trace.
    // INFO has no Where text, so its page goes from the synopsis straight to Description and then
    // Examples.
    if (block.text == nullptr) continue;
    // Sets the block off from what stands above it. After a text that ends in one line break, that
    // break, the one added behind the text and these two make three empty lines, as between the
    // INFO synopsis and its Description heading.
    out += "\n\n";
    AppendUnderlined(out, block.heading, '-');
    out += block.text;
    // Added whatever the text ends with: a text with its own final line break is followed by an
    // empty line, and one without it would still be closed. As this follows the last block too, a
    // page with examples ends in an empty line.
    out += '\n';
  }
}

}  // namespace

// Builds the text in memory and writes nothing, so it can be had without touching standard output.
// There are three ways out: null gives row 0, a key found in rows 1 to 34 gives that row, and
// another key gives a line that names it. The result is the caller's own string and is never
// empty. An unknown key shows only in the wording, as there is no result code for it.
std::string FormatHelp(const char* key) {
  std::string out;
  // Null has to be settled first, since strcasecmp and the append of the key below both need a
  // real string. This is also the only way to the general page: the search starts at row 1, so
  // "PXK", the key of row 0, ends in the "not found" line. Row 0 must therefore stay the general
  // page if the table is reordered.
  if (key == nullptr) {
    AppendPage(out, HelpTable[0]);
    return out;
  }
  // Searches from the top, and the first match wins. Order therefore matters only where a key
  // stands twice: CREAD is in rows 12 and 23 with the same text, and row 12 answers. The count is
  // also the size of the table, so it has to change together with the rows. With fewer rows
  // written than counted, the rest would hold null keys, which the comparison cannot take.
  for (int row = 1; row < kHelpPageCount; ++row) {
    // The whole key has to match, with upper and lower case taken as equal. "load" finds LOAD,
    // "LOA" finds nothing, and "CORVEL" finds its own row and not CORVEL_LOAD. A sub-command needs
    // the underscore: "corvel_load" is found, but "CORVEL LOAD" with a space, as the page itself
    // shows it, is not. A caller with two separate words has to join them with '_' first.
    if (strcasecmp(key, HelpTable[row].key) == 0) {
      AppendPage(out, HelpTable[row]);
      // Leaving here keeps the "not found" line, and a later row with the same key, from being
      // added behind the page.
      return out;
    }
  }
  // Reached when no row matched, with the output still empty. The key goes in as the caller gave
  // it, case kept: "Foo" gives "Help for Foo not found.", followed by the hint. The hint relies on
  // the HELP key in row 6, so renaming that key means changing this text as well.
  out += "Help for ";
  out += key;
  out += " not found.  Try PXK HELP HELP for more details\n";
  return out;
}

// Formats everything first and writes afterwards, so if memory runs out while the text is built,
// the exception leaves before any part of the page has been written. The key is passed on
// unchecked because FormatHelp deals with null. An unknown key takes the same path as a known one,
// and the caller is not told the difference.
void PrintHelp(const char* key) {
  const std::string text = FormatHelp(key);
  // Written by length and not as a format string, so a '%' in the caller's key comes out as it
  // stands instead of being read as a conversion. The element size of 1 makes the count a number
  // of bytes.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Standard output is usually buffered in blocks when it goes to a file or a pipe. Without the
  // flush the page could come out after text written to the same place by another route, or be
  // lost if the process ended abruptly.
  std::fflush(stdout);
}

}  // namespace VTX_PXK
