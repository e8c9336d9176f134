#include "platform/console_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace VTX_PXK {

namespace {

constexpr unsigned char kStopByte = 0;

std::mutex g_mutex;  // guards everything below except g_writeFd's use in the signal handler
int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_writeFd = -1;
std::thread g_thread;
ConsoleControl::Handler g_handler;
struct sigaction g_oldInt;
struct sigaction g_oldQuit;
bool g_installed = false;

extern "C" void OnBreakSignal(int signal) {
  int savedErrno = errno;
  int fd = g_writeFd;
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(signal);
    ssize_t ignored = write(fd, &b, 1);  // async-signal-safe; a full pipe drops the signal
    (void)ignored;
  }
  errno = savedErrno;
}

void DispatchLoop(int readFd) {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = read(readFd, &b, 1);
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
  if (pipe(g_pipe) != 0) return false;
  fcntl(g_pipe[0], F_SETFD, FD_CLOEXEC);
  fcntl(g_pipe[1], F_SETFD, FD_CLOEXEC);
  fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  g_handler = std::move(handler);
  try {
    g_thread = std::thread(DispatchLoop, g_pipe[0]);
  } catch (...) {
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
    g_handler = nullptr;
    return false;
  }
  g_writeFd = g_pipe[1];
  struct sigaction sa;
  sa.sa_handler = OnBreakSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_oldInt);
  sigaction(SIGQUIT, &sa, &g_oldQuit);
  g_installed = true;
  return true;
}

void ConsoleControl::Uninstall(Afterwards afterwards) {
  std::thread thread;
  int fds[2];
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_installed) return;
    if (afterwards == Afterwards::kIgnore) {
      struct sigaction ignore;
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      ignore.sa_flags = 0;
      sigaction(SIGINT, &ignore, nullptr);
      sigaction(SIGQUIT, &ignore, nullptr);
    } else {
      sigaction(SIGINT, &g_oldInt, nullptr);
      sigaction(SIGQUIT, &g_oldQuit, nullptr);
    }
    g_writeFd = -1;
    unsigned char stop = kStopByte;
    ssize_t ignored = write(g_pipe[1], &stop, 1);
    (void)ignored;
    thread = std::move(g_thread);
    fds[0] = g_pipe[0];
    fds[1] = g_pipe[1];
    g_pipe[0] = g_pipe[1] = -1;
    g_handler = nullptr;
    g_installed = false;
  }
  // The handler may be running and take g_mutex: join outside the lock.
  if (thread.joinable()) thread.join();
  close(fds[0]);
  close(fds[1]);
}

bool ConsoleControl::IsInstalled() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_installed;
}

}  // namespace VTX_PXK
