/*
 * Backs a FILE* with a uniquely named temporary file and reads it back through its path, which is
 * why Text flushes the stream before ReadWholeFile opens the file a second time.
 */
#include "support/captured_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace VTX_PXK {
namespace test_support {

namespace {
std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}
}  // namespace

CapturedFile::CapturedFile() {
  std::string pattern = TempRoot() + "/pxk-capture-XXXXXX";
  int fd = mkstemp(&pattern[0]);
  // mkstemp has replaced the X characters in place, so the name is only known now.
  path_ = pattern;
  file_ = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
}

CapturedFile::~CapturedFile() {
  // A released stream is closed by its new owner; the file's name is removed either way.
  if (file_ && !released_) std::fclose(file_);
  unlink(path_.c_str());
}

std::string CapturedFile::Text() {
  if (file_ && !released_) std::fflush(file_);
  return ReadWholeFile(path_);
}

FILE* CapturedFile::Release() {
  released_ = true;
  return file_;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace test_support
}  // namespace VTX_PXK
