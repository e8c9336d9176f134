#include "core/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/temp_file.h"

namespace VTX_PXK {
namespace {

// Bytes synced to disk between two looks at the abort when an output is
// committed: a piece takes well under a second on a slow disk.
constexpr off_t kSyncPiece = off_t(16) << 20;

// Time between two looks for the reader of a pipe the output is.
constexpr uint32_t kReaderLookMs = 50;

// At most this many links are followed from an output's name, as the
// system's own path lookup allows.
constexpr int kMaxLinks = 40;

// The file a path finally names: symbolic links are followed, a chain of them
// too and a last one whose target does not exist yet, so that the links stay
// and the last target gets the new contents. A relative link target is
// relative to the link's directory. False (errno set: ELOOP for a loop or a
// chain too long) when a link cannot be followed.
bool ResolveTarget(const std::string& path, std::string* target) {
  std::string at = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (links == kMaxLinks) {
      errno = ELOOP;
      return false;
    }
    std::string text(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : PATH_MAX, '\0');
    const ssize_t n = readlink(at.c_str(), &text[0], text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) {
      if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;  // empty, or changed while read
      return false;
    }
    text.resize(static_cast<size_t>(n));
    const size_t slash = at.rfind('/');
    at = text[0] == '/' || slash == std::string::npos ? text : at.substr(0, slash + 1) + text;
  }
  *target = at;
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The prefix of the hidden temporary file beside `target` in `directory`:
// ".NAME." before the six unique characters, with NAME cut (at a character
// boundary) so that the whole name fits the directory's name limit, as
// long as the output's own name does.
std::string TempPrefixFor(const std::string& directory, const std::string& target) {
  constexpr size_t kUniqueChars = 6;
  constexpr size_t kAdded = 2 + kUniqueChars;  // the two dots and the unique part
  const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
  const size_t nameMax = limit > static_cast<long>(kAdded) ? static_cast<size_t>(limit) : NAME_MAX;
  std::string name = BaseNameOf(target);
  if (name.size() + kAdded > nameMax) {
    size_t keep = nameMax - kAdded;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // inside a UTF-8 sequence
    name.resize(keep);
  }
  return "." + name + ".";
}

// Whether a file named `target` could be made: its whole name within the
// path limit and its last component within its folder's name limit. A
// folder that cannot be asked is left to the creation to refuse.
bool NameCanExist(const std::string& target) {
  if (target.size() >= PATH_MAX) return false;
  const long nameMax = pathconf(DirectoryOf(target).c_str(), _PC_NAME_MAX);
  return nameMax <= 0 || BaseNameOf(target).size() <= static_cast<size_t>(nameMax);
}

mode_t DefaultCreationMode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes a rename in `directory` durable; a failure only loses durability.
void SyncDirectory(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) {
    // Some file systems cannot sync a directory; the rename stands anyway.
  }
  close(fd);
}

}  // namespace

OutputFile::~OutputFile() {
  if (mode_ != Mode::kNone) Abandon();
}

bool OutputFile::Open(const std::string& path, bool append) { return Open(path, append, nullptr) == kSuccess; }

ResultCode OutputFile::Open(const std::string& path, bool append, const AbortSignal* abort) {
  if (mode_ != Mode::kNone) Abandon();
  if (path.empty()) return Result::kOpenFailed;
  if (!ResolveTarget(path, &target_)) {
    Reset();
    return Result::kOpenFailed;
  }
  struct stat st;
  existed_ = stat(target_.c_str(), &st) == 0;
  // A name that can never be made is refused here, before any byte is
  // written, not when the finished temporary file is renamed onto it.
  if (!existed_ && (errno == ENAMETOOLONG || !NameCanExist(target_))) return Result::kOpenFailed;
  if (existed_ && S_ISFIFO(st.st_mode)) {
    const ResultCode opened = OpenPipe(append, abort);
    if (opened != kSuccess) return opened;
    mode_ = Mode::kDirect;
    return kSuccess;
  }
  if (existed_ && !S_ISREG(st.st_mode)) {
    stream_ = fopen(target_.c_str(), append ? "ab" : "wb");
    if (stream_ == nullptr) return Result::kOpenFailed;
    mode_ = Mode::kDirect;
    return kSuccess;
  }
  if (append) {
    stream_ = fopen(target_.c_str(), "ab");
    if (stream_ == nullptr) return Result::kOpenFailed;
    if (fseeko(stream_, 0, SEEK_END) != 0 || (originalSize_ = ftello(stream_)) < 0) {
      fclose(stream_);
      if (!existed_) unlink(target_.c_str());
      Reset();
      return Result::kOpenFailed;
    }
    mode_ = Mode::kAppend;
    return kSuccess;
  }
  // A file the user may not write stays as it is, even where its directory
  // would let a new file take its name.
  if (existed_ && access(target_.c_str(), W_OK) != 0) return Result::kOpenFailed;
  stream_ = CreateTempFileIn(DirectoryOf(target_), TempPrefixFor(DirectoryOf(target_), target_), &temp_);
  if (stream_ == nullptr) {
    // A directory we may not create files in can still hold a writable file:
    // write it in place. It is opened without cutting it, so that its bytes
    // stay until the first new byte is written over them; Commit cuts it to
    // what was written, and a failure after that first byte empties it.
    if (!existed_) return Result::kOpenFailed;
    stream_ = fopen(target_.c_str(), "r+b");
    if (stream_ == nullptr) return Result::kOpenFailed;
    mode_ = Mode::kInPlace;
    return kSuccess;
  }
  liveSlot_ = ListRemovedOnKill(temp_);
  mode_t wanted = existed_ ? (st.st_mode & 07777) : DefaultCreationMode();
  if (fchmod(fileno(stream_), wanted) != 0) {
    fclose(stream_);
    unlink(temp_.c_str());
    Reset();
    return Result::kOpenFailed;
  }
  mode_ = Mode::kReplace;
  return kSuccess;
}

ResultCode OutputFile::OpenPipe(bool append, const AbortSignal* abort) {
  // Opening a pipe for writing waits for its reader; the wait is made here,
  // a look at a time, so that a stop request ends it.
  int fd = -1;
  for (;;) {
    fd = open(target_.c_str(), O_WRONLY | O_NONBLOCK | (append ? O_APPEND : 0));
    if (fd >= 0 || errno != ENXIO) break;
    if (IsAborted(abort)) return Result::kAborted;
    GetClock().SleepMs(kReaderLookMs);
  }
  if (fd < 0) return Result::kOpenFailed;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
      (stream_ = fdopen(fd, append ? "ab" : "wb")) == nullptr) {
    close(fd);
    return Result::kOpenFailed;
  }
  return kSuccess;
}

bool OutputFile::Commit() { return Commit(nullptr) == kSuccess; }

ResultCode OutputFile::Commit(const AbortSignal* abort) {
  if (mode_ == Mode::kNone || stream_ == nullptr) return Result::kWriteFailed;
  if (fflush(stream_) != 0 || ferror(stream_) != 0) {
    Abandon();
    return Result::kWriteFailed;
  }
  // The bytes reach the disk before the name does: a crash after the rename
  // leaves the new file whole, not an empty or partial one in its place.
  // A device or pipe written directly has nothing to sync.
  bool ok = true;
  bool aborted = false;
  if (mode_ == Mode::kInPlace) {
    const off_t written = ftello(stream_);
    ok = written >= 0 && ftruncate(fileno(stream_), written) == 0;
  }
  if (ok && mode_ != Mode::kDirect) ok = SyncWritten(mode_ == Mode::kAppend ? originalSize_ : 0, abort, &aborted);
  if (ok && IsAborted(abort)) {
    ok = false;
    aborted = true;
  }
  if (ok && mode_ != Mode::kDirect) ok = fsync(fileno(stream_)) == 0;
  if (fclose(stream_) != 0) ok = false;
  stream_ = nullptr;
  if (ok && mode_ == Mode::kReplace) {
    ok = rename(temp_.c_str(), target_.c_str()) == 0;
    if (ok) SyncDirectory(DirectoryOf(target_));
  }
  if (!ok) {
    Abandon();
    return aborted ? Result::kAborted : Result::kWriteFailed;
  }
  Reset();
  return kSuccess;
}

bool OutputFile::SyncWritten(off_t from, const AbortSignal* abort, bool* aborted) {
#ifdef __linux__
  const int fd = fileno(stream_);
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return false;
  for (off_t at = from; at < end; at += kSyncPiece) {
    if (IsAborted(abort)) {
      *aborted = true;
      return false;
    }
    const off_t n = end - at < kSyncPiece ? end - at : kSyncPiece;
    const unsigned flags = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    // A file system without ranged syncs leaves the whole sync to fsync.
    if (sync_file_range(fd, at, n, flags) != 0) return errno == EINVAL || errno == ESPIPE;
  }
#else
  (void)from;
  (void)abort;
  (void)aborted;
#endif
  return true;
}

void OutputFile::Abandon() {
  bool wroteInPlace = true;
  if (stream_ != nullptr) {
    fflush(stream_);
    if (mode_ == Mode::kInPlace) wroteInPlace = ftello(stream_) != 0;
    fclose(stream_);
    stream_ = nullptr;
  }
  switch (mode_) {
    case Mode::kReplace:
      unlink(temp_.c_str());
      break;
    case Mode::kAppend:
      if (!existed_) {
        unlink(target_.c_str());
      } else if (truncate(target_.c_str(), originalSize_) != 0) {
        // The appended bytes stay; nothing else can be done about them.
      }
      break;
    case Mode::kInPlace:
      // Nothing written yet: the file still holds its old bytes, untouched.
      if (wroteInPlace && truncate(target_.c_str(), 0) != 0) {
        // As above.
      }
      break;
    case Mode::kDirect:
    case Mode::kNone:
      break;
  }
  Reset();
}

void OutputFile::Reset() {
  UnlistRemovedOnKill(liveSlot_);
  liveSlot_ = -1;
  mode_ = Mode::kNone;
  stream_ = nullptr;
  temp_.clear();
  originalSize_ = 0;
  existed_ = false;
}

}  // namespace VTX_PXK
