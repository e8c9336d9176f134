#include "sim/flash_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace VTX_PXK {
namespace sim {
namespace {

constexpr char kMagic[8] = {'P', 'X', 'K', 'S', 'F', 'L', '0', '1'};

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

bool FlashContents::Save(const std::string& path, std::string* error) const {
  std::string s(kMagic, sizeof(kMagic));
  PutU64(s, size_);
  s.push_back(static_cast<char>(erase_));
  for (const auto& [index, chunk] : chunks_) {
    PutU64(s, index * kChunk);
    PutU32(s, kChunk);
    s.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  }
  PutU32(s, CheckWord(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return WriteFileAtomically(path, s, error);
}

bool FlashContents::Load(const std::string& path, std::string* error) {
  // No file of this flash holds more than every chunk's record.
  const uint64_t most = sizeof(kMagic) + 8 + 1 + (size_ + kChunk - 1) / kChunk * (8 + 4 + kChunk) + 4;
  std::string s, why;
  if (!ReadWholeFile(path, &s, &why, most)) {
    if (errno == ENOENT) {
      chunks_.clear();
      return true;
    }
    *error = "cannot read " + path + ": " + why;
    return false;
  }
  auto bad = [&](const char* why) {
    *error = path + ": " + why;
    return false;
  };
  if (s.size() < sizeof(kMagic) + 8 + 1 + 4 || memcmp(s.data(), kMagic, sizeof(kMagic)) != 0)
    return bad("not a simulated flash file");
  uint32_t stored = 0;
  size_t tail = s.size() - 4;
  GetU32(s, &tail, &stored);
  if (stored != CheckWord(reinterpret_cast<const uint8_t*>(s.data()), s.size() - 4)) return bad("check word mismatch");
  std::string body = s.substr(0, s.size() - 4);
  size_t pos = sizeof(kMagic);
  uint64_t size = 0;
  GetU64(body, &pos, &size);
  uint8_t erase = static_cast<uint8_t>(body[pos++]);
  if (size != size_ || erase != erase_) return bad("flash size or erase value differs from the device file");
  std::map<uint64_t, Bytes> chunks;
  while (pos < body.size()) {
    uint64_t offset = 0;
    uint32_t length = 0;
    if (!GetU64(body, &pos, &offset) || !GetU32(body, &pos, &length)) return bad("truncated record");
    if (length != kChunk || offset % kChunk || offset >= size || body.size() - pos < length) return bad("bad record");
    chunks[offset / kChunk].assign(body.begin() + pos, body.begin() + pos + length);
    pos += length;
  }
  chunks_ = std::move(chunks);
  return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& data, std::string* error) {
  std::string tmp = path + ".tmpXXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + path + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + path + ": " + strerror(errno);
      close(fd);
      unlink(name.data());
      return false;
    }
    done += static_cast<size_t>(n);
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
