/*
 * Opens and reads input files, accepting regular files only, and adds the bytes read to one
 * process-wide counter. Path-based reads open, check, read and close within a single call, while
 * the other readers use a stream the caller keeps open. ReadInput advances that stream's position;
 * ReadInputRange reads at an explicit offset and leaves it unchanged.
 */
#include "platform/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace VTX_PXK {

FILE* OpenInputFile(const char* path) {
  if (path == nullptr) return nullptr;
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // A directory also opens read-only, so it is turned away here. errno is set after close, which
  // may change it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = ENOENT;
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  // On success the stream owns fd and fclose closes it.
  if (file == nullptr) close(fd);
  return file;
}

namespace {
std::atomic<uint64_t> gInputBytesRead{0};
}  // namespace

size_t ReadInput(FILE* file, void* buffer, size_t length) {
  const size_t got = fread(buffer, 1, length, file);
  gInputBytesRead.fetch_add(got, std::memory_order_relaxed);
  return got;
}

bool ReadInputRange(FILE* file, uint64_t offset, uint8_t* buffer, uint64_t length) {
  const int fd = fileno(file);
  while (length > 0) {
    // Steps are capped at 1 GiB: 2.5 GiB takes at least three reads.
    const size_t step = length > (1u << 30) ? (1u << 30) : static_cast<size_t>(length);
    const ssize_t got = pread(fd, buffer, step, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early; buffer may already be partly filled.
    if (got <= 0) return false;
    gInputBytesRead.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    buffer += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<uint64_t>(got);
  }
  return true;
}

uint64_t InputBytesRead() { return gInputBytesRead.load(std::memory_order_relaxed); }

bool ReadInputHead(const char* path, uint8_t* buffer, size_t capacity, size_t* got, uint64_t* size) {
  return ReadInputAt(path, 0, buffer, capacity, got, size);
}

bool ReadInputAt(const char* path, uint64_t offset, uint8_t* buffer, size_t capacity, size_t* got, uint64_t* size) {
  *got = 0;
  *size = 0;
  FILE* file = OpenInputFile(path);
  if (file == nullptr) return false;
  bool ok = IsRegularStream(file, size);
  // With size 100, offset 100 succeeds with *got 0.
  if (ok && capacity > 0 && offset < *size) {
    ok = fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
    if (ok) *got = ReadInput(file, buffer, capacity);
  }
  // Must precede fclose, which frees the stream.
  const bool failed = ferror(file) != 0;
  fclose(file);
  return ok && !failed;
}

bool IsRegularStream(FILE* file, uint64_t* size) {
  if (file == nullptr) return false;
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace VTX_PXK
