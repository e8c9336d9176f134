#pragma once
// The fixture of the tests that load signed images from files.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/result_code.h"
#include "fixtures/test_key_set.h"
#include "support/temp_dir.h"

namespace VTX_PXK {

/// The test keys in use, and a directory for the image files a test loads.
class ImageFileTest : public ::testing::Test {
 protected:
  /// Loads `image` quietly from a file of the directory holding `bytes`.
  template <typename Image>
  ResultCode LoadFile(Image* image, const std::vector<uint8_t>& bytes) {
    return image->LoadImageFileQuiet(dir_.Write("image.bin", bytes).c_str());
  }

  fixtures::UseTestKeys keys_;
  test_support::TempDir dir_;
};

}  // namespace VTX_PXK
