#pragma once
#include <cstdint>
#include <cstdio>

namespace VTX_PXK {

/// Opens `path` for binary reading when it names a regular file. FIFOs,
/// devices and directories are refused before anything is read (a FIFO
/// would block the open, a device would read without end): null then, as
/// for a file that does not exist.
FILE* OpenInputFile(const char* path);

/// Whether the open stream is a regular file; its size in bytes when asked.
bool IsRegularStream(FILE* file, uint64_t* size = nullptr);

}  // namespace VTX_PXK
