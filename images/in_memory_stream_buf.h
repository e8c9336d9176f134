#pragma once
#include <cstddef>
#include <cstdint>
#include <streambuf>

namespace VTX_PXK {

/// A read-only stream buffer over a caller's block of bytes. Its get area is
/// exactly that block and it seeks to any position inside it, so the
/// position of its end is the block's size.
class InMemoryStreamBuf : public std::streambuf {
 public:
  InMemoryStreamBuf(const void* data, size_t size) {
    char* begin = const_cast<char*>(static_cast<const char*>(data));
    if (!begin) size = 0;
    setg(begin, begin, begin + size);
  }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    off_type base = 0;
    if (dir == std::ios_base::cur)
      base = gptr() - eback();
    else if (dir == std::ios_base::end)
      base = egptr() - eback();
    return Place(base, offset);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    return Place(0, off_type(position));
  }

 private:
  pos_type Place(off_type base, off_type offset) {
    const off_type size = egptr() - eback();
    // Compare without forming base + offset when it could overflow.
    if (offset < -base || offset > size - base) return pos_type(off_type(-1));
    setg(eback(), eback() + (base + offset), egptr());
    return pos_type(base + offset);
  }
};

}  // namespace VTX_PXK
