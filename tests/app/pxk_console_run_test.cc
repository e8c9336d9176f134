// Black-box runs of the built pxk for what the console notifier shows against
// simulated devices: the exact bytes of every progress line of READ, WRITE,
// ERASE, LOAD and the CORVEL flash commands, what each verbosity, -sp and a
// log file given with -v<n>,<file> let through, the password dialogue on
// standard error, and Esc on a terminal ending a long READ.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;
typedef std::vector<uint8_t> Bytes;

constexpr uint32_t kOstrelPlatform = 0x7C0E0001u;

// The range outside the NOR model's flash and the line its refusal logs.
const char kOutsideRange[] = "0x3000000,0x100";
const char kOutsideLine[] = "--> Command Range: 0x03000000-0x030000FF, Allowed Range:  0x01000000-0x01FFFFFF\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() % 0xFF);  // never blank 0xFF
  return bytes;
}

/// One progress line as the console must draw it: "[ ", the phase name
/// right-aligned in 25 columns, " 0x", the value in eight upper-case hex
/// digits, " ] ", then a bracketed bar of 33 cells whose first percent / 3
/// are '#', with " <percent> " written over it from its 16th character.
std::string ExpectedBar(const std::string& phase, uint32_t value, unsigned percent) {
  std::string bar = "[" + std::string(33, ' ') + "]";
  for (unsigned cell = 0; cell < percent / 3; ++cell) bar[1 + cell] = '#';
  const std::string stamp = " " + std::to_string(percent) + " ";
  bar.replace(15, stamp.size(), stamp);
  const std::string pad = phase.size() < 25 ? std::string(25 - phase.size(), ' ') : std::string();
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", value);
  return "[ " + pad + phase + " " + hex + " ] " + bar;
}

/// A progress line found in the output.
struct BarLine {
  std::string phase;  // without its padding
  uint32_t value = 0;
  unsigned percent = 0;
  std::string text;  // the whole line, without its line end
};

/// Every progress line of `text` that ends with `end` ('\r' on the console,
/// '\n' in a log file), in order.
std::vector<BarLine> BarLines(const std::string& text, char end) {
  static const std::regex line(R"(\[ ( *[^\r\n\]]+?) 0x([0-9A-F]{8}) \] \[[# ]{14} ?([0-9]{1,3}) [# ]*\])");
  std::vector<BarLine> lines;
  for (std::sregex_iterator it(text.begin(), text.end(), line), stop; it != stop; ++it) {
    const size_t after = static_cast<size_t>(it->position(0) + it->length(0));
    if (after >= text.size() || text[after] != end) continue;
    BarLine bar;
    bar.text = it->str(0);
    bar.phase = it->str(1).substr(it->str(1).find_first_not_of(' '));
    bar.value = static_cast<uint32_t>(std::stoul(it->str(2), nullptr, 16));
    bar.percent = static_cast<unsigned>(std::stoul(it->str(3)));
    lines.push_back(bar);
  }
  return lines;
}

class PxkConsoleTest : public test_support::SimRunTest {
 public:
  using SimRunTest::dir;
  using SimRunTest::Path;
  using SimRunTest::StartPxk;
  PxkConsoleTest() { pxkOptions = {"-IG"}; }
  /// Sets `key = value` in the device file.
  void SetDeviceValue(const std::string& key, const std::string& value) {
    ASSERT_TRUE(test_support::SetDeviceFileValue(device_, key, value)) << key;
  }
  std::string DeviceValue(const std::string& key) const { return test_support::DeviceFileValue(device_, key); }
  /// Runs pxk with standard error apart; `input`, when given, is what
  /// standard input reads.
  ProgramOutput Run(const std::vector<std::string>& args, const std::string* input = nullptr) {
    test_support::ProgramOptions options;
    options.errApart = true;
    if (input != nullptr) {
      const std::string path = dir.File(".stdin");
      EXPECT_TRUE(test_support::WriteWholeFile(path, *input));
      options.setUp = [path] {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      };
    }
    return Pxk(args, device_, options);
  }
};

/// Checks every progress line of a console run: drawn exactly, one phase
/// after another with each phase's last line at 100 %, no line twice in a
/// row, and the run's closing "Done." on a line of its own after the bar.
void ExpectWellDrawnProgress(const ProgramOutput& run, const std::vector<std::string>& phases) {
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::vector<BarLine> lines = BarLines(run.out, '\r');
  ASSERT_FALSE(lines.empty()) << run.out;
  size_t carriageReturns = 0;
  for (char c : run.out) carriageReturns += c == '\r';
  EXPECT_EQ(carriageReturns, lines.size()) << "a '\\r' that ends no progress line\n" << run.out;
  std::vector<std::string> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    const BarLine& bar = lines[i];
    EXPECT_LE(bar.percent, 100u) << bar.text;
    EXPECT_EQ(bar.text, ExpectedBar(bar.phase, bar.value, bar.percent));
    if (i > 0) {
      EXPECT_NE(bar.text, lines[i - 1].text) << "drawn twice in a row";
    }
    if (seen.empty() || seen.back() != bar.phase) {
      if (!seen.empty()) {
        EXPECT_EQ(lines[i - 1].percent, 100u) << lines[i - 1].text;
      }
      seen.push_back(bar.phase);
    }
  }
  EXPECT_EQ(lines.back().percent, 100u) << lines.back().text;
  EXPECT_EQ(seen, phases);
  EXPECT_TRUE(EndsWith(run.out, " ##############]\r\n\nDone.\n\n")) << run.out;
}

// The bar fills its 33 cells in proportion, the percentage stamped over its
// middle: 0 % and 2 % fill no cell, 45 % fifteen (the stamp over the
// fifteenth), 100 % all 33.
TEST(PxkConsoleBarTest, TheExpectedBarMatchesTheWrittenExamples) {
  EXPECT_EQ(ExpectedBar("Writing ", 0x12000, 45),
            "[                  Writing  0x00012000 ] [############## 45                ]");
  EXPECT_EQ(ExpectedBar("Reading", 0x01100000, 0),
            "[                   Reading 0x01100000 ] [               0                 ]");
  EXPECT_EQ(ExpectedBar("Erasing", 0, 2),
            "[                   Erasing 0x00000000 ] [               2                 ]");
  EXPECT_EQ(ExpectedBar("Verifing Load", 0x0111116F, 100),
            "[             Verifing Load 0x0111116F ] [############## 100 ##############]");
  EXPECT_EQ(ExpectedBar("Requesting DALK permission", 0, 100),
            "[ Requesting DALK permission 0x00000000 ] [############## 100 ##############]");
}

// READ, WRITE with verification, ERASE and a plant LOAD on NOR: the phase
// names of the connection on the first line, then every bar drawn exactly,
// each phase ending at 100 % before the next begins.
TEST_F(PxkConsoleTest, EveryProgressLineOfTheFlashCommandsIsDrawnExactly) {
  MakeDevice("nor");
  const std::string data = Noise(0x11170, 5);
  const std::string file = Write("data.bin", data);
  const char kConnect[] = "Connecting to Bootrom: Connected\n\n[       Uploading RAM Image 0x80000000 ] [";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> phases;
  } cases[] = {
      {{"WRITE", "0x1100000", file, "-v"}, {"Uploading RAM Image", "Writing ", "Verifing Load"}},
      {{"READ", "0x1100000,0x11170", Path("back.bin")}, {"Uploading RAM Image", "Reading"}},
      {{"ERASE", "0x1100000,0x30000"}, {"Uploading RAM Image", "Erasing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramOutput run = Run(c.args);
    EXPECT_EQ(run.out.rfind(kConnect, 0), 0u) << run.out;
    ExpectWellDrawnProgress(run, c.phases);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(ReadWholeFile(Path("back.bin")), data);

  if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) return;
  ASSERT_EQ(
      test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", "sample.sfi", "nor"}, {}).exitCode,
      0);
  const ProgramOutput load = Run({"LOAD", "sample.sfi", "-v"});
  // The file is read before the device is reached; two line ends follow it.
  EXPECT_EQ(load.out.rfind("[              Reading File 0x00000000 ] [               0                 ]\r", 0), 0u)
      << load.out;
  EXPECT_TRUE(Has(load.out, " 100 ##############]\r\n\nConnecting to Bootrom: Connected\n\n[")) << load.out;
  ExpectWellDrawnProgress(load,
                          {"Reading File", "Uploading RAM Image", "Writing ", "Erasing", "Writing ", "Verifing Load"});
}

// The secondary processor's flash commands: its bootrom's phase names on a
// line of their own, the kernel upload and the flash phases drawn exactly.
TEST_F(PxkConsoleTest, EveryProgressLineOfTheCorvelFlashCommandsIsDrawnExactly) {
  MakeDevice("corvel-ostrel");
  const std::string data = Noise(5000, 9);
  const std::string file = Write("radio.bin", data);
  CorvelFileFixture radioFile;
  radioFile.CodeVersion(0x0C010203)
      .Configuration({kOstrelPlatform}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}, {0x200000, 0x10000, 2}}, 2)
      .Data(0x10000, Bytes(0x3000, 0x5A))
      .End();
  const Bytes& flash = radioFile.bytes();
  const std::string radio = Write("radio.cvl", std::string(flash.begin(), flash.end()));
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> phases;
  } cases[] = {
      {{"CORVEL", "ERASE", "0x10000,0x2000"}, {"Uploading RAM Image", "Uploading IFC Kernel", "Erasing"}},
      {{"CORVEL", "WRITE", "0x10000", file}, {"Uploading RAM Image", "Uploading IFC Kernel", "Writing "}},
      {{"CORVEL", "READ", "0x10000,0x1388", Path("radio-back.bin")},
       {"Uploading RAM Image", "Uploading IFC Kernel", "Reading"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ProgramOutput run = Run(c.args);
    EXPECT_TRUE(Has(run.out, " 100 ##############]\rConnecting to Corvel Bootrom: Connected\n\n[")) << run.out;
    ExpectWellDrawnProgress(run, c.phases);
  }
  EXPECT_EQ(ReadWholeFile(Path("radio-back.bin")), data);
  const ProgramOutput load = Run({"CORVEL", "LOAD", radio});
  ASSERT_EQ(load.exitCode, 0) << load.out;
  for (const BarLine& bar : BarLines(load.out, '\r'))
    EXPECT_EQ(bar.text, ExpectedBar(bar.phase, bar.value, bar.percent));
  EXPECT_TRUE(EndsWith(load.out, "]\r\n\nDone.\n\n")) << load.out;
}

// What each verbosity and -sp let through to the console, for a READ that
// succeeds and one refused with an error message (level 1) before any
// flash is touched: -vd shows nothing at all, -v0 no leveled message,
// -sp no phase name and no bar.
TEST_F(PxkConsoleTest, EachVerbosityAndNoProgressShowExactlyTheirShare) {
  MakeDevice("nor");
  Write("data.bin", Noise(0x100, 3));
  const std::string bad = std::string("\n\nError: Bad Parameters!\n\n");
  const struct {
    std::vector<std::string> options;
    bool refused;
    std::string out;  // the whole console output
    int exitCode;
  } cases[] = {
      {{"-vd"}, false, "", 0},
      {{"-vd"}, true, "", 4},
      {{"-sp"}, false, "\nDone.\n\n", 0},
      {{"-sp", "-v0"}, false, "\nDone.\n\n", 0},
      {{"-sp"}, true, std::string(kOutsideLine) + bad, 4},
      {{"-sp", "-v1"}, true, std::string(kOutsideLine) + bad, 4},
      {{"-sp", "-v0"}, true, bad, 4},
      {{"-SP", "-V0"}, true, bad, 4},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("READ");
    args.push_back(c.refused ? kOutsideRange : "0x1100000,0x100");
    args.push_back(Path("out.bin"));
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramOutput run = Run(args);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }

  // -v0 draws the progress as the default does, and shows no leveled message.
  const ProgramOutput normal = Run({"READ", kOutsideRange, Path("out.bin")});
  const ProgramOutput zero = Run({"-v0", "READ", kOutsideRange, Path("out.bin")});
  EXPECT_EQ(normal.exitCode, 4);
  EXPECT_TRUE(EndsWith(normal.out, std::string("]\r\n") + kOutsideLine + bad)) << normal.out;
  EXPECT_TRUE(EndsWith(zero.out, "]\r\n" + bad)) << zero.out;
  EXPECT_EQ(zero.out.substr(0, zero.out.size() - bad.size() - 1),
            normal.out.substr(0, normal.out.size() - bad.size() - sizeof(kOutsideLine)));

  // -v2 writes the information header first and adds the warnings.
  const ProgramOutput two = Run({"-sp", "-v2", "READ", kOutsideRange, Path("out.bin")});
  EXPECT_EQ(two.out.rfind("************** Info Dump ********************\n*** Version 3.10.0.15 \n", 0), 0u) << two.out;
  EXPECT_TRUE(Has(two.out, "*** CMDLine: -nologo -IG -sp -v2 READ 0x3000000,0x100 "));
  EXPECT_TRUE(Has(two.out, "\n************ Info Dump END ******************\n\n--> Using USB timeout values.\n\n"))
      << two.out;
  EXPECT_TRUE(Has(two.out, kOutsideLine + bad)) << two.out;
  EXPECT_FALSE(Has(normal.out, "Using USB timeout values.")) << normal.out;
  EXPECT_FALSE(Has(normal.out, "Info Dump")) << normal.out;
}

// With -v3,<file> the leveled messages go only to the file, time-stamped;
// prints go to both; progress goes to the console with a copy in the file
// (each line ended by '\n'); the console shows what the default shows.
TEST_F(PxkConsoleTest, ALogFileTakesTheMessagesAndCopiesOfPrintsAndProgress) {
  MakeDevice("nor");
  const std::string data = Noise(0x11170, 7);
  ASSERT_EQ(Run({"WRITE", "0x1100000", Write("data.bin", data)}).exitCode, 0);
  const ProgramOutput plain = Run({"READ", "0x1100000,0x11170", Path("a.bin")});
  const ProgramOutput logged = Run({"-v3,run.log", "READ", "0x1100000,0x11170", Path("b.bin")});
  ASSERT_EQ(logged.exitCode, 0) << logged.out;
  EXPECT_EQ(logged.out, plain.out);
  EXPECT_FALSE(Has(logged.out, "-->")) << logged.out;
  EXPECT_EQ(ReadWholeFile(Path("b.bin")), data);

  const std::string log = ReadWholeFile(Path("run.log"));
  EXPECT_EQ(log.rfind("************** Info Dump ********************\n", 0), 0u) << log;
  EXPECT_TRUE(Has(log, "*** CMDLine: -nologo -IG -v3,run.log READ 0x1100000,0x11170 ")) << log;
  // The connection's phase names each end a line of their own in the file.
  EXPECT_TRUE(Has(log, "\nConnecting to Bootrom: \n--> ")) << log;
  EXPECT_TRUE(Has(log, "\nConnected\n\n\n[       Uploading RAM Image 0x80000000 ] [")) << log;
  EXPECT_TRUE(Has(log, "\nDone.\n\n")) << log;
  // Every message line carries the local time with milliseconds.
  static const std::regex stamped(R"(--> \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \S)");
  size_t messages = 0;
  for (size_t at = log.find("-->"); at != std::string::npos; at = log.find("-->", at + 1)) {
    ++messages;
    EXPECT_TRUE(std::regex_search(log.substr(at, 30), stamped, std::regex_constants::match_continuous))
        << log.substr(at, log.find('\n', at) - at);
  }
  EXPECT_GT(messages, 10u);
  // The file holds the console's progress lines, in the same order.
  std::vector<std::string> console, copies;
  for (const BarLine& bar : BarLines(logged.out, '\r')) console.push_back(bar.text);
  for (const BarLine& bar : BarLines(log, '\n')) copies.push_back(bar.text);
  EXPECT_EQ(copies, console);
  EXPECT_GE(console.size(), 4u);

  // -vd with a file: nothing on the console, no progress and no messages in
  // the file, only the prints.
  const ProgramOutput quiet = Run({"-vd,quiet.log", "READ", "0x1100000,0x100", Path("c.bin")});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(ReadWholeFile(Path("quiet.log")), "\nDone.\n\n");
}

/// The last try's warning and prompt, on standard error.
const char kLastTry[] =
    "\a\a\nThis is your last attempt.  If you enter an incorrect password,\n"
    "the contents of your device will be erased.  Use Ctrl-Break to quit.\n"
    "Enter password: ";
const char kBeingErased[] = "\nYour device is likely being erased right now.  Please wait.\n";

// The password dialogue on standard error, typed through standard input:
// the tries left, the echo of '*', Backspace and Delete, Esc, -np, a
// preset password used once, and the last try's warning, after which keys
// that do not come from a terminal, and a preset password, are not used.
TEST_F(PxkConsoleTest, ThePasswordDialogueShowsItsExactTexts) {
  const std::string prompt10 = "\a\a\nEnter password (10 left): ";
  const std::string prompt9 = "\a\a\nEnter password (9 left): ";
  const std::string lastTry = kLastTry;
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string tries;  // tries the device allows, empty: as made
    std::string typed;
    std::string err;
    int exitCode;
  } cases[] = {
      {"wrong, then right", {}, "", "wrong\nsecret\n", prompt10 + "*****\n" + prompt9 + "******\n", 0},
      {"editing keys",
       {},
       "",
       "s\bsx\x7f"
       "ecret\r",
       prompt10 + "*\b \b**\b \b*****\n",
       0},
      {"Esc cancels",
       {},
       "",
       "se\x1b"
       "cret\n",
       prompt10 + "**\n",
       1},
      {"Ctrl-C cancels",
       {},
       "",
       "se\x03"
       "cret\n",
       prompt10 + "**\n",
       1},
      {"no password", {"-np"}, "", "secret\n", "returning null password", 1},
      {"preset once", {"-wwrong"}, "", "secret\n", prompt9 + "******\n", 0},
      {"preset right", {"-wsecret"}, "", "", "", 0},
      {"last try, keys from a file", {}, "1", "secret\n", lastTry + "\n", 1},
      {"last try, preset password", {"-wsecret"}, "1", "", lastTry + "\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("nor-password", {"--password", "secret"});
    if (!c.tries.empty()) SetDeviceValue("password.tries_left", c.tries);
    const std::string before = DeviceValue("password.tries_left");
    std::vector<std::string> args = c.options;
    for (const char* word : {"READ", "0x1100000,0x10"}) args.push_back(word);
    args.push_back(Path("p.bin"));
    const ProgramOutput run = Run(args, &c.typed);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    if (c.exitCode == 0) {
      EXPECT_TRUE(EndsWith(run.out, "\nDone.\n\n")) << run.out;
    } else {
      EXPECT_TRUE(EndsWith(run.out, "Connecting to Bootrom: \n\n\nError: ABORTED\n\n")) << run.out;
    }
    if (c.exitCode == 1) {
      // A cancelled dialogue is no wrong try.
      EXPECT_EQ(DeviceValue("password.tries_left"), before);
    }
  }
}

// A first SIGTERM or SIGHUP while pxk asks for the device password ends the
// prompt as an empty entry does: the run ends with 1 and "ABORTED", and no
// try is spent. SIGINT there is the prompt's own (Ctrl-C is a key it reads):
// it is ignored, and the entry typed after it is used. Standard input is a
// pipe that stays open: a prompt the request does not end waits for keys
// until the test gives up on it.
TEST_F(PxkConsoleTest, AStopRequestEndsThePasswordPrompt) {
  const std::string prompt10 = "\a\a\nEnter password (10 left): ";
  const struct {
    const char* name;
    int stop;
    const char* typedAfter;  // written to standard input after the signal
    std::string err;
    int exitCode;
  } cases[] = {
      {"SIGTERM", SIGTERM, "", prompt10 + "\n", 1},
      {"SIGHUP", SIGHUP, "", prompt10 + "\n", 1},
      {"SIGINT, then the password", SIGINT, "secret\n", prompt10 + "******\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("nor-password", {"--password", "secret"});
    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    test_support::ProgramOptions options;
    options.errApart = true;
    options.setUp = [keys] {
      if (dup2(keys[0], 0) < 0) _exit(126);
      close(keys[0]);
      close(keys[1]);
    };
    test_support::RunningProgram run(StartPxk({"READ", "0x1100000,0x10", Path("p.bin")}, options));
    close(keys[0]);
    ASSERT_GT(run.pid(), 0);
    const std::string errFile = dir.File(".stderr");
    EXPECT_TRUE(test_support::WaitUntil([&] { return ReadWholeFile(errFile) == prompt10; }, 20));
    ASSERT_EQ(kill(run.pid(), c.stop), 0);
    if (*c.typedAfter != '\0') {
      usleep(300 * 1000);  // time for a wrongly ended prompt to show it
      ASSERT_EQ(write(keys[1], c.typedAfter, strlen(c.typedAfter)), static_cast<ssize_t>(strlen(c.typedAfter)));
    }
    // Ten seconds: a loaded machine ends a stopped run well inside them.
    const bool ended = test_support::WaitUntil([&] { return test_support::HasEnded(run.pid()); }, 50, 200);
    close(keys[1]);
    ASSERT_TRUE(ended) << "still prompting";
    const ProgramOutput result = run.Finish(dir);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
    if (c.exitCode == 1) {
      EXPECT_TRUE(EndsWith(result.out, "Connecting to Bootrom: \n\n\nError: ABORTED\n\n")) << result.out;
      EXPECT_EQ(DeviceValue("password.tries_left"), "10");
    }
  }
}

/// Opens a terminal whose other end `options` makes the run's standard input
/// (its output stays in the files); the terminal's master end, or -1.
int OpenTerminalFor(test_support::ProgramOptions* options) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const std::string slave = ptsname(master);
  options->setUp = [slave] {
    setsid();
    const int fd = open(slave.c_str(), O_RDWR);
    if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
  };
  return master;
}

// At the last try a preset password is not used: the warning and the prompt
// come, and what is typed on the terminal is what the device gets, right or
// wrong.
TEST_F(PxkConsoleTest, TheLastTryTakesOnlyWhatIsTypedOnATerminal) {
  const struct {
    const char* name;
    const char* typed;
    std::string err;
    int exitCode;
  } cases[] = {
      {"right", "secret\r", std::string(kLastTry) + "******\n", 0},
      {"wrong", "x\r", std::string(kLastTry) + "*\n" + kBeingErased, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice("nor-password", {"--password", "secret"});
    SetDeviceValue("password.tries_left", "1");
    test_support::ProgramOptions options;
    options.errApart = true;
    const int master = OpenTerminalFor(&options);
    ASSERT_GE(master, 0);
    const pid_t pid = StartPxk({"-wwrong", "READ", "0x1100000,0x10", Path("p.bin")}, options);
    ASSERT_GT(pid, 0);
    const std::string errFile = dir.File(".stderr");
    bool prompted = false;
    for (int i = 0; i < 1200 && !prompted; ++i) {
      prompted = ReadWholeFile(errFile) == kLastTry;
      if (!prompted) usleep(50 * 1000);
    }
    EXPECT_TRUE(prompted) << ReadWholeFile(errFile);
    // The prompt discards keys typed before it reads: type the entry again
    // until its echo shows (a second copy is left unread).
    for (int i = 0; i < 60 && ReadWholeFile(errFile) == kLastTry; ++i) {
      usleep(500 * 1000);
      ASSERT_EQ(write(master, c.typed, strlen(c.typed)), static_cast<ssize_t>(strlen(c.typed)));
      for (int j = 0; j < 40 && ReadWholeFile(errFile) == kLastTry; ++j) usleep(50 * 1000);
    }
    const ProgramOutput run = test_support::FinishProgram(dir, pid);
    close(master);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    // The device had the typed entry, not the preset password.
    EXPECT_EQ(HistoryCount(device_, "password accepted"), c.exitCode == 0 ? 1u : 0u) << HistoryLines();
    EXPECT_EQ(HistoryCount(device_, "nuke: flash erased"), c.exitCode == 0 ? 0u : 1u) << HistoryLines();
  }
}

/// Starts a READ of 1 MiB from a device whose every flash-dump reply comes
/// 200 ms late, with `options`; waits until its bar has begun.
pid_t StartLongRead(PxkConsoleTest& test, const test_support::ProgramOptions& options) {
  const pid_t pid = test.StartPxk({"READ", "0x1100000,0x100000", test.Path("long.bin")}, options);
  bool reading = false;
  for (int i = 0; i < 1200 && pid > 0 && !reading; ++i) {
    reading = Has(ReadWholeFile(test.dir.File(".stdout")), "Reading 0x");
    if (!reading) usleep(50 * 1000);
  }
  EXPECT_TRUE(reading);
  return pid;
}

/// An aborted READ: "ABORTED" after the bar, exit code 1, no output file.
void ExpectAbortedRead(const PxkConsoleTest& test, const ProgramOutput& run) {
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(EndsWith(run.out, "]\r\n\n\nError: ABORTED\n\n")) << run.out;
  EXPECT_NE(access(test.Path("long.bin").c_str(), F_OK), 0);
}

// Esc typed on the console during a long READ aborts it: the run ends with
// "ABORTED" and 1 once the bar has begun, and no output file is left.
TEST_F(PxkConsoleTest, EscOnTheConsoleAbortsALongRead) {
  MakeDevice("nor");
  Fault("delay ms=200 count=0 cmd=0xDD channel=1");
  test_support::ProgramOptions options;
  options.errApart = true;
  const int master = OpenTerminalFor(&options);
  ASSERT_GE(master, 0);
  const pid_t pid = StartLongRead(*this, options);
  ASSERT_GT(pid, 0);
  // The watcher discards keys typed before it polls: Esc again until the run ends.
  siginfo_t info = {};
  for (int i = 0; i < 600; ++i) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    ASSERT_EQ(write(master, "\x1b", 1), 1);
    usleep(100 * 1000);
  }
  const ProgramOutput run = test_support::FinishProgram(dir, pid);
  close(master);
  ExpectAbortedRead(*this, run);
}

// SIGQUIT, the stand-in for Ctrl-Break, aborts a long READ as Ctrl-C does
// instead of ending the process.
TEST_F(PxkConsoleTest, CtrlBreakAbortsALongReadInTheNormalWay) {
  MakeDevice("nor");
  Fault("delay ms=200 count=0 cmd=0xDD channel=1");
  test_support::ProgramOptions options;
  options.errApart = true;
  const pid_t pid = StartLongRead(*this, options);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGQUIT), 0);
  ExpectAbortedRead(*this, test_support::FinishProgram(dir, pid));
}

}  // namespace
}  // namespace VTX_PXK
