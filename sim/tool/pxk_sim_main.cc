// pxk-sim: creates simulated device files from profiles and shows them.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "sim/fault_script.h"
#include "sim/le_bytes.h"
#include "sim/link_model.h"
#include "sim/loader_catalog.h"
#include "sim/sim_profiles.h"

using namespace VTX_PXK::sim;

namespace {

// Help prints this text on standard output and returns 0, while Usage prints the same text on
// standard error and returns 2, so a script can tell a request for help from a mistyped command.
const char kUsage[] =
    "pxk-sim: makes and inspects simulated devices for pxk.\n"
    "\n"
    "usage: pxk-sim profiles                  the device models to start from, and what each needs\n"
    "       pxk-sim create FILE PROFILE [--password TEXT] [--flash-size BYTES] [--serial N] [--guid GUID]\n"
    "                      [--hub ADDRESS] [--start-mode bootrom|os] [--ram-image FILE]... [--fault LINE]...\n"
    "                      [--link usb2|KEY=VALUE]... [--force]\n"
    "       pxk-sim show FILE [--flash [START [LENGTH]]] [--history] [--action-log] [--debug-log]\n"
    "       pxk-sim fault FILE LINE           adds a scripted fault (see: pxk-sim help faults)\n"
    "       pxk-sim clear-faults FILE\n"
    "       pxk-sim set FILE loader.NAME VALUE   a RAM-loader value; VALUE - removes it\n"
    "       pxk-sim debug-log FILE LOGFILE    the device holds LOGFILE as its debug log\n"
    "       pxk-sim add-ump FILE NAME FIRST LAST SIZE   a UMP partition the loader reports\n"
    "       pxk-sim help [faults|link]        this text, the fault lines, or the link model\n"
    "\n"
    "The commands that change FILE (all but show) refuse it while a program\n"
    "uses the device, and change nothing: run them again when it has ended.\n"
    "\n"
    "create: every new device gets its own serial number (random unless --serial\n"
    "is given), and from it its GUID {7E5A....-0000-4000-8000-<serial in hex>}\n"
    "and hub address USB#SIM#<serial>; --guid and --hub set them outright.\n"
    "Profiles with a device password need --password TEXT (run pxk on them with\n"
    "-wTEXT), and the others refuse it; the eMMC profiles take --flash-size BYTES\n"
    "(whole 512 KiB blocks, 128 MiB to 1 TiB; the file system fills the blocks\n"
    "after the OS's; unwritten flash takes no room on disk). --link sets the\n"
    "link model (below); pxk-sim show prints it.\n"
    "\n"
    "Offer devices to pxk with PXK_SIM_DEVICES=FILE[:FILE...]; pick one with\n"
    "-g<GUID>, or with -u<port> through the hub addresses mapped in the registry\n"
    "file named by PXK_REGISTRY.\n";

// The text opens with an empty line so that Help can print it straight after kUsage. For "help
// link" alone Help skips that first character with kLinkHelp + 1, so taking the newline away would
// cut the first letter of the heading there.
const char kLinkHelp[] =
    "\n"
    "Link model (create --link ...): the device keeps a modelled clock. Every\n"
    "exchange (one host packet and its replies) costs the latency, every byte on\n"
    "the wire costs 1/bandwidth, and every flash program, erase and CRC check\n"
    "costs its size over the flash kind's rate; packet sets both channels'\n"
    "packet size. The time is counted on the modelled clock only: replies still\n"
    "go out at once, so a run is as fast as without a model, and the modelled\n"
    "time is exact and repeatable however loaded the host is (the benchmarks\n"
    "read it). Settings, after an optional usb2 (USB 2.0 high speed: 40,000,000\n"
    "bytes/s, 125 us, 16 KiB packets and typical flash rates), each KEY=VALUE:\n"
    "    bandwidth=B       bytes per second, both directions together (0: no model)\n"
    "    latency_us=U      microseconds per exchange\n"
    "    packet=P          packet size in bytes (0: the device file's)\n"
    "    KIND.program=R, KIND.erase=R, KIND.crc=R\n"
    "                      flash rates in bytes per second for KIND nor, nand or emmc\n"
    "e.g. pxk-sim create dev.pxksim emmc --link usb2 --link latency_us=0\n";

/// The fault lines and what each kind does, from the parser's own table.
std::string FaultHelp() {
  std::string text =
      "Fault lines (pxk-sim fault FILE LINE, or create ... --fault LINE):\n"
      "\n"
      "    KIND [n=N] [count=K] [cmd=C] [channel=I] [other KEY=VALUE ...]\n"
      "\n"
      "Each fault counts the events of its class that match cmd and channel, from 1,\n"
      "afresh every time a pxk run starts:\n"
      "    n=N        the first matching event it fires on (default 1)\n"
      "    count=K    how many matching events in a row it affects (default 1; 0 = all from n on)\n"
      "    cmd=C      only requests with this command code (0x.. allowed)\n"
      "    channel=I  only this channel: 0 boot loader, 1 RAM loader, 2 nuke, 3 corvel, 4 UPL\n";
  // The order here is the order of the sections in the help. A fault kind is listed only if its
  // group has a row in this table, so a new FaultGroup value needs a row too.
  const struct {
    FaultGroup group;
    const char* title;
  } groups[] = {{FaultGroup::kReply, "On the replies the device is about to send:"},
                {FaultGroup::kLoaderReply, "RAM-loader replies only:"},
                {FaultGroup::kOther, "Other events:"}};
  // The kind table is walked once for each group, so kinds of one group stay together in the
  // table's own order even where the table mixes groups.
  for (const auto& g : groups) {
    text += (g.group == FaultGroup::kReply ? "\n" : "") + std::string(g.title) + "\n";
    for (const FaultKindInfo& k : FaultKinds()) {
      if (k.group != g.group) continue;
      const std::string usage = std::string("    ") + k.usage;
      std::string help = k.help;
      // Further lines of a help text are indented to column 30, under the first. After the
      // insertion `at` moves past the 30 spaces, so the search goes on in the text that was behind
      // the newline.
      for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
        help.insert(at + 1, std::string(30, ' ')), at += 30;
      // A usage of up to 29 characters, its four leading spaces included, shares the line with its
      // help: 14 characters get 16 spaces of padding. From 30 on there is no room for a gap, so
      // the help starts on the next line, at the same column.
      if (usage.size() < 30)
        text += usage + std::string(30 - usage.size(), ' ') + help + "\n";
      else
        text += usage + "\n" + std::string(30, ' ') + help + "\n";
    }
  }
  text +=
      "\n"
      "Examples:\n"
      "    pxk-sim fault dev.pxksim 'drop n=3'\n"
      "    pxk-sim fault dev.pxksim 'nak status=0x10 cmd=0x12 channel=1'\n"
      "    pxk-sim fault dev.pxksim 'detach order=disconnect_first reattach=500 n=2'\n";
  return text;
}

/// A command line the tool does not understand: the usage on standard error, 2.
int Usage() {
  fputs(kUsage, stderr);
  // 2 stands for a command line that was not understood; commands that fail at their work return
  // 1.
  return 2;
}

// Also serves a call without any command, where argc is below 3 and the full text comes out with
// 0. A topic other than faults or link is a usage error.
int Help(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[2]) == "faults") {
    fputs(FaultHelp().c_str(), stdout);
    return 0;
  }
  if (argc >= 3 && std::string(argv[2]) == "link") {
    fputs(kLinkHelp + 1, stdout);
    return 0;
  }
  if (argc >= 3) return Usage();
  fputs(kUsage, stdout);
  fputs(kLinkHelp, stdout);
  return 0;
}

// Reads the whole of `s` as an unsigned number and writes `*v` only on success; Show depends on
// that to keep its default start and length. Base 0 takes the C prefixes, so "0x10" is 16 and
// "010" is 8.
bool Number(const char* s, uint64_t* v) {
  // strtoull sets errno on overflow but does not reset it on success, so an old error would
  // otherwise refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long r = strtoull(s, &end, 0);
  // An empty string, an overflow and trailing characters such as "12k" are refused. The first
  // character is tested for '-' because strtoull takes "-1" without an error and gives
  // 18446744073709551615.
  if (!*s || errno || !end || *end || s[0] == '-') return false;
  *v = r;
  return true;
}

/// A byte count as a person reads it: "16 MiB", "2 KiB", "1208 bytes".
std::string Size(uint64_t n) {
  // The larger units are used only when they divide the count exactly, so nothing is rounded: 1536
  // stays "1536 bytes", 2048 is "2 KiB" and 1 GiB is "1024 MiB".
  const unsigned long long v = n;
  char buf[48];
  // Zero is a multiple of every unit; the lower bound sends it on to "0 bytes".
  if (v >= (1u << 20) && v % (1u << 20) == 0)
    snprintf(buf, sizeof(buf), "%llu MiB", v >> 20);
  else if (v >= 1024 && v % 1024 == 0)
    snprintf(buf, sizeof(buf), "%llu KiB", v >> 10);
  else
    snprintf(buf, sizeof(buf), "%llu bytes", v);
  return buf;
}

// Prints rows of 16 bytes in hex with their text beside them. `address` only labels the rows and
// does not select data, so the caller passes a pointer to the first byte it wants shown. With n of
// 0 nothing is printed.
void HexDump(const uint8_t* data, size_t n, uint64_t address) {
  for (size_t row = 0; row < n; row += 16) {
    printf("  %08llX ", static_cast<unsigned long long>(address) + row);
    // A short last row is filled with blanks of the same width, so its text column stays in line:
    // 20 bytes give a second row of 4 values and 12 blanks.
    for (size_t i = 0; i < 16; ++i) {
      if (row + i < n)
        printf(" %02X", data[row + i]);
      else
        printf("   ");
    }
    printf("  ");
    for (size_t i = 0; i < 16 && row + i < n; ++i) {
      uint8_t c = data[row + i];
      // Only printable ASCII is shown as it is; control bytes and bytes from 127 up become a dot,
      // so dumped data cannot send control codes to the terminal.
      putchar(c >= 32 && c < 127 ? c : '.');
    }
    putchar('\n');
  }
}

int Profiles() {
  printf("Profiles (pxk-sim create FILE PROFILE [options]):\n");
  for (const SimProfile& p : SimProfiles()) {
    printf("  %-14s %s\n", p.name, p.description);
    // The empty name fills the first column, which keeps the notes under the description.
    printf("  %-14s %s\n", "", p.needsPassword ? "needs --password TEXT; run pxk with -wTEXT" : "needs no options");
    if (p.takesFlashSize) printf("  %-14s %s\n", "", "takes --flash-size BYTES");
  }
  printf(
      "Every profile takes --serial, --guid, --hub, --start-mode, --ram-image, --fault and --link\n"
      "(see pxk-sim help).\n");
  return 0;
}

/// The lock of a device's files, held while pxk-sim changes them: the one
/// a program using the device holds from its first channel to its end, so
/// that neither writes its own copy over the other's change.
class DeviceLock {
 public:
  DeviceLock() = default;
  // A copy would close the same descriptor a second time and end the hold early, so there are
  // none.
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock() {
    // The lock lasts as long as the descriptor is open. After a failed Take, or with no Take at
    // all, fd_ is negative and there is nothing to close. The lock file itself stays on disk.
    if (fd_ >= 0) close(fd_);
  }

  /// Takes it without waiting (a run can hold a device for long); false,
  /// with a line naming the device and the cause, while a program uses the
  /// device or where the lock cannot be taken.
  bool Take(const std::string& path) {
    std::string why;
    // To be called once for each object: a second call would overwrite fd_ and leave the first
    // descriptor open. An empty `why` after a failure means that another program holds the lock;
    // otherwise it carries the cause.
    fd_ = SimDeviceFile::TakeLock(path, &why);
    if (fd_ < 0) {
      if (why.empty())
        fprintf(stderr, "pxk-sim: %s is in use by another program (it holds %s): nothing changed\n", path.c_str(),
                SimDeviceFile::LockPath(path).c_str());
      else
        fprintf(stderr, "pxk-sim: %s: %s: nothing changed\n", path.c_str(), why.c_str());
      return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
};

/// Changes the device file `path` with `edit` under the device's lock: read
/// and written while no program uses the device, so that a change is kept,
/// or refused with nothing written.
int ChangeDevice(const std::string& path, const std::function<void(SimDeviceFile&)>& edit) {
  // No lock file is made beside a name that holds no device.
  if (access(path.c_str(), F_OK) != 0) {
    // errno is still the one access set, as no other call comes between.
    fprintf(stderr, "pxk-sim: cannot read %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  // Taken before Load and held until the function returns, so reading, editing and saving are one
  // step to other programs that take the lock. Loading first could bring in a state that a
  // finishing run then replaces, and Save would undo that run's work.
  DeviceLock lock;
  if (!lock.Take(path)) return 1;
  SimDeviceFile d;
  std::string error;
  if (!d.Load(path, &error)) {
    fprintf(stderr, "pxk-sim: %s\n", error.c_str());
    return 1;
  }
  // `edit` has no way to report a failure, so callers check their arguments before they come here.
  // Whatever it leaves in `d` is saved.
  edit(d);
  if (!d.Save(path, false, &error)) {
    fprintf(stderr, "pxk-sim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

/// Whether each of `paths` (the files of one device) has a name its folder
/// takes; where one does not, a line says so.
bool NamesFit(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    // The folder is what stands before the last slash: "." for "dev.pxksim", "/" for "/dev.pxksim"
    // and "a" for "a/dev.pxksim".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // pathconf gives -1 when the folder has no fixed limit or cannot be asked, for instance
    // because it does not exist; NAME_MAX is then the limit used below.
    const long most = pathconf(folder.c_str(), _PC_NAME_MAX);
    // Only the last part of the path counts against the limit: "a/dev.pxksim" has 12 characters
    // and its slash at 1, which leaves 10.
    const size_t name = path.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (name > static_cast<size_t>(most > 0 ? most : NAME_MAX)) {
      // No system call has failed here, so the error text is picked by hand rather than taken from
      // errno.
      fprintf(stderr, "pxk-sim: cannot make %s: %s\n", path.c_str(), strerror(ENAMETOOLONG));
      return false;
    }
  }
  return true;
}

/// A serial number for a new device: random, so devices made from one
/// profile differ in GUID and hub address.
bool FreshSerial(uint32_t* serial) {
  // Three bytes give a number up to 0xFFFFFF. The remainder by 0xFFFFFE plus 1 brings it into 1 to
  // 0xFFFFFE, so neither 0 nor 0xFFFFFF is ever drawn: 0 becomes 1 and 0xFFFFFF becomes 2.
  uint8_t b[3];
  if (RAND_bytes(b, sizeof(b)) != 1) return false;
  *serial = 1 + ((uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]) % 0xFFFFFEu);
  return true;
}

// Works in a fixed order: read and check the options, build the device in memory, check the file
// names, take the lock, and save. Nothing is written before the lock is taken, so a wrong option,
// an unknown link setting or a profile that is refused leaves the folder untouched.
int Create(int argc, char** argv) {
  if (argc < 4) return Usage();
  std::string path = argv[2], profile = argv[3];
  ProfileOptions o;
  // Drawn before the options are read, so that --serial simply replaces it.
  if (!FreshSerial(&o.serial)) {
    fprintf(stderr, "pxk-sim: no random bytes for the serial number\n");
    return 1;
  }
  std::vector<std::string> faults, link;
  bool force = false;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    // Moves `i` on to the option's value, or gives null when the option is the last word. A null
    // makes the condition false; no later branch matches the same name, so the chain ends in the
    // usage.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    uint64_t n = 0;
    if (a == "--force") {
      force = true;
    } else if (a == "--serial" && (v = value()) && Number(v, &n) && n <= 0xFFFFFFFFu) {
      // A --serial value that is no number or needs more than 32 bits fails the condition above
      // and ends in the usage with 2. Zero is accepted here, although FreshSerial does not draw
      // it.
      o.serial = static_cast<uint32_t>(n);
    } else if (a == "--password" && (v = value())) {
      o.password = v;
    } else if (a == "--flash-size" && (v = value())) {
      // A bad size gets a message of its own and 1, unlike a bad serial number. Only zero and text
      // that is no number are refused at this point.
      if (!Number(v, &n) || n == 0) {
        fprintf(stderr, "pxk-sim: --flash-size needs a byte count above 0, not '%s'\n", v);
        return 1;
      }
      o.flashSize = n;
    } else if (a == "--link" && (v = value())) {
      // "usb2" starts the model from USB 2.0 figures, wherever it is given.
      if (std::string(v) == "usb2")
        link.insert(link.begin(), v);
      else
        link.push_back(v);
    } else if (a == "--guid" && (v = value())) {
      o.guid = v;
    } else if (a == "--hub" && (v = value())) {
      o.hubAddress = v;
    } else if (a == "--start-mode" && (v = value())) {
      o.startMode = v;
    } else if (a == "--ram-image" && (v = value())) {
      std::string bytes, why;
      if (!ReadWholeFile(v, &bytes, &why)) {
        fprintf(stderr, "pxk-sim: cannot read %s: %s\n", v, why.c_str());
        return 1;
      }
      // Only the SHA-1 digest of the image goes into the device, not its bytes; Show later looks
      // the digest up among the known loaders to print a file name.
      o.ramImageDigests.push_back(Sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    } else if (a == "--fault" && (v = value())) {
      // The line is parsed by a throwaway script just to find errors early. What is stored is the
      // text itself, as EditFaults does too.
      FaultScript check;
      std::string error;
      if (!check.Add(v, &error)) {
        fprintf(stderr, "pxk-sim: %s\n", error.c_str());
        return 1;
      }
      faults.push_back(v);
    } else {
      return Usage();
    }
  }
  struct stat st;
  // stat follows symbolic links, so a link to an existing file counts as existing and needs
  // --force.
  if (!force && stat(path.c_str(), &st) == 0) {
    fprintf(stderr, "pxk-sim: %s exists (use --force to replace it)\n", path.c_str());
    return 1;
  }
  // A name that matches no profile passes this loop and is left to MakeProfileDevice. An empty
  // --password text counts as none given.
  for (const SimProfile& p : SimProfiles()) {
    if (profile == p.name && !p.needsPassword && !o.password.empty()) {
      fprintf(stderr, "pxk-sim: profile '%s' does not take --password (it has no device password)\n", p.name);
      return 1;
    }
  }
  SimDeviceFile d;
  std::string error;
  if (!MakeProfileDevice(profile, o, &d, &error)) {
    fprintf(stderr, "pxk-sim: %s\n", error.c_str());
    return 1;
  }
  d.faults = faults;
  if (!link.empty()) {
    // The settings are joined with spaces in the order of `link`, where usb2 was put in front:
    // "--link latency_us=0 --link usb2" becomes "usb2 latency_us=0", so the single setting comes
    // after the defaults it changes.
    std::string text;
    for (const std::string& setting : link) text += (text.empty() ? "" : " ") + setting;
    // Parsed only to refuse bad settings before anything is written; the device keeps the text,
    // which Show parses again.
    LinkModel model;
    if (!LinkModel::Parse(text, &model, &error)) {
      fprintf(stderr, "pxk-sim: %s\n", error.c_str());
      return 1;
    }
    d.link = text;
  }
  // The number ties the flash file to this device file: a flash file of a
  // device it replaces (or one left beside a name made anew) is not its own.
  uint8_t id[8];
  if (RAND_bytes(id, sizeof(id)) != 1) {
    fprintf(stderr, "pxk-sim: no random bytes for the flash file number\n");
    return 1;
  }
  uint64_t fileId = 0;
  // Each step shifts the number by one byte, so the first random byte ends up on top. The lowest
  // bit is then set, which makes the number odd and so never zero.
  for (uint8_t b : id) fileId = fileId << 8 | b;
  d.contents.SetFileId(fileId | 1);
  d.AddHistory("created from profile " + profile);
  // Every file the device needs is named before any is written; a create
  // that fails leaves the folder as it was (Save puts the old description
  // back, and a lock file made for the new device goes).
  const std::string lockPath = SimDeviceFile::LockPath(path);
  if (!NamesFit({path, SimDeviceFile::ContentsPath(path), lockPath})) return 1;
  // Asked before Take, which may make the lock file. lstat also counts a symbolic link that leads
  // nowhere as present, so the cleanup below does not delete an entry that was there before.
  const bool hadLockFile = lstat(lockPath.c_str(), &st) == 0;
  DeviceLock lock;
  if (!lock.Take(path)) return 1;
  if (!d.Save(path, true, &error)) {
    // Done while `lock` still holds the descriptor; it closes only when the function returns.
    if (!hadLockFile) unlink(lockPath.c_str());
    fprintf(stderr, "pxk-sim: %s\n", error.c_str());
    return 1;
  }
  printf("Created %s (%s, %s, GUID %s, hub address %s)\n", path.c_str(), profile.c_str(), d.model.c_str(),
         d.guid.c_str(), d.hubAddress.c_str());
  return 0;
}

// Prints a report and changes nothing, so it takes no lock and also works while a program uses the
// device. The device is loaded before the options are read, so an unreadable file is reported
// ahead of an unknown option.
int Show(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string path = argv[2];
  SimDeviceFile d;
  std::string error;
  if (!d.Load(path, &error)) {
    fprintf(stderr, "pxk-sim: %s\n", error.c_str());
    return 1;
  }
  bool flash = false, history = false, actionLog = false, debugLog = false, dump = false;
  uint64_t start = 0, length = 256;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--flash") {
      flash = true;
      // The next word is taken only if it is a number. In "--flash --history" it is not, so
      // --history is left for the next round; "--flash 0x1000 64" sets start to 4096 and length to
      // 64. Without a start there is no dump, and --flash lists all the ranges in use instead.
      if (i + 1 < argc && Number(argv[i + 1], &start)) {
        dump = true;
        ++i;
        if (i + 1 < argc && Number(argv[i + 1], &length)) ++i;
      }
    } else if (a == "--history") {
      history = true;
    } else if (a == "--action-log") {
      actionLog = true;
    } else if (a == "--debug-log") {
      debugLog = true;
    } else {
      return Usage();
    }
  }
  // Stays empty when the file names a profile this program does not have; the report then shows
  // the name alone.
  const char* description = "";
  for (const SimProfile& p : SimProfiles())
    if (d.profile == p.name) description = p.description;
  printf("Device file:   %s\n", path.c_str());
  if (*description)
    printf("Profile:       %s (%s)\n", d.profile.c_str(), description);
  else
    printf("Profile:       %s\n", d.profile.c_str());
  printf("Model:         %s, named \"%s\"\n", d.model.c_str(), d.deviceName.c_str());
  printf("GUID:          %s   (pick it with pxk -g%s)\n", d.guid.c_str(), d.guid.c_str());
  printf("Hub address:   %s   (map it to a port for pxk -u)\n", d.hubAddress.c_str());
  printf("Hardware ID:   0x%08X\n", d.hardwareId);
  printf("Starts in:     %s\n", d.startMode == "os" ? "its OS (a reset brings it to the bootrom)" : "the bootrom");
  printf("Security:      %s\n", d.secure ? "enabled: runs signed loaders only" : "disabled");
  if (d.passwordDigest.empty())
    printf("Password:      none\n");
  else
    printf("Password:      set, %u tries left   (give it with pxk -wTEXT)\n", d.passwordTriesLeft);
  printf("Sealed:        %s\n", d.sealed ? "yes" : "no");
  printf("Flash:         %s, %s at 0x%08X, erase unit %s", FlashKindName(d.flash.kind), Size(d.flash.size).c_str(),
         d.flash.base, Size(d.flash.eraseUnit).c_str());
  if (d.flash.pageSize) printf(", page %s", Size(d.flash.pageSize).c_str());
  printf(", erased bytes 0x%02X\n", d.flash.eraseValue);
  printf("RAM:           %s at 0x%08X\n", Size(d.ramSize).c_str(), d.ramBase);
  printf("Bootrom:       %s, metrics %zu bytes, MCT %zu bytes\n",
         d.inactiveMetrics.empty() ? "one bootrom" : "two bootroms", d.metrics.size(), d.mct.size());
  // A secure device is shown as taking listed digests only, even when its file has
  // acceptAnyRamImage set.
  printf("RAM loaders:   %s\n", d.acceptAnyRamImage && !d.secure ? "any image accepted" : "listed digests only");
  for (const Bytes& digest : d.ramImageDigests) {
    const KnownLoader* k = nullptr;
    for (const KnownLoader& l : KnownLoaders())
      if (ToHex(digest) == l.sha1) k = &l;
    // The temporary string lives until the end of the printf call, so its c_str() is still valid
    // when it is printed.
    printf("RAM loader:    %s%s\n", ToHex(digest).c_str(), k ? (std::string(" (") + k->file + ")").c_str() : "");
  }
  auto used = d.contents.UsedRanges();
  uint64_t total = 0;
  // Each range runs from s up to but not including e, so e - s is its size.
  for (auto& [s, e] : used) total += e - s;
  printf("Flash in use:  %llu bytes in %zu ranges\n", static_cast<unsigned long long>(total), used.size());
  struct stat flashInfo;
  const uint64_t fileBytes = stat(SimDeviceFile::ContentsPath(path).c_str(), &flashInfo) == 0 ? flashInfo.st_size : 0;
  printf("Flash file:    %llu bytes for %llu chunks of %u bytes that hold data\n",
         static_cast<unsigned long long>(fileBytes), static_cast<unsigned long long>(d.contents.LiveChunks()),
         FlashContents::kChunk);
  size_t entries = 0;
  // An entry ends at its zero byte, so counting zeros counts the finished entries. Bytes after the
  // last zero are not counted, but the listing further down still prints them.
  for (uint8_t b : d.actionLog) entries += b == 0;
  printf("Action log:    %zu bytes, %zu entries\n", d.actionLog.size(), entries);
  printf("Debug log:     %zu bytes%s\n", d.debugLog.size(),
         d.debugLog.empty() ? "" : " (handed over at the next handshake)");
  if (d.link.empty()) {
    printf("Link model:    none (no modelled time)\n");
  } else {
    LinkModel model;
    std::string why;
    // Create checks the model before storing it, but a file may hold other text. An unreadable one
    // is shown with its cause and the report goes on.
    if (!LinkModel::Parse(d.link, &model, &why)) {
      printf("Link model:    %s (unreadable: %s)\n", d.link.c_str(), why.c_str());
    } else {
      // The flash kind is also the index into the model's rates, so the enum order and that array
      // must agree.
      const int kind = static_cast<int>(d.flash.kind);
      printf("Link model:    %s\n", d.link.c_str());
      printf(
          "               %.0f bytes/s, %.0f us per exchange, packet %s; %s flash: program %.0f, erase %.0f,\n"
          "               CRC %.0f bytes/s (modelled clock only: replies go out at once)\n",
          model.bandwidth, model.latencyUs,
          model.packetSize ? (std::to_string(model.packetSize) + " bytes").c_str() : "the device file's",
          FlashKindName(d.flash.kind), model.rates[kind].program, model.rates[kind].erase, model.rates[kind].crc);
    }
  }
  if (d.faults.empty()) printf("Faults:        none\n");
  for (const std::string& f : d.faults) printf("Fault:         %s\n", f.c_str());
  // UMP partitions the loader reports: "ump.N = first last offset header-hex".
  size_t umps = 0;
  for (auto& [key, value] : d.loader) {
    if (key.compare(0, 4, "ump.") != 0) continue;
    ++umps;
    // The scanf widths below are one less than these sizes, which leaves room for the ending NUL.
    // The 52-byte header AddUmp writes is 104 hex digits and fits in `hex`.
    char first[32] = {}, last[32] = {}, offset[32] = {}, hex[256] = {};
    Bytes header;
    // Sixteen bytes are the least that is needed: the size is read from bytes 12 to 15 and the
    // name starts at 16. With exactly 16 the name is empty.
    if (sscanf(value.c_str(), "%31s %31s %31s %255s", first, last, offset, hex) == 4 && FromHex(hex, &header) &&
        header.size() >= 16) {
      // The name field is bytes 16 to 47; a shorter header gives what it has.
      std::string name(header.begin() + 16, header.begin() + std::min<size_t>(header.size(), 48));
      name.erase(std::find(name.begin(), name.end(), '\0'), name.end());  // the name ends at its first NUL
      uint32_t size = 0;
      ReadLe32(header.data(), header.size(), 12, &size);
      printf("UMP partition: %-16s blocks %s-%s, offset %s, %u bytes\n", name.c_str(), first, last, offset, size);
    } else {
      printf("UMP partition: %s (unreadable)\n", key.c_str());
    }
  }
  if (!umps) printf("UMP partitions: none\n");
  for (auto& [key, value] : d.loader) {
    if (key.compare(0, 4, "ump.") == 0) continue;
    // Long values are cut to 48 characters. The byte count takes two characters for a byte, as in
    // hex text: 104 characters are shown as 52 bytes.
    std::string shown =
        value.size() > 48 ? value.substr(0, 48) + "... (" + std::to_string(value.size() / 2) + " bytes)" : value;
    printf("Loader:        %s = %s\n", key.c_str(), shown.c_str());
  }
  const std::string flashFile = SimDeviceFile::ContentsPath(path);
  if (d.contents.DroppedTailBytes() != 0)
    printf("Flash file:    %s\n", d.contents.DroppedTailNotice(flashFile).c_str());
  if (d.contents.IgnoredOtherFile())
    printf("Flash file:    %s: left out (it belongs to a device this file replaced)\n", flashFile.c_str());
  if (!dump && !used.empty()) {
    printf("Flash ranges in use:\n");
    size_t shownRanges = 0;
    for (auto& [s, e] : used) {
      // Without --flash the list stops when a seventeenth range comes up, so exactly 16 ranges are
      // listed with no closing note.
      if (!flash && ++shownRanges > 16) {
        printf("  ... (--flash lists them all)\n");
        break;
      }
      // The end is printed as the last byte in use, hence e - 1: with a base of 0, the range from
      // 0 to 4096 reads 0x00000000-0x00000FFF.
      printf("  0x%08llX-0x%08llX (%llu bytes)\n", static_cast<unsigned long long>(d.flash.base) + s,
             static_cast<unsigned long long>(d.flash.base) + e - 1, static_cast<unsigned long long>(e - s));
    }
  }
  // The action log as the device keeps it: NUL-terminated entries.
  if (!d.actionLog.empty()) {
    printf("Action log entries:\n");
    std::string entry;
    for (uint8_t b : d.actionLog) {
      if (b) {
        entry.push_back(b >= 32 && b < 127 ? static_cast<char>(b) : '.');
      } else {
        printf("  %s\n", entry.c_str());
        entry.clear();
      }
    }
    if (!entry.empty()) printf("  %s\n", entry.c_str());
  }
  if (dump) {
    // START is a device address on NOR (from the flash base), else an offset.
    uint64_t offset = start;
    if (d.flash.kind == FlashKind::kNor) {
      // Tested before the subtraction, which would wrap around to a huge offset.
      if (start < d.flash.base) {
        fprintf(stderr, "pxk-sim: address below the flash base\n");
        return 1;
      }
      offset = start - d.flash.base;
    }
    // The offset is cut to the flash size first, so that the subtraction in the next line cannot
    // wrap. With a size of 1000, an offset of 900 and a length of 256, 100 bytes are left; an
    // offset past the end leaves none.
    if (offset > d.flash.size) offset = d.flash.size;
    if (length > d.flash.size - offset) length = d.flash.size - offset;
    // The buffer is allocated in one piece, so a huge LENGTH is held to 64 MiB.
    if (length > (64u << 20)) length = 64u << 20;
    std::vector<uint8_t> bytes(length);
    d.contents.Read(offset, bytes.data(), length);
    // Rows are labelled with START as it was typed, so NOR dumps show device addresses and the
    // others offsets.
    HexDump(bytes.data(), bytes.size(), start);
  }
  if (actionLog) {
    printf("Action log bytes:\n");
    HexDump(d.actionLog.data(), d.actionLog.size(), 0);
  }
  if (debugLog) {
    printf("Debug log bytes:\n");
    HexDump(d.debugLog.data(), d.debugLog.size(), 0);
  }
  if (history) {
    printf("History:\n");
    for (const std::string& h : d.history) printf("  %s\n", h.c_str());
  }
  return 0;
}

// Serves both fault commands: clearing takes only FILE, adding takes FILE and LINE. argv[3] is
// read only after the count has been checked for the command at hand.
int EditFaults(int argc, char** argv, bool clear) {
  if (argc != (clear ? 3 : 4)) return Usage();
  const std::string line = clear ? std::string() : argv[3];
  FaultScript check;
  std::string error;
  if (!clear && !check.Add(line, &error)) {
    fprintf(stderr, "pxk-sim: %s\n", error.c_str());
    return 1;
  }
  // The lambda may hold references to locals because ChangeDevice runs it before it returns. A new
  // line goes behind the existing ones, and equal lines are kept.
  return ChangeDevice(argv[2], [&](SimDeviceFile& d) {
    if (clear)
      d.faults.clear();
    else
      d.faults.push_back(line);
  });
}

int Set(int argc, char** argv) {
  if (argc != 5) return Usage();
  std::string key = argv[3], value = argv[4];
  // The key must have something after its seven-character prefix, which is dropped before the map
  // is used. A value that contains a newline is refused.
  if (key.compare(0, 7, "loader.") != 0 || key.size() == 7 || value.find('\n') != std::string::npos) return Usage();
  return ChangeDevice(argv[2], [&](SimDeviceFile& d) {
    // Because "-" removes the entry, it cannot be stored as a value. Removing a name that is not
    // there changes nothing and still succeeds.
    if (value == "-")
      d.loader.erase(key.substr(7));
    else
      d.loader[key.substr(7)] = value;
  });
}

int DebugLog(int argc, char** argv) {
  if (argc != 4) return Usage();
  std::string bytes, why;
  // Read before the device is locked, so an unreadable LOGFILE leaves the device alone and the
  // lock is held only briefly. The bytes replace the whole old log; an empty file empties it.
  if (!ReadWholeFile(argv[3], &bytes, &why)) {
    fprintf(stderr, "pxk-sim: cannot read %s: %s\n", argv[3], why.c_str());
    return 1;
  }
  return ChangeDevice(argv[2], [&](SimDeviceFile& d) { d.debugLog.assign(bytes.begin(), bytes.end()); });
}

int AddUmp(int argc, char** argv) {
  uint64_t first = 0, last = 0, size = 0;
  // The size must fit the header's 32-bit field. The name has 1 to 31 characters, which leaves at
  // least one zero byte in its 32-byte field.
  if (argc != 7 || !Number(argv[4], &first) || !Number(argv[5], &last) || !Number(argv[6], &size) || last < first ||
      size > 0xFFFFFFFFu || strlen(argv[3]) == 0 || strlen(argv[3]) > 31)
    return Usage();
  // The 52-byte partition header: magic, version, header length, data size, name, additional length.
  Bytes header;
  // Four 32-bit values take 16 bytes, the name 32 and the last value 4, which makes 52. Show reads
  // the size at byte 12 and the name at byte 16, so both places must change together.
  LeWriter w{header};
  w.U32(0x5770A1A9u);
  w.U32(0x00010002u);
  w.U32(52);
  w.U32(static_cast<uint32_t>(size));
  Bytes name(32, 0);
  memcpy(name.data(), argv[3], strlen(argv[3]));
  w.Raw(name.data(), name.size());
  w.U32(0);
  // Four fields parted by spaces, as Show scans them: blocks 3 to 9 give "3 9 0 " and then 104 hex
  // digits, with 0 as the offset.
  const std::string entry = std::to_string(first) + " " + std::to_string(last) + " 0 " + ToHex(header);
  return ChangeDevice(argv[2], [&](SimDeviceFile& d) {
    // Takes the lowest free number, so a gap is filled first: with ump.0 and ump.2 present the new
    // entry is ump.1. The search runs inside the edit, on the entries as loaded under the lock.
    size_t index = 0;
    while (d.loader.count("ump." + std::to_string(index))) ++index;
    d.loader["ump." + std::to_string(index)] = entry;
  });
}

int Run(int argc, char** argv) {
  // A call without a command counts as asking for help and returns 0; an unknown command gets the
  // usage and 2.
  if (argc < 2) return Help(argc, argv);
  std::string command = argv[1];
  if (command == "help" || command == "--help" || command == "-h") return Help(argc, argv);
  if (command == "profiles") return Profiles();
  if (command == "create") return Create(argc, argv);
  if (command == "show") return Show(argc, argv);
  if (command == "fault") return EditFaults(argc, argv, false);
  if (command == "clear-faults") return EditFaults(argc, argv, true);
  if (command == "set") return Set(argc, argv);
  if (command == "debug-log") return DebugLog(argc, argv);
  if (command == "add-ump") return AddUmp(argc, argv);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  // A device file the memory cannot hold is refused with a reason; loads
  // name their file (SimDeviceFile::Load).
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Locals are destroyed on the way here, so a DeviceLock that was held has closed its
    // descriptor.
    fprintf(stderr, "pxk-sim: out of memory\n");
    return 1;
  }
}
