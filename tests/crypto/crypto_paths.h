#pragma once
// Runs a test once on the fast path (when this processor has it) and once on
// the portable path.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu_dispatch.h"

namespace VTX_PXK {

enum class CryptoPath { kFast, kPortable };

inline std::string CryptoPathName(const testing::TestParamInfo<CryptoPath>& info) {
  return info.param == CryptoPath::kFast ? "Fast" : "Portable";
}

/// Fixture parameterised by path; the portable seam is restored afterwards.
class BothPathsTest : public testing::TestWithParam<CryptoPath> {
 protected:
  void SetUp() override { SetPortableCryptoOnly(GetParam() == CryptoPath::kPortable); }
  void TearDown() override { SetPortableCryptoOnly(false); }
};

#define PXK_INSTANTIATE_BOTH_PATHS(Fixture)                                            \
  INSTANTIATE_TEST_SUITE_P(Paths, Fixture,                                             \
                           testing::Values(CryptoPath::kFast, CryptoPath::kPortable), \
                           CryptoPathName)

inline std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

/// Lengths around every block boundary that matters, then random ones.
inline std::vector<size_t> InterestingLengths(std::mt19937_64& rng) {
  std::vector<size_t> lengths = {0,   1,   3,   15,  16,  17,  31,  32,  55,  56,   57,  63,
                                 64,  65,  111, 112, 113, 127, 128, 129, 191, 192,  255, 256,
                                 257, 511, 512, 513, 1023, 1024, 4095, 4096, 65536 + 7};
  for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 3000);
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % 300000);
  return lengths;
}

}  // namespace VTX_PXK
