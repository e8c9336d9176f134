#include "sim/flash_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace sim {
namespace {

/// Writes all of `data` to `fd` from byte `at` on; false (errno set) when it cannot.
bool WriteAll(int fd, const std::string& data, uint64_t at) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The first form closed the file with one check word over it all; the
// second checks each record, so that records can be appended.
constexpr char kMagicWhole[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '1'};
constexpr char kMagic[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '2'};
constexpr uint64_t kHeadBytes = sizeof(kMagic) + 8 + 1;
constexpr uint64_t kRecordBytes = 8 + 4 + FlashContents::kChunk + 4;

void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
bool GetU64(const std::string& s, size_t* pos, uint64_t* v) {
  if (s.size() < 8 || *pos > s.size() - 8) return false;
  *v = 0;
  for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<uint8_t>(s[*pos + i])) << (8 * i);
  *pos += 8;
  return true;
}
bool GetU32(const std::string& s, size_t* pos, uint32_t* v) {
  uint32_t r = 0;
  if (s.size() < 4 || *pos > s.size() - 4) return false;
  for (int i = 0; i < 4; ++i) r |= static_cast<uint32_t>(static_cast<uint8_t>(s[*pos + i])) << (8 * i);
  *pos += 4;
  *v = r;
  return true;
}

}  // namespace

void FlashContents::Reset(uint64_t size, uint8_t eraseValue) {
  size_ = size;
  erase_ = eraseValue;
  chunks_.clear();
  syncedPath_.clear();
  changed_.clear();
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
  if (it == chunks_.end()) return;
  uint8_t e = erase_;
  if (std::all_of(it->second.begin(), it->second.end(), [e](uint8_t b) { return b == e; })) chunks_.erase(it);
}

bool FlashContents::Write(uint64_t offset, const uint8_t* data, uint64_t n) {
  if (!InRange(offset, n)) return false;
  while (n > 0) {
    uint64_t index = offset / kChunk, within = offset % kChunk;
    uint64_t part = std::min<uint64_t>(n, kChunk - within);
    Bytes& chunk = chunks_[index];
    if (chunk.empty()) chunk.assign(kChunk, erase_);
    memcpy(chunk.data() + within, data, part);
    changed_.insert(index);
    DropIfErased(index);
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
    if (it != chunks_.end()) {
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

uint64_t FlashContents::MaxFileBytes() const { return kHeadBytes + (size_ + kChunk - 1) / kChunk * kRecordBytes; }

void FlashContents::AppendRecord(std::string& s, uint64_t index) const {
  const size_t at = s.size();
  PutU64(s, index * kChunk);
  PutU32(s, kChunk);
  auto it = chunks_.find(index);
  if (it != chunks_.end())
    s.append(reinterpret_cast<const char*>(it->second.data()), it->second.size());
  else
    s.append(kChunk, static_cast<char>(erase_));  // erased since the file last held it
  PutU32(s, CheckWord(reinterpret_cast<const uint8_t*>(s.data()) + at, s.size() - at));
}

void FlashContents::MarkSynced(const std::string& path, uint64_t fileBytes) const {
  syncedPath_ = path;
  syncedBytes_ = fileBytes;
  changed_.clear();
  held_.clear();
  for (const auto& entry : chunks_) held_.insert(entry.first);
}

bool FlashContents::Save(const std::string& path, std::string* error) const {
  std::string s(kMagic, sizeof(kMagic));
  PutU64(s, size_);
  s.push_back(static_cast<char>(erase_));
  for (const auto& entry : chunks_) AppendRecord(s, entry.first);
  if (!WriteFileAtomically(path, s, error)) return false;
  MarkSynced(path, s.size());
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
  if (syncedBytes_ + writes.size() * kRecordBytes > MaxFileBytes()) return Save(path, error);
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat info;
  // Not the file this flash last saved or loaded (gone, or another length): saved whole.
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != syncedBytes_) {
    if (fd >= 0) close(fd);
    return Save(path, error);
  }
  auto fail = [&]() {
    *error = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    syncedPath_.clear();  // its end is not known now: the next save writes it whole
    return false;
  };
  std::string record;
  for (uint64_t index : writes) {
    record.clear();
    AppendRecord(record, index);
    if (!WriteAll(fd, record, syncedBytes_)) return fail();
    syncedBytes_ += record.size();
    if (chunks_.count(index) != 0)
      held_.insert(index);
    else
      held_.erase(index);
  }
  if (close(fd) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    syncedPath_.clear();
    return false;
  }
  changed_.clear();
  return true;
}

bool FlashContents::Load(const std::string& path, std::string* error) {
  // No file of this flash holds more than every chunk's record.
  const uint64_t most = MaxFileBytes();
  std::string s, why;
  if (!ReadWholeFile(path, &s, &why, most)) {
    if (errno == ENOENT) {
      chunks_.clear();
      syncedPath_.clear();
      changed_.clear();
      return true;
    }
    *error = "cannot read " + path + ": " + why;
    return false;
  }
  auto bad = [&](const char* why) {
    *error = path + ": " + why;
    return false;
  };
  const bool whole = s.size() >= sizeof(kMagicWhole) && memcmp(s.data(), kMagicWhole, sizeof(kMagicWhole)) == 0;
  if (s.size() < kHeadBytes || (!whole && memcmp(s.data(), kMagic, sizeof(kMagic)) != 0))
    return bad("not a simulated flash file");
  std::string body = s;
  if (whole) {
    if (s.size() < kHeadBytes + 4) return bad("not a simulated flash file");
    uint32_t stored = 0;
    size_t tail = s.size() - 4;
    GetU32(s, &tail, &stored);
    if (stored != CheckWord(reinterpret_cast<const uint8_t*>(s.data()), s.size() - 4))
      return bad("check word mismatch");
    body.resize(s.size() - 4);
  }
  size_t pos = sizeof(kMagic);
  uint64_t size = 0;
  GetU64(body, &pos, &size);
  uint8_t erase = static_cast<uint8_t>(body[pos++]);
  if (size != size_ || erase != erase_) return bad("flash size or erase value differs from the device file");
  std::map<uint64_t, Bytes> chunks;
  bool cut = false;
  while (pos < body.size()) {
    const size_t start = pos;
    uint64_t offset = 0;
    uint32_t length = 0;
    const size_t checkBytes = whole ? 0 : 4;
    // A record cut off at the end of the file is one its writer did not
    // finish: the chunk keeps what the records before it say.
    if (!whole && body.size() - pos < kRecordBytes) {
      cut = true;
      break;
    }
    if (!GetU64(body, &pos, &offset) || !GetU32(body, &pos, &length)) return bad("truncated record");
    if (length != kChunk || offset % kChunk || offset >= size || body.size() - pos < length + checkBytes)
      return bad("bad record");
    if (!whole) {
      size_t at = pos + length;
      uint32_t stored = 0;
      GetU32(body, &at, &stored);
      if (stored != CheckWord(reinterpret_cast<const uint8_t*>(body.data()) + start, at - 4 - start))
        return bad("check word mismatch");
    }
    Bytes& chunk = chunks[offset / kChunk];
    chunk.assign(body.begin() + pos, body.begin() + pos + length);
    if (std::all_of(chunk.begin(), chunk.end(), [erase](uint8_t b) { return b == erase; }))
      chunks.erase(offset / kChunk);
    pos += length + checkBytes;
  }
  chunks_ = std::move(chunks);
  if (whole || cut)
    syncedPath_.clear();  // the next save writes it whole, in the present form
  else
    MarkSynced(path, s.size());
  changed_.clear();
  return true;
}

namespace {

/// Makes the whole unnamed file `fd` the file `path`: it gets a passing
/// name beside it only for the moment between the link and the rename.
bool NameUnnamedFile(int fd, const std::string& path, std::string* error) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = path + ".tmp" + std::to_string(getpid()) + "." + std::to_string(attempt);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      *error = "cannot write " + path + ": " + strerror(errno);
      return false;
    }
    if (rename(name.c_str(), path.c_str()) != 0) {
      *error = "cannot replace " + path + ": " + strerror(errno);
      unlink(name.c_str());
      return false;
    }
    return true;
  }
  *error = "cannot write " + path + ": no free temporary name";
  return false;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string* error) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // An unnamed file: a writer killed before the rename leaves nothing.
    if (!WriteAll(fd, data, 0) || fchmod(fd, 0644) != 0 || fsync(fd) != 0) {
      *error = "cannot write " + path + ": " + strerror(errno);
      close(fd);
      return false;
    }
    const bool named = NameUnnamedFile(fd, path, error);
    close(fd);
    if (named) return true;
    // Where it cannot be given a name (no /proc), the named road below.
  }
  // A file system without unnamed files: a named temporary file.
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + path + ": " + strerror(errno);
    return false;
  }
  if (!WriteAll(fd, data, 0)) {
    *error = "cannot write " + path + ": " + strerror(errno);
    close(fd);
    unlink(name.data());
    return false;
  }
  fchmod(fd, 0644);
  if (fsync(fd) != 0 || close(fd) != 0) {
    *error = "cannot write " + path + ": " + strerror(errno);
    unlink(name.data());
    return false;
  }
  if (rename(name.data(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + strerror(errno);
    unlink(name.data());
    return false;
  }
  return true;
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
