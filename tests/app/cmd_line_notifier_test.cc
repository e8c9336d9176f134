/*
 * Checks the exact bytes the console notifier writes to its output, error, log and statistics
 * files, and the answers it gives to password and yes/no prompts. Most tests use a fixture that
 * joins one notifier to captured streams, a queue of scripted keys and a clock that stands still,
 * so the expected text can be written out in full. Tests that need another clock, fresh streams
 * for each case or an early destruction build their own notifier. The preset password is global to
 * the program rather than part of a notifier, so the fixture clears it after each test.
 */
#include "app/cmd_line_notifier.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/event.h"
#include "support/captured_file.h"
#include "support/scripted_keys.h"
#include "support/temp_dir.h"

namespace {

using VTX_PXK::Event;
using VTX_PXK::LocalTime;
using VTX_PXK::test_support::CapturedFile;
using VTX_PXK::test_support::ReadWholeFile;
using VTX_PXK::test_support::ScriptedKeys;
using VTX_PXK::test_support::TempDir;

// Gives 2026/12/05 08:07:09.042: tm_year counts from 1900 and tm_mon from 0, so 11 is December.
// The single-digit day, hour, minute and second show whether the notifier pads with zeros.
LocalTime FixedTime() {
  LocalTime t;
  t.fields.tm_year = 2026 - 1900;
  t.fields.tm_mon = 11;
  t.fields.tm_mday = 5;
  t.fields.tm_hour = 8;
  t.fields.tm_min = 7;
  t.fields.tm_sec = 9;
  t.milliseconds = 42;
  return t;
}

/// A notifier over captured streams, scripted keys and a fixed clock.
class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() : notifier(out.get(), err.get(), &keys, FixedTime) {}
  // The preset password outlives the notifier, so one left unused by a test would answer the first
  // prompt of the next.
  ~NotifierTest() override { SetPresetPassword(nullptr); }

  // Makes a captured file the notifier's log file; the notifier closes it.
  void UseLogFile() { notifier.SetLogFile(log.Release()); }

  // The streams and keys stand before the notifier, because members are built in this order and
  // destroyed in reverse: the notifier gets working pointers and is gone before what it points to.
  CapturedFile out;
  CapturedFile err;
  CapturedFile log;
  ScriptedKeys keys;
  CmdLineNotifier notifier;
};

// ---- Progress bar ----

TEST_F(NotifierTest, ProgressBarRendersExactly) {
  // The expected rows agree with one cell for each whole 3 percent: 2 fills none, 33 fills 11 and
  // 100 fills 33. The number is written over the middle cells, which is why 45 and 50 both show 14
  // marks and differ only in the number.
  struct Case {
    uint32_t percent;
    const char* bar;
  } cases[] = {
      {0, "[               0                 ]"},  {2, "[               2                 ]"},  // 2 % fills no cell
      {33, "[###########    33                ]"}, {45, "[############## 45                ]"},
      {50, "[############## 50                ]"}, {100, "[############## 100 ##############]"},  // all 33 cells filled
  };
  // Each update ends in a carriage return, which a terminal uses to overwrite the line. A captured
  // file keeps them all, so the expected text grows with each case.
  std::string expected;
  for (const Case& c : cases) {
    notifier.Progress(VTX_PXK::kPhaseWriting, c.percent, 0x12000);
    expected += std::string("[                  Writing  0x00012000 ] ") + c.bar + "\r";
  }
  EXPECT_EQ(out.Text(), expected);
}

// A value of -1 announces a phase instead of showing a bar. The name is left without a line end,
// and the notifier remembers that the console is in the middle of a line.
TEST_F(NotifierTest, ProgressValueMinusOnePrintsThePhaseNameAlone) {
  notifier.Progress(VTX_PXK::kPhaseConnectingBootrom, 0, -1);
  EXPECT_EQ(out.Text(), "Connecting to Bootrom: ");
  // The next console text starts on a new line.
  notifier.Print("ok");
  EXPECT_EQ(out.Text(), "Connecting to Bootrom: \nok");
}

TEST_F(NotifierTest, ProgressRepeatShowsNothingNew) {
  notifier.Progress(VTX_PXK::kPhaseReading, 10, 0x100);
  std::string once = out.Text();
  notifier.Progress(VTX_PXK::kPhaseReading, 10, 0x100);
  EXPECT_EQ(out.Text(), once);
  // A phase announcement in between does not change the last-shown state.
  notifier.Progress(VTX_PXK::kPhaseReading, 10, -1);
  std::string withName = out.Text();
  notifier.Progress(VTX_PXK::kPhaseReading, 10, 0x100);
  EXPECT_EQ(out.Text(), withName);
  // Any change of phase, percent or value shows a new line.
  notifier.Progress(VTX_PXK::kPhaseReading, 10, 0x200);
  notifier.Progress(VTX_PXK::kPhaseReading, 11, 0x200);
  notifier.Progress(VTX_PXK::kPhaseErasing, 11, 0x200);
  // Each update is 77 characters: 41 for the phase and value, 35 for the bar with its brackets and
  // 1 for the carriage return. An exact multiple also shows that no line break was put between the
  // updates.
  EXPECT_EQ(out.Text().size(), withName.size() + 3 * 77);
}

TEST_F(NotifierTest, ProgressIsHiddenBySpAndByVerbosityMinusOne) {
  notifier.SetNoProgress(true);
  notifier.Progress(VTX_PXK::kPhaseReading, 10, 1);
  notifier.Progress(VTX_PXK::kPhaseReading, 10, -1);
  notifier.SetNoProgress(false);
  notifier.SetVerbosity(-1);
  // Uses another percentage than the calls above, so that an empty output cannot come from the
  // rule that skips repeats.
  notifier.Progress(VTX_PXK::kPhaseReading, 20, 1);
  notifier.Progress(VTX_PXK::kPhaseReading, 20, -1);
  EXPECT_EQ(out.Text(), "");
}

// In the log file an update ends in a newline instead of a carriage return, and a phase name gets
// a line of its own, so the file can be read as plain lines.
TEST_F(NotifierTest, ProgressIsCopiedToTheLogFile) {
  UseLogFile();
  notifier.Progress(VTX_PXK::kPhaseErasing, 45, 0x12000);
  notifier.Progress(VTX_PXK::kPhaseErasing, 45, -1);
  EXPECT_EQ(out.Text(),
            "[                   Erasing 0x00012000 ] [############## 45                ]\r"
            "Erasing");
  EXPECT_EQ(log.Text(),
            "[                   Erasing 0x00012000 ] [############## 45                ]\n"
            "Erasing\n");
}

// ---- Messages, prints and verbosity ----

TEST_F(NotifierTest, MessagesShowUpToTheVerbosity) {
  // A message is shown when its level is not above the verbosity: at 2, levels 1 and 2 pass and 3
  // is dropped, for ready-made and formatted text alike.
  notifier.SetVerbosity(2);
  notifier.Message(1, "error");
  notifier.Message(2, "warning");
  notifier.Message(3, "step");
  notifier.MessageF(2, "value %d", 7);
  notifier.MessageF(3, "hidden %d", 8);
  EXPECT_EQ(out.Text(), "--> error\n--> warning\n--> value 7\n");
}

// Prints and progress have no level, so 0 turns off the messages alone.
TEST_F(NotifierTest, VerbosityZeroShowsProgressAndPrintsButNoMessages) {
  notifier.SetVerbosity(0);
  notifier.Message(1, "error");
  notifier.MessageF(1, "error %d", 1);
  notifier.Print("result %s\n", "A");
  notifier.Progress(VTX_PXK::kPhaseReading, 0, -1);
  EXPECT_EQ(out.Text(), "result A\nReading");
}

TEST_F(NotifierTest, VerbosityMinusOneShowsNothingOnTheConsole) {
  notifier.SetVerbosity(-1);
  notifier.Message(1, "error");
  notifier.Print("result\n");
  notifier.Log("direct");
  notifier.Progress(VTX_PXK::kPhaseReading, 5, 5);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(err.Text(), "");
}

// The verbosity applies to messages in the log file too: the level 1 message is missing there,
// while the print is still copied.
TEST_F(NotifierTest, VerbosityMinusOneStillWritesPrintsToTheLogFile) {
  UseLogFile();
  notifier.SetVerbosity(-1);
  notifier.Print("result\n");
  notifier.Message(1, "error");
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(log.Text(), "result\n");
}

TEST_F(NotifierTest, ConsoleTextAfterProgressStartsOnANewLine) {
  notifier.Progress(VTX_PXK::kPhaseReading, 0, 0);
  notifier.Message(1, "first");
  notifier.Message(1, "second");
  std::string text = out.Text();
  // The line break comes once, before the first message only. The search looks for a part of the
  // text because the progress line stands in front of it.
  EXPECT_NE(text.find("\r\n--> first\n--> second\n"), std::string::npos) << text;
}

// At 5003 characters the text is longer than the notifier's first formatting buffer. The message
// follows the print's last character directly, since a print that ends without a newline gets none
// added.
TEST_F(NotifierTest, LongPrintsAndMessagesAreNotTruncated) {
  std::string big(5000, 'x');
  big += "END";
  notifier.Print("%s|", big.c_str());
  notifier.MessageF(1, "%s", big.c_str());
  EXPECT_EQ(out.Text(), big + "|--> " + big + "\n");
}

// With a log file in place messages leave the console, and they carry the time of the fixed clock.
// Log text is stamped in the same way, while prints are copied without a stamp.
TEST_F(NotifierTest, LogFileGetsTimeStampedMessagesAndCopiesOfPrints) {
  UseLogFile();
  notifier.Message(1, "hello");
  notifier.Print("printed %d\n", 5);
  notifier.Log("direct");
  EXPECT_EQ(log.Text(),
            "--> 2026/12/05 08:07:09.042 hello\n"
            "printed 5\n"
            "--> 2026/12/05 08:07:09.042 direct\n");
  // Leveled messages go only to the file; prints go to both.
  EXPECT_EQ(out.Text(), "printed 5\n");
}

TEST(NotifierTimeStampTest, MillisecondsArePaddedToThreeDigits) {
  CapturedFile out, log;
  ScriptedKeys keys;
  // Needs a clock of its own, as the fixture's already has three digits of milliseconds. Month 0
  // must come out as 01 and 7 milliseconds as 007.
  CmdLineNotifier notifier(out.get(), out.get(), &keys, [] {
    LocalTime t = FixedTime();
    t.fields.tm_mon = 0;
    t.fields.tm_mday = 31;
    t.fields.tm_hour = 23;
    t.fields.tm_min = 59;
    t.fields.tm_sec = 58;
    t.milliseconds = 7;
    return t;
  });
  notifier.SetLogFile(log.Release());
  notifier.Message(1, "m");
  EXPECT_EQ(log.Text(), "--> 2026/01/31 23:59:58.007 m\n");
}

// A log file that takes no bytes (a full disk) is reported once, named when
// its name is known, and the console goes on as before.
TEST_F(NotifierTest, AFailingLogFileIsReportedOnce) {
  const struct {
    const char* name;  // null: the file is handed over without one
    const char* warning;
  } cases[] = {
      {"/dev/full", "WARNING: cannot write the log file /dev/full: No space left on device\n"},
      {nullptr, "WARNING: cannot write the log file: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    CapturedFile o, e;
    ScriptedKeys script;
    CmdLineNotifier n(o.get(), e.get(), &script, FixedTime);
    // /dev/full is a Linux device that opens normally and fails writes with "No space left on
    // device", so the error appears only when the notifier writes.
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    n.SetLogFile(full, c.name);
    n.SetVerbosity(3);
    n.Message(3, "first");
    n.Progress(VTX_PXK::kPhaseWriting, 50, 0x100);
    n.Print("printed\n");
    n.Log("last");
    EXPECT_EQ(e.Text(), c.warning);
    // The message and the Log text are absent: a log file that failed still counts as given, so
    // they do not return to the console. Four calls write to the file, yet the error stream holds
    // one warning.
    EXPECT_EQ(o.Text(), "[                  Writing  0x00000100 ] [############## 50                ]\r\nprinted\n");
  }
}

// ---- Password prompt ----

TEST_F(NotifierTest, TypedKeysWithBackspaceGiveTheEntry) {
  // 8 is Backspace and 13 is Enter. Two characters echo two stars, Backspace wipes one star with
  // "\b \b", and Enter ends the line, which leaves "a".
  keys.Type({'a', 'b', 8, 13});
  const char* password = notifier.GetPassword(3);
  ASSERT_NE(password, nullptr);
  EXPECT_STREQ(password, "a");
  EXPECT_EQ(err.Text(), "\a\a\nEnter password (3 left): **\b \b\n");
  EXPECT_EQ(out.Text(), "");
  EXPECT_TRUE(notifier.PasswordAsked());
}

TEST_F(NotifierTest, PasswordEditingKeys) {
  struct Case {
    std::initializer_list<int> keys;
    const char* expected;  // null: no password
  } cases[] = {
      {{'x', 'y', 10}, "xy"},                               // LF ends the entry too
      {{8, 'q', 127, 'r', 13}, "r"},                        // Backspace on an empty entry does nothing; Delete erases
      {{'s', 'e', 27}, nullptr},                            // Esc cancels
      {{'s', 3}, nullptr},                                  // Ctrl-C cancels
      {{13}, nullptr},                                      // an empty entry is no password
      {{'p', 'w'}, nullptr},                                // input ends before Enter: cancelled
      {{'a', VTX_PXK::kKeyExtended + 'A', 'b', 13}, "ab"},  // arrow keys are no characters
  };
  for (const Case& c : cases) {
    // Each case has its own keys and notifier, so keys left unread by a cancelled entry cannot
    // reach the next one.
    ScriptedKeys script;
    script.Type(c.keys);
    CapturedFile o, e;
    CmdLineNotifier n(o.get(), e.get(), &script, FixedTime);
    const char* got = n.GetPassword(2);
    if (c.expected) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
    } else {
      EXPECT_EQ(got, nullptr);
    }
  }
}

TEST_F(NotifierTest, PresetPasswordIsHandedOutOnce) {
  SetPresetPassword("s3cret");
  EXPECT_TRUE(HasPresetPassword());
  keys.Type({'t', 'y', 'p', 'e', 'd', 13});
  const char* first = notifier.GetPassword(3);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "s3cret");
  EXPECT_FALSE(HasPresetPassword());
  EXPECT_EQ(err.Text(), "");  // no prompt for the preset password
  // No key was read for the preset password, so the typed keys are still waiting and answer the
  // second request.
  EXPECT_EQ(keys.reads(), 0);
  const char* second = notifier.GetPassword(2);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "typed");
  EXPECT_EQ(err.Text(), "\a\a\nEnter password (2 left): *****\n");
}

// The notifier holds at most 255 characters of a password; the rest of the 300 is dropped without
// an error.
TEST_F(NotifierTest, PresetPasswordIsCutTo255Characters) {
  std::string longOne(300, 'k');
  SetPresetPassword(longOne.c_str());
  const char* got = notifier.GetPassword(3);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), std::string(255, 'k'));
}

TEST_F(NotifierTest, TypedEntryHoldsAtMost255CharactersAndReplacesTheLast) {
  for (int i = 0; i < 255; ++i) keys.Type({'a'});
  // At the limit a new key takes the place of the last character: 'b' replaces the 255th 'a' and
  // 'c' replaces 'b', which gives 254 times 'a' and then "c".
  keys.Type({'b', 'c', 13});
  const char* got = notifier.GetPassword(3);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), std::string(254, 'a') + "c");
}

TEST_F(NotifierTest, PromptDiscardsKeysTypedAheadAndSignalsPromptActive) {
  Event promptActive(true);
  notifier.SetPromptActiveEvent(&promptActive);
  // These keys are there before the prompt, and the flush must drop them; if it did not, the
  // answer would be "zz". The keys given with Type arrive after the flush.
  keys.TypeAhead({'z', 'z', 13});
  keys.Type({'o', 'k', 13});
  bool activeDuringEveryRead = true;
  // Looks at the event inside each read, since it must be set while the prompt waits and is
  // cleared again by the time GetPassword returns.
  keys.OnRead([&] { activeDuringEveryRead = activeDuringEveryRead && promptActive.IsSet(); });
  const char* got = notifier.GetPassword(4);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "ok");
  EXPECT_EQ(keys.flushes(), 1);
  EXPECT_TRUE(activeDuringEveryRead);
  EXPECT_FALSE(promptActive.IsSet());
}

// A run being stopped ends the password prompt as an empty entry does,
// whenever the request comes: before the prompt, between two keys, or as
// the entry's Enter is read. The prompts after it end too.
TEST_F(NotifierTest, EndedPromptsAnswerNullAsAnEmptyEntryDoes) {
  const struct {
    const char* name;
    int endAtRead;  // the key read the prompts end at, 0: before the prompt
    const char* echo;
  } cases[] = {
      {"before the prompt", 0, ""},
      {"between two keys", 1, "*"},
      {"at the Enter", 3, "**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile promptErr;
    ScriptedKeys script;
    CmdLineNotifier n(out.get(), promptErr.get(), &script, FixedTime);
    // The entry is queued twice, so a second prompt that did read keys would return "ok" instead
    // of null.
    script.Type({'o', 'k', 13, 'o', 'k', 13});
    int reads = 0;
    // Runs inside the key read, which puts the request at an exact point of the prompt: at read 1
    // the 'o' is still echoed, and at read 3 both stars are out and Enter no longer completes the
    // entry.
    script.OnRead([&] {
      if (++reads == c.endAtRead) n.EndPrompts();
    });
    if (c.endAtRead == 0) n.EndPrompts();
    EXPECT_EQ(n.GetPassword(4), nullptr);
    EXPECT_EQ(promptErr.Text(), std::string("\a\a\nEnter password (4 left): ") + c.echo + "\n");
    EXPECT_EQ(n.GetPassword(3), nullptr);
    // Checked after the second prompt, so it shows that this one read no key at all.
    EXPECT_EQ(script.reads(), c.endAtRead);
  }
}

// One try left changes the prompt: a warning comes first and the count in brackets is left out.
TEST_F(NotifierTest, LastAttemptWarnsBeforeThePrompt) {
  keys.Type({'x', 13});
  ASSERT_NE(notifier.GetPassword(1), nullptr);
  EXPECT_EQ(err.Text(),
            "\a\a\nThis is your last attempt.  If you enter an incorrect password,\n"
            "the contents of your device will be erased.  Use Ctrl-Break to quit.\n"
            "Enter password: *\n");
}

// The last attempt is never spent by a preset password: the warning and the
// prompt come, and keys that are not typed at a terminal end the prompt as
// a cancelled entry, without being read.
TEST_F(NotifierTest, OnlyTypedKeysSpendTheLastAttempt) {
  const std::string warning =
      "\a\a\nThis is your last attempt.  If you enter an incorrect password,\n"
      "the contents of your device will be erased.  Use Ctrl-Break to quit.\n"
      "Enter password: ";
  const struct {
    const char* name;
    bool terminal;
    const char* expected;  // null: no password
    std::string err;
  } cases[] = {
      {"typed at a terminal", true, "typed", warning + "*****\n"},
      {"keys from a script", false, nullptr, warning + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because the request for the last attempt drops it even though it is
    // not handed out.
    SetPresetPassword("preset");
    ScriptedKeys script;
    if (!c.terminal) script.SetNotInteractive();
    script.Type({'t', 'y', 'p', 'e', 'd', 13});
    CapturedFile o, e;
    CmdLineNotifier n(o.get(), e.get(), &script, FixedTime);
    const char* got = n.GetPassword(1);
    if (c.expected) {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.expected);
    } else {
      EXPECT_EQ(got, nullptr);
      // The keys are waiting in the queue, so a count of 0 shows they were refused because of
      // their source and not for want of input.
      EXPECT_EQ(script.reads(), 0);
    }
    EXPECT_EQ(e.Text(), c.err);
    // The preset password is gone: no later request hands it out either.
    EXPECT_FALSE(HasPresetPassword());
  }
}

// With no tries left a note is written instead of a prompt. The waiting keys show that nothing is
// read.
TEST_F(NotifierTest, NoAttemptsLeftReturnsNullWithoutAsking) {
  keys.Type({'x', 13});
  EXPECT_EQ(notifier.GetPassword(0), nullptr);
  EXPECT_EQ(err.Text(), "\nYour device is likely being erased right now.  Please wait.\n");
  EXPECT_EQ(keys.reads(), 0);
}

// This option wins over both the preset password and the typed keys. The request still counts as
// asked, so PasswordAsked cannot be taken to mean that a prompt was shown.
TEST_F(NotifierTest, NoPasswordOptionAnswersNull) {
  notifier.SetNoPassword(true);
  SetPresetPassword("unused");
  keys.Type({'x', 13});
  EXPECT_EQ(notifier.GetPassword(3), nullptr);
  EXPECT_EQ(err.Text(), "returning null password");
  EXPECT_EQ(keys.reads(), 0);
  EXPECT_TRUE(notifier.PasswordAsked());
}

TEST_F(NotifierTest, PreviousAnswerIsWipedByTheNextRequest) {
  keys.Type({'o', 'l', 'd', 13, 27});
  const char* first = notifier.GetPassword(3);
  ASSERT_NE(first, nullptr);
  // GetPassword returns a pointer into the notifier's own buffer, so an answer must be copied
  // before the next request.
  std::string firstCopy = first;
  EXPECT_EQ(firstCopy, "old");
  // The second entry is cancelled with Esc (27), so no new text covers the old one; only a
  // deliberate wipe can remove it.
  EXPECT_EQ(notifier.GetPassword(2), nullptr);
  // The buffer the first answer pointed to no longer holds it.
  EXPECT_EQ(std::memcmp(first, "old", 3) == 0, false);
}

// ---- Confirmation ----

TEST_F(NotifierTest, ConfirmAnswersByKey) {
  struct Case {
    int key;
    bool answer;
  } cases[] = {{'y', true}, {'Y', true}, {'n', false}, {'N', false}, {27, false}, {3, false}};
  for (const Case& c : cases) {
    ScriptedKeys script;
    script.Type({c.key});
    CapturedFile o;
    CmdLineNotifier n(o.get(), o.get(), &script, FixedTime);
    EXPECT_EQ(n.Confirm("Erase?"), c.answer) << c.key;
    // Output and error share one file here, so their order is checked too. The key is echoed as it
    // came, even Esc and Ctrl-C.
    EXPECT_EQ(o.Text(),
              std::string("\n-> Erase?\n->Are you sure you want to continue(y/n)?\n") + static_cast<char>(c.key));
  }
}

TEST_F(NotifierTest, ConfirmRejectsOtherKeysAndAsksAgain) {
  keys.Type({'q', 'y'});
  EXPECT_TRUE(notifier.Confirm("Wipe?"));
  EXPECT_EQ(out.Text(),
            "\n-> Wipe?\n->Are you sure you want to continue(y/n)?\n"
            "q\n-> q is not valid response\n->please enter 'Y' or 'N' as response\n"
            "y");
}

TEST_F(NotifierTest, ConfirmAnswersNoWhenInputEnds) {
  // The one key is refused and the next read finds no more input. That must count as no, since
  // asking again would never end.
  keys.Type({'q'});
  EXPECT_FALSE(notifier.Confirm("Wipe?"));
}

// ---- Statistics file ----

TEST_F(NotifierTest, StatisticsFileHasExactBytesAfterClose) {
  TempDir dir;
  std::string path = dir.File("stats.csv");
  ASSERT_TRUE(notifier.OpenStatsFile(path.c_str()));
  // The placeholder is as long as VALID, so finishing the file replaces it in place without moving
  // what follows. Until then a reader can tell that the file is not complete. The header is on
  // disk as soon as the file is opened.
  EXPECT_EQ(ReadWholeFile(path), "PXKSTATS, _____\r\nPXK_VERSION, 3.10.0.15\r\n");
  // Commas, tabs and line ends would break the one-line "name, value" form, so each such character
  // becomes an underscore; "\r\n" gives two.
  notifier.StatString("RAM,SIZE", "64\tMB");
  notifier.StatUInt("FLASH_ID", 0xABCD, true);
  notifier.StatUInt("BLOCKS", 4096, false);
  notifier.StatInt("DELTA", -12);
  notifier.StatUInt64("TOTAL", 0x123456789ull);
  notifier.StatString("LINE", "a\r\nb");
  // A null name or value drops the whole entry, so none of these three calls leaves a line in the
  // file.
  notifier.StatString(nullptr, "ignored");
  notifier.StatString("NOVALUE", nullptr);
  notifier.StatUInt(nullptr, 1, false);
  ASSERT_TRUE(notifier.OpenStatsFile(nullptr));  // finishes the file
  EXPECT_FALSE(notifier.HasStatsFile());
  EXPECT_EQ(ReadWholeFile(path),
            "PXKSTATS, VALID\r\n"
            "PXK_VERSION, 3.10.0.15\r\n"
            "RAM_SIZE, 64_MB\r\n"
            "FLASH_ID, abcd\r\n"
            "BLOCKS, 4096\r\n"
            "DELTA, -12\r\n"
            "TOTAL, 0x0000000123456789\r\n"
            "LINE, a__b\r\n");
}

TEST(NotifierStatsTest, DestructorFinishesTheStatisticsFile) {
  TempDir dir;
  std::string path = dir.File("s.csv");
  {
    // The inner block ends the notifier before the file is read; its destructor has to write
    // VALID.
    CapturedFile out;
    ScriptedKeys keys;
    CmdLineNotifier notifier(out.get(), out.get(), &keys, FixedTime);
    ASSERT_TRUE(notifier.OpenStatsFile(path.c_str()));
    notifier.StatInt("N", 1);
  }
  EXPECT_EQ(ReadWholeFile(path), "PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\nN, 1\r\n");
}

TEST_F(NotifierTest, OpeningASecondStatisticsFileFinishesTheFirst) {
  TempDir dir;
  std::string a = dir.File("a.csv"), b = dir.File("b.csv");
  ASSERT_TRUE(notifier.OpenStatsFile(a.c_str()));
  ASSERT_TRUE(notifier.OpenStatsFile(b.c_str()));
  notifier.StatInt("N", 2);
  // The first file is already marked VALID, although no entry was written to it. The second is
  // still open, and its entry can be read from disk because lines are not held back.
  EXPECT_EQ(ReadWholeFile(a), "PXKSTATS, VALID\r\nPXK_VERSION, 3.10.0.15\r\n");
  EXPECT_EQ(ReadWholeFile(b), "PXKSTATS, _____\r\nPXK_VERSION, 3.10.0.15\r\nN, 2\r\n");
}

TEST_F(NotifierTest, StatisticsWithoutAFileDoNothing) {
  notifier.StatString("A", "1");
  notifier.StatUInt("B", 2, true);
  notifier.StatInt("C", 3);
  notifier.StatUInt64("D", 4);
  EXPECT_FALSE(notifier.HasStatsFile());
  EXPECT_EQ(out.Text(), "");
}

TEST_F(NotifierTest, StatisticsFileThatCannotBeCreatedIsNoFile) {
  TempDir dir;
  // The folder is not made first, so creating a file in it fails.
  std::string path = dir.File("missing-dir/stats.csv");
  EXPECT_FALSE(notifier.OpenStatsFile(path.c_str()));
  EXPECT_FALSE(notifier.HasStatsFile());
  notifier.StatInt("N", 1);  // no crash, nothing recorded
}

// A stream that accepts `limit` bytes and then refuses every write.
struct LimitedSink {
  // Belongs to the test, which reads it after the stream is closed. The LimitedSink itself belongs
  // to the stream.
  std::string* bytes;
  size_t limit;
};

ssize_t LimitedWrite(void* cookie, const char* data, size_t size) {
  LimitedSink* sink = static_cast<LimitedSink*>(cookie);
  // A block that would pass the limit is refused whole, so no part of a line reaches `bytes`.
  if (sink->bytes->size() + size > sink->limit) return -1;
  sink->bytes->append(data, size);
  return static_cast<ssize_t>(size);
}

int LimitedClose(void* cookie) {
  // Called by fclose, which makes closing the stream the one place where the sink is freed.
  delete static_cast<LimitedSink*>(cookie);
  return 0;
}

FILE* OpenLimited(std::string* bytes, size_t limit) {
  // Read and seek are null, so the stream can only be written from start to end.
  cookie_io_functions_t io = {nullptr, LimitedWrite, nullptr, LimitedClose};
  return fopencookie(new LimitedSink{bytes, limit}, "wb", io);
}

TEST_F(NotifierTest, FailedStatisticsWriteLeavesThePlaceholderAndStopsRecording) {
  const std::string header = "PXKSTATS, _____\r\nPXK_VERSION, 3.10.0.15\r\n";
  std::string bytes;
  // The limit leaves 8 bytes behind the header. "A, 1" with its line end takes 6; "LONGER, 22"
  // needs 12 and does not fit into the 2 that are left.
  notifier.SetStatsFileOpener([&](const char*) { return OpenLimited(&bytes, header.size() + 8); });
  ASSERT_TRUE(notifier.OpenStatsFile("stats.csv"));
  notifier.StatInt("A", 1);             // 6 bytes: fits
  notifier.StatString("LONGER", "22");  // does not fit: recording ends
  EXPECT_FALSE(notifier.HasStatsFile());
  // After the failure later entries are ignored, and closing must not mark the file VALID, because
  // an entry is missing from it.
  notifier.StatInt("B", 3);
  notifier.OpenStatsFile(nullptr);
  EXPECT_EQ(bytes, header + "A, 1\r\n");
}

TEST_F(NotifierTest, FailedHeaderWriteLeavesNoStatisticsFile) {
  std::string bytes;
  // Five bytes cannot hold even the first header line, so opening itself must report the failure.
  notifier.SetStatsFileOpener([&](const char*) { return OpenLimited(&bytes, 5); });
  EXPECT_FALSE(notifier.OpenStatsFile("stats.csv"));
  EXPECT_FALSE(notifier.HasStatsFile());
}

// ---- Information dump ----

TEST_F(NotifierTest, InfoDumpListsTheCommandLineWithThePasswordMasked) {
  // The option is given with a dash, with a slash, in both letter cases and without a password.
  // Each is shown as "-w", so neither the text nor whether there was one can be read from the
  // dump.
  const char* words[] = {"-v3", "-wS3cret", "/WOther", "-W", "LOAD", "os.bin", "-p"};
  notifier.PrintInfoDump(7, words);
  std::string text = out.Text();
  EXPECT_EQ(text.find("S3cret"), std::string::npos);
  EXPECT_EQ(text.find("Other"), std::string::npos);
  // 46 is the length of the heading with its newline. The build date and compiler differ from
  // build to build, so only their labels are looked for.
  EXPECT_EQ(text.compare(0, 46, "************** Info Dump ********************\n"), 0) << text;
  EXPECT_NE(text.find("*** Version 3.10.0.15 \n*** Build date: "), std::string::npos) << text;
  EXPECT_NE(text.find(") \n*** Compiler: "), std::string::npos) << text;
  const std::string tail =
      "*** CMDLine: -v3 -w -w -w LOAD os.bin -p \n************ Info Dump END ******************\n\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// The dump goes to one place only: with a log file nothing of it appears on the console.
TEST_F(NotifierTest, InfoDumpGoesToTheLogFileWhenOneIsGiven) {
  UseLogFile();
  const char* words[] = {"INFO"};
  notifier.PrintInfoDump(1, words);
  EXPECT_EQ(out.Text(), "");
  EXPECT_NE(log.Text().find("*** CMDLine: INFO \n"), std::string::npos);
}

TEST(NotifierGlobalTest, TheProgramHasOneNotifier) {
  // Comparing addresses shows that both calls give the same object and not a copy. Its verbosity
  // of 1 is the default, as nothing here changes it.
  EXPECT_EQ(&GetCmdLineNotifier(), &GetCmdLineNotifier());
  EXPECT_EQ(GetCmdLineNotifier().GetVerbosity(), 1);
}

}  // namespace
