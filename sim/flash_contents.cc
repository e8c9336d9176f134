#include "sim/flash_contents.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "sim/sim_crc32.h"

namespace VTX_PXK {
namespace sim {
namespace {

/// Writes `n` bytes to `fd` from byte `at` on; false (errno set) when it cannot.
bool WriteAll(int fd, const uint8_t* data, size_t n, uint64_t at) {
  for (size_t done = 0; done < n;) {
    const ssize_t w = pwrite(fd, data + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

/// Reads `n` bytes of `fd` from byte `at` on; false when the file ends first or the read fails.
bool ReadAll(int fd, uint8_t* out, size_t n, uint64_t at) {
  for (size_t done = 0; done < n;) {
    const ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The first form closed the file with one check word over it all; the
// second checks each record, so that records can be appended; the third
// adds the number that ties the file to its device file.
constexpr char kMagicWhole[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '1'};
constexpr char kMagicRecords[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '2'};
constexpr char kMagic[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '3'};
constexpr uint64_t kOldHeadBytes = sizeof(kMagic) + 8 + 1;
constexpr uint64_t kHeadBytes = kOldHeadBytes + 8;
constexpr uint64_t kRecordHeadBytes = 8 + 4;
constexpr uint64_t kRecordBytes = kRecordHeadBytes + FlashContents::kChunk + 4;
/// The longest name of a file in a folder.
constexpr size_t kMostNameBytes = 255;

void PutLe(uint8_t* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLe(const uint8_t* at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(at[i]) << (8 * i);
  return v;
}

bool AllAre(const uint8_t* data, size_t n, uint8_t value) {
  return std::all_of(data, data + n, [value](uint8_t b) { return b == value; });
}

/// Whether bytes [from, to) of `fd` are all zero (what a file system may
/// leave of an append that a crash cut short).
bool ZeroFrom(int fd, uint64_t from, uint64_t to) {
  Bytes piece(FlashContents::kChunk);
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), to - from));
    if (!ReadAll(fd, piece.data(), n, from) || !AllAre(piece.data(), n, 0)) return false;
    from += n;
  }
  return true;
}

/// The folder part of `path` ("" for a bare name, else with its slash) and the name.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Cannot(const char* what, const std::string& path, int code) {
  return std::string("cannot ") + what + " " + path + ": " + strerror(code);
}

}  // namespace

void FlashContents::Reset(uint64_t size, uint8_t eraseValue) {
  size_ = size;
  erase_ = eraseValue;
  chunks_.clear();
  Forget();
}

void FlashContents::Forget() {
  syncedPath_.clear();
  syncedBytes_ = 0;
  changed_.clear();
  held_.clear();
}

void FlashContents::EraseAll() {
  for (const auto& entry : chunks_) changed_.insert(entry.first);
  chunks_.clear();
}

bool FlashContents::Read(uint64_t offset, uint8_t* out, uint64_t n) const {
  if (!InRange(offset, n)) return false;
  while (n > 0) {
    uint64_t index = offset / kChunk, within = offset % kChunk;
    uint64_t part = std::min<uint64_t>(n, kChunk - within);
    auto it = chunks_.find(index);
    if (it == chunks_.end()) {
      memset(out, erase_, part);
    } else {
      memcpy(out, it->second.data() + within, part);
    }
    out += part;
    offset += part;
    n -= part;
  }
  return true;
}

void FlashContents::DropIfErased(uint64_t index) {
  auto it = chunks_.find(index);
  if (it != chunks_.end() && AllAre(it->second.data(), it->second.size(), erase_)) chunks_.erase(it);
}

// A write or erase that leaves a chunk's bytes as they were does not count
// as a change: the side file gets no record for it.
bool FlashContents::Write(uint64_t offset, const uint8_t* data, uint64_t n) {
  if (!InRange(offset, n)) return false;
  while (n > 0) {
    uint64_t index = offset / kChunk, within = offset % kChunk;
    uint64_t part = std::min<uint64_t>(n, kChunk - within);
    auto it = chunks_.find(index);
    const bool same =
        it == chunks_.end() ? AllAre(data, part, erase_) : memcmp(it->second.data() + within, data, part) == 0;
    if (!same) {
      Bytes& chunk = chunks_[index];
      if (chunk.empty()) chunk.assign(kChunk, erase_);
      memcpy(chunk.data() + within, data, part);
      changed_.insert(index);
      DropIfErased(index);
    }
    data += part;
    offset += part;
    n -= part;
  }
  return true;
}

bool FlashContents::Erase(uint64_t offset, uint64_t n) {
  if (!InRange(offset, n)) return false;
  while (n > 0) {
    uint64_t index = offset / kChunk, within = offset % kChunk;
    uint64_t part = std::min<uint64_t>(n, kChunk - within);
    auto it = chunks_.find(index);
    if (it != chunks_.end() && !AllAre(it->second.data() + within, part, erase_)) {
      memset(it->second.data() + within, erase_, part);
      changed_.insert(index);
      DropIfErased(index);
    }
    offset += part;
    n -= part;
  }
  return true;
}

std::map<uint64_t, uint64_t> FlashContents::UsedRanges() const {
  std::map<uint64_t, uint64_t> ranges;
  uint64_t start = 0, end = 0;
  bool open = false;
  for (const auto& [index, chunk] : chunks_) {
    for (uint64_t i = 0; i < kChunk; ++i) {
      if (chunk[i] == erase_) continue;
      uint64_t at = index * kChunk + i;
      if (open && at == end) {
        end = at + 1;
      } else {
        if (open) ranges[start] = end;
        start = at;
        end = at + 1;
        open = true;
      }
    }
  }
  if (open) ranges[start] = end;
  return ranges;
}

uint64_t FlashContents::MostFileBytes() const { return kHeadBytes + 2 * chunks_.size() * uint64_t{kChunk}; }

namespace {

/// The side file's header for a flash of `size` bytes.
Bytes FileHead(uint64_t size, uint8_t eraseValue, uint64_t id) {
  Bytes head(kHeadBytes);
  memcpy(head.data(), kMagic, sizeof(kMagic));
  PutLe(head.data() + 8, size, 8);
  head[16] = eraseValue;
  PutLe(head.data() + 17, id, 8);
  return head;
}

}  // namespace

// The record of chunk `index` as these contents hold it: its bytes, or a
// record without bytes where the chunk is erased.
void FlashContents::BuildRecord(uint64_t index, Bytes* record) const {
  auto it = chunks_.find(index);
  const uint32_t length = it != chunks_.end() ? kChunk : 0;
  record->resize(kRecordHeadBytes + length + 4);
  uint8_t* at = record->data();
  PutLe(at, index * kChunk, 8);
  PutLe(at + 8, length, 4);
  if (length != 0) memcpy(at + kRecordHeadBytes, it->second.data(), kChunk);
  PutLe(at + kRecordHeadBytes + length, SimCrc32(0, at, kRecordHeadBytes + length), 4);
}

void FlashContents::MarkSynced(const std::string& path, uint64_t fileBytes) const {
  syncedPath_ = path;
  syncedBytes_ = fileBytes;
  changed_.clear();
  held_.clear();
  for (const auto& entry : chunks_) held_.insert(entry.first);
}

bool FlashContents::Save(const std::string& path, std::string* error) const {
  PendingFile out;
  const Bytes head = FileHead(size_, erase_, fileId_);
  if (!out.Open(path, error) || !out.Append(head.data(), head.size(), error)) return false;
  Bytes record;
  for (const auto& entry : chunks_) {
    BuildRecord(entry.first, &record);
    if (!out.Append(record.data(), record.size(), error)) return false;
  }
  if (!out.Commit(error)) return false;
  MarkSynced(path, kHeadBytes + chunks_.size() * kRecordBytes);
  return true;
}

bool FlashContents::SaveChanges(const std::string& path, std::string* error) {
  if (syncedPath_ != path) return Save(path, error);
  // A changed chunk that is erased needs a record only where the file holds data for it.
  std::vector<uint64_t> writes;
  for (uint64_t index : changed_)
    if (chunks_.count(index) != 0 || held_.count(index) != 0) writes.push_back(index);
  if (writes.empty()) {
    changed_.clear();
    return true;
  }
  uint64_t grown = 0;
  for (uint64_t index : writes) grown += kRecordHeadBytes + 4 + (chunks_.count(index) != 0 ? kChunk : 0);
  // Dead records past the bound: the file is written again with the live ones alone.
  if (syncedBytes_ + grown > MostFileBytes()) return Save(path, error);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info;
  // Not the file this flash last saved or loaded (gone, or another length): saved whole.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != syncedBytes_) {
    if (fd >= 0) close(fd);
    return Save(path, error);
  }
  Bytes record;
  uint64_t at = syncedBytes_;
  for (uint64_t index : writes) {
    BuildRecord(index, &record);
    if (!WriteAll(fd, record.data(), record.size(), at)) {
      const int code = errno;
      // Taken back, so that the file holds what it held before this save.
      if (ftruncate(fd, static_cast<off_t>(syncedBytes_)) != 0) syncedPath_.clear();
      close(fd);
      *error = Cannot("write", path, code);
      return false;
    }
    at += record.size();
  }
  if (close(fd) != 0) {
    *error = Cannot("write", path, errno);
    syncedPath_.clear();  // its end is not known now: the next save writes it whole
    return false;
  }
  for (uint64_t index : writes) {
    if (chunks_.count(index) != 0)
      held_.insert(index);
    else
      held_.erase(index);
  }
  syncedBytes_ = at;
  changed_.clear();
  return true;
}

bool FlashContents::Load(const std::string& path, std::string* error) {
  droppedTail_ = 0;
  ignoredOther_ = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    const int code = errno;
    if (fd >= 0) close(fd);
    if (code == ENOENT) {
      chunks_.clear();
      Forget();
      return true;
    }
    *error = Cannot("read", path, code);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    *error = "cannot read " + path + ": not a regular file";
    return false;
  }
  bool loaded = false;
  try {
    loaded = LoadFile(fd, static_cast<uint64_t>(info.st_size), path, error);
  } catch (const std::bad_alloc&) {
    *error = "cannot read " + path + ": out of memory for the flash contents it holds";
  }
  close(fd);
  return loaded;
}

bool FlashContents::LoadFile(int fd, uint64_t fileBytes, const std::string& path, std::string* error) {
  auto bad = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  uint8_t head[kHeadBytes] = {};
  if (fileBytes < kOldHeadBytes || !ReadAll(fd, head, kOldHeadBytes, 0)) return bad("not a simulated flash file");
  const bool whole = memcmp(head, kMagicWhole, sizeof(kMagicWhole)) == 0;
  const bool numbered = memcmp(head, kMagic, sizeof(kMagic)) == 0;
  if (!whole && !numbered && memcmp(head, kMagicRecords, sizeof(kMagicRecords)) != 0)
    return bad("not a simulated flash file");
  const uint64_t headBytes = numbered ? kHeadBytes : kOldHeadBytes;
  if (numbered && (fileBytes < kHeadBytes || !ReadAll(fd, head, kHeadBytes, 0)))
    return bad("not a simulated flash file");
  // A file of another device (one the device file replaced) holds none of
  // its bytes, whatever its shape; a file or device without a number
  // matches any.
  const uint64_t id = numbered ? GetLe(head + 17, 8) : 0;
  if (fileId_ != 0 && id != 0 && id != fileId_) {
    chunks_.clear();
    Forget();
    ignoredOther_ = true;
    return true;
  }
  if (GetLe(head + 8, 8) != size_ || head[16] != erase_)
    return bad("flash size or erase value differs from the device file");
  std::map<uint64_t, Bytes> chunks;
  Bytes record(kRecordBytes);
  // Takes the chunk a good record holds, dropping one that is all erased.
  auto keep = [&](uint64_t offset, const uint8_t* bytes) {
    const uint64_t index = offset / kChunk;
    if (AllAre(bytes, kChunk, erase_)) {
      chunks.erase(index);
      return;
    }
    Bytes& chunk = chunks[index];
    chunk.assign(bytes, bytes + kChunk);
  };
  uint64_t pos = headBytes, tail = 0;
  if (whole) {
    // One check word after the records, over all that comes before it.
    if (fileBytes < kOldHeadBytes + 4) return bad("not a simulated flash file");
    const uint64_t end = fileBytes - 4;
    uint32_t crc = SimCrc32(0, head, kOldHeadBytes);
    while (pos < end) {
      if (end - pos < kRecordHeadBytes || !ReadAll(fd, record.data(), kRecordHeadBytes, pos))
        return bad("truncated record");
      const uint64_t offset = GetLe(record.data(), 8), length = GetLe(record.data() + 8, 4);
      if (length != kChunk || offset % kChunk || offset >= size_ || end - pos - kRecordHeadBytes < length ||
          !ReadAll(fd, record.data() + kRecordHeadBytes, kChunk, pos + kRecordHeadBytes))
        return bad("bad record");
      crc = SimCrc32(crc, record.data(), kRecordHeadBytes + kChunk);
      keep(offset, record.data() + kRecordHeadBytes);
      pos += kRecordHeadBytes + kChunk;
    }
    uint8_t stored[4];
    if (!ReadAll(fd, stored, sizeof(stored), end) || GetLe(stored, 4) != crc) return bad("check word mismatch");
  } else {
    while (pos < fileBytes) {
      const uint64_t left = fileBytes - pos;
      // Less than a record at the end: one its writer did not finish.
      if (left < kRecordHeadBytes || !ReadAll(fd, record.data(), kRecordHeadBytes, pos)) {
        tail = left;
        break;
      }
      const uint64_t offset = GetLe(record.data(), 8), length = GetLe(record.data() + 8, 4);
      // The present form keeps an erased chunk as a record without bytes.
      const bool sized = length == kChunk || (numbered && length == 0);
      const uint64_t recordBytes = kRecordHeadBytes + length + 4;
      if (sized && left < recordBytes) {
        tail = left;
        break;
      }
      const char* why = nullptr;
      if (!sized || offset % kChunk || offset >= size_)
        why = "bad record";
      else if (!ReadAll(fd, record.data() + kRecordHeadBytes, length + 4, pos + kRecordHeadBytes) ||
               GetLe(record.data() + kRecordHeadBytes + length, 4) !=
                   SimCrc32(0, record.data(), kRecordHeadBytes + length))
        why = "check word mismatch";
      if (why) {
        // The last record, or zeros to the end: an append that did not
        // finish. Good records after a bad one: damage.
        if ((sized ? left == recordBytes : left <= kRecordBytes) || ZeroFrom(fd, pos, fileBytes)) {
          tail = left;
          break;
        }
        return bad(std::string(why) + " at byte " + std::to_string(pos));
      }
      if (length == 0)
        chunks.erase(offset / kChunk);
      else
        keep(offset, record.data() + kRecordHeadBytes);
      pos += recordBytes;
    }
  }
  chunks_ = std::move(chunks);
  droppedTail_ = tail;
  if (!numbered || tail != 0)
    Forget();  // the next save writes it whole, in the present form
  else
    MarkSynced(path, fileBytes);
  return true;
}

// ------------------------------------------------------------ pending files

std::string TemporaryName(const std::string& path, long pid, unsigned attempt) {
  std::string folder, name;
  SplitPath(path, &folder, &name);
  const std::string suffix = ".tmp" + std::to_string(pid) + "." + std::to_string(attempt);
  if (name.size() + suffix.size() > kMostNameBytes)
    name.resize(kMostNameBytes - std::min(kMostNameBytes, suffix.size()));
  return folder + name + suffix;
}

void RemoveDeadWritersFiles(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::string folder, name;
  SplitPath(paths.front(), &folder, &name);
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    SplitPath(path, &folder, &name);
    names.push_back(name);
  }
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const struct dirent* entry = readdir(dir)) {
    const std::string seen = entry->d_name;
    // NAME.tmpPID.N, NAME shortened as TemporaryName shortens it.
    const size_t mark = seen.rfind(".tmp");
    if (mark == std::string::npos) continue;
    const size_t dot = seen.find('.', mark + 4);
    const auto digits = [&seen](size_t from, size_t to) {
      return to > from && std::all_of(seen.begin() + static_cast<long>(from), seen.begin() + static_cast<long>(to),
                                      [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string::npos || !digits(mark + 4, dot) || !digits(dot + 1, seen.size()) || dot - mark - 4 > 9 ||
        seen.size() - dot > 5)
      continue;
    const long pid = std::stol(seen.substr(mark + 4, dot - mark - 4));
    const unsigned long attempt = std::stoul(seen.substr(dot + 1));
    if (attempt > 1000 || std::none_of(names.begin(), names.end(), [&](const std::string& n) {
          return TemporaryName(n, pid, static_cast<unsigned>(attempt)) == seen;
        }))
      continue;
    if (pid == getpid() || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    unlink((folder + seen).c_str());
  }
  closedir(dir);
}

bool PendingFile::Open(const std::string& path, std::string* error) {
  Discard();
  path_ = path;
  at_ = 0;
  std::string folder, name;
  SplitPath(path, &folder, &name);
  // An unnamed file, where it can be given its name later (through /proc).
  if (access("/proc/self/fd", X_OK) == 0) {
    fd_ = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd_ >= 0) return true;
  }
  // A file system without unnamed files: a named temporary file.
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = TemporaryName(path, getpid(), attempt);
    fd_ = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0) {
      named_ = temporary;
      return true;
    }
    if (errno != EEXIST) return Fail("cannot create a temporary file beside " + path + ": " + strerror(errno), error);
  }
  return Fail("cannot write " + path + ": no free temporary name", error);
}

bool PendingFile::Fail(const std::string& what, std::string* error) {
  *error = what;
  Discard();
  return false;
}

bool PendingFile::Append(const void* data, size_t n, std::string* error) {
  if (fd_ < 0) return Fail("cannot write " + path_ + ": not open", error);
  if (!WriteAll(fd_, static_cast<const uint8_t*>(data), n, at_)) return Fail(Cannot("write", path_, errno), error);
  at_ += n;
  return true;
}

bool PendingFile::Commit(std::string* error) {
  if (fd_ < 0) return Fail("cannot write " + path_ + ": not open", error);
  if (fchmod(fd_, 0644) != 0 || fsync(fd_) != 0) return Fail(Cannot("write", path_, errno), error);
  if (named_.empty()) {
    // The unnamed file gets a passing name only for the moment between the
    // link and the rename; a writer killed there leaves it to the next
    // holder of the device's lock.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    for (unsigned attempt = 0; named_.empty(); ++attempt) {
      if (attempt == 100) return Fail("cannot write " + path_ + ": no free temporary name", error);
      const std::string temporary = TemporaryName(path_, getpid(), attempt);
      if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
        named_ = temporary;
      else if (errno != EEXIST)
        return Fail(Cannot("write", path_, errno), error);
    }
  }
  if (close(fd_) != 0) {
    fd_ = -1;
    return Fail(Cannot("write", path_, errno), error);
  }
  fd_ = -1;
  if (rename(named_.c_str(), path_.c_str()) != 0) return Fail(Cannot("replace", path_, errno), error);
  named_.clear();
  return true;
}

void PendingFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!named_.empty()) unlink(named_.c_str());
  named_.clear();
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string* error) {
  PendingFile out;
  return out.Open(path, error) && out.Append(data.data(), data.size(), error) && out.Commit(error);
}

bool ReadWholeFile(const std::string& path, std::string* data, std::string* why, uint64_t maxBytes) {
  auto fail = [&](int code, std::string reason) {
    if (why) *why = std::move(reason);
    errno = code;
    return false;
  };
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return fail(code, strerror(code));
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    const int code = errno;
    close(fd);
    return fail(code, strerror(code));
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    return fail(EINVAL, "not a regular file");
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size > maxBytes) {
    close(fd);
    return fail(EINVAL, "larger than " + std::to_string(maxBytes) + " bytes");
  }
  // Read to the end, which a file that grows meanwhile moves: never past the bound.
  std::string s;
  s.reserve(static_cast<size_t>(size));
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      close(fd);
      return fail(code, strerror(code));
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > maxBytes - s.size()) {
      close(fd);
      return fail(EINVAL, "larger than " + std::to_string(maxBytes) + " bytes");
    }
    s.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  *data = std::move(s);
  return true;
}

}  // namespace sim
}  // namespace VTX_PXK
