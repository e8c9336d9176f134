#include "platform/console_control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace VTX_PXK {

namespace {

constexpr unsigned char kStopByte = 0;

// The break keys, then the requests to end.
constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

bool IsEndRequest(int signal) { return signal == SIGHUP || signal == SIGTERM; }

std::mutex g_mutex;        // guards everything below except what the signal handler uses
int g_pipe[2] = {-1, -1};  // reading and writing end; one descriptor where they can be (MakePipe)
std::thread g_thread;
ConsoleControl::Handler g_handler;
struct sigaction g_old[kSignalCount];
bool g_caught[kSignalCount] = {};  // the signal's disposition is ours while installed
bool g_installed = false;

// Used by the signal handler.
volatile sig_atomic_t g_writeFd = -1;
// Counted with one atomic step: pending requests are taken by as many
// threads at once (two sent to a stopped process reach two threads when it
// continues), and a plain increment could let both count as the first.
std::atomic<int> g_endRequests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler counts requests without a lock");
std::atomic<ConsoleControl::LastCleanup> g_lastCleanup{nullptr};

// A second request to end: the last cleanup, then the signal's default
// action, taken as soon as the handler returns (the signal is blocked in it).
void EndAtOnce(int signal) {
  if (ConsoleControl::LastCleanup cleanup = g_lastCleanup.load()) cleanup();
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
  raise(signal);
}

extern "C" void OnControlSignal(int signal) {
  int savedErrno = errno;
  if (IsEndRequest(signal) && g_endRequests.fetch_add(1) > 0) {
    EndAtOnce(signal);
  } else if (int fd = g_writeFd; fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signal);
    ssize_t ignored = write(fd, &b, 1);  // async-signal-safe; a full pipe drops the signal
    (void)ignored;
  }
  errno = savedErrno;
}

// Makes the pipe from the signal handler to the thread, its writing end
// non-blocking (the handler never waits). Where /proc can open the pipe
// again for reading and writing, both ends are that one descriptor, so that
// the run spends one descriptor on it; else (no /proc, or no descriptor
// left for a third) they are the pipe's own two.
bool MakePipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", ends[0]);
  const int both = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (both >= 0) {
    close(ends[0]);
    close(ends[1]);
    g_pipe[0] = g_pipe[1] = both;
    return true;
  }
  fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  g_pipe[0] = ends[0];
  g_pipe[1] = ends[1];
  return true;
}

void ClosePipe(const int ends[2]) {
  close(ends[0]);
  if (ends[1] != ends[0]) close(ends[1]);
}

void DispatchLoop(int fd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(fd, &b, 1);
    if (n < 0 && errno == EAGAIN) {
      struct pollfd readable = {fd, POLLIN, 0};
      if (poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || b == kStopByte) return;
    ConsoleControl::Handler handler;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      handler = g_handler;
    }
    if (handler) handler(b);
  }
}

}  // namespace

bool ConsoleControl::Install(Handler handler) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_installed) {
    g_handler = std::move(handler);
    return true;
  }
  if (!MakePipe()) return false;
  g_handler = std::move(handler);
  try {
    g_thread = std::thread(DispatchLoop, g_pipe[0]);
  } catch (...) {
    ClosePipe(g_pipe);
    g_pipe[0] = g_pipe[1] = -1;
    g_handler = nullptr;
    return false;
  }
  g_endRequests.store(0);
  g_writeFd = g_pipe[1];
  struct sigaction sa = {};
  sa.sa_handler = OnControlSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) {
    g_caught[i] = false;
    if (sigaction(kSignals[i], nullptr, &g_old[i]) != 0) continue;
    // A request to end that the process was started to ignore (nohup) stays ignored.
    if (IsEndRequest(kSignals[i]) && g_old[i].sa_handler == SIG_IGN) continue;
    g_caught[i] = sigaction(kSignals[i], &sa, nullptr) == 0;
  }
  g_installed = true;
  return true;
}

void ConsoleControl::Uninstall(Afterwards afterwards) {
  std::thread thread;
  int ends[2] = {-1, -1};
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_installed) return;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) {
      if (!g_caught[i]) continue;
      sigaction(kSignals[i], afterwards == Afterwards::kIgnore ? &ignore : &g_old[i], nullptr);
      g_caught[i] = false;
    }
    g_writeFd = -1;
    unsigned char stop = kStopByte;
    ssize_t ignored = write(g_pipe[1], &stop, 1);
    (void)ignored;
    thread = std::move(g_thread);
    ends[0] = g_pipe[0];
    ends[1] = g_pipe[1];
    g_pipe[0] = g_pipe[1] = -1;
    g_handler = nullptr;
    g_installed = false;
  }
  // The handler may be running and take g_mutex: join outside the lock.
  if (thread.joinable()) thread.join();
  ClosePipe(ends);
}

bool ConsoleControl::IsInstalled() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_installed;
}

void ConsoleControl::SetLastCleanup(LastCleanup cleanup) { g_lastCleanup.store(cleanup); }

}  // namespace VTX_PXK
