#pragma once
// gzip members without file name or time stamp, so the same bytes give the
// same member on every run with the same zlib. Shared by the build's image
// tools and the test fixtures; header-only, as the tools link nothing of the
// tree.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace gen {

/// `data` as one gzip member (best compression, no name, time 0) in `*out`;
/// false when zlib fails.
inline bool GzipMember(const std::vector<uint8_t>& data, std::vector<uint8_t>* out) {
  z_stream s = {};
  if (deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  gz_header header = {};
  header.os = 3;
  deflateSetHeader(&s, &header);
  out->assign(deflateBound(&s, static_cast<uLong>(data.size())) + 64, 0);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&s, Z_FINISH);
  out->resize(out->size() - s.avail_out);
  deflateEnd(&s);
  return rc == Z_STREAM_END;
}

/// Writes `data` as one gzip member to `path`: beside it first, then renamed,
/// so a failed run leaves no half file. False on any failure.
inline bool WriteGzip(const std::string& path, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> member;
  if (!GzipMember(data, &member)) return false;
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(member.data(), 1, member.size(), f) == member.size();
  if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace gen
}  // namespace VTX_PXK
