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

#include <zlib.h>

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
// adds the number that ties the file to its device file; the fourth closes
// every save with a commit record, so that a load tells where each ends.
constexpr char kMagicWhole[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '1'};
constexpr char kMagicRecords[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '2'};
constexpr char kMagicNumbered[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '3'};
constexpr char kMagic[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '4'};
// Read as a record's offset it is far past any flash and not on a chunk.
constexpr char kCommitMagic[8] = {'P', 'X', 'K', 'S', 'F', 'L', 'C', 'M'};
constexpr uint64_t kOldHeadBytes = sizeof(kMagic) + 8 + 1;
constexpr uint64_t kHeadBytes = kOldHeadBytes + 8;
constexpr uint64_t kRecordHeadBytes = 8 + 4;
constexpr uint64_t kRecordBytes = kRecordHeadBytes + FlashContents::kChunk + 4;
constexpr uint64_t kCommitBytes = sizeof(kCommitMagic) + 8 + 8 + 4;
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

uint64_t FlashContents::MostFileBytes() const {
  return kHeadBytes + kCommitBytes + 2 * chunks_.size() * uint64_t{kChunk};
}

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

/// The record that closes a save whose records start at byte `start`.
Bytes CommitRecord(uint64_t id, uint64_t start) {
  Bytes commit(kCommitBytes);
  memcpy(commit.data(), kCommitMagic, sizeof(kCommitMagic));
  PutLe(commit.data() + 8, id, 8);
  PutLe(commit.data() + 16, start, 8);
  PutLe(commit.data() + 24, SimCrc32(0, commit.data(), kCommitBytes - 4), 4);
  return commit;
}

/// Whether the kCommitBytes at `c`, byte `at` of a file of number `id`
/// whose records start at `head`, are a good commit record.
bool IsCommit(const uint8_t* c, uint64_t at, uint64_t head, uint64_t id) {
  const uint64_t start = GetLe(c + 16, 8);
  return memcmp(c, kCommitMagic, sizeof(kCommitMagic)) == 0 && GetLe(c + 8, 8) == id && start >= head && start <= at &&
         GetLe(c + 24, 4) == SimCrc32(0, c, kCommitBytes - 4);
}

/// Whether a good commit record starts anywhere in bytes [from, end) of
/// `fd` (or they cannot be read, so that no data is dropped on a guess).
bool CommitFrom(int fd, uint64_t from, uint64_t end, uint64_t head, uint64_t id) {
  Bytes piece(FlashContents::kChunk + kCommitBytes);
  for (uint64_t at = from; at + kCommitBytes <= end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
    if (!ReadAll(fd, piece.data(), n, at)) return true;
    const uint8_t *stop = piece.data() + n, *last = stop - kCommitBytes;
    for (const uint8_t* c = piece.data();
         (c = std::search(c, stop, kCommitMagic, kCommitMagic + sizeof(kCommitMagic))) <= last; ++c)
      if (IsCommit(c, at + static_cast<uint64_t>(c - piece.data()), head, id)) return true;
    at += n - kCommitBytes + 1;
  }
  return false;
}

/// Whether a good record of the forms without commits starts anywhere in
/// bytes [from, end) of `fd` (or they cannot be read). One pass: the check
/// word of each place a whole record could start is rolled along, not
/// worked out anew over its 64 KiB.
bool RecordFrom(int fd, uint64_t from, uint64_t end, uint64_t flashBytes, bool emptyRecords) {
  // The bytes a whole record's check word covers, and what a byte leaving
  // the window's front took part in its check word.
  constexpr uint64_t kWindow = kRecordHeadBytes + FlashContents::kChunk;
  static const std::vector<uint32_t> kLeaving = [] {
    std::vector<uint32_t> leaving(256);
    for (unsigned b = 0; b < 256; ++b) {
      const uint8_t byte = static_cast<uint8_t>(b);
      leaving[b] = static_cast<uint32_t>(crc32_combine(SimCrc32(0, &byte, 1), 0, kWindow));
    }
    return leaving;
  }();
  const z_crc_t* table = get_crc_table();
  Bytes buffer;  // bytes [at, at + buffer.size()) of the file
  uint64_t at = from;
  uint32_t window = 0;  // the check word of [q, q + kWindow), inverted as the register holds it
  bool rolling = false;
  for (uint64_t q = from; q + kRecordHeadBytes + 4 <= end; ++q) {
    if (q - at > (1u << 20)) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(q - at));
      at = q;
    }
    const bool whole = q + kWindow + 4 <= end;  // room for a record with bytes
    const uint64_t reach = whole ? q + kWindow + 4 : end;
    if (at + buffer.size() < reach) {
      const size_t had = buffer.size();
      buffer.resize(
          static_cast<size_t>(std::min<uint64_t>(end, std::max<uint64_t>(reach, at + had + (1u << 20))) - at));
      if (!ReadAll(fd, buffer.data() + had, buffer.size() - had, at + had)) return true;
    }
    const uint8_t* p = buffer.data() + (q - at);
    if (whole && !rolling) {
      window = ~SimCrc32(0, p, kWindow);
      rolling = true;
    }
    if (p[0] == 0 && p[1] == 0 && GetLe(p, 8) < flashBytes) {
      const uint64_t length = GetLe(p + 8, 4);
      if (length == 0 && emptyRecords && GetLe(p + kRecordHeadBytes, 4) == SimCrc32(0, p, kRecordHeadBytes))
        return true;
      if (length == FlashContents::kChunk && whole && GetLe(p + kWindow, 4) == ~window) return true;
    }
    if (rolling && q + 1 + kWindow + 4 <= end)
      window = (table[(window ^ p[kWindow]) & 0xFF] ^ (window >> 8)) ^ kLeaving[p[0]];
    else
      rolling = false;
  }
  return false;
}

/// What RecordReader::At found.
enum class Found { kRecord, kCommit, kCut, kBad, kMismatch };

/// Reads a side file's records one at a time into the chunks it is given,
/// keeping only those that hold anything but the erase value.
class RecordReader {
 public:
  RecordReader(int fd, uint64_t flashBytes, uint8_t eraseValue, int form, std::map<uint64_t, Bytes>* chunks)
      : fd_(fd), flashBytes_(flashBytes), erase_(eraseValue), form_(form), chunks_(chunks) {}

  int Fd() const { return fd_; }
  /// What starts at byte `pos` of a file of `end` bytes: a good record (its
  /// chunk taken), a commit record (read, not checked), one that the end
  /// cuts short, a bad one or one whose check word fails. `*bytes` is its
  /// length where its header tells it, else 0.
  Found At(uint64_t pos, uint64_t end, uint64_t* bytes) {
    *bytes = 0;
    const uint64_t left = end - pos;
    if (left < kRecordHeadBytes || !ReadAll(fd_, record_.data(), kRecordHeadBytes, pos)) return Found::kCut;
    if (form_ >= 4 && memcmp(record_.data(), kCommitMagic, sizeof(kCommitMagic)) == 0) {
      *bytes = kCommitBytes;
      const bool read = left >= kCommitBytes && ReadAll(fd_, record_.data() + kRecordHeadBytes,
                                                        kCommitBytes - kRecordHeadBytes, pos + kRecordHeadBytes);
      return read ? Found::kCommit : Found::kCut;
    }
    const uint64_t offset = GetLe(record_.data(), 8), length = GetLe(record_.data() + 8, 4);
    // The numbered forms keep an erased chunk as a record without bytes.
    if (length != kChunk && (form_ < 3 || length != 0)) return Found::kBad;
    *bytes = kRecordHeadBytes + length + 4;
    if (left < *bytes) return Found::kCut;
    if (offset % kChunk || offset >= flashBytes_) return Found::kBad;
    if (!ReadAll(fd_, record_.data() + kRecordHeadBytes, length + 4, pos + kRecordHeadBytes) ||
        GetLe(record_.data() + kRecordHeadBytes + length, 4) != SimCrc32(0, record_.data(), kRecordHeadBytes + length))
      return Found::kMismatch;
    Take(offset, length == 0 ? nullptr : record_.data() + kRecordHeadBytes);
    return Found::kRecord;
  }
  /// The commit record At last found.
  const uint8_t* Commit() const { return record_.data(); }
  /// Takes the chunk at `offset` as `bytes` hold it (none: erased).
  void Take(uint64_t offset, const uint8_t* bytes) {
    const uint64_t index = offset / kChunk;
    if (bytes == nullptr || AllAre(bytes, kChunk, erase_))
      chunks_->erase(index);
    else
      (*chunks_)[index].assign(bytes, bytes + kChunk);
  }
  void Clear() { chunks_->clear(); }

 private:
  static constexpr uint64_t kChunk = FlashContents::kChunk;
  int fd_;
  uint64_t flashBytes_;
  uint8_t erase_;
  int form_;
  std::map<uint64_t, Bytes>* chunks_;
  Bytes record_ = Bytes(kRecordBytes);
};

/// Why a record At did not take is refused where it is damage.
const char* Refusal(Found found) {
  switch (found) {
    case Found::kMismatch:
      return "check word mismatch";
    case Found::kCut:
      return "truncated record";
    case Found::kCommit:
      return "bad commit record";
    default:
      return "bad record";
  }
}

/// Reads the records and commits of bytes [head, end) of a file of number
/// `id`. `*kept` is where the last good commit ends; `*uncommitted` whether
/// good records after it were taken. A bad record or commit is the start of
/// an append that did not finish, unless a good commit follows: then
/// `*why` says what it is and false is returned.
bool ReadCommitted(RecordReader& reader, uint64_t head, uint64_t end, uint64_t id, uint64_t* kept, bool* uncommitted,
                   std::string* why) {
  *kept = head;
  *uncommitted = false;
  for (uint64_t pos = head; pos < end;) {
    uint64_t bytes = 0;
    const Found found = reader.At(pos, end, &bytes);
    if (found == Found::kRecord) {
      *uncommitted = true;
    } else if (found == Found::kCommit && GetLe(reader.Commit() + 16, 8) == *kept &&
               IsCommit(reader.Commit(), pos, head, id)) {
      *kept = pos + bytes;
      *uncommitted = false;
    } else {
      if (!CommitFrom(reader.Fd(), pos + 1, end, head, id)) return true;
      *why = std::string(Refusal(found)) + " at byte " + std::to_string(pos);
      return false;
    }
    pos += bytes;
  }
  return true;
}

/// Reads the records of bytes [head, end) of a file of the forms without
/// commits; `*kept` is where the good records end. A bad record that is the
/// last, or has only zeros or no good record after it, is an append that
/// did not finish; otherwise `*why` says what it is and false is returned.
bool ReadUncommitted(RecordReader& reader, uint64_t head, uint64_t end, uint64_t flashBytes, int form, uint64_t* kept,
                     std::string* why) {
  uint64_t pos = head;
  while (pos < end) {
    uint64_t bytes = 0;
    const Found found = reader.At(pos, end, &bytes);
    if (found == Found::kRecord) {
      pos += bytes;
      continue;
    }
    const uint64_t left = end - pos;
    if (found == Found::kCut || (bytes != 0 ? left == bytes : left <= kRecordBytes) ||
        ZeroFrom(reader.Fd(), pos, end) || !RecordFrom(reader.Fd(), pos + 1, end, flashBytes, form >= 3))
      break;
    *why = std::string(Refusal(found)) + " at byte " + std::to_string(pos);
    return false;
  }
  *kept = pos;
  return true;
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
  const Bytes commit = CommitRecord(fileId_, kHeadBytes);
  if (!out.Append(commit.data(), commit.size(), error) || !out.Commit(error)) return false;
  MarkSynced(path, kHeadBytes + chunks_.size() * kRecordBytes + kCommitBytes);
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
  uint64_t grown = kCommitBytes;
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
  auto fail = [&](int code) {
    // Taken back, so that the file holds what it held before this save.
    if (ftruncate(fd, static_cast<off_t>(syncedBytes_)) != 0) syncedPath_.clear();
    close(fd);
    *error = Cannot("write", path, code);
    return false;
  };
  Bytes record;
  uint64_t at = syncedBytes_;
  for (uint64_t index : writes) {
    BuildRecord(index, &record);
    if (!WriteAll(fd, record.data(), record.size(), at)) return fail(errno);
    at += record.size();
  }
  // The records reach the disk before the commit that closes them, so
  // that a crash leaves either the commit after them or no commit.
  if (fdatasync(fd) != 0) return fail(errno);
  const Bytes commit = CommitRecord(fileId_, syncedBytes_);
  // And the commit reaches it before the change is acknowledged, so that an
  // acknowledged change outlives a crash of the system too.
  if (!WriteAll(fd, commit.data(), commit.size(), at) || fdatasync(fd) != 0) return fail(errno);
  at += commit.size();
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

std::string FlashContents::DroppedTailNotice(const std::string& path) const {
  if (droppedTail_ == 0) return std::string();
  return path + ": dropped an unfinished tail of " + std::to_string(droppedTail_) +
         " bytes (an append that did not finish)";
}

bool FlashContents::LoadFile(int fd, uint64_t fileBytes, const std::string& path, std::string* error) {
  auto bad = [&](const std::string& why) {
    *error = path + ": " + why;
    return false;
  };
  uint8_t head[kHeadBytes] = {};
  if (fileBytes < kOldHeadBytes || !ReadAll(fd, head, kOldHeadBytes, 0)) return bad("not a simulated flash file");
  int form = 0;
  const char* const magics[] = {kMagicWhole, kMagicRecords, kMagicNumbered, kMagic};
  for (int i = 0; i < 4; ++i)
    if (memcmp(head, magics[i], sizeof(kMagic)) == 0) form = i + 1;
  if (form == 0) return bad("not a simulated flash file");
  const uint64_t headBytes = form >= 3 ? kHeadBytes : kOldHeadBytes;
  if (form >= 3 && (fileBytes < kHeadBytes || !ReadAll(fd, head, kHeadBytes, 0)))
    return bad("not a simulated flash file");
  // A file of another device (one the device file replaced) holds none of
  // its bytes, whatever its shape; a file or device without a number
  // matches any.
  const uint64_t id = form >= 3 ? GetLe(head + 17, 8) : 0;
  if (fileId_ != 0 && id != 0 && id != fileId_) {
    chunks_.clear();
    Forget();
    ignoredOther_ = true;
    return true;
  }
  if (GetLe(head + 8, 8) != size_ || head[16] != erase_)
    return bad("flash size or erase value differs from the device file");
  std::map<uint64_t, Bytes> chunks;
  RecordReader reader(fd, size_, erase_, form, &chunks);
  uint64_t kept = fileBytes;  // where the bytes the flash keeps end
  std::string why;
  if (form == 1) {
    // One check word after the records, over all that comes before it.
    if (fileBytes < kOldHeadBytes + 4) return bad("not a simulated flash file");
    const uint64_t end = fileBytes - 4;
    uint32_t crc = SimCrc32(0, head, kOldHeadBytes);
    Bytes record(kRecordBytes);
    for (uint64_t pos = headBytes; pos < end; pos += kRecordHeadBytes + kChunk) {
      if (end - pos < kRecordHeadBytes || !ReadAll(fd, record.data(), kRecordHeadBytes, pos))
        return bad("truncated record");
      const uint64_t offset = GetLe(record.data(), 8), length = GetLe(record.data() + 8, 4);
      if (length != kChunk || offset % kChunk || offset >= size_ || end - pos - kRecordHeadBytes < length ||
          !ReadAll(fd, record.data() + kRecordHeadBytes, kChunk, pos + kRecordHeadBytes))
        return bad("bad record");
      crc = SimCrc32(crc, record.data(), kRecordHeadBytes + kChunk);
      reader.Take(offset, record.data() + kRecordHeadBytes);
    }
    uint8_t stored[4];
    if (!ReadAll(fd, stored, sizeof(stored), end) || GetLe(stored, 4) != crc) return bad("check word mismatch");
  } else if (form == 4) {
    bool uncommitted = false;
    if (!ReadCommitted(reader, headBytes, fileBytes, id, &kept, &uncommitted, &why)) return bad(why);
    // Records of the unfinished append were taken: read again up to the last commit.
    if (uncommitted && kept < fileBytes) {
      reader.Clear();
      uint64_t again = 0;
      if (!ReadCommitted(reader, headBytes, kept, id, &again, &uncommitted, &why)) return bad(why);
      if (again != kept) return bad("changed while it was read");
    }
  } else if (!ReadUncommitted(reader, headBytes, fileBytes, size_, form, &kept, &why)) {
    return bad(why);
  }
  chunks_ = std::move(chunks);
  droppedTail_ = fileBytes - kept;
  // An earlier form, a tail left out or a number to write anew: the next
  // save writes the file whole, in the present form.
  if (form != 4 || droppedTail_ != 0 || id != fileId_)
    Forget();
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
