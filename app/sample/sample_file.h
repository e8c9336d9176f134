#pragma once
// What pxk-sample's writers share: little-endian words stored into a growing
// byte vector, and an output file written beside its name first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/byte_view.h"

namespace sample_file {

/// Stores `v` at `at`, growing the bytes to hold it, so the checked store
/// always fits.
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  (void)VTX_PXK::MutableByteView(b.data(), b.size()).PutU32(at, v);
}

inline void Append32(std::vector<uint8_t>& b, uint32_t v) { Put32(b, b.size(), v); }

/// Writes `target` through a file beside it: `fill` writes the open file and
/// says whether all of it went. False, with no file left beside it, when a
/// step fails, so a failed write leaves no half file.
template <typename Fill>
bool WriteBeside(const std::string& target, Fill fill) {
  const std::string temp = target + ".tmp";
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = fill(file);
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temp.c_str(), target.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace sample_file
