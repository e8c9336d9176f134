// The README against the program: its exit-code table and every result
// message it quotes against the message table, the rows of "When the screen
// says" against it and the lines its blocks show, its profile table against
// `pxk-sim profiles` and, for each profile, what its last column says the
// profile does not answer against the real pxk on a device of it, and every
// command block it gives run as written in a fresh folder laid out as
// scripts/demo.sh leaves build/demo, one group of sections at a time (each
// "## " section stands on its own, so the groups run in parallel).
//
// A command block is a ```sh fence; each command in it (a line, or a line
// with a here-document through its end word) must end with 0, or with N
// where its comment says "ends with N". A ```text fence right after a
// command block holds lines that the block's last command prints, in order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "platform/device_manager_module.h"
#include "program_run.h"
#include "sim/sim_profiles.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;

std::string Readme() { return ReadWholeFile(std::string(PXK_SOURCE_DIR) + "/README.md"); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The cells of a table row "| a | b | c |", trimmed; empty for other lines.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return cells;
  size_t at = 1;
  for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1) {
    std::string cell = line.substr(at, bar - at);
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    cells.push_back(cell);
  }
  return cells;
}

/// The rows of the table under the first line that starts with `header`.
std::vector<std::vector<std::string>> TableAfter(const std::string& header) {
  std::vector<std::vector<std::string>> rows;
  const std::vector<std::string> lines = Lines(Readme());
  size_t i = 0;
  while (i < lines.size() && lines[i].rfind(header, 0) != 0) ++i;
  for (i += 2; i < lines.size(); ++i) {  // past the header and its rule
    std::vector<std::string> cells = Cells(lines[i]);
    if (cells.empty()) break;
    rows.push_back(cells);
  }
  return rows;
}

TEST(ReadmeTest, ExitCodeTableListsEveryCodeWithItsMessage) {
  const auto rows = TableAfter("| Code | Message |");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kLastCodeWithMessage + 1))
      << "one row per code 0.." << kLastCodeWithMessage;
  for (ResultCode code = 0; code <= kLastCodeWithMessage; ++code) {
    const std::vector<std::string>& row = rows[static_cast<size_t>(code)];
    ASSERT_EQ(row.size(), 2u) << "row of code " << code;
    EXPECT_EQ(row[0], std::to_string(code));
    const std::string message = GetResultMessage(code);
    EXPECT_EQ(row[1], message.empty() ? "(no message)" : message) << "code " << code;
  }
}

TEST(ReadmeTest, ProfileTableSaysWhatPxkSimProfilesSays) {
  if (access(test_support::SimToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sim not built";
  const test_support::TempDir dir;
  const test_support::ProgramOutput listed =
      test_support::RunProgramIn(dir, test_support::SimToolPath(), {"profiles"}, {});
  ASSERT_EQ(listed.exitCode, 0) << listed.out;
  // "  name   description": a profile's first line.
  std::map<std::string, std::string> profiles;
  const std::regex line("^  ([a-z0-9-]+) +(\\S.*)$");
  for (const std::string& l : Lines(listed.out)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) profiles[m[1]] = m[2];
  }
  ASSERT_GE(profiles.size(), 10u) << listed.out;
  std::map<std::string, std::string> table;
  for (const auto& row : TableAfter("| Profile | Device |")) {
    ASSERT_EQ(row.size(), 4u);  // profile, device, sample, what it does not answer
    ASSERT_TRUE(row[0].size() > 2 && row[0].front() == '`' && row[0].back() == '`') << row[0];
    table[row[0].substr(1, row[0].size() - 2)] = row[1];
  }
  EXPECT_EQ(table, profiles);
}

/// `text` with each run of blanks and line ends made one blank.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

/// A quote of a result message without the "Error: " or "ERROR: " before it.
std::string WithoutErrorPrefix(const std::string& quote) {
  for (const char* prefix : {"Error: ", "ERROR: ", "ERROR:"})
    if (quote.rfind(prefix, 0) == 0) return quote.substr(std::string(prefix).size());
  return quote;
}

/// A quote of a result message beside its code in `text`: the code, the
/// quote, and the words that hold both.
struct CodeQuote {
  int code;
  std::string quote, words;
};

/// Every `N, "..."`, `N ("..."` and `"..." (N)` of `text`, with N of one to
/// three digits standing alone. Scanned by hand: a regular expression over
/// the whole README recurses once a character and overflows the stack of a
/// sanitizer build.
std::vector<CodeQuote> QuotesBesideCodes(const std::string& text) {
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  const auto word = [&](size_t i) {
    return digit(i) || std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_';
  };
  // The quote opening at `open`, when it closes with at least one character inside.
  const auto quoteAt = [&](size_t open, size_t* close) {
    if (open >= text.size() || text[open] != '"') return false;
    *close = text.find('"', open + 1);
    return *close != std::string::npos && *close > open + 1;
  };
  std::vector<CodeQuote> found;
  // The code first: digits with no word character before them.
  for (size_t p = 0; p < text.size(); ++p) {
    if (!digit(p) || (p > 0 && word(p - 1))) continue;
    size_t q = p;
    while (digit(q)) ++q;
    if (q - p > 3) {
      p = q;
      continue;
    }
    size_t at = q;
    if (at < text.size() && text[at] == ',') ++at;
    if (at >= text.size() || text[at] != ' ') continue;
    ++at;
    if (at < text.size() && text[at] == '(') ++at;
    size_t close = 0;
    if (!quoteAt(at, &close)) continue;
    found.push_back(
        {std::stoi(text.substr(p, q - p)), text.substr(at + 1, close - at - 1), text.substr(p, close + 1 - p)});
    p = close;
  }
  // The quote first: a quote followed by " (N)".
  for (size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open + 1)) {
    size_t close = 0;
    if (!quoteAt(open, &close) || text.compare(close + 1, 2, " (") != 0) continue;
    size_t q = close + 3;
    while (digit(q)) ++q;
    if (q == close + 3 || q - (close + 3) > 3 || q >= text.size() || text[q] != ')') continue;
    found.push_back({std::stoi(text.substr(close + 3, q - close - 3)), text.substr(open + 1, close - open - 1),
                     text.substr(open, q + 1 - open)});
    open = q;
  }
  return found;
}

// The README quotes a result message beside its code: `with 25, "Operation..."`,
// `with 8 ("This device...")` or `"Out of Windows memory" (3)`. Each quote
// is the message of that code, word for word.
TEST(ReadmeTest, EveryQuotedResultMessageIsTheMessageOfItsCode) {
  const std::string text = OneLine(Readme());
  size_t checked = 0;
  for (const CodeQuote& q : QuotesBesideCodes(text)) {
    const ResultCode code = q.code;
    ASSERT_LE(code, kLastCodeWithMessage) << q.words;
    EXPECT_EQ(WithoutErrorPrefix(q.quote), OneLine(GetResultMessage(code)))
        << "the README quotes code " << code << ": " << q.words;
    ++checked;
  }
  EXPECT_GE(checked, 18u) << "the README's quotes of result messages were not found";
}

/// What a cell of the profile table's last column says of a command it names:
/// the exit code, and whether only a range outside the secure partitions gets it.
struct Refusal {
  int exitCode = 0;
  bool outsideOnly = false;
};

/// "FLASHINFO and FRESH (32), CREAD and WRITE outside the ... partitions (25),
/// CORVEL (3)": each command named, with its code.
std::map<std::string, Refusal> RefusalsOfCell(const std::string& cell) {
  std::map<std::string, Refusal> refusals;
  const std::regex group("(.+?) \\(([0-9]+)\\)(, |$)");
  size_t consumed = 0;
  for (auto it = std::sregex_iterator(cell.begin(), cell.end(), group); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "unread words in: " << cell;
    consumed = static_cast<size_t>(it->position() + it->length());
    std::string names = (*it)[1];
    Refusal refusal;
    refusal.exitCode = std::stoi((*it)[2]);
    const size_t outside = names.find(" outside ");
    if (outside != std::string::npos) {
      refusal.outsideOnly = true;
      names.erase(outside);
    }
    const std::regex separator(", | and ");
    for (auto name = std::sregex_token_iterator(names.begin(), names.end(), separator, -1);
         name != std::sregex_token_iterator(); ++name)
      refusals[*name] = refusal;
  }
  EXPECT_EQ(consumed, cell.size()) << "unread words in: " << cell;
  return refusals;
}

/// The commands of "Every profile answers A, B ... and Z but where the last
/// column says otherwise".
std::vector<std::string> CommandsEveryProfileAnswers() {
  const std::string text = OneLine(Readme());
  const std::regex sentence("Every profile answers (.+?) but where the last column says otherwise");
  std::smatch m;
  if (!std::regex_search(text, m, sentence)) return {};
  const std::string list = m[1];
  const std::regex separator(", | and ");
  return {std::sregex_token_iterator(list.begin(), list.end(), separator, -1), std::sregex_token_iterator()};
}

/// How the profile test runs a command the README names. RANGE, START and
/// SAMPLE stand for a range of the device's flash, its start and the
/// profile's sample plant image.
const std::map<std::string, std::vector<std::string>>& CommandLines() {
  static const std::map<std::string, std::vector<std::string>> lines = {
      {"INFO", {"INFO"}},
      {"FILEINFO", {"FILEINFO", "SAMPLE"}},
      {"LOAD", {"LOAD", "SAMPLE"}},
      {"WRITE", {"WRITE", "START", "data.bin"}},
      {"READ", {"READ", "RANGE", "read.bin"}},
      {"CREAD", {"CREAD", "RANGE", "cread.bin"}},
      {"ERASE", {"ERASE", "RANGE"}},
      {"READVERIFY", {"READVERIFY", "RANGE", "0xFF"}},
      {"SAVEFS", {"SAVEFS", "fs.bin"}},
      {"CSAVEFS", {"CSAVEFS", "cfs.bin"}},
      {"WIPE", {"WIPE"}},
      {"NUKE", {"NUKE"}},
      {"GETHISMODE", {"GETHISMODE"}},
      {"SETHISMODE HIS", {"SETHISMODE", "HIS"}},
      {"SETHISMODE HOS", {"SETHISMODE", "HOS"}},
      {"HIS", {"HIS"}},
      {"HOS", {"HOS"}},
      {"USBMS", {"USBMS", "-i"}},
      {"GETLOG", {"GETLOG", "got.log"}},
      {"HASHBOOTROM", {"HASHBOOTROM"}},
      {"FLASHINFO", {"FLASHINFO"}},
      {"FRESH", {"FRESH"}},
      {"CORVEL", {"CORVEL", "INFO"}},  // "CORVEL" alone: every sub-command
      {"CORVEL -o", {"CORVEL", "-o", "INFO"}},
      {"CORVEL LOCKSTATUS", {"CORVEL", "LOCKSTATUS"}},
      {"CORVEL RESETLOG", {"CORVEL", "RESETLOG"}},
      {"CORVEL MEMTEST", {"CORVEL", "MEMTEST"}},
  };
  return lines;
}

bool TakesARange(const std::vector<std::string>& line) {
  return std::find(line.begin(), line.end(), "RANGE") != line.end() ||
         std::find(line.begin(), line.end(), "START") != line.end();
}

/// Two tests per profile, each with every other command of the table's list
/// (the sentence under it and every cell), each on a fresh device of the
/// profile. A command its cell names ends with the cell's code (one named
/// "outside" the secure partitions only there: inside them it does not);
/// every other ends with none of the codes the column names. A range command
/// runs on a range inside the file-system partition and on one in the
/// bootrom's blocks.
constexpr int kPieces = 2;
struct ProfilePiece {
  sim::SimProfile profile;
  int piece;
};

// Listings and failures show the profile and the piece.
void PrintTo(const ProfilePiece& p, std::ostream* out) { *out << p.profile.name << " " << p.piece; }

std::vector<ProfilePiece> ProfilePieces() {
  std::vector<ProfilePiece> pieces;
  for (const sim::SimProfile& profile : sim::SimProfiles())
    for (int piece = 0; piece < kPieces; ++piece) pieces.push_back({profile, piece});
  return pieces;
}

class ReadmeProfileTableTest : public testing::TestWithParam<ProfilePiece> {};

TEST_P(ReadmeProfileTableTest, WhatItDoesNotAnswerIsWhatPxkRefuses) {
  if (access(test_support::SimToolPath().c_str(), X_OK) != 0 ||
      access(test_support::SampleToolPath().c_str(), X_OK) != 0)
    GTEST_SKIP() << "pxk-sim or pxk-sample not built";
  const sim::SimProfile& param = GetParam().profile;
  const int piece = GetParam().piece;
  const std::string profile = param.name;
  std::vector<std::string> row;
  std::set<std::string> commands;
  std::set<int> refusalCodes;
  for (const auto& r : TableAfter("| Profile | Device |")) {
    ASSERT_EQ(r.size(), 4u);
    if (r[0] == "`" + profile + "`") row = r;
    for (const auto& [name, refusal] : RefusalsOfCell(r[3])) {
      commands.insert(name);
      refusalCodes.insert(refusal.exitCode);
    }
  }
  ASSERT_FALSE(row.empty()) << "no row of " << profile;
  const std::vector<std::string> everyProfile = CommandsEveryProfileAnswers();
  ASSERT_GE(everyProfile.size(), 10u) << "the sentence \"Every profile answers ...\" was not found";
  commands.insert(everyProfile.begin(), everyProfile.end());
  const std::map<std::string, Refusal> refused = RefusalsOfCell(row[3]);

  // NOR ranges count bytes, NAND and eMMC ones blocks. Inside: a sector or
  // block of the file-system partition (eMMC's of its 128 MiB); outside: the
  // bootrom's first.
  const bool bytes = row[1].rfind("NOR", 0) == 0;
  const std::string block = row[1].rfind("NAND", 0) == 0 ? "1000" : "220";
  const bool password = param.needsPassword;
  const test_support::TempDir dir;
  const test_support::ProgramOutput sample =
      test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", "sample.sfi", profile}, {});
  ASSERT_EQ(sample.exitCode, 0) << sample.out;
  ASSERT_TRUE(test_support::WriteWholeFile(dir.File("data.bin"), std::string(0x10000, '\x5A')));
  int devices = 0, index = 0;
  for (const std::string& name : commands) {
    if (index++ % kPieces != piece) continue;
    const auto line = CommandLines().find(name);
    ASSERT_NE(line, CommandLines().end()) << "the README names a command the test does not know: " << name;
    // "CORVEL" in a cell stands for every sub-command.
    auto named = refused.find(name);
    if (named == refused.end() && name.rfind("CORVEL ", 0) == 0) named = refused.find("CORVEL");
    for (const bool outside : {false, true}) {
      if (outside && !TakesARange(line->second)) continue;
      std::vector<std::string> args;
      if (password) args.push_back("-wsecret");
      for (const std::string& a : line->second) {
        if (a == "RANGE")
          args.push_back(bytes ? (outside ? "0x01000000,0x10000" : "0x01800000,0x10000")
                               : (outside ? "0" : block) + ",1");
        else if (a == "START")
          args.push_back(bytes ? (outside ? "0x01000000" : "0x01800000") : (outside ? "0" : block));
        else if (a == "SAMPLE")
          args.push_back("sample.sfi");
        else
          args.push_back(a);
      }
      const std::string device = dir.File("d" + std::to_string(++devices) + ".pxksim");
      std::vector<std::string> options;
      if (password) options.insert(options.end(), {"--password", "secret"});
      if (param.takesFlashSize) options.insert(options.end(), {"--flash-size", "134217728"});  // the least: quick saves
      ASSERT_TRUE(test_support::CreateSimDevice(dir, device, profile, options));
      const test_support::ProgramOutput run =
          test_support::RunProgramIn(dir, PXK_EXE, args, {"PXK_SIM_DEVICES=" + device});
      SCOPED_TRACE(name + (TakesARange(line->second) ? (outside ? ", outside" : ", inside") : "") + ": " + run.out);
      if (named == refused.end()) {
        EXPECT_EQ(refusalCodes.count(run.exitCode), 0u) << "not named, yet refused with " << run.exitCode;
      } else if (named->second.outsideOnly && !outside) {
        EXPECT_NE(run.exitCode, named->second.exitCode) << "refused inside the partitions too";
      } else {
        EXPECT_EQ(run.exitCode, named->second.exitCode);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachProfile, ReadmeProfileTableTest, testing::ValuesIn(ProfilePieces()),
                         [](const testing::TestParamInfo<ProfilePiece>& info) {
                           return test_support::TestCaseName(info.param.profile.name) + "_" +
                                  std::to_string(info.param.piece);
                         });

/// One command of a README block and what it must end with.
struct Command {
  std::string section;  // the "## " heading above it ("PXK" before the first)
  std::string text;
  int exitCode = 0;
  std::vector<std::string> shows;  // lines it prints (the last of a block)
};

std::vector<Command> ReadmeCommands() {
  std::vector<Command> commands;
  const std::vector<std::string> lines = Lines(Readme());
  const std::regex endsWith("#.*ends with ([0-9]+)");
  bool lastWasCommands = false;
  std::string section = "PXK";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("## ", 0) == 0) section = lines[i].substr(3);
    if (lines[i] == "```text" && lastWasCommands) {
      for (++i; i < lines.size() && lines[i] != "```"; ++i) {
        std::string shown = lines[i];
        shown.erase(shown.find_last_not_of(' ') + 1);
        if (!shown.empty()) commands.back().shows.push_back(shown);
      }
      lastWasCommands = false;
      continue;
    }
    if (!lines[i].empty()) lastWasCommands = false;  // prose or another fence between
    if (lines[i] != "```sh") {
      if (lines[i].rfind("```", 0) == 0)
        for (++i; i < lines.size() && lines[i] != "```"; ++i) {
        }
      continue;
    }
    for (++i; i < lines.size() && lines[i] != "```"; ++i) {
      const std::string& line = lines[i];
      if (line.empty() || line[0] == '#') continue;
      Command command;
      command.section = section;
      command.text = line;
      std::smatch m;
      if (std::regex_search(line, m, endsWith)) command.exitCode = std::stoi(m[1]);
      const size_t here = line.find("<<'");
      if (here != std::string::npos) {
        const std::string word = line.substr(here + 3, line.find('\'', here + 3) - here - 3);
        while (++i < lines.size() && lines[i] != "```") {
          command.text += "\n" + lines[i];
          if (lines[i] == word) break;
        }
      }
      commands.push_back(command);
    }
    lastWasCommands = true;
  }
  return commands;
}

/// A symbolic link `link` (made with its folders) to `target`.
void Link(const std::string& target, const std::string& link) {
  for (size_t slash = link.find('/', 1); slash != std::string::npos; slash = link.find('/', slash + 1))
    mkdir(link.substr(0, slash).c_str(), 0755);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

/// Sections whose blocks run together in one test; every other section runs
/// in the group "Rest". The slow ones (waits, many device runs) get a group
/// of their own.
struct SectionGroup {
  const char* name;
  std::vector<std::string> sections;
};

const std::vector<SectionGroup>& SectionGroups() {
  static const std::vector<SectionGroup> groups = {
      {"FlashJobs", {"One job at a time: the flash"}},
      {"SettingsJobs", {"One job at a time: the device's settings and logs"}},
      {"ScreenSays", {"When the screen says"}},
      {"CorvelJobs", {"One job at a time: the secondary processor (CORVEL)"}},
      {"Waiting", {"Waiting for a device"}},
      {"Rest", {}},
  };
  return groups;
}

// Listings and failures show the group's name, not its bytes.
void PrintTo(const SectionGroup& group, std::ostream* out) { *out << group.name; }

bool InGroup(const SectionGroup& group, const std::string& section) {
  if (!group.sections.empty())
    return std::find(group.sections.begin(), group.sections.end(), section) != group.sections.end();
  for (const SectionGroup& other : SectionGroups())
    if (std::find(other.sections.begin(), other.sections.end(), section) != other.sections.end()) return false;
  return true;
}

// Each row of "When the screen says" with an exit code quotes what a run
// ending with that code prints: the code's message (for 4, a refusal of the
// command line, the message of its own code), or, for a line that is no
// code's message, a line that a block of the section shows for a command
// ending with that code.
TEST(ReadmeTest, EveryScreenSaysRowQuotesWhatARunWithItsCodePrints) {
  std::map<int, std::set<std::string>> shownByCode;
  for (const Command& command : ReadmeCommands())
    if (command.section == "When the screen says")
      shownByCode[command.exitCode].insert(command.shows.begin(), command.shows.end());
  const std::regex quoted("\"([^\"]+)\"");
  const auto rows = TableAfter("| The screen says | Exit code |");
  ASSERT_GE(rows.size(), 10u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    if (row[1].empty()) continue;  // a line that is not a result
    const ResultCode code = std::stoi(row[1]);
    std::set<std::string> messages = {OneLine(GetResultMessage(code))};
    for (ResultCode c = Result::kFileRequired; code == Result::kBadParameters && c <= Result::kLogFileFailed; ++c)
      messages.insert(OneLine(GetResultMessage(c)));
    const std::set<std::string>& shown = shownByCode[code];
    bool found = false;
    for (auto it = std::sregex_iterator(row[0].begin(), row[0].end(), quoted); it != std::sregex_iterator(); ++it)
      found |= messages.count(WithoutErrorPrefix((*it)[1])) != 0 || shown.count((*it)[1]) != 0;
    EXPECT_TRUE(found) << "no quote of the message of " << code << ", nor of a line a block shows ending with it, in "
                       << "the row " << row[0];
  }
}

TEST(ReadmeTest, CommandBlocksAreFoundInEveryNamedSection) {
  const std::vector<Command> commands = ReadmeCommands();
  ASSERT_GE(commands.size(), 30u) << "the README's command blocks were not found";
  for (const SectionGroup& group : SectionGroups())
    for (const std::string& section : group.sections) {
      const bool found =
          std::any_of(commands.begin(), commands.end(), [&](const Command& c) { return c.section == section; });
      EXPECT_TRUE(found) << "no command block under \"## " << section << "\" (renamed?)";
    }
}

class ReadmeSectionTest : public testing::TestWithParam<SectionGroup> {};

TEST_P(ReadmeSectionTest, EveryCommandBlockRunsAsWritten) {
  if (access(test_support::SimToolPath().c_str(), X_OK) != 0 ||
      access(test_support::SampleToolPath().c_str(), X_OK) != 0)
    GTEST_SKIP() << "pxk-sim or pxk-sample not built";
  std::vector<Command> commands;
  for (const Command& command : ReadmeCommands())
    if (InGroup(GetParam(), command.section)) commands.push_back(command);
  ASSERT_FALSE(commands.empty()) << "no command block in this group";
  // The clone's build/demo as scripts/demo.sh leaves it: the tools (pxk
  // finds the service module beside its real file, and it is beside
  // pxk-sim as in the build), and the sample image.
  const test_support::TempDir dir;
  Link(PXK_EXE, dir.File("build/demo/app/pxk"));
  const std::string simTool = test_support::SimToolPath();
  Link(simTool, dir.File("build/demo/sim/pxk-sim"));
  Link(simTool.substr(0, simTool.rfind('/') + 1) + kServiceModuleName,
       dir.File("build/demo/sim/") + kServiceModuleName);
  Link(test_support::SampleToolPath(), dir.File("build/demo/app/sample/pxk-sample"));
  const test_support::ProgramOutput sample =
      test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", "build/demo/sample.sfi", "nor"}, {});
  ASSERT_EQ(sample.exitCode, 0) << sample.out;
  // One shell runs each section's commands in order, as a user would type
  // them, from a clean environment at the start of the section; each
  // command's output and exit code go to files of its own.
  std::string script;
  std::string section;
  for (size_t n = 0; n < commands.size(); ++n) {
    if (commands[n].section != section) {
      section = commands[n].section;
      script += "cd " + dir.path() + "; unset PXK_SIM_DEVICES PXK_REGISTRY\n";
    }
    const std::string out = dir.File(".cmd" + std::to_string(n));
    script += "{ " + commands[n].text + "\n} >" + out + ".out 2>&1 </dev/null; echo $? >" + out + ".rc\n";
  }
  ASSERT_TRUE(test_support::WriteWholeFile(dir.File(".readme.sh"), script));
  const test_support::ProgramOutput run =
      test_support::RunProgramIn(dir, "/bin/bash", {dir.File(".readme.sh")}, {"PXK_REGISTRY=/nonexistent/registry"});
  ASSERT_EQ(run.exitCode, 0) << run.out;
  for (size_t n = 0; n < commands.size(); ++n) {
    const Command& command = commands[n];
    SCOPED_TRACE(command.section + ": " + command.text);
    const std::string base = dir.File(".cmd" + std::to_string(n));
    const std::string out = ReadWholeFile(base + ".out");
    const std::string rc = ReadWholeFile(base + ".rc");
    ASSERT_FALSE(rc.empty()) << "the command did not finish";
    EXPECT_EQ(std::stoi(rc), command.exitCode) << out;
    size_t at = 0;
    for (const std::string& shown : command.shows) {
      const size_t found = out.find(shown, at);
      EXPECT_NE(found, std::string::npos) << "\"" << shown << "\" not printed (in this order):\n" << out;
      if (found != std::string::npos) at = found + shown.size();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sections, ReadmeSectionTest, testing::ValuesIn(SectionGroups()),
                         [](const testing::TestParamInfo<SectionGroup>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace VTX_PXK
