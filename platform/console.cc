#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace VTX_PXK {

namespace {

// How long the bytes of one escape sequence may trail its Esc.
constexpr int kEscapeSequenceGapMs = 30;

std::mutex g_termMutex;

// CancelRead's descriptor, an eventfd: while its count is not zero every
// key read answers the end of input, until FlushKeys takes it back to zero.
// Made only when a read has to wait or a read is cancelled, so that a run
// without prompts needs no descriptor for it; once made it stays. -1 until
// then, and while it cannot be made (a waiting read then cannot be cancelled).
std::mutex g_cancelMutex;
int g_cancelFd = -1;

int CancelDescriptor(bool make) {
  std::lock_guard<std::mutex> lock(g_cancelMutex);
  if (g_cancelFd < 0 && make) g_cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return g_cancelFd;
}

void DrainCancelDescriptor() {
  // Not made yet: no read was cancelled.
  const int fd = CancelDescriptor(false);
  if (fd < 0) return;
  uint64_t count = 0;
  ssize_t ignored = read(fd, &count, sizeof(count));  // EAGAIN: nothing to take back
  (void)ignored;
}

// A read would not block: a byte, the end of input, or an error (a closed or
// unreadable standard input reads as the end too).
bool ReadWouldAnswer() {
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int n = poll(&fd, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n != 0;
  }
}

// Waits until standard input can be read; false when a read was cancelled.
bool AwaitInputUnlessCancelled() {
  int cancel = CancelDescriptor(false);
  // Input that is there already is read without making the descriptor.
  if (cancel < 0 && ReadWouldAnswer()) return true;
  if (cancel < 0) cancel = CancelDescriptor(true);
  if (cancel < 0) return true;
  struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {cancel, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // An error of the poll itself leaves the answer to the read.
    return n <= 0 || (fds[1].revents & POLLIN) == 0;
  }
}
int g_activeModes = 0;            // key calls in progress
struct termios g_activePrevious;  // the mode the outermost of them restores
bool g_atExitRegistered = false;

// Restores the terminal if the process ends while a key call is in progress
// (on another thread, for instance).
void RestoreAtExit() {
  std::lock_guard<std::mutex> lock(g_termMutex);
  if (g_activeModes > 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_activePrevious);
}

/// Puts the terminal in a key-at-a-time mode for the length of one call and
/// restores the previous mode however the call ends.
class ScopedKeyMode {
 public:
  // `keepSignals`: Ctrl-C still raises SIGINT (polling); otherwise it is read
  // as key 3 (prompts read it themselves).
  explicit ScopedKeyMode(bool keepSignals) {
    std::lock_guard<std::mutex> lock(g_termMutex);
    if (tcgetattr(STDIN_FILENO, &previous_) != 0) return;
    if (!g_atExitRegistered) {
      g_atExitRegistered = true;
      std::atexit(RestoreAtExit);
    }
    struct termios raw = previous_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL | IEXTEN));
    if (!keepSignals) raw.c_lflag &= static_cast<tcflag_t>(~ISIG);
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IXON));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    active_ = true;
    if (g_activeModes++ == 0) g_activePrevious = previous_;
  }
  ~ScopedKeyMode() {
    if (!active_) return;
    std::lock_guard<std::mutex> lock(g_termMutex);
    // Overlapping calls (the abort watcher polling while a prompt reads)
    // leave the mode to the last one to end, which restores the original.
    if (--g_activeModes == 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_activePrevious);
  }
  ScopedKeyMode(const ScopedKeyMode&) = delete;
  ScopedKeyMode& operator=(const ScopedKeyMode&) = delete;

 private:
  struct termios previous_;
  bool active_ = false;
};

bool InputReady(int timeoutMs) {
  struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int n = poll(&fd, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (fd.revents & (POLLIN | POLLHUP)) != 0;
  }
}

int ReadByte() {
  if (!AwaitInputUnlessCancelled()) return kKeyEndOfInput;
  unsigned char c = 0;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return kKeyEndOfInput;
  }
}

// After an Esc: a lone Esc, or the rest of an escape sequence (CSI "ESC [" or
// SS3 "ESC O", ended by a byte in 0x40-0x7E).
int ReadAfterEscape() {
  if (!InputReady(kEscapeSequenceGapMs)) return kKeyEscape;
  int introducer = ReadByte();
  if (introducer != '[' && introducer != 'O') {
    // Esc followed by an ordinary key (Alt+key): report the Esc sequence as
    // one extended key so that it is not taken for a lone Esc.
    return introducer < 0 ? kKeyEscape : kKeyExtended + introducer;
  }
  for (int i = 0; i < 16; ++i) {
    if (!InputReady(kEscapeSequenceGapMs)) break;
    int c = ReadByte();
    if (c < 0) break;
    if (c >= 0x40 && c <= 0x7E) return kKeyExtended + c;
  }
  return kKeyExtended + introducer;
}

}  // namespace

bool Console::IsTerminal() const { return isatty(STDIN_FILENO) == 1; }

int Console::ReadKey() {
  if (!IsTerminal()) return ReadByte();
  ScopedKeyMode mode(/*keepSignals=*/false);
  int c = ReadByte();
  if (c == kKeyEscape) return ReadAfterEscape();
  return c;
}

bool Console::KeyWaiting() {
  if (!IsTerminal()) return false;
  // Non-canonical mode makes a key typed without Enter visible to poll.
  ScopedKeyMode mode(/*keepSignals=*/true);
  return InputReady(0);
}

bool Console::InputWaiting() {
  if (IsTerminal()) return KeyWaiting();
  return ReadWouldAnswer();
}

void Console::ClaimKeys() {
  std::lock_guard<std::mutex> lock(claimMutex_);
  ++claims_;
}

void Console::ReleaseKeys() {
  std::lock_guard<std::mutex> lock(claimMutex_);
  if (claims_ > 0) --claims_;
}

bool Console::ReadKeyUnlessClaimed(int* key) {
  std::lock_guard<std::mutex> lock(claimMutex_);
  if (claims_ > 0 || !KeyWaiting()) return false;
  *key = ReadKey();
  return true;
}

void Console::FlushKeys() {
  DrainCancelDescriptor();
  if (!IsTerminal()) return;
  tcflush(STDIN_FILENO, TCIFLUSH);
}

void Console::CancelRead() {
  const int fd = CancelDescriptor(true);
  if (fd < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));  // a full count is cancelled already
  (void)ignored;
}

Console& GetConsole() {
  static Console console;
  return console;
}

void SetStdoutUnbuffered() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

void KeepStandardStreamsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

namespace {
void Ignore(int signal) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(signal, &ignore, nullptr);
}
}  // namespace

void IgnoreBrokenPipes() { Ignore(SIGPIPE); }

void IgnoreFileSizeLimitSignal() { Ignore(SIGXFSZ); }

}  // namespace VTX_PXK
