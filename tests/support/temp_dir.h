#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace test_support {

/// A fresh directory under the temporary directory, removed with its
/// contents when the object goes away. With `redirectTmp` it also becomes
/// $TMPDIR for its lifetime, so that temporary files land inside it.
class TempDir {
 public:
  explicit TempDir(bool redirectTmp = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string File(const std::string& name) const;
  /// Writes `bytes` to File(name) (as WriteFileBytes does); its path.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  /// Names of the entries in the directory, sorted.
  std::vector<std::string> List() const;

 private:
  std::string path_;
  bool redirected_ = false;
  bool hadTmp_ = false;
  std::string oldTmp_;
};

/// Names of the entries of the folder `path`, without "." and "..", sorted;
/// none when it cannot be read.
std::vector<std::string> ListFolder(const std::string& path);
/// Whole contents of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string& path);
/// Replaces a file with the given bytes.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
/// Size of a file, or -1.
int64_t FileSize(const std::string& path);
/// How many descriptors the process has open.
int OpenDescriptors();

}  // namespace test_support
}  // namespace VTX_PXK
