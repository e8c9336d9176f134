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

}  // namespace VTX_PXK
