/*
 * Gives each test its own directory under the temporary root and tears it down again, with plain
 * stdio and dirent helpers for the files in it. The constructor makes the directory and may point
 * TMPDIR at it; the destructor first puts TMPDIR back and then deletes the tree. Listing and
 * reading answer a failed open with an empty result, while creating the directory or writing a
 * file throws.
 */
#include "support/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace VTX_PXK {
namespace test_support {
namespace {

void RemoveTree(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st;
      // lstat does not follow a symbolic link, so a link to a directory is itself unlinked and its
      // target stays untouched.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // A directory without owner permissions could not be listed or emptied by the call below.
        chmod(child.c_str(), 0700);
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir(bool redirectTmp) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/pxk-test.XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable, NUL-terminated
  // buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
  if (redirectTmp) {
    redirected_ = true;
    // Keeps an unset TMPDIR apart from an empty one, so that the destructor restores exactly what
    // was there.
    hadTmp_ = base != nullptr;
    if (hadTmp_) oldTmp_ = base;
    setenv("TMPDIR", path_.c_str(), 1);
  }
}

TempDir::~TempDir() {
  if (redirected_) {
    if (hadTmp_)
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  RemoveTree(path_);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  const std::string path = File(name);
  WriteFileBytes(path, bytes);
  return path;
}

std::vector<std::string> TempDir::List() const { return ListFolder(path_); }

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot create " + path);
  // An empty vector still leaves a file of zero bytes, because opening with "wb" has already
  // truncated it.
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fclose(f);
    throw std::runtime_error("cannot write " + path);
  }
  fclose(f);
}

bool FileExists(const std::string& path) {
  struct stat st;
  // A dangling symbolic link counts as existing here, whereas FileSize follows links and gives -1
  // for it.
  return lstat(path.c_str(), &st) == 0;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (readdir(fds) != nullptr) ++n;
    closedir(fds);
  }
  return n;
}

}  // namespace test_support
}  // namespace VTX_PXK
