// A file region held to the CRCs its bytes had when they were checked:
// reads of any size and alignment give the checked bytes, and a region of a
// file another program rewrote since answers 16 instead of the new bytes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/checked_windows.h"
#include "core/file_image.h"
#include "core/shared_input_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::TempDir;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return b;
}

TEST(CheckedWindowsTest, WindowsAndTheWholeRegisterFollowTheBytesFedInAnyPieces) {
  const uint64_t size = 3 * CheckedWindows::kWindow + 1234;
  const std::vector<uint8_t> bytes = Pattern(size, 3);
  CheckedWindows w(size);
  for (uint64_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 + 1)
    w.Feed(bytes.data() + at, std::min(piece, size - at));
  ASSERT_TRUE(w.IsComplete());
  EXPECT_EQ(~w.Register(), crc32(0, bytes.data(), static_cast<uInt>(size)));
  for (uint64_t at = 0; at < size; at += CheckedWindows::kWindow) {
    const uint64_t n = std::min(CheckedWindows::kWindow, size - at);
    EXPECT_TRUE(w.Matches(at, bytes.data() + at, n)) << at;
    std::vector<uint8_t> other(bytes.begin() + at, bytes.begin() + at + n);
    other[n / 2] ^= 1;
    EXPECT_FALSE(w.Matches(at, other.data(), n)) << at;
  }
  EXPECT_FALSE(w.Matches(1, bytes.data() + 1, CheckedWindows::kWindow)) << "not a window's start";
  EXPECT_FALSE(w.Matches(0, bytes.data(), 10)) << "not a window's length";
}

TEST(CheckedFileRegionTest, ReadsGiveTheCheckedBytesOrSixteenOnceTheFileChanged) {
  TempDir dir;
  const uint64_t head = 100, size = 2 * CheckedWindows::kWindow + 777;
  const std::vector<uint8_t> file = Pattern(head + size + 50, 9);
  const std::string path = dir.Write("input.bin", file);
  std::shared_ptr<SharedInputFile> input = SharedInputFile::Open(path.c_str());
  ASSERT_TRUE(input);
  FileImage image;
  ASSERT_EQ(image.SetFileRegion(input, head, size), kSuccess);
  auto checked = std::make_shared<CheckedWindows>(size);
  checked->Feed(file.data() + head, size);
  ASSERT_EQ(image.SetCheckedWindows(checked), kSuccess);
  EXPECT_EQ(image.GetCheckedWindows(), checked.get());

  struct Read {
    uint64_t offset, length;
  } reads[] = {{0, size},
               {1, 10},
               {CheckedWindows::kWindow - 5, 10},
               {CheckedWindows::kWindow, 4096},
               {size - 3, 3},
               {7, 2 * CheckedWindows::kWindow}};
  for (const Read& r : reads) {
    std::vector<uint8_t> out(r.length);
    ASSERT_EQ(image.ReadBytes(r.offset, r.length, out.data()), kSuccess) << r.offset;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + head + r.offset)) << r.offset;
  }

  // One byte of the second window rewritten in place: reads touching that
  // window answer 16, the others still give their checked bytes.
  std::vector<uint8_t> changed = file;
  changed[head + CheckedWindows::kWindow + 9] ^= 0x40;
  test_support::WriteFileBytes(path, changed);
  std::vector<uint8_t> out(size);
  EXPECT_EQ(image.ReadBytes(CheckedWindows::kWindow + 100, 1, out.data()), Result::kFileNotValid);
  EXPECT_EQ(image.ReadBytes(0, size, out.data()), Result::kFileNotValid);
  ASSERT_EQ(image.ReadBytes(0, 16, out.data()), kSuccess);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16, file.begin() + head));

  // Another image sharing the region is held to the same check.
  FileImage shared;
  ASSERT_EQ(shared.ShareFileRegion(image), kSuccess);
  EXPECT_EQ(shared.ReadBytes(CheckedWindows::kWindow, 16, out.data()), Result::kFileNotValid);
}

}  // namespace
}  // namespace VTX_PXK
