/*
 * Runs the pxk-sim tool as a separate process and checks its exit codes, its printed text and the
 * device files it leaves. The usual path is to create a device file in a temporary directory,
 * change it with a further command or through sim::SimDeviceFile, then run show and look for fixed
 * pieces of text. Loading the file directly gives a second view, so what the tool prints is
 * compared with what is stored. Exit codes are part of what is tested: 0 for success, 1 for a
 * request understood but refused, 2 for a command line the tool cannot take. Other tests hold the
 * help text and the README against the fault table, so a new fault kind needs its text in both.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "sim/fault_script.h"
#include "sim/mct_reader.h"
#include "sim_test_support.h"
#include "support/shell_command.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

/// Runs pxk-sim with `args`; returns its exit code and output.
int RunTool(const std::string& args, std::string* output) {
  // Standard error is folded into the output, so a refusal's message can be searched for in the
  // same string. The line goes through a shell, which is why callers put arguments with spaces,
  // such as fault lines, in single quotes.
  std::string command = std::string(PXK_BINARY_DIR) + "/sim/pxk-sim " + args + " 2>&1";
  return test_support::RunShellCommand(command, output);
}

// The blank after "nor", "nand" and "emmc" matters: without it "nor-password" alone would satisfy
// the search for "nor".
TEST(PxkSimTool, ListsItsProfiles) {
  std::string out;
  ASSERT_EQ(0, RunTool("profiles", &out));
  for (const char* name : {"nor ", "nor-password", "nor-secure", "nand ", "nand-secure", "emmc ", "emmc-secure"})
    EXPECT_NE(std::string::npos, out.find(name)) << name;
}

// Follows one NAND device from creation to a flash dump. The second create, without --force, must
// leave the first file as it is, since the show after it still looks for the fault given the first
// time.
TEST(PxkSimTool, CreatesAndShowsDevices) {
  TempDir dir;
  std::string path = dir.File("nand.pxksim");
  std::string out;
  ASSERT_EQ(0, RunTool("create " + path + " nand --serial 7 --fault 'drop n=3'", &out)) << out;
  EXPECT_EQ(1, RunTool("create " + path + " nand", &out)) << "an existing file is kept";
  EXPECT_NE(std::string::npos, out.find("--force"));
  ASSERT_EQ(0, RunTool("show " + path + " --history", &out)) << out;
  // The GUID is not known in advance, so it is read from the file and then looked for in the text
  // that show printed.
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_NE(std::string::npos, out.find("GUID:          " + d.guid));
  EXPECT_NE(std::string::npos, out.find("Hardware ID:   0x7E00"));
  EXPECT_NE(std::string::npos, out.find("Flash:         nand"));
  EXPECT_NE(std::string::npos, out.find("Fault:         drop n=3"));
  EXPECT_NE(std::string::npos, out.find("created from profile nand"));
  EXPECT_NE(std::string::npos, out.find("Flash in use:  0 bytes"));

  // Flash contents written by a device show up in the dump.
  const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  // Four bytes from 0x800 end at 0x803, and the listing names the last byte, not the one after it:
  // hence "0x00000800-0x00000803 (4 bytes)".
  d.contents.Write(0x800, bytes, 4);
  ASSERT_TRUE(d.Save(path, true, &error)) << error;
  ASSERT_EQ(0, RunTool("show " + path + " --flash", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("0x00000800-0x00000803 (4 bytes)"));
  ASSERT_EQ(0, RunTool("show " + path + " --flash 0x800 16", &out)) << out;
  // The dump asks for 16 bytes where 4 were written; the fifth reads FF, as erased NAND does.
  EXPECT_NE(std::string::npos, out.find("00000800  12 34 56 78 FF"));
}

// The refused create and the accepted one use the same path. The second has no --force, so it also
// shows that the refusal left no file behind.
TEST(PxkSimTool, PasswordProfilesNeedAPasswordAndKeepOnlyItsDigest) {
  TempDir dir;
  std::string path = dir.File("locked.pxksim");
  std::string out;
  EXPECT_NE(0, RunTool("create " + path + " nor-password", &out));
  EXPECT_NE(std::string::npos, out.find("needs a password"));
  ASSERT_EQ(0, RunTool("create " + path + " nor-password --password hunter2", &out)) << out;
  std::string file;
  // The raw file text is searched, not the parsed fields, so the password would be found under
  // whatever key it was written.
  ASSERT_TRUE(sim::ReadWholeFile(path, &file));
  EXPECT_EQ(std::string::npos, file.find("hunter2"));
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error));
  EXPECT_EQ(Sha1Of("hunter2"), d.passwordDigest);
  ASSERT_EQ(0, RunTool("show " + path, &out));
  EXPECT_NE(std::string::npos, out.find("Password:      set, 10 tries left"));
}

// The refused fault comes between a good one and show, which must still print the good one: a bad
// line does not disturb those already stored.
TEST(PxkSimTool, EditsFaultsAndRefusesBadOnes) {
  TempDir dir;
  std::string path = dir.File("d.pxksim");
  std::string out;
  ASSERT_EQ(0, RunTool("create " + path + " emmc-secure", &out)) << out;
  ASSERT_EQ(0, RunTool("fault " + path + " 'nak cmd=0xF00A status=0x8000000A'", &out)) << out;
  EXPECT_NE(0, RunTool("fault " + path + " 'melt'", &out));
  ASSERT_EQ(0, RunTool("show " + path, &out));
  EXPECT_NE(std::string::npos, out.find("Fault:         nak cmd=0xF00A status=0x8000000A"));
  EXPECT_NE(std::string::npos, out.find("Security:      enabled"));
  ASSERT_EQ(0, RunTool("clear-faults " + path, &out));
  ASSERT_EQ(0, RunTool("show " + path, &out));
  // After clear-faults the label itself is gone, not just its value, so the search is for "Fault:"
  // alone.
  EXPECT_EQ(std::string::npos, out.find("Fault:"));
  EXPECT_EQ(2, RunTool("frobnicate", &out));
  EXPECT_NE(0, RunTool("create " + dir.File("x") + " toaster", &out));
  EXPECT_NE(std::string::npos, out.find("unknown profile"));
}

// Fills the fields that the RAM loader reports, by command where there is one and through the file
// for the action log, then checks how show prints each.
TEST(PxkSimTool, ShowsWhatTheRamLoaderKeeps) {
  TempDir dir;
  std::string path = dir.File("nand.pxksim");
  std::string logFile = dir.File("debug.log");
  std::string out;
  ASSERT_EQ(0, RunTool("create " + path + " nand", &out)) << out;
  FILE* f = fopen(logFile.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("boot failed at 0x1234\n", f);
  fclose(f);
  ASSERT_EQ(0, RunTool("debug-log " + path + " " + logFile, &out)) << out;
  ASSERT_EQ(0, RunTool("add-ump " + path + " maps 216 219 4096", &out)) << out;
  ASSERT_EQ(0, RunTool("set " + path + " loader.his_mode 0x2", &out)) << out;
  // The part before the dot selects the group: "loader.his_mode" is taken, while a bare "his_mode"
  // is a usage error with exit code 2.
  EXPECT_EQ(2, RunTool("set " + path + " his_mode 2", &out)) << "only loader values";
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_EQ("0x2", d.loader["his_mode"]);
  // "boot failed at 0x1234" is 21 characters and the newline makes 22; the newline is kept as part
  // of the log.
  EXPECT_EQ(22u, d.debugLog.size());
  // Each entry ends in a zero byte, which is what the count of 2 entries rests on. The zeros are
  // added as characters because a string built from a literal would stop at the first one inside
  // it.
  std::string entries = std::string("693F7E00:3.10.0.15:LI") + '\0' + "693F7E10:3.10.0.15:DONE:LI--0" + '\0';
  d.actionLog.assign(entries.begin(), entries.end());
  ASSERT_TRUE(d.Save(path, false, &error)) << error;

  ASSERT_EQ(0, RunTool("show " + path, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Action log:    " + std::to_string(entries.size()) + " bytes, 2 entries"));
  EXPECT_NE(std::string::npos, out.find("  693F7E00:3.10.0.15:LI\n  693F7E10:3.10.0.15:DONE:LI--0\n"));
  EXPECT_NE(std::string::npos, out.find("Debug log:     22 bytes (handed over at the next handshake)"));
  EXPECT_NE(std::string::npos, out.find("UMP partition: maps             blocks 216-219, offset 0, 4096 bytes"));
  EXPECT_NE(std::string::npos, out.find("Loader:        his_mode = 0x2"));
  EXPECT_NE(std::string::npos, out.find("(sim_nand_insecure.bin.gz)")) << "the loaders it accepts";
  // A value of "-" removes the key; the show that follows must not mention his_mode at all.
  ASSERT_EQ(0, RunTool("set " + path + " loader.his_mode -", &out)) << out;
  ASSERT_EQ(0, RunTool("show " + path + " --debug-log", &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("his_mode"));
  EXPECT_NE(std::string::npos, out.find("boot failed at 0"));
}

/// Runs pxk-sim with `args`, keeping standard output and standard error apart.
int RunToolSplit(const std::string& args, std::string* out, std::string* err) {
  // Each call has a directory of its own, so the error text read below comes from this run and not
  // from an earlier one. It has to outlive the read, as the file lies inside it.
  TempDir dir;
  const std::string errPath = dir.File("stderr");
  const int code =
      test_support::RunShellCommand(std::string(PXK_BINARY_DIR) + "/sim/pxk-sim " + args + " 2>" + errPath, out);
  // The result of the read is not looked at. Clearing first means a caller that passes a used
  // string does not find old text in it.
  err->clear();
  sim::ReadWholeFile(errPath, err);
  return code;
}

// Asking for help is a success, and running the tool with no arguments counts as asking. The two
// loops check opposite streams: the same usage text goes to standard output in the first and to
// standard error in the second, with the other stream empty.
TEST(PxkSimTool, HelpGoesToStandardOutputAndEndsWithZero) {
  for (const char* args : {"", "help", "--help", "-h"}) {
    SCOPED_TRACE(args);
    std::string out, err;
    EXPECT_EQ(0, RunToolSplit(args, &out, &err));
    EXPECT_NE(std::string::npos, out.find("usage: pxk-sim profiles")) << out;
    EXPECT_NE(std::string::npos, out.find("PXK_SIM_DEVICES=FILE"));
    EXPECT_TRUE(err.empty()) << err;
  }
  // A command line it does not understand: the usage on standard error, 2.
  for (const char* args : {"frobnicate", "help gremlins", "create", "show"}) {
    SCOPED_TRACE(args);
    std::string out, err;
    EXPECT_EQ(2, RunToolSplit(args, &out, &err));
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(std::string::npos, err.find("usage: pxk-sim profiles")) << err;
  }
}

TEST(PxkSimTool, FaultHelpNamesEveryKindAndItsExamplesParse) {
  std::string out, err;
  ASSERT_EQ(0, RunToolSplit("help faults", &out, &err));
  // The parser and the help read one table; every kind of fault is in it
  // once: its rows' kinds are 0 to the row count less one, each in one row
  // under a word of its own, wherever a new kind is added.
  const std::vector<sim::FaultKindInfo> kinds = sim::FaultKinds();
  for (const sim::FaultKindInfo& info : kinds) {
    const int k = static_cast<int>(info.kind);
    // This bound and the uniqueness check below work together: n different numbers that all lie in
    // 0 to n-1 leave no gap. With three rows of kinds 0, 1 and 3, the last fails because 3 is not
    // below 3.
    EXPECT_TRUE(k >= 0 && static_cast<size_t>(k) < kinds.size()) << info.name << ": kind " << k;
    size_t sameKind = 0, sameName = 0;
    for (const sim::FaultKindInfo& other : kinds) {
      // A comparison adds 0 or 1, and the row meets itself in the inner loop, so a unique row
      // counts exactly 1.
      sameKind += other.kind == info.kind;
      sameName += std::string(other.name) == info.name;
    }
    EXPECT_EQ(1u, sameKind) << info.name << ": kind " << k;
    EXPECT_EQ(1u, sameName) << info.name;
  }
  for (const sim::FaultKindInfo& info : kinds) {
    const std::string kind = info.name;
    // The line break, the indent and the blank after the word pin it to the start of a help row.
    // Otherwise the row of log_endless would also satisfy the search for log.
    EXPECT_NE(std::string::npos, out.find("\n    " + kind + " ")) << kind;
    EXPECT_NE(std::string::npos, out.find(std::string(info.usage))) << kind;
    sim::FaultScript script;
    std::string error;
    // The bare word has to parse, so a kind may not insist on an argument.
    EXPECT_TRUE(script.Add(kind, &error)) << kind << ": " << error;
  }
  EXPECT_NE(std::string::npos, out.find("\n    log_endless ")) << out;
  for (const char* key : {"n=N", "count=K", "cmd=C", "channel=I"}) EXPECT_NE(std::string::npos, out.find(key)) << key;
  // Every example line is one the fault script takes.
  size_t examples = 0;
  // Looks for the fixed start of an example line and moves on one character after each hit, until
  // none is left.
  for (size_t at = out.find("pxk-sim fault dev.pxksim '"); at != std::string::npos;
       at = out.find("pxk-sim fault dev.pxksim '", at + 1)) {
    const size_t start = at + std::string("pxk-sim fault dev.pxksim '").size();
    // Takes what stands between the two single quotes, which is the text the shell would hand to
    // the tool.
    const std::string line = out.substr(start, out.find('\'', start) - start);
    sim::FaultScript script;
    std::string error;
    EXPECT_TRUE(script.Add(line, &error)) << line << ": " << error;
    ++examples;
  }
  // Without a lower bound the loop would pass on a help text that has no examples, or that words
  // their start differently.
  EXPECT_GE(examples, 3u);
}

// The fault list of sim/README.md names every kind of the table with its
// arguments, and nothing else.
TEST(PxkSimTool, ReadmeListsEveryFaultKind) {
  std::ifstream in(std::string(PXK_SOURCE_DIR) + "/sim/README.md");
  ASSERT_TRUE(in) << "sim/README.md";
  // The indented block of the "## Faults" section: "group: a | b args | ...".
  std::string line, list;
  bool inSection = false;
  while (std::getline(in, line)) {
    // rfind with position 0 tests for a prefix. Each "## " heading sets the flag afresh, so the
    // section ends at the next one; a "### " heading does not match and leaves the flag alone.
    if (line.rfind("## ", 0) == 0) inSection = line == "## Faults";
    // Indentation marks the list, so prose inside the section is passed over. The line breaks are
    // kept for the split into rows further down.
    if (inSection && line.rfind("    ", 0) == 0) list += line.substr(line.find_first_not_of(' ')) + "\n";
  }
  ASSERT_FALSE(list.empty()) << "no fault list under \"## Faults\"";
  const std::vector<sim::FaultKindInfo> kinds = sim::FaultKinds();
  std::set<std::string> listed;
  std::istringstream rows(list);
  while (std::getline(rows, line)) {
    // A row without a colon continues the group above it: colon is then npos, and the whole line
    // is taken as items.
    const size_t colon = line.find(':');
    if (line.compare(0, colon, "common") == 0) continue;
    // Kinds stand apart by " | " (a bare '|' separates an argument's values).
    const std::string items = colon == std::string::npos ? line : line.substr(colon + 1);
    for (size_t at = 0; at < items.size();) {
      // min turns the npos of the last item into the end of the text. For " a | b args" the first
      // item ends at 2 and the next starts at 5; that one ends at 11, and 14 then stops the loop.
      const size_t end = std::min(items.find(" | ", at), items.size());
      std::istringstream words(items.substr(at, end - at));
      at = end + 3;
      std::string word;
      // The first word is the kind and the rest its arguments. An item with no word in it is
      // skipped.
      if (!(words >> word)) continue;
      EXPECT_TRUE(std::any_of(kinds.begin(), kinds.end(), [&](const sim::FaultKindInfo& k) { return word == k.name; }))
          << "sim/README.md lists '" << word << "', which is no fault kind";
      listed.insert(word);
    }
  }
  for (const sim::FaultKindInfo& info : kinds) {
    EXPECT_EQ(1u, listed.count(info.name)) << "sim/README.md does not list '" << info.name << "'";
    // The usage has to stand unbroken on one README line, since the rows are joined with line
    // breaks.
    EXPECT_NE(std::string::npos, list.find(info.usage)) << "sim/README.md lacks '" << info.usage << "'";
  }
}

// Takes the listing as two lines for each profile: name and description, then a line that mentions
// the password when one is needed. The second loop checks that flag against what device creation
// does with default options.
TEST(PxkSimTool, ProfilesSayWhatTheyModelAndWhatTheyNeed) {
  std::string out, err;
  ASSERT_EQ(0, RunToolSplit("profiles", &out, &err));
  for (const sim::SimProfile& p : sim::SimProfiles()) {
    SCOPED_TRACE(p.name);
    // The blanks on both sides keep "nor" from matching at "nor-password".
    const size_t at = out.find("  " + std::string(p.name) + " ");
    ASSERT_NE(std::string::npos, at);
    const size_t lineEnd = out.find('\n', at);
    EXPECT_NE(std::string::npos, out.substr(at, lineEnd - at).find(p.description));
    const std::string next = out.substr(lineEnd + 1, out.find('\n', lineEnd + 1) - lineEnd - 1);
    // An equality, so it fails both when the hint is missing and when it is shown for a profile
    // that needs none.
    EXPECT_EQ(p.needsPassword, next.find("needs --password TEXT") != std::string::npos) << next;
  }
  // The tool's list agrees with what create demands.
  for (const sim::SimProfile& p : sim::SimProfiles()) {
    sim::SimDeviceFile d;
    std::string error;
    EXPECT_EQ(!p.needsPassword, sim::MakeProfileDevice(p.name, sim::ProfileOptions(), &d, &error)) << p.name;
  }
}

/// The last word of the first MCT entry of `type` in `d`'s table.
uint32_t MctLastBlock(const sim::SimDeviceFile& d, uint8_t type) {
  // Word 1 is the second word of the entry, as words count from 0. A missing entry or a short one
  // gives 0, which the callers' nonzero expectations then reject.
  const std::vector<sim::MctEntry> entries = sim::ReadMctEntries(d.mct);
  const sim::MctEntry* e = sim::FindMctEntry(entries, type);
  uint32_t last = 0;
  return e != nullptr && e->Word(1, &last) ? last : 0;
}

// 0x200000000 is 8 GiB. In blocks of 512 KiB that is 2^33 / 2^19 = 16384, so the last block is
// 16383.
TEST(PxkSimTool, AnEmmcFlashSizeMakesADeviceOfThatSizeKeptSparse) {
  TempDir dir;
  std::string out;
  const std::string path = dir.File("big.pxksim");
  ASSERT_EQ(0, RunTool("create " + path + " emmc --flash-size 0x200000000", &out)) << out;
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_EQ(8ull << 30, d.flash.size);
  EXPECT_EQ(8ull << 30, d.contents.Size());
  // The chip, the user area and the file system reach the last of its 16384 blocks.
  for (uint8_t type : {29, 49, 28}) EXPECT_EQ(16383u, MctLastBlock(d, type)) << int(type);
  // Both sizes are checked: st_size is the length of the contents file, and st_blocks, in units of
  // 512 bytes, is the room it takes on disk.
  struct stat st;
  ASSERT_EQ(0, stat(sim::SimDeviceFile::ContentsPath(path).c_str(), &st));
  EXPECT_LT(static_cast<uint64_t>(st.st_size), 4096u) << "unwritten flash takes no room";
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, 8192u);
  ASSERT_EQ(0, RunTool("show " + path, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Flash:         emmc, 8192 MiB at 0x00000000")) << out;
  // The profile's own size without the option.
  ASSERT_EQ(0, RunTool("create " + path + " emmc --force", &out)) << out;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_EQ(1ull << 30, d.flash.size);
  // 1 GiB in 512 KiB blocks is 2048, so the last one is 2047; this shows that --force also rebuilt
  // the table.
  EXPECT_EQ(2047u, MctLastBlock(d, 28));
}

// An option the profile does not take, or a value it cannot hold, is
// refused with a line that says so, and no device is made.
TEST(PxkSimTool, OptionsAProfileDoesNotTakeAreRefused) {
  TempDir dir;
  struct Case {
    const char* args;
    const char* says;
  };
  // The sizes sit just outside the rules: 0x10000001 is one byte more than 256 MiB and so not a
  // whole number of blocks, while 0x100000 is whole but, at 1 MiB, under the minimum.
  const Case cases[] = {
      {"nor --password abc", "profile 'nor' does not take --password"},
      {"nor --flash-size 0x10000000", "profile 'nor' does not take --flash-size"},
      {"nand --flash-size 0x10000000", "profile 'nand' does not take --flash-size"},
      {"emmc --flash-size 0x10000001", "whole number of 512 KiB blocks"},
      {"emmc --flash-size 0x100000", "from 128 MiB to 1 TiB"},
      {"emmc --flash-size lots", "--flash-size needs a byte count"},
      {"emmc --link fast", "link model: 'fast' is not key=value"},
      {"emmc --link usb2 --link latency_us=-1", "bad value"},
      {"norr", "unknown profile 'norr'; the profiles: nor nor-fs128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The cases share one path. A file left by one of them would make the next create fail for
    // being there already, and with a different message.
    const std::string path = dir.File("refused.pxksim");
    std::string out, err;
    EXPECT_EQ(1, RunToolSplit("create " + path + " " + c.args, &out, &err));
    EXPECT_NE(std::string::npos, err.find(c.says)) << err;
    struct stat st;
    EXPECT_NE(0, stat(path.c_str(), &st)) << "no device file";
  }
  // The unknown profile's line lists every profile.
  std::string out, err;
  RunToolSplit("create " + dir.File("x.pxksim") + " toaster", &out, &err);
  for (const sim::SimProfile& p : sim::SimProfiles()) EXPECT_NE(std::string::npos, err.find(p.name)) << p.name;
}

// Covers the link model three ways: usb2 with changes, single settings without usb2, and none at
// all.
TEST(PxkSimTool, LinkSettingsAreOptionsThatShowPrintsAndHelpExplains) {
  TempDir dir;
  std::string out;
  const std::string path = dir.File("link.pxksim");
  // usb2 starts the model wherever it stands; the settings after it change it.
  ASSERT_EQ(0, RunTool("create " + path + " nand --link latency_us=0 --link usb2 --link nand.program=1e6", &out))
      << out;
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_EQ("usb2 latency_us=0 nand.program=1e6", d.link);
  ASSERT_EQ(0, RunTool("show " + path, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Link model:    usb2 latency_us=0 nand.program=1e6\n")) << out;
  // The bandwidth and the packet size were not given, so they come from usb2, while the latency
  // and the program rate show the given values. 1e6 is stored as typed and printed as 1000000.
  EXPECT_NE(std::string::npos, out.find("40000000 bytes/s, 0 us per exchange, packet 16384 bytes; nand flash: "
                                        "program 1000000, erase 500000000,"))
      << out;
  ASSERT_EQ(0, RunTool("create " + path + " nor --force --link bandwidth=1000 --link packet=512", &out)) << out;
  ASSERT_EQ(0, RunTool("show " + path, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("1000 bytes/s, 0 us per exchange, packet 512 bytes; nor flash: program 0"))
      << out;
  // --force starts from nothing: the link settings of the file it replaces are not carried over.
  ASSERT_EQ(0, RunTool("create " + path + " nor --force", &out)) << out;
  ASSERT_EQ(0, RunTool("show " + path, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Link model:    none")) << out;
  for (const char* args : {"help", "help link"}) {
    ASSERT_EQ(0, RunTool(args, &out)) << args;
    // One of these texts has a line break inside, so wrapping the help differently at that place
    // fails the test.
    for (const char* text : {"modelled clock", "replies still\ngo out at once", "bandwidth=B", "latency_us=U",
                             "packet=P", "KIND.program=R, KIND.erase=R, KIND.crc=R"})
      EXPECT_NE(std::string::npos, out.find(text)) << args << ": " << text;
  }
}

// No serial is given, so the tool has to find different identities by itself over three separate
// runs.
TEST(PxkSimTool, EachCreatedDeviceHasItsOwnGuidSerialAndHubAddress) {
  TempDir dir;
  std::string out;
  std::vector<sim::SimDeviceFile> devices(3);
  for (size_t i = 0; i < devices.size(); ++i) {
    const std::string path = dir.File("d" + std::to_string(i) + ".pxksim");
    ASSERT_EQ(0, RunTool("create " + path + " nor", &out)) << out;
    std::string error;
    ASSERT_TRUE(devices[i].Load(path, &error)) << error;
    EXPECT_NE(std::string::npos, out.find(devices[i].guid)) << out;
    EXPECT_NE(std::string::npos, out.find("hub address " + devices[i].hubAddress)) << out;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    for (size_t j = i + 1; j < devices.size(); ++j) {
      EXPECT_NE(devices[i].guid, devices[j].guid);
      EXPECT_NE(devices[i].hubAddress, devices[j].hubAddress);
      EXPECT_NE(devices[i].deviceName, devices[j].deviceName);
    }
  }
  // Told otherwise, it takes what it is told.
  const std::string path = dir.File("given.pxksim");
  ASSERT_EQ(0, RunTool("create " + path + " nor --serial 42 --hub 'USB#PORT#7'", &out)) << out;
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  // The serial goes into the GUID in hexadecimal: 42 is 0x2A, hence the ending.
  EXPECT_EQ("{7E5A0001-0000-4000-8000-00000000002A}", d.guid);
  EXPECT_EQ("USB#PORT#7", d.hubAddress);
  ASSERT_EQ(0, RunTool("create " + path + " nor --force --guid '{01234567-89AB-CDEF-0123-456789ABCDEF}'", &out));
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_EQ("{01234567-89AB-CDEF-0123-456789ABCDEF}", d.guid);
  ASSERT_EQ(0, RunTool("show " + path, &out));
  // This device was made anew without --hub, so its address is whatever the tool chose and is
  // taken from the loaded file.
  EXPECT_NE(std::string::npos, out.find("Hub address:   " + d.hubAddress));
  EXPECT_NE(std::string::npos, out.find("Profile:       nor (NOR flash, 16 MiB, open)")) << out;
  EXPECT_NE(std::string::npos, out.find("RAM:           32 MiB at 0x80000000")) << out;
}

}  // namespace
}  // namespace VTX_PXK
