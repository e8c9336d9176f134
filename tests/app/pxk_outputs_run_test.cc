// Black-box runs of the built pxk for what becomes of an output file when a
// run fails: destinations that cannot be written (a directory, a missing
// folder, a path below a file, a full device, a file the user may not write,
// a folder that takes no new files), the device leaving mid-run and Ctrl-C.
// A failed run ends with its code and message and without "Done.", an
// existing file keeps its bytes, and no temporary or scratch file stays.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;

constexpr uid_t kOtherUser = 65534;  // runs as this user when the suite runs as root

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ErrorLine(const char* message) { return std::string("\n\nError: ") + message + "\n\n"; }

const char kCannotOpen[] = "Can't open file/File not found";
const char kCannotWrite[] = "Can't write file";

/// An output name longer than any folder's name limit (255 bytes).
const std::string kNameTooLong(300, 'n');

/// A relative path of folders with names within the limit, together longer
/// than the path limit.
std::string PathTooLong() {
  std::string path;
  while (path.size() <= PATH_MAX) path += std::string(200, 'd') + "/";
  return path + "out.bin";
}

/// True when a child can give up root for kOtherUser and still run pxk and
/// work in `folder` (a build or a test folder inside a folder only root may
/// enter cannot be), or is not root.
bool CanRunAsOtherUser(const std::string& folder) {
  if (geteuid() != 0) return true;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(1);
    if (access(folder.c_str(), R_OK | W_OK | X_OK) != 0) _exit(1);
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(1);
    execl(PXK_EXE, PXK_EXE, "-nologo", "HELP", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A read that the device fails part way: its arguments, and the request
/// whose third reply is the one that goes wrong.
struct ReadCase {
  std::vector<std::string> args;
  const char* command;
};

std::string Name(const std::vector<std::string>& args) {
  std::string name;
  for (const std::string& a : args) name += a + " ";
  return name;
}

class PxkOutputsTest : public test_support::SimRunTest {
 protected:
  void SetUp() override {
    SimRunTest::SetUp();
    if (IsSkipped()) return;
    // Another user works in the test's folders too.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    for (const char* sub : {"dev", "tmp"}) {
      ASSERT_EQ(mkdir(dir.File(sub).c_str(), 0777), 0);
      ASSERT_EQ(chmod(dir.File(sub).c_str(), 0777), 0);
    }
  }

  /// A fresh device of `profile`, without reset delays, that later runs use.
  void NewDevice(const std::string& profile) {
    device_ = dir.File("dev/" + profile + std::to_string(++devicesMade) + ".pxksim");
    ASSERT_TRUE(MakeSimDevice(device_, profile));
    OpenUpDevices();
  }
  /// A NOR device holding pxk-sample's OS and file system, with one sector
  /// of its file system carrying the file-system marker (for SAVEFS -X).
  void NewDeviceWithFileSystem() {
    if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
    NewDevice("nor");
    const std::string plant = dir.File("dev/s.sfi");
    ASSERT_EQ(test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", plant, "nor"}, {}).exitCode,
              0);
    ASSERT_EQ(Run({"LOAD", plant}).exitCode, 0);
    std::string marked(0x10000, '\x5A');
    marked.replace(0, 4, "\x5E\xBA\x7A\xDA");
    ASSERT_TRUE(test_support::WriteWholeFile(dir.File("dev/m.bin"), marked));
    ASSERT_EQ(Run({"WRITE", "0x1030000", dir.File("dev/m.bin")}).exitCode, 0);
  }
  /// The device's files writable by whoever runs pxk.
  void OpenUpDevices() {
    for (const std::string& name : test_support::ListFolder(dir.File("dev")))
      (void)chmod(dir.File("dev/" + name).c_str(), 0666);  // a file that stays closed needs no access
  }

  ProgramOutput Sim(const std::vector<std::string>& args) {
    ProgramOutput run = RunSim(args);
    OpenUpDevices();
    return run;
  }
  void Fault(const std::string& line) { ASSERT_EQ(Sim({"fault", device_, line}).exitCode, 0); }
  void ClearFaults() { ASSERT_EQ(Sim({"clear-faults", device_}).exitCode, 0); }
  /// The device holds a debug log for the next connection to hand over.
  void GiveDebugLog() {
    ASSERT_TRUE(test_support::WriteWholeFile(dir.File("dev/crash.log"), std::string(6000, 'L')));
    ASSERT_EQ(Sim({"debug-log", device_, dir.File("dev/crash.log")}).exitCode, 0);
  }

  test_support::ProgramOptions Options(bool asOtherUser) const {
    test_support::ProgramOptions options;
    if (asOtherUser && geteuid() == 0) {
      options.setUp = [] {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(126);
      };
    }
    return options;
  }
  std::vector<std::string> Args(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-nologo", "-IG"});
    return args;
  }
  std::vector<std::string> Env() const { return {"PXK_SIM_DEVICES=" + device_, "TMPDIR=" + dir.File("tmp")}; }
  /// Runs pxk on the device, as another user when `asOtherUser` and root.
  ProgramOutput Run(const std::vector<std::string>& args, bool asOtherUser = false) {
    ProgramOutput run = test_support::RunProgramIn(dir, PXK_EXE, Args(args), Env(), Options(asOtherUser));
    OpenUpDevices();
    return run;
  }
  pid_t Start(const std::vector<std::string>& args) {
    return test_support::StartProgramIn(dir, PXK_EXE, Args(args), Env());
  }

  std::string File(const std::string& name, const std::string& bytes, mode_t mode = 0666) {
    EXPECT_TRUE(test_support::WriteWholeFile(dir.File(name), bytes));
    EXPECT_EQ(chmod(dir.File(name).c_str(), mode), 0);
    return dir.File(name);
  }
  /// The entries of the test folder, without the run's own output files.
  std::set<std::string> Entries(const std::string& sub = "") const {
    const std::vector<std::string> names = test_support::ListFolder(sub.empty() ? dir.path() : dir.File(sub));
    std::set<std::string> entries(names.begin(), names.end());
    entries.erase(".stdout");
    entries.erase(".stderr");
    return entries;
  }
  /// The scratch files of encrypted dumps go to the run's TMPDIR.
  bool ScratchLeft() const { return !Entries("tmp").empty(); }

  /// Replaces OUT in `args` with `out`.
  static std::vector<std::string> With(std::vector<std::string> args, const std::string& out) {
    for (std::string& a : args)
      if (a == "OUT") a = out;
    return args;
  }

  /// A failed run: its code, its message, no "Done." line.
  static void ExpectFailure(const ProgramOutput& run, int code, const char* message) {
    EXPECT_EQ(run.exitCode, code) << run.out;
    EXPECT_TRUE(Has(run.out, ErrorLine(message))) << run.out;
    EXPECT_FALSE(Has(run.out, "\nDone.\n")) << run.out;
  }

  /// For each case: the fault `faultPrefix` + the case's command, a file of
  /// an earlier run as OUT, the case run by `run`. Each ends with `code` and
  /// `message`; the earlier file keeps its bytes, nothing new stays beside it
  /// or in TMPDIR.
  void ExpectEachKeepsTheEarlierFile(const std::vector<ReadCase>& cases, const std::string& faultPrefix,
                                     const std::function<ProgramOutput(const std::vector<std::string>&)>& run, int code,
                                     const char* message) {
    int n = 0;
    for (const ReadCase& c : cases) {
      SCOPED_TRACE(Name(c.args));
      Fault(faultPrefix + c.command);
      const std::string out = File("earlier" + std::to_string(++n) + ".bin", "earlier bytes");
      const std::set<std::string> before = Entries();
      ExpectFailure(run(With(c.args, out)), code, message);
      EXPECT_TRUE(ReadWholeFile(out) == "earlier bytes");
      EXPECT_EQ(Entries(), before);
      EXPECT_FALSE(ScratchLeft());
      ClearFaults();
    }
  }
};

/// Every command that writes an output file, with OUT for its file name;
/// `getlog` marks GETLOG, which writes only what the device hands over.
struct OutputCommand {
  const char* name;  // of its test
  std::vector<std::string> args;
  bool getlog = false;
};

const std::vector<OutputCommand>& OutputCommands() {
  static const std::vector<OutputCommand> commands = {
      {"Read", {"READ", "0x1020000,0x400", "OUT"}},
      {"BufferedRead", {"READ", "0x1020000,0x400", "-b", "OUT"}},
      {"ReadAppending", {"READ", "0x1020000,0x400", "-a", "OUT"}},
      {"CRead", {"CREAD", "0x1020000,0x10000", "OUT"}},
      {"SaveFs", {"SAVEFS", "OUT"}},
      {"SaveFsMarkedSectors", {"SAVEFS", "-X", "OUT"}},
      {"CSaveFs", {"CSAVEFS", "OUT"}},
      {"GetLog", {"GETLOG", "OUT"}, true},
  };
  return commands;
}

// ------------------------------------------------ files the user may not write

// An existing file the user may not write is refused as creating it would be
// (17), whatever the command; its bytes stay, and nothing else is left
// beside it, although its folder would let a new file take its name.
TEST_F(PxkOutputsTest, AFileTheUserMayNotWriteIsRefusedAndKeepsItsBytes) {
  if (!CanRunAsOtherUser(dir.path())) GTEST_SKIP() << "cannot run pxk as a user other than root here";
  NewDeviceWithFileSystem();
  int n = 0;
  for (const OutputCommand& command : OutputCommands()) {
    SCOPED_TRACE(Name(command.args));
    if (command.getlog) GiveDebugLog();
    const std::string name = "protected" + std::to_string(++n) + ".bin";
    const std::string out = File(name, "bytes the user protected", 0444);
    const std::set<std::string> before = Entries();
    const ProgramOutput run = Run(With(command.args, out), true);
    ExpectFailure(run, 17, kCannotOpen);
    EXPECT_TRUE(ReadWholeFile(out) == "bytes the user protected");
    EXPECT_EQ(Entries(), before);
    EXPECT_FALSE(ScratchLeft());
  }
}

// A folder that takes no new files, holding a file the user may write: the
// file is written in place. A buffered read that fails before its first byte
// (refused at once, or the device gone at the first request) leaves the file
// as it was; a read that succeeds leaves exactly the new bytes, however
// longer the old file was; a new file there is refused with 17. The device
// leaving waits for the reply's time-out, so it is a test of its own.
class PxkOutputsLockedFolderTest : public PxkOutputsTest {
 protected:
  void SetUp() override {
    PxkOutputsTest::SetUp();
    if (IsSkipped()) return;
    if (!CanRunAsOtherUser(dir.path())) GTEST_SKIP() << "cannot run pxk as a user other than root here";
    NewDevice("nor");
    ASSERT_EQ(mkdir(Path("locked").c_str(), 0777), 0);
    kept = File("locked/kept.bin", old);
    ASSERT_EQ(chmod(Path("locked").c_str(), 0555), 0);
  }

  const std::string old = "earlier bytes, many more than the reads below bring back";
  std::string kept;
};

TEST_F(PxkOutputsLockedFolderTest, AFolderThatTakesNoNewFilesKeepsItsFileUntilANewByteArrives) {
  ExpectFailure(Run({"READ", "0x2000000,0x10", "-b", kept}, true), 4, "Bad Parameters!");
  EXPECT_TRUE(ReadWholeFile(kept) == old);

  struct Case {
    std::vector<std::string> options;
    size_t bytes;
  };
  const Case reads[] = {{{"-b"}, 0x10}, {{}, 0x8}};
  for (const Case& c : reads) {
    SCOPED_TRACE(c.bytes);
    ASSERT_TRUE(test_support::WriteWholeFile(kept, old));
    std::vector<std::string> args = {"READ", "0x1000000," + std::to_string(c.bytes)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(kept);
    const ProgramOutput run = Run(args, true);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(ReadWholeFile(kept) == std::string(c.bytes, '\xFF'));  // blank flash
  }

  ExpectFailure(Run({"READ", "0x1000000,0x10", Path("locked/new.bin")}, true), 17, kCannotOpen);
  EXPECT_EQ(Entries("locked"), std::set<std::string>{"kept.bin"});
}

TEST_F(PxkOutputsLockedFolderTest, AFolderThatTakesNoNewFilesKeepsItsFileWhenTheDeviceLeavesAtTheFirstRequest) {
  Fault("detach ms=300 cmd=0xDD n=1");
  ExpectFailure(Run({"READ", "0x1000000,0x10", "-b", kept}, true), 40, "Internal Error: device disappeared");
  EXPECT_TRUE(ReadWholeFile(kept) == old);
  EXPECT_EQ(Entries("locked"), std::set<std::string>{"kept.bin"});
}

// ------------------------------------------------ output names that are links

// An output name that is a symbolic link is written through, whether the
// link's target exists or not yet, through a chain of links and with
// relative targets taken from the link's own folder: the links stay as they
// were and the last target holds the bytes, with no temporary file left. A
// loop of links is refused with 17 and changes nothing.
TEST_F(PxkOutputsTest, OutputNamesThatAreLinksAreWrittenThroughToTheirTargets) {
  NewDevice("nor");
  ASSERT_EQ(mkdir(Path("links").c_str(), 0777), 0);
  ASSERT_EQ(mkdir(Path("data").c_str(), 0777), 0);
  File("data/old.bin", "earlier bytes");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, its target as written
    std::string target;                                      // the file that gets the bytes
  } cases[] = {
      {"to an existing file", {{"links/old", "../data/old.bin"}}, "data/old.bin"},
      {"to a new file", {{"links/new", "../data/new.bin"}}, "data/new.bin"},
      {"absolute, to a new file", {{"links/abs", Path("data/abs.bin")}}, "data/abs.bin"},
      {"a chain to a new file",
       {{"first", "links/second"}, {"links/second", "../data/chained.bin"}},
       "data/chained.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& link : c.links) ASSERT_EQ(symlink(link.second.c_str(), Path(link.first).c_str()), 0);
    const ProgramOutput run = Run({"READ", "0x1000000,0x10", Path(c.links.front().first)});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(ReadWholeFile(Path(c.target)) == std::string(0x10, '\xFF'));  // blank flash
    for (const auto& link : c.links) {
      char text[PATH_MAX] = {};
      EXPECT_EQ(readlink(Path(link.first).c_str(), text, sizeof(text) - 1), static_cast<ssize_t>(link.second.size()));
      EXPECT_EQ(text, link.second);
    }
  }
  for (const char* folder : {"", "links", "data"}) {
    for (const std::string& entry : Entries(folder)) EXPECT_NE(entry[0], '.') << folder << "/" << entry;
  }

  ASSERT_EQ(symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", Path("loop2").c_str()), 0);
  const std::set<std::string> before = Entries();
  ExpectFailure(Run({"READ", "0x1000000,0x10", Path("loop1")}), 17, kCannotOpen);
  EXPECT_EQ(Entries(), before);
  struct stat st;
  ASSERT_EQ(lstat(Path("loop1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// -------------------------------------------- destinations that cannot be written

// A directory, a missing folder, a path below a file, a name longer than
// the folder's name limit or a path longer than the path limit cannot be
// created: 17; a full device takes no byte: 20. Every command ends with its
// code and message, and leaves no file, temporary file or scratch file
// behind. One test per command, each on a device of its own.
class PxkOutputsDestinationTest : public PxkOutputsTest, public ::testing::WithParamInterface<OutputCommand> {};

TEST_P(PxkOutputsDestinationTest, DestinationsThatCannotBeWrittenEndWithTheirCodeAndLeaveNothing) {
  const OutputCommand& command = GetParam();
  NewDeviceWithFileSystem();
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  File("plain.bin", "a file, not a folder");
  struct Target {
    std::string path;
    int code;
    const char* message;
  };
  std::vector<Target> targets = {{Path("adir"), 17, kCannotOpen},
                                 {Path("missing/out.bin"), 17, kCannotOpen},
                                 {Path("plain.bin/out.bin"), 17, kCannotOpen},
                                 {Path(kNameTooLong), 17, kCannotOpen},
                                 {Path(PathTooLong()), 17, kCannotOpen}};
  if (access("/dev/full", W_OK) == 0) targets.push_back({"/dev/full", 20, kCannotWrite});
  const std::set<std::string> before = Entries();
  for (const Target& target : targets) {
    SCOPED_TRACE(target.path);
    if (command.getlog) GiveDebugLog();
    ExpectFailure(Run(With(command.args, target.path)), target.code, target.message);
    // A log the device could not hand over stays there for the next connection.
    if (command.getlog) {
      ASSERT_EQ(Run({"GETLOG", Path("dev/rest.log")}).exitCode, 0);
    }
    EXPECT_EQ(Entries(), before);
    EXPECT_TRUE(Entries("adir").empty());
    EXPECT_FALSE(ScratchLeft());
  }
  EXPECT_EQ(ReadWholeFile(Path("plain.bin")), "a file, not a folder");
}

// READ -b opens its file before it reads the first block: a name that
// cannot be made ends it with 17 before any read request reaches the device
// (one would be refused, and the device's history would show it).
TEST_F(PxkOutputsTest, ABufferedReadRefusesANameThatCannotExistBeforeItsFirstBlock) {
  NewDevice("nor");
  Fault("nak status=0x10 cmd=0xDD");
  for (const std::string& target : {Path(kNameTooLong), Path(PathTooLong()), Path("missing/out.bin")}) {
    SCOPED_TRACE(target);
    ExpectFailure(Run({"READ", "0x1000000,0x4000", "-b", target}), 17, kCannotOpen);
    const std::string history = SimHistory(device_);
    EXPECT_TRUE(Has(history, "ram loader: handshake")) << history;
    EXPECT_FALSE(Has(history, "fault: ")) << history;
  }
  EXPECT_TRUE(Entries("tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(EachCommand, PxkOutputsDestinationTest, ::testing::ValuesIn(OutputCommands()),
                         [](const ::testing::TestParamInfo<OutputCommand>& info) { return info.param.name; });

// CORVEL READ saves the radio's flash as READ does: 17 for a directory or a
// name that cannot exist, 20 for a full device, and a file of an earlier run keeps its bytes.
TEST_F(PxkOutputsTest, CorvelReadToADestinationThatCannotBeWritten) {
  NewDevice("corvel-ostrel");
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  const std::vector<std::string> read = {"CORVEL", "READ", "0x6000,0x2000", "OUT"};
  const std::set<std::string> before = Entries();
  for (const std::string& target : {Path("adir"), Path(kNameTooLong)}) {
    SCOPED_TRACE(target);
    ExpectFailure(Run(With(read, target)), 17, kCannotOpen);
    EXPECT_EQ(Entries(), before);
  }
  EXPECT_TRUE(Entries("adir").empty());
  if (access("/dev/full", W_OK) == 0) ExpectFailure(Run(With(read, "/dev/full")), 20, kCannotWrite);
  // A range the radio's flash rule refuses ends before the file is touched.
  const std::string earlier = File("earlier.bin", "earlier bytes");
  ExpectFailure(Run({"CORVEL", "READ", "0x6001,0x2000", earlier}), 4, "Bad Parameters!");
  EXPECT_TRUE(ReadWholeFile(earlier) == "earlier bytes");
}

// ----------------------------------------------------------- failures mid-run

// The device leaving part way (its channel closed first, the reply awaited
// to its time-out): every command that saves what it read only when the
// read is whole ends with 40 and leaves the file of an earlier run
// as it was, the scratch files of an encrypted dump removed. One test per
// command, as each waits for the time-out.
struct LeavingCase {
  const char* name;
  ReadCase read;
};

class PxkOutputsMidRunTest : public PxkOutputsTest, public ::testing::WithParamInterface<LeavingCase> {};

TEST_P(PxkOutputsMidRunTest, TheDeviceLeavingMidRunKeepsTheEarlierFile) {
  NewDeviceWithFileSystem();
  ExpectEachKeepsTheEarlierFile(
      {GetParam().read}, "detach ms=300 n=3 cmd=", [this](const std::vector<std::string>& args) { return Run(args); },
      40, "Internal Error: device disappeared");
}

INSTANTIATE_TEST_SUITE_P(EachCommand, PxkOutputsMidRunTest,
                         ::testing::Values(LeavingCase{"Read", {{"READ", "0x1020000,0x40000", "OUT"}, "0xDD"}},
                                           LeavingCase{"ReadAppending",
                                                       {{"READ", "0x1020000,0x40000", "-a", "OUT"}, "0xDD"}},
                                           LeavingCase{"CRead", {{"CREAD", "0x1020000,0x40000", "OUT"}, "0xE5"}},
                                           LeavingCase{"SaveFs", {{"SAVEFS", "OUT"}, "0xDD"}},
                                           LeavingCase{"SaveFsMarkedSectors", {{"SAVEFS", "-X", "OUT"}, "0xDD"}},
                                           LeavingCase{"CSaveFs", {{"CSAVEFS", "OUT"}, "0xE5"}}),
                         [](const ::testing::TestParamInfo<LeavingCase>& info) { return info.param.name; });

// Ctrl-C while the read waits for the device: the run ends with 1 and
// "ABORTED", the file of an earlier run keeps its bytes and no temporary or
// scratch file stays. The third reply comes two minutes late, so the
// interrupt lands inside the read.
TEST_F(PxkOutputsTest, CtrlCMidReadKeepsTheEarlierFile) {
  NewDeviceWithFileSystem();
  auto interrupted = [this](const std::vector<std::string>& args) {
    const pid_t pid = Start(args);
    // Until the read has begun (its progress bar shows); bounded so that a
    // run that never gets there fails instead of hanging.
    (void)test_support::WaitUntil([&] { return Has(ReadWholeFile(Path(".stdout")), "Reading 0x"); }, 20, 5000);
    EXPECT_EQ(kill(pid, SIGINT), 0);
    const ProgramOutput run = test_support::FinishProgram(dir, pid);
    EXPECT_TRUE(Has(run.out, "Reading 0x")) << run.out;
    return run;
  };
  ExpectEachKeepsTheEarlierFile(
      {
          {{"READ", "0x1020000,0x40000", "OUT"}, "0xDD"},
          {{"CREAD", "0x1020000,0x40000", "OUT"}, "0xE5"},
          {{"SAVEFS", "OUT"}, "0xDD"},
          {{"CSAVEFS", "OUT"}, "0xE5"},
      },
      "delay ms=120000 n=3 cmd=", interrupted, 1, "ABORTED");
}

// A second stop request while an encrypted dump is read (SIGTERM, then
// SIGHUP) ends the process at once, by the signal, and still leaves no
// scratch file in TMPDIR and the file of an earlier run as it was. The run
// is stopped while both signals are sent, so that the second lands before
// the run could end on the first.
TEST_F(PxkOutputsTest, ASecondStopRequestLeavesNoScratchFile) {
  NewDeviceWithFileSystem();
  const ReadCase cases[] = {{{"CREAD", "0x1020000,0x40000", "OUT"}, "0xE5"}, {{"CSAVEFS", "OUT"}, "0xE5"}};
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(Name(c.args));
    Fault(std::string("delay ms=120000 n=3 cmd=") + c.command);
    const std::string out = File("earlier.bin", "earlier bytes");
    const std::set<std::string> before = Entries();
    // Killed should an assertion end the test first: its reply waits 120 s.
    test_support::RunningProgram started(Start(With(c.args, out)));
    const pid_t pid = started.pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test_support::WaitForOutputIn(dir, "Reading 0x"));
    EXPECT_TRUE(ScratchLeft());  // the dump's first pieces are held there
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    const ProgramOutput run = started.Finish(dir);
    EXPECT_EQ(run.exitCode, -1) << run.out;  // ended by the signal
    EXPECT_FALSE(ScratchLeft()) << test_support::ListFolder(dir.File("tmp")).front();
    EXPECT_TRUE(ReadWholeFile(out) == "earlier bytes");
    EXPECT_EQ(Entries(), before);
    ClearFaults();
  }
}

// --------------------------------------------------------------- the log file

// A log file (-v<level>,<file>) that cannot be created, a name too long for
// its folder too, ends the run with "ERROR: Unable to create log file" and
// exit code 4 before any device is touched.
TEST_F(PxkOutputsTest, ALogFileThatCannotBeCreatedEndsTheRunBeforeTheDevice) {
  NewDevice("nor");
  ASSERT_EQ(mkdir(Path("adir").c_str(), 0755), 0);
  for (const std::string& log : {Path("adir"), Path("missing/run.log"), Path(kNameTooLong)}) {
    SCOPED_TRACE(log);
    const ProgramOutput run = Run({"-v2," + log, "READ", "0x1000000,0x10", Path("out.bin")});
    EXPECT_EQ(run.exitCode, 4) << run.out;
    EXPECT_EQ(run.out, "ERROR: Unable to create log file\n");
    EXPECT_FALSE(test_support::FileExists(Path("out.bin")));
  }
}

// A statistics file (-sl<file>) that cannot be created is not made, and the
// run goes on without it.
TEST_F(PxkOutputsTest, AStatisticsFileThatCannotBeCreatedIsLeftOut) {
  NewDevice("nor");
  const std::set<std::string> before = Entries();
  const ProgramOutput run = Run({"-sl" + Path(kNameTooLong), "INFO"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(Entries(), before);
}

}  // namespace
}  // namespace VTX_PXK
