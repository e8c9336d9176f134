#pragma once
#include <cstdint>
#include <cstdio>

namespace VTX_PXK {

/// Opens `path` for binary reading when it names a regular file. FIFOs,
/// devices and directories are refused before anything is read (a FIFO
/// would block the open, a device would read without end): null then, as
/// for a file that does not exist.
FILE* OpenInputFile(const char* path);

/// The first bytes of the regular file `path`: up to `capacity` of them into
/// `buffer`, their number in `got`, the file's size in `size`. False when
/// the file cannot be opened (see OpenInputFile) or read. Probes use it to
/// rule a file kind out before loading a whole file.
bool ReadInputHead(const char* path, uint8_t* buffer, size_t capacity, size_t* got, uint64_t* size);
/// The same for the bytes from `offset` on (none past the end).
bool ReadInputAt(const char* path, uint64_t offset, uint8_t* buffer, size_t capacity, size_t* got, uint64_t* size);

/// Reads up to `length` bytes of an input file into `buffer` (fread), counting
/// them in InputBytesRead.
size_t ReadInput(FILE* file, void* buffer, size_t length);
/// Reads exactly `length` bytes from `offset` of an open input file, without
/// moving its position (pread), counting them in InputBytesRead; false on a
/// short read.
bool ReadInputRange(FILE* file, uint64_t offset, uint8_t* buffer, uint64_t length);
/// The bytes read from input files so far by ReadInput and ReadInputAt, for
/// the process: how much of a file a step looked at.
uint64_t InputBytesRead();

/// Whether the open stream is a regular file; its size in bytes when asked.
bool IsRegularStream(FILE* file, uint64_t* size = nullptr);

}  // namespace VTX_PXK
