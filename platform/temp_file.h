#pragma once
#include <cstdio>
#include <string>

namespace VTX_PXK {

/// The directory for temporary files: $TMPDIR when it is set and not empty,
/// else "/tmp". Never ends with a slash (except for "/" itself).
std::string GetTempDirectory();

/// Creates a new, empty file named `prefix` followed by six unique characters
/// in `directory` (mkstemp: exclusive creation, mode 0600) and opens it for
/// reading and writing in binary. Returns null on failure; on success `path`
/// receives the file's full name.
FILE* CreateTempFileIn(const std::string& directory, const std::string& prefix, std::string* path);

/// CreateTempFileIn in the temporary directory.
FILE* CreateTempFile(const std::string& prefix, std::string* path);

/// Lists the temporary file `path` for removal when a stop signal ends the
/// process: a run ended by SIGTERM or SIGHUP runs no destructor, so the
/// signal's handler (or, where the console control takes these signals, the
/// cleanup it runs before a second request ends the process) removes every
/// listed file before the process ends as the signal would have ended it.
/// The handlers are installed with the first listing. Returns the file's
/// slot for UnlistRemovedOnKill, or -1 when every slot is taken (that file
/// then stays on a kill).
int ListRemovedOnKill(const std::string& path);
/// Takes the file of `slot` (a ListRemovedOnKill result; -1 is ignored) off
/// the list, once it is gone or kept.
void UnlistRemovedOnKill(int slot);

}  // namespace VTX_PXK
