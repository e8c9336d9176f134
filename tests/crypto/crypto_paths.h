#pragma once
// Runs a test once on each path: the widest kernels, the 256-bit kernels of a
// processor without AVX-512, the 128-bit kernels and the portable code (a
// path the processor lacks falls to the next narrower).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "crypto/cpu_dispatch.h"

namespace VTX_PXK {

inline std::string CryptoPathName(const testing::TestParamInfo<CryptoTier>& info) {
  switch (info.param) {
    case CryptoTier::kWide:
      return "Wide";
    case CryptoTier::kAvx2:
      return "Avx2";
    case CryptoTier::kSimd128:
      return "Fast";
    case CryptoTier::kPortable:
      break;
  }
  return "Portable";
}

/// Fixture parameterised by path; the default limit is restored afterwards.
class EveryPathTest : public testing::TestWithParam<CryptoTier> {
 protected:
  void SetUp() override { SetCryptoTierLimit(GetParam()); }
  void TearDown() override { SetCryptoTierLimit(CryptoTier::kWide); }
};

#define PXK_INSTANTIATE_EVERY_PATH(Fixture)                                                               \
  INSTANTIATE_TEST_SUITE_P(                                                                               \
      Paths, Fixture,                                                                                     \
      testing::Values(CryptoTier::kWide, CryptoTier::kAvx2, CryptoTier::kSimd128, CryptoTier::kPortable), \
      CryptoPathName)

inline std::vector<uint8_t> RandomBytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

/// Lengths around every block boundary that matters, then random ones.
inline std::vector<size_t> InterestingLengths(std::mt19937_64& rng) {
  std::vector<size_t> lengths = {0,   1,   3,   15,  16,  17,  31,  32,  55,   56,   57,   63,   64,   65,
                                 111, 112, 113, 127, 128, 129, 191, 192, 255,  256,  257,  319,  320,  383,
                                 384, 448, 511, 512, 513, 767, 768, 769, 1023, 1024, 1279, 4095, 4096, 65536 + 7};
  for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 3000);
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % 300000);
  return lengths;
}

}  // namespace VTX_PXK
