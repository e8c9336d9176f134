#pragma once
#include <signal.h>
#include <sys/resource.h>

namespace VTX_PXK {
namespace test_support {

/// Caps the size of files this process may write, so that a write fails
/// part-way as on a full disk; the old limit returns on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_;
  sighandler_t oldHandler_;
};

}  // namespace test_support
}  // namespace VTX_PXK
