// Global options, banner and usage.
#include "app/cmd_line_options.h"

#include <gtest/gtest.h>

#include "app/expected_usage.h"

#include <unistd.h>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cmd_line_notifier.h"
#include "core/usb_port_map.h"
#include "platform/version.h"
#include "support/captured_file.h"
#include "support/scripted_keys.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::CapturedFile;
using test_support::ReadWholeFile;
using test_support::ScriptedKeys;
using test_support::TempDir;

/// Global options over a captured console and a private registry file.
class GlobalOptionsTest : public ::testing::Test {
 protected:
  // The notifier is handed the raw handles of out and err and the address of keys, so those
  // members are declared before it and are built first and destroyed last.
  GlobalOptionsTest() : notifier(out.get(), err.get(), &keys) {
    // The path lies inside this test's own temporary directory and the flag 1 replaces an
    // inherited value, so the machine's real registry file cannot influence a default port.
    setenv("PXK_REGISTRY", dir.File("registry").c_str(), 1);
  }
  ~GlobalOptionsTest() override {
    // The preset password lives outside the options object, in state shared by the whole process,
    // so it has to be cleared here or the next test would start with it.
    SetPresetPassword(nullptr);
    unsetenv("PXK_REGISTRY");
  }

  // The keys are created before the value is stored under them. A failed ASSERT_TRUE leaves only
  // this helper, not the calling test, which carries on with the failure recorded.
  void SetRegistryDefaultPort(const char* text) {
    ASSERT_TRUE(CreatePortMappingKeys());
    ASSERT_TRUE(SetDefaultPort(text));
  }

  /// Parses `w` as the words after the program name; a CmdLineExit is
  /// turned into `exitCode`.
  ResultCode Parse(std::vector<const char*> w) {
    // The vector is kept in the fixture because options is built on words.data() and tests read
    // options after Parse returns. The strings themselves stay with the caller, so a word made
    // with c_str() needs its std::string to outlive the options.
    words = std::move(w);
    // The array ends in a null pointer like argv, and the count passed on leaves it out:
    // {"-nologo", "INFO"} gives three entries and a count of 2.
    words.push_back(nullptr);
    options.reset(new CmdLineOptions(static_cast<int32_t>(words.size() - 1), words.data()));
    // The echo is seeded with the program name, which is why the expected echoes begin with "PXK"
    // and accepted options follow it.
    options->AppendEcho("PXK");
    try {
      return ParseGlobalOptions(notifier, options->cursor, options->remaining, *options, false);
    } catch (const CmdLineExit& exit) {
      // Meaningful only after a Parse that returned -1, since a later successful Parse does not
      // reset the value.
      exitCode = exit.exitCode;
      return -1;
    }
  }

  // Covers the console output stream alone; text written to err is not included.
  std::string Printed() { return out.Text(); }

  TempDir dir;
  CapturedFile out;
  CapturedFile err;
  ScriptedKeys keys;
  CmdLineNotifier notifier;
  std::vector<const char*> words;
  std::unique_ptr<CmdLineOptions> options;
  int exitCode = -1;
};

// Returns a std::string so that the option table can join a C string in front of it with + and
// compare by content.
std::string ExpectedUsage() { return kExpectedUsage; }

TEST_F(GlobalOptionsTest, UsageIsExact) {
  PrintUsage(notifier);
  EXPECT_EQ(Printed(), ExpectedUsage());
}

// The banner of this process; a program path of 138 characters or more shows none.
std::string ExpectedBanner() {
  // Only the length matters, so the missing terminator of readlink is harmless. A 137-character
  // path still expects the banner and 138 gives an empty string; a 300-character path is cut to
  // 256, which still lands in the empty case, as does a failed call.
  char path[256];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || length >= 138) return "";
  // Build date and time are asked for at run time, so a rebuild does not invalidate the expected
  // text, while the version is spelled out and must be edited when it changes.
  return std::string("PXK Device Flash Programmer Version 3.10.0.15 (Win32) [") + BuildDate() + " " + BuildTime() +
         "]\nCopyright (C) Vantrex. All rights reserved.\n\n";
}

TEST_F(GlobalOptionsTest, BannerShowsDescriptionVersionBuildAndNotice) {
  PrintBanner(notifier);
  EXPECT_EQ(Printed(), ExpectedBanner());
}

// One command line with everything expected of it. Result and exit work as a pair: a normal return
// has exit 0, while a run ended by CmdLineExit has result -1 and its code in exit.
struct OptionCase {
  std::vector<const char*> words;
  ResultCode result;    // -1: the run ends with `exit`
  int exit;             // exit code of a run that ends inside the parser
  // An empty string demands silence, whereas nullptr skips the comparison, as for -V3, where
  // verbosity above one also writes the info dump.
  const char* printed;  // after the banner, or everything with -nologo first
  // Holds the accepted options as typed, except that -nologo is left out and -w loses its
  // password. The word that stops the parser is absent: "-v1 -vd" ends with "PXK -v1".
  const char* echo;
  // Left null when result, output and echo say enough. It also receives the notifier because
  // verbosity has to reach both objects.
  std::function<bool(const CmdLineOptions&, const CmdLineNotifier&)> check;
};

TEST_F(GlobalOptionsTest, OptionTable) {
  // Results group by cause: 146 no command word, 148 unknown or misplaced option, 155 repeated
  // option, 154 conflicting options. Conflicts depend on order: -ig followed by -g1 returns 154,
  // but -g1 followed by -ig throws with exit code 4 and a different message, so both orders are
  // listed.
  const OptionCase cases[] = {
      {{"-nologo", "INFO"},
       0,
       0,
       "",
       "PXK",
       [](const CmdLineOptions& o, const CmdLineNotifier& n) {
         // Pins the defaults when no option is given, with -1 meaning unset for port and timeouts,
         // and shows that parsing stops with the command word still current.
         return o.port == -1 && o.connectTimeout == -1 && o.commandTimeout == -1 && !o.ignoreGuid && o.guid.empty() &&
                o.allowFallback && o.verbosity == 1 && !o.ramTestModeSet && n.GetVerbosity() == 1 &&
                std::string(o.CurrentWord()) == "INFO";
       }},
      {{"-nologo"}, 146, 0, "", "PXK", nullptr},
      {{"-nologo", "-sp"}, -1, 4, "ERROR: no command specified.\n", "PXK -sp", nullptr},
      {{"-nologo", "-x", "INFO"}, 148, 0, "", "PXK", nullptr},
      {{"-nologo", "-i", "INFO"}, 148, 0, "", "PXK", nullptr},
      {{"-nologo", "-s", "INFO"}, 148, 0, "", "PXK", nullptr},
      {{"-nologo", "-fs", "-nologo", "INFO"}, 148, 0, "", "PXK -fs", nullptr},
      {{"-nologo", "-?"}, -1, 4, nullptr, "PXK", nullptr},
      // Verbosity.
      {{"-nologo", "-V3", "INFO"},
       0,
       0,
       nullptr,
       "PXK -V3",
       [](const CmdLineOptions& o, const CmdLineNotifier& n) { return o.verbosity == 3 && n.GetVerbosity() == 3; }},
      {{"-nologo", "/v0", "INFO"},
       0,
       0,
       "",
       "PXK /v0",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.verbosity == 0; }},
      {{"-nologo", "-verbose", "INFO"},
       0,
       0,
       "",
       "PXK -verbose",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.verbosity == 0; }},
      {{"-nologo", "-v", "INFO"},
       0,
       0,
       "",
       "PXK -v",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.verbosity == 1; }},
      {{"-nologo", "-v-1", "INFO"},
       0,
       0,
       "",
       "PXK -v-1",
       [](const CmdLineOptions& o, const CmdLineNotifier& n) { return o.verbosity == -1 && n.GetVerbosity() == -1; }},
      {{"-nologo", "-v7", "INFO"}, 4, 0, "", "PXK", nullptr},
      {{"-nologo", "-v-2", "INFO"}, 4, 0, "", "PXK", nullptr},
      {{"-nologo", "-vd", "INFO"},
       0,
       0,
       "",
       "PXK -vd",
       [](const CmdLineOptions& o, const CmdLineNotifier& n) { return o.verbosity == -1 && n.GetVerbosity() == -1; }},
      {{"-nologo", "-v1", "-vd", "INFO"}, 155, 0, "", "PXK -v1", nullptr},
      {{"-nologo", "-vd", "-v2", "INFO"}, 155, 0, "", "PXK -vd", nullptr},
      {{"-nologo", "-v2,/nonexistent-dir/x.log", "INFO"}, 157, 0, "", "PXK", nullptr},
      // Password.
      {{"-nologo", "-wsecret", "INFO"},
       0,
       0,
       "",
       "PXK -w",
       [](const CmdLineOptions&, const CmdLineNotifier&) { return HasPresetPassword(); }},
      {{"-nologo", "-W", "INFO"}, 156, 0, "", "PXK", nullptr},
      {{"-nologo", "-wa", "-wb", "INFO"}, 155, 0, "", "PXK -w", nullptr},
      {{"-nologo", "-np", "INFO"}, 0, 0, "", "PXK -np", nullptr},
      // Port, GUID and ignore-GUID.
      {{"-nologo", "-u4", "INFO"},
       0,
       0,
       "",
       "PXK -u4",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.port == 4; }},
      {{"-nologo", "-U0x10", "INFO"},
       0,
       0,
       "",
       "PXK -U0x10",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.port == 16; }},
      {{"-nologo", "-u", "INFO"},
       0,
       0,
       "",
       "PXK -u",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.port == -1; }},
      {{"-nologo", "-u4", "-u5", "INFO"}, 155, 0, "", "PXK -u4", nullptr},
      {{"-nologo", "-uX", "INFO"}, -1, 4, "ERROR: 'X' is not a valid hex number\n", "PXK", nullptr},
      {{"-nologo", "-u4294967295", "INFO"}, -1, 4, "ERROR: '4294967295' is not a valid hex number\n", "PXK", nullptr},
      {{"-nologo", "-u1", "-g12", "INFO"}, 154, 0, "ERROR: Cannot specify both -u and -g\n", "PXK -u1", nullptr},
      {{"-nologo", "-g12", "-u1", "INFO"}, 154, 0, "ERROR: Cannot use -u and -g together\n", "PXK -g12", nullptr},
      {{"-nologo", "-ig", "-u1", "INFO"}, 154, 0, "ERROR: Cannot use -u and -ig together\n", "PXK -ig", nullptr},
      {{"-nologo", "-ig", "-g1", "INFO"}, 154, 0, "ERROR: Cannot specify both -g and -ig\n", "PXK -ig", nullptr},
      {{"-nologo", "-g1", "-ig", "INFO"}, -1, 4, "Cannot specify both -ig and -g\n", "PXK -g1", nullptr},
      {{"-nologo", "-u1", "-ig", "INFO"}, -1, 4, "Cannot specify both -ig and -u\n", "PXK -u1", nullptr},
      {{"-nologo", "-ig", "-IG", "INFO"}, -1, 4, "Duplicate option -IG\n", "PXK -ig", nullptr},
      {{"-nologo", "-g1", "-g2", "INFO"}, 155, 0, "", "PXK -g1", nullptr},
      {{"-nologo", "-gab-cd", "INFO"},
       0,
       0,
       "",
       "PXK -gab-cd",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.guid == "AB-CD"; }},
      {{"-nologo", "-ig", "INFO"},
       0,
       0,
       "",
       "PXK -ig",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.ignoreGuid; }},
      // Timeouts, fallback, RAM test mode.
      {{"-nologo", "-t5000", "-C700", "INFO"},
       0,
       0,
       "",
       "PXK -t5000 -C700",
       [](const CmdLineOptions& o, const CmdLineNotifier&) {
         // Distinct values show that each option reaches its own field, and the capital C that
         // letter case is ignored while the echo keeps it.
         return o.connectTimeout == 5000 && o.commandTimeout == 700;
       }},
      {{"-nologo", "-t", "INFO"}, 4, 0, "ERROR: no timeout specified after '-t'.\n", "PXK", nullptr},
      {{"-nologo", "-c", "INFO"}, 4, 0, "ERROR: no timeout specified after '-c'.\n", "PXK", nullptr},
      {{"-nologo", "-t1", "-t2", "INFO"}, 155, 0, "", "PXK -t1", nullptr},
      {{"-nologo", "-fs", "INFO"},
       0,
       0,
       "",
       "PXK -fs",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return !o.allowFallback; }},
      {{"-nologo", "-mt3", "INFO"},
       0,
       0,
       "",
       "PXK -mt3",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.ramTestModeSet && o.ramTestMode == 3; }},
      {{"-nologo", "-mt0", "INFO"},
       0,
       0,
       "",
       "PXK -mt0",
       [](const CmdLineOptions& o, const CmdLineNotifier&) { return o.ramTestModeSet && o.ramTestMode == 0; }},
      {{"-nologo", "-mtx", "INFO"}, 4, 0, "", "PXK", nullptr},
      {{"-nologo", "-mt1", "-mt2", "INFO"}, 155, 0, "", "PXK -mt1", nullptr},
      // Statistics file name.
      {{"-nologo", "-sl", "INFO"},
       0,
       0,
       "",
       "PXK -sl",
       [](const CmdLineOptions&, const CmdLineNotifier& n) { return !n.HasStatsFile(); }},
  };
  for (const OptionCase& c : cases) {
    std::string line;
    for (const char* w : c.words) line += std::string(w) + " ";
    // Attaches the joined words to any failure below, which otherwise would not tell which table
    // row broke.
    SCOPED_TRACE(line);
    // A fresh notifier and options per case.
    CapturedFile caseOut;
    CapturedFile caseErr;
    CmdLineNotifier caseNotifier(caseOut.get(), caseErr.get(), &keys);
    // The row is const, so its words are copied before the terminating null is added.
    std::vector<const char*> w = c.words;
    w.push_back(nullptr);
    CmdLineOptions o(static_cast<int32_t>(w.size() - 1), w.data());
    o.AppendEcho("PXK");
    // These starting values stand for the two outcomes: an exception leaves result at -1, and a
    // normal return leaves exit at 0.
    ResultCode result = -1;
    int exit = 0;
    try {
      result = ParseGlobalOptions(caseNotifier, o.cursor, o.remaining, o, false);
    } catch (const CmdLineExit& e) {
      exit = e.exitCode;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(exit, c.exit);
    if (c.printed != nullptr) {
      const std::string printed = caseOut.Text();
      // The rfind call with position 0 is a prefix test. A missing command after -sp prints its
      // error and then the whole usage, so the row stores just the error line and the usage is
      // appended here.
      if (c.result == -1 && std::string(c.printed).rfind("ERROR: no command", 0) == 0) {
        EXPECT_EQ(printed, c.printed + ExpectedUsage());
      } else {
        EXPECT_EQ(printed, c.printed);
      }
    }
    EXPECT_EQ(o.echo, c.echo);
    if (c.check) {
      EXPECT_TRUE(c.check(o, caseNotifier));
    }
    // Without this, a password set by one row would carry over, and the HasPresetPassword check
    // could pass on a leftover.
    SetPresetPassword(nullptr);
  }
}

TEST_F(GlobalOptionsTest, QuestionMarkPrintsTheUsageAndEnds) {
  // INFO follows -? to show that the run ends even when a command word is present; -nologo keeps
  // the banner out of the exact comparison below.
  EXPECT_EQ(Parse({"-nologo", "-?", "INFO"}), -1);
  EXPECT_EQ(exitCode, 4);
  EXPECT_EQ(Printed(), ExpectedUsage());
}

TEST_F(GlobalOptionsTest, BannerUnlessTheFirstWordIsNologo) {
  // The capitals show that the word is matched without regard to case.
  EXPECT_EQ(Parse({"-NOLOGO", "INFO"}), 0);
  EXPECT_EQ(Printed(), "");
  CapturedFile other;
  // A second notifier with its own capture keeps the banner run apart from the silent run above;
  // Parse would write to the fixture's out.
  CmdLineNotifier second(other.get(), err.get(), &keys);
  std::vector<const char*> w = {"INFO", nullptr};
  CmdLineOptions o(1, w.data());
  EXPECT_EQ(ParseGlobalOptions(second, o.cursor, o.remaining, o, false), 0);
  EXPECT_EQ(other.Text(), ExpectedBanner());
}

TEST_F(GlobalOptionsTest, NoWordsAtAllIsMissingCommand) {
  // The array then holds just the null and the count is 0. The result equals that of a lone
  // -nologo, but the banner still appears because no first word suppresses it.
  EXPECT_EQ(Parse({}), 146);
  EXPECT_EQ(Printed(), ExpectedBanner());
}

TEST_F(GlobalOptionsTest, PasswordIsPresetButNeverEchoed) {
  EXPECT_EQ(Parse({"-nologo", "-wTopSecret", "-u2", "INFO"}), 0);
  EXPECT_EQ(options->echo, "PXK -w -u2");
  EXPECT_EQ(options->echo.find("TopSecret"), std::string::npos);
  // Reading the password uses it up, so this line must come before the check that no preset
  // remains.
  EXPECT_STREQ(notifier.GetPassword(3), "TopSecret");
  EXPECT_FALSE(HasPresetPassword());
}

TEST_F(GlobalOptionsTest, VerbosityAboveOneWritesTheInfoDumpWithoutThePassword) {
  EXPECT_EQ(Parse({"-nologo", "-wpw123", "-v3", "INFO"}), 0);
  const std::string printed = Printed();
  EXPECT_NE(printed.find("************** Info Dump ********************\n"), std::string::npos);
  // Unlike the echo, the dump lists -nologo too, yet it shows the password option as a bare -w.
  EXPECT_NE(printed.find("*** CMDLine: -nologo -w -v3 INFO "), std::string::npos);
  EXPECT_EQ(printed.find("pw123"), std::string::npos);
}

TEST_F(GlobalOptionsTest, LogFileAfterTheVerbosity) {
  const std::string log = dir.File("run.log");
  // A comma separates the level from the file name, so one word sets verbosity -1 and opens the
  // log.
  const std::string word = "-vd," + log;
  EXPECT_EQ(Parse({"-nologo", word.c_str(), "INFO"}), 0);
  EXPECT_EQ(options->verbosity, -1);
  EXPECT_TRUE(notifier.IsLoggingToFile());
  EXPECT_EQ(options->echo, "PXK " + word);
  notifier.Print("to the log\n");
  // Read while the notifier is still open, so printed text must reach the file at once, and the
  // exact match means that parsing itself wrote nothing there.
  EXPECT_EQ(ReadWholeFile(log), "to the log\n");
}

TEST_F(GlobalOptionsTest, StatisticsFileOpensWithItsHeader) {
  const std::string stats = dir.File("stats.csv");
  const std::string word = "-sl" + stats;
  EXPECT_EQ(Parse({"-nologo", word.c_str(), "INFO"}), 0);
  EXPECT_TRUE(notifier.HasStatsFile());
  // The header is compared byte for byte, including the CR LF line ends, and before the second run
  // below names the same file again.
  EXPECT_EQ(ReadWholeFile(stats), "PXKSTATS, _____\r\nPXK_VERSION, 3.10.0.15\r\n");
  const std::string again = "-sl" + dir.File("other.csv");
  CapturedFile other;
  CmdLineNotifier second(other.get(), err.get(), &keys);
  // The first -sl is accepted and the second one is refused as a repeat with 155, even though it
  // names a different file.
  std::vector<const char*> w = {"-nologo", word.c_str(), again.c_str(), "INFO", nullptr};
  CmdLineOptions o(4, w.data());
  EXPECT_EQ(ParseGlobalOptions(second, o.cursor, o.remaining, o, false), 155);
}

// A text stored in the registry as default port, with the parser result and the port it should
// lead to; -1 means no port was chosen.
struct DefaultPortCase {
  const char* value;
  ResultCode result;
  int32_t port;
};

TEST_F(GlobalOptionsTest, RegistryDefaultPort) {
  // Text that begins with -u or /U is accepted, anything else gives 13. "-u12" yields port 12,
  // while "-u0" and "-uX" succeed with no port, unlike -uX on the command line, which ends the run
  // with exit code 4.
  const DefaultPortCase cases[] = {
      {"-u4", 0, 4},  {"/U4", 0, 4}, {"-u12", 0, 12}, {"-u0", 0, -1},
      {"-uX", 0, -1}, {"4", 13, -1}, {"-g1", 13, -1}, {"-", 13, -1},
  };
  for (const DefaultPortCase& c : cases) {
    SCOPED_TRACE(c.value);
    // Replaces the value left by the previous row, so creating the keys must also succeed when
    // they already exist.
    SetRegistryDefaultPort(c.value);
    CapturedFile caseOut;
    CmdLineNotifier caseNotifier(caseOut.get(), err.get(), &keys);
    std::vector<const char*> w = {"-nologo", "INFO", nullptr};
    CmdLineOptions o(2, w.data());
    EXPECT_EQ(ParseGlobalOptions(caseNotifier, o.cursor, o.remaining, o, false), c.result);
    EXPECT_EQ(o.port, c.port);
    // The refusal quotes the stored text, so "4" is reported as "(4)".
    if (c.result == 13) {
      EXPECT_EQ(caseOut.Text(), std::string("ERROR: COM Error. Unable to open/config port (") + c.value + ")\n");
    }
  }
  // -u or -g on the command line keep the registry out, even an empty -u.
  SetRegistryDefaultPort("bad");
  EXPECT_EQ(Parse({"-nologo", "-u", "INFO"}), 0);
  // The empty -u leaves the port unset, and the unusable registry text "bad" causes no error
  // because it is not consulted.
  EXPECT_EQ(options->port, -1);
  EXPECT_EQ(Parse({"-nologo", "-g1", "INFO"}), 0);
  // Ignoring the GUID does not count as choosing a device, so the registry is still read and "bad"
  // is refused with 13.
  EXPECT_EQ(Parse({"-nologo", "-ig", "INFO"}), 13);
}

TEST_F(GlobalOptionsTest, MissingRegistryMeansNoDefaultPort) {
  // The fixture only sets the registry path and this test creates no keys, so the lookup finds
  // nothing and parsing still succeeds.
  EXPECT_EQ(Parse({"-nologo", "INFO"}), 0);
  EXPECT_EQ(options->port, -1);
}

}  // namespace
}  // namespace VTX_PXK
