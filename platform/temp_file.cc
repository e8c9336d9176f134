#include "platform/temp_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace VTX_PXK {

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

}  // namespace VTX_PXK
