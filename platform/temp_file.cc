#include "platform/temp_file.h"

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/console_control.h"

namespace VTX_PXK {
namespace {

// ------------------------------------------------ temporary files of a killed run
//
// The files listed here are what the signal handler (or the console
// control's last cleanup) removes; each slot's path is written before the
// slot is marked listed, so a handler never reads half a path.

constexpr int kRemovedSlots = 16;

struct RemovedOnKill {
  std::atomic<bool> claimed{false};  // the slot belongs to a file
  std::atomic<bool> listed{false};   // its path is complete: the handler may use it
  char path[PATH_MAX];
};

RemovedOnKill gRemoved[kRemovedSlots];
std::atomic<bool> gHandlersInstalled{false};

void RemoveListedFiles() {
  for (RemovedOnKill& slot : gRemoved)
    if (slot.listed.load()) unlink(slot.path);  // async-signal-safe
}

extern "C" void RemoveListedFilesAndDie(int signal) {
  RemoveListedFiles();
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigaction(signal, &sa, nullptr);
  raise(signal);
}

void InstallKillHandlers() {
  if (gHandlersInstalled.exchange(true)) return;
  ConsoleControl::SetLastCleanup(RemoveListedFiles);
  for (int signal : {SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;  // someone else's
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = RemoveListedFilesAndDie;
    sigemptyset(&sa.sa_mask);
    sigaction(signal, &sa, nullptr);
  }
}

}  // namespace

std::string GetTempDirectory() {
  const char* env = getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] != '\0') ? env : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

FILE* CreateTempFileIn(const std::string& directory, const std::string& prefix, std::string* path) {
  std::string name = directory;
  if (name.empty()) name = ".";
  if (name.back() != '/') name += '/';
  name += prefix;
  name += "XXXXXX";
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  int fd = mkstemp(buffer.data());
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    unlink(buffer.data());
    errno = saved;
    return nullptr;
  }
  if (path != nullptr) path->assign(buffer.data());
  return file;
}

FILE* CreateTempFile(const std::string& prefix, std::string* path) {
  return CreateTempFileIn(GetTempDirectory(), prefix, path);
}

int ListRemovedOnKill(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  InstallKillHandlers();
  for (int i = 0; i < kRemovedSlots; ++i) {
    if (gRemoved[i].claimed.exchange(true)) continue;
    memcpy(gRemoved[i].path, path.c_str(), path.size() + 1);
    gRemoved[i].listed.store(true);
    return i;
  }
  return -1;
}

void UnlistRemovedOnKill(int slot) {
  if (slot < 0 || slot >= kRemovedSlots) return;
  gRemoved[slot].listed.store(false);
  gRemoved[slot].claimed.store(false);
}

}  // namespace VTX_PXK
