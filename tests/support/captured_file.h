#pragma once
#include <cstdio>
#include <string>

namespace VTX_PXK {
namespace test_support {

/// A temporary FILE* standing in for standard output, standard error or a
/// log file; Text() returns everything written so far.
class CapturedFile {
 public:
  CapturedFile();
  ~CapturedFile();
  CapturedFile(const CapturedFile&) = delete;
  CapturedFile& operator=(const CapturedFile&) = delete;

  FILE* get() const { return file_; }
  std::string Text();
  /// Hands the FILE* to an owner that closes it (a notifier's log file);
  /// Text() then reads what was written through the kept copy of the name.
  FILE* Release();

 private:
  FILE* file_;
  std::string path_;
  bool released_ = false;
};

/// The whole content of a file ("" when it cannot be read).
std::string ReadWholeFile(const std::string& path);
/// Writes `bytes` to `path`, replacing it.
bool WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace test_support
}  // namespace VTX_PXK
