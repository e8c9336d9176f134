// The CORVEL sub-commands seen from outside: the built pxk against simulated
// devices, each run judged by its exit code, its exact texts and the history
// the simulator keeps: Ctrl-C and Esc, radio faults, the kinds without a
// sub-command and the wipe's silent retry of the radio connect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "fixtures/fs_image_fixtures.h"
#include "fixtures/image_fixtures.h"
#include "fixtures/plant_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using test_support::CountOf;
using test_support::ProgramOutput;
typedef std::vector<uint8_t> Bytes;

using PxkCorvelSubcommandsTest = test_support::AnyDeviceRunTest;

// Faults of the simulated radio through the CORVEL sub-commands: repeated on
// every try they end with the operation's code, never 0; once, inside the
// retry budget, the run ends with 0 after the retry line.
TEST_F(PxkCorvelSubcommandsTest, RadioFaultsEndWithTheirCodeOrAreRetriedAway) {
  Put("data.bin", fixtures::PatternBody(2048));
  const struct {
    const char* profile;
    const char* fault;
    const char* count;
    std::vector<std::string> args;
    int exitCode;
    const char* line;
  } cases[] = {
      {"corvel-ostrel",
       "erase_nak",
       "1",
       {"ERASE", "0x10000-0x1FFFF"},
       0,
       "Unable to erase corvel flash sector. Retrying."},
      {"corvel-ostrel", "erase_nak", "-1", {"ERASE", "0x10000-0x1FFFF"}, 14, "Expected Erase ACK, got a NAK"},
      {"corvel-pellam",
       "erase_error",
       "1",
       {"ERASE", "0x10000-0x1FFFF"},
       0,
       "Unable to erase corvel flash sector. Retrying."},
      {"corvel-pellam",
       "erase_error",
       "-1",
       {"ERASE", "0x10000-0x1FFFF"},
       14,
       "Got IFC erase error code: Block Erase Error"},
      {"corvel-fennet",
       "write_error",
       "1",
       {"WRITE", "0x10000", "data.bin"},
       0,
       "Unable to write Corvel flash block. Retrying. msgType=27"},
      {"corvel-fennet",
       "write_error",
       "-1",
       {"WRITE", "0x10000", "data.bin"},
       14,
       "Got IFC write error code: Program Error"},
      {"corvel-pellam",
       "bad_checksum",
       "-1",
       {"READ", "0x10000,0x800", "back.bin"},
       14,
       "Received SBEP message with bad checksum."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.fault + " " + c.count);
    MakeDevice(c.profile);
    SetLoader(std::string("corvel.fault.") + c.fault, c.count);
    std::vector<std::string> args = {"-v3", "CORVEL"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramOutput r = Pxk(args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.line)) << r.out;
    if (c.exitCode == 0) {
      EXPECT_EQ(std::string::npos, r.out.find("Error: ")) << r.out;
    }
  }
}

// Each sub-command on the kinds that have it does its job; on the others it
// ends with its refusal code before the radio is asked.
TEST_F(PxkCorvelSubcommandsTest, SubCommandsAreRefusedOnTheKindsWithoutThem) {
  const struct {
    const char* profile;
    const char* command;
    int exitCode;
  } cases[] = {
      {"corvel-ostrel", "LOCKSTATUS", 0}, {"corvel-pellam", "LOCKSTATUS", 55}, {"corvel-fennet", "LOCKSTATUS", 55},
      {"corvel-ostrel", "RESETLOG", 32},  {"corvel-pellam", "RESETLOG", 0},    {"corvel-fennet", "RESETLOG", 0},
      {"corvel-ostrel", "MEMTEST", 55},   {"corvel-pellam", "MEMTEST", 55},    {"corvel-ostrel", "WIPE", 0},
      {"corvel-pellam", "WIPE", 0},       {"corvel-fennet", "WIPE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.command);
    MakeDevice(c.profile);
    const ProgramOutput r = Pxk({"CORVEL", c.command});
    EXPECT_EQ(c.exitCode, r.exitCode) << r.out;
  }
}

// WIPE tries the radio three times: a tunnel the loader refuses fails each
// connect, which is retried without the erase's retry line, and the last
// connect's code ends the run.
TEST_F(PxkCorvelSubcommandsTest, WipeRetriesAFailedRadioConnectSilently) {
  MakeDevice("corvel-ostrel");
  Fault("nak cmd=0xB8 count=0 status=4");
  const ProgramOutput r = Pxk({"WIPE"});
  EXPECT_EQ(14, r.exitCode) << r.out;
  EXPECT_EQ(0u, CountOf(r.out, "Corvel wipe failed with error: ")) << r.out;
  EXPECT_EQ(3u, CountOf(HistoryLines(), "fault: nak")) << HistoryLines();
}

// Ctrl-C while a sub-command waits for a radio that stopped answering ends
// the run with 1.
TEST_F(PxkCorvelSubcommandsTest, CtrlCEndsEverySubCommandWithOne) {
  test_support::WriteWholeFile(dir.File("test.scr"), "PRO RES\nPRO RES : PASSED\n");
  const struct {
    const char* profile;
    std::vector<std::string> args;
  } cases[] = {{"corvel-ostrel", {"LOCKSTATUS"}},
               {"corvel-pellam", {"RESETLOG"}},
               {"corvel-fennet", {"DOBBET", "test.scr"}},
               {"corvel-ostrel", {"WIPE"}},
               {"corvel-fennet", {"INFO"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.args[0]);
    MakeDevice(c.profile);
    SetLoader("corvel.fault.drop_reply", "-1");
    std::vector<std::string> args = {"CORVEL"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = StartPxk(args);
    ASSERT_GT(pid, 0);
    // The RAM image is up: the radio's silence comes next.
    EXPECT_TRUE(WaitForOutput("100 ##############]"));
    usleep(300 * 1000);
    kill(pid, SIGINT);
    const ProgramOutput r = test_support::FinishProgram(dir, pid);
    EXPECT_EQ(1, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("ABORTED")) << r.out;
  }
}

// The memory-test terminal on a console: Esc is the terminal's own end key
// and ends the run with 0.
TEST_F(PxkCorvelSubcommandsTest, EscEndsTheMemoryTestTerminalWithZero) {
  MakeDevice("corvel-fennet");
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  const std::string slave = ptsname(master);
  test_support::ProgramOptions options;
  options.setUp = [slave] {
    // Standard input becomes a terminal; the output stays in the file.
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
  };
  const pid_t pid = StartPxk({"CORVEL", "MEMTEST"}, options);
  ASSERT_GT(pid, 0);
  const bool started = WaitForOutput("Hit Esc to finish.\n");
  EXPECT_TRUE(started);
  if (!started) kill(pid, SIGKILL);
  // A key typed before the terminal polls may be flushed: Esc again until
  // the run ends.
  siginfo_t info = {};
  for (int i = 0; i < 600 && started; ++i) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    ASSERT_EQ(1, write(master, "\x1b", 1));
    usleep(100 * 1000);
  }
  const ProgramOutput r = test_support::FinishProgram(dir, pid);
  close(master);
  EXPECT_EQ(0, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\nDone.\n")) << r.out;
}

}  // namespace
}  // namespace VTX_PXK
