#pragma once
#include <sys/types.h>

#include <cstdio>
#include <string>

#include "core/abort_signal.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// An output file that is either complete or absent. A new or replaced file
/// is written to a temporary file beside the target and renamed over it on
/// Commit; appending writes in place and cuts the file back to its old length
/// when the write fails. Targets that are not regular files (devices, pipes)
/// are written directly. Destroying an uncommitted output abandons it.
/// An existing file the user may not write is refused, as creating it would
/// be. When the target's directory takes no new files but the target itself
/// is writable, the target is written in place: it keeps its old bytes until
/// the first new one is written, and is emptied by a failure after that.
/// Commit syncs the bytes to disk before the rename. A run ended by SIGTERM
/// or SIGHUP removes the temporary files of its open outputs. A name that is
/// a symbolic link (or a chain of them) is written through: the links stay
/// and the last target, made when it does not exist yet, gets the bytes; a
/// loop of links is refused.
class OutputFile {
 public:
  OutputFile() {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Opens `path` for writing ("ab" semantics when appending, else "wb"):
  /// 0, or 17 when the output cannot be created (its folder is missing, its
  /// name longer than the folder's name limit or the whole path longer than
  /// the path limit) or the existing file cannot be written, or 1 when
  /// `abort` is set while a pipe waits for its reader. Nothing is changed
  /// unless it is 0.
  [[nodiscard]] ResultCode Open(const std::string& path, bool append, const AbortSignal* abort);
  /// Open without an abort: true for 0.
  bool Open(const std::string& path, bool append);
  /// The stream to write to; null before Open or after Commit/Abandon.
  FILE* Stream() const { return stream_; }
  /// Flushes and closes the stream and puts the output in place. False when
  /// any of that fails; the output is then abandoned.
  bool Commit();
  /// Commit that looks at `abort` while the bytes are synced, a piece at a
  /// time, so that a large output stops within a piece's sync: 1 (the output
  /// abandoned) when it is set, 20 when the commit fails, else 0.
  [[nodiscard]] ResultCode Commit(const AbortSignal* abort);
  /// Drops what was written: removes a new file, restores an appended file to
  /// its old length. An existing file being replaced is left as it was.
  void Abandon();

 private:
  enum class Mode { kNone, kReplace, kAppend, kInPlace, kDirect };
  void Reset();
  /// Opens the pipe `target_` once it has a reader, looking at `abort`
  /// meanwhile: 0, 1 (aborted) or 17.
  [[nodiscard]] ResultCode OpenPipe(bool append, const AbortSignal* abort);
  /// Syncs the bytes written from `from` on; false when the sync fails or
  /// `abort` was set between two pieces (`*aborted` then true).
  bool SyncWritten(off_t from, const AbortSignal* abort, bool* aborted);

  Mode mode_ = Mode::kNone;
  FILE* stream_ = nullptr;
  std::string target_;
  std::string temp_;
  off_t originalSize_ = 0;
  bool existed_ = false;
  int liveSlot_ = -1;  // the temporary file's entry in the list a kill removes
};

}  // namespace VTX_PXK
