#include "platform/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/local_time.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::OpenDescriptors;

/// Replaces standard input with a pipe whose writing end the test keeps,
/// for one test.
class OpenPipeStdin {
 public:
  OpenPipeStdin() {
    int fds[2];
    saved_ = dup(STDIN_FILENO);
    if (pipe(fds) != 0) return;
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    writer_ = fds[1];
  }
  ~OpenPipeStdin() {
    CloseWriter();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  OpenPipeStdin(const OpenPipeStdin&) = delete;
  OpenPipeStdin& operator=(const OpenPipeStdin&) = delete;
  bool ok() const { return writer_ >= 0; }
  bool Write(const std::string& bytes) const {
    return write(writer_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void CloseWriter() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
  }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

/// Replaces standard input with a pipe holding `bytes` for one test.
class PipedStdin : public OpenPipeStdin {
 public:
  explicit PipedStdin(const std::string& bytes) {
    (void)Write(bytes);
    CloseWriter();
  }
};

TEST(ConsoleTest, WithoutATerminalThereIsNoPollingAndKeysAreBytes) {
  PipedStdin input(std::string("ab\x1b[A", 5));
  Console& console = GetConsole();
  EXPECT_FALSE(console.IsTerminal());
  EXPECT_FALSE(console.KeyWaiting());  // no polling without a terminal
  console.FlushKeys();                 // and nothing is discarded
  EXPECT_EQ(console.ReadKey(), 'a');
  EXPECT_EQ(console.ReadKey(), 'b');
  EXPECT_EQ(console.ReadKey(), 27);
  EXPECT_EQ(console.ReadKey(), '[');
  EXPECT_EQ(console.ReadKey(), 'A');
  EXPECT_EQ(console.ReadKey(), kKeyEndOfInput);
}

// A reader that owns the input sees bytes from a pipe as they come, and
// their end, which a watcher's KeyWaiting never reports.
TEST(ConsoleTest, WithoutATerminalInputWaitingSeesBytesAndTheirEnd) {
  Console& console = GetConsole();
  OpenPipeStdin input;
  ASSERT_TRUE(input.ok());
  EXPECT_FALSE(console.InputWaiting());  // nothing written yet
  ASSERT_TRUE(input.Write("k"));
  EXPECT_TRUE(console.InputWaiting());
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_EQ(console.ReadKey(), 'k');
  EXPECT_FALSE(console.InputWaiting());
  input.CloseWriter();
  EXPECT_TRUE(console.InputWaiting());  // the end of input
  EXPECT_EQ(console.ReadKey(), kKeyEndOfInput);
  // A closed standard input reads as the end at once too.
  close(STDIN_FILENO);
  EXPECT_TRUE(console.InputWaiting());
  EXPECT_EQ(console.ReadKey(), kKeyEndOfInput);
}

// CancelRead ends a ReadKey that waits for keys with the end of input, and
// every later one until FlushKeys; keys are read again after that.
TEST(ConsoleTest, ACancelledReadAnswersTheEndOfInputUntilTheKeysAreFlushed) {
  Console& console = GetConsole();
  OpenPipeStdin input;
  ASSERT_TRUE(input.ok());
  std::promise<int> read;
  std::future<int> key = read.get_future();
  std::thread reader([&] { read.set_value(console.ReadKey()); });
  console.CancelRead();
  const bool ended = key.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    EXPECT_TRUE(input.Write("x"));  // lets the reader go
  }
  reader.join();
  EXPECT_TRUE(ended) << "the read was not cancelled";
  EXPECT_EQ(key.get(), ended ? kKeyEndOfInput : 'x');
  ASSERT_TRUE(input.Write("k"));
  const int afterCancel = console.ReadKey();
  EXPECT_EQ(afterCancel, kKeyEndOfInput);  // still cancelled, the key waits
  console.FlushKeys();
  if (afterCancel == kKeyEndOfInput) {
    EXPECT_EQ(console.ReadKey(), 'k');
  }
}

// Reads that need not wait, a watcher's flushes and polls make no
// descriptor: only a read that waits, or a cancel, needs the one a read is
// cancelled by. A cancel made before any read still holds back a key that
// is there already.
TEST(ConsoleTest, OnlyAWaitingOrCancelledReadTakesADescriptor) {
  Console& console = GetConsole();
  OpenPipeStdin input;
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.Write("ab"));
  const int before = OpenDescriptors();
  console.FlushKeys();
  EXPECT_FALSE(console.KeyWaiting());
  EXPECT_TRUE(console.InputWaiting());
  EXPECT_EQ(console.ReadKey(), 'a');
  EXPECT_EQ(console.ReadKey(), 'b');
  EXPECT_EQ(OpenDescriptors(), before);

  console.CancelRead();
  EXPECT_EQ(OpenDescriptors(), before + 1);
  ASSERT_TRUE(input.Write("k"));
  EXPECT_EQ(console.ReadKey(), kKeyEndOfInput);
  console.FlushKeys();
  EXPECT_EQ(console.ReadKey(), 'k');
  EXPECT_EQ(OpenDescriptors(), before + 1);
}

/// Makes a pseudo-terminal standard input for one test; keys are typed by
/// writing to its master side.
class PseudoTerminalStdin {
 public:
  PseudoTerminalStdin() {
    saved_ = dup(STDIN_FILENO);
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    dup2(slave, STDIN_FILENO);
    close(slave);
    ok_ = true;
  }
  ~PseudoTerminalStdin() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return ok_; }
  void Type(const std::string& bytes) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
  }

 private:
  int saved_ = -1;
  int master_ = -1;
  bool ok_ = false;
};

bool SameMode(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// Waits until standard input has a byte to read, so that a failing check
// never blocks the test in ReadKey.
bool InputArrives() {
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  return poll(&fd, 1, 2000) == 1;
}

// Puts standard input in raw mode, so that keys typed ahead of the calls
// reach the console unprocessed; `raw` receives the mode.
bool MakeStdinRaw(termios* raw) {
  if (tcgetattr(STDIN_FILENO, raw) != 0) return false;
  cfmakeraw(raw);
  return tcsetattr(STDIN_FILENO, TCSANOW, raw) == 0;
}

TEST(ConsoleTest, ReadKeyUsesRawModeAndRestoresTheTerminal) {
  PseudoTerminalStdin tty;
  if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  Console& console = GetConsole();
  ASSERT_TRUE(console.IsTerminal());
  termios before;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  // Type Ctrl-C only once the console has switched the terminal to raw mode:
  // it must arrive as a key, not as a signal.
  bool sawRaw = false;
  std::thread typist([&] {
    for (int i = 0; i < 2000 && !sawRaw; ++i) {
      termios now;
      if (tcgetattr(STDIN_FILENO, &now) == 0 && !(now.c_lflag & (ICANON | ECHO | ISIG))) {
        sawRaw = true;
      } else {
        usleep(1000);
      }
    }
    tty.Type(std::string("\x03", 1));
  });
  int key = console.ReadKey();
  typist.join();
  EXPECT_TRUE(sawRaw);
  EXPECT_EQ(key, 3);
  termios after;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_TRUE(SameMode(before, after));
}

TEST(ConsoleTest, OnATerminalEscapeSequencesAreOneKeyAndALoneEscIsEsc) {
  PseudoTerminalStdin tty;
  if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  termios raw;
  ASSERT_TRUE(MakeStdinRaw(&raw));
  Console& console = GetConsole();

  EXPECT_FALSE(console.KeyWaiting());
  struct Case {
    std::string typed;
    int key;
  } cases[] = {
      {"x", 'x'},
      {"\r", 13},
      {"\x1b[A", kKeyExtended + 'A'},   // arrow up
      {"\x1bOP", kKeyExtended + 'P'},   // F1
      {"\x1b[3~", kKeyExtended + '~'},  // Delete key
      {"\x1b", kKeyEscape},             // a lone Esc
  };
  for (const Case& c : cases) {
    tty.Type(c.typed);
    ASSERT_TRUE(InputArrives());
    EXPECT_TRUE(console.KeyWaiting());
    EXPECT_EQ(console.ReadKey(), c.key);
    EXPECT_FALSE(console.KeyWaiting());
  }
  tty.Type("pending");
  ASSERT_TRUE(InputArrives());
  console.FlushKeys();
  EXPECT_FALSE(console.KeyWaiting());
  termios after;
  ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
  EXPECT_TRUE(SameMode(raw, after));
}

// A watcher leaves claimed keys to their owner: an interactive terminal's
// Esc is the terminal's own, however the two poll.
TEST(ConsoleTest, AWatcherTakesNoKeyWhileTheKeysAreClaimed) {
  PseudoTerminalStdin tty;
  if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  termios raw;
  ASSERT_TRUE(MakeStdinRaw(&raw));
  Console& console = GetConsole();
  int key = 0;
  EXPECT_FALSE(console.ReadKeyUnlessClaimed(&key));  // nothing typed
  tty.Type("\x1b");
  ASSERT_TRUE(InputArrives());
  {
    const ScopedKeyClaim outer(console);
    {
      const ScopedKeyClaim inner(console);
      EXPECT_FALSE(console.ReadKeyUnlessClaimed(&key));
    }
    EXPECT_FALSE(console.ReadKeyUnlessClaimed(&key));  // claims nest
    EXPECT_TRUE(console.KeyWaiting());                 // the key is still there for the owner
  }
  ASSERT_TRUE(console.ReadKeyUnlessClaimed(&key));
  EXPECT_EQ(key, kKeyEscape);
  EXPECT_FALSE(console.KeyWaiting());
}

TEST(LocalTimeTest, StampHasDateTimeAndMilliseconds) {
  LocalTime t;
  t.fields.tm_year = 2026 - 1900;
  t.fields.tm_mon = 1;
  t.fields.tm_mday = 3;
  t.fields.tm_hour = 4;
  t.fields.tm_min = 5;
  t.fields.tm_sec = 6;
  t.milliseconds = 78;
  EXPECT_EQ(FormatTimeStamp(t), "2026/02/03 04:05:06.078");
  LocalTime now = GetLocalTime();
  EXPECT_GE(now.milliseconds, 0);
  EXPECT_LT(now.milliseconds, 1000);
  EXPECT_EQ(FormatTimeStamp(now).size(), 23u);
}

}  // namespace
}  // namespace VTX_PXK
