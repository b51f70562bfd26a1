// The Gaussian test data: purity, the seed-index fold, the layer tables, the
// distribution, the tail branch, and a kept list of first values.
#include "quorvel/gaussian.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "zur-common/testing/golden.hpp"

namespace {

// Values are compared as bits, which tells 0.0 from -0.0. The fold means that seed and index
// matter only through their XOR: seed 7 at index 0 and seed 0 at index 7 give the same value.
TEST(Gaussian, SamePairSameValueAndTheSeedIndexFold) {
  for (std::uint64_t seed : {0ull, 7ull, 0x444941474E4F5354ull, ~0ull}) {
    for (std::uint64_t index : {0ull, 1ull, 99ull, 1ull << 40}) {
      const float a = quorvel::gaussian(seed, index);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(quorvel::gaussian(seed, index)));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(quorvel::gaussian(seed ^ index, 0)));
    }
  }
}

TEST(Gaussian, LayerEdges) {
  EXPECT_NEAR(quorvel::gaussian_layer_edge(0), 3.91075795953709, 1e-13);
  EXPECT_EQ(quorvel::gaussian_layer_edge(1), quorvel::kGaussianTailStart);
  EXPECT_EQ(quorvel::gaussian_layer_edge(256), 0.0);
  // Edges fall strictly from layer 1 down to 0.0 at 256; the last step compares 255 with 256.
  for (std::uint32_t i = 1; i < 256; ++i) EXPECT_GT(quorvel::gaussian_layer_edge(i), quorvel::gaussian_layer_edge(i + 1));
}

TEST(Gaussian, StandardNormalOverAMillionSamplesWithTheTailOnlyBeyondR) {
  constexpr std::uint64_t kSamples = 1'000'000;
  double sum = 0.0;
  double squares = 0.0;
  std::uint64_t tails = 0;
  for (std::uint64_t k = 0; k < kSamples; ++k) {
    const quorvel::GaussianDraw draw = quorvel::gaussian_draw(0x5EED, k);
    sum += draw.value;
    squares += draw.value * draw.value;
    const bool beyond = std::fabs(draw.value) > quorvel::kGaussianTailStart;
    ASSERT_EQ(beyond, draw.tail) << k;
    tails += draw.tail ? 1 : 0;
  }
  const double mean = sum / kSamples;
  // The standard error of the mean over a million samples is about 0.001, so the tolerance is five
  // times that. Seed and indices are fixed, so the outcome repeats exactly from run to run.
  EXPECT_NEAR(mean, 0.0, 0.005);
  // Variance is the mean of the squares less the square of the mean.
  EXPECT_NEAR(squares / kSamples - mean * mean, 1.0, 0.01);
  // P(|x| > R) is about 2.6e-4: a few hundred tail samples.
  EXPECT_GT(tails, 150u);
  EXPECT_LT(tails, 400u);
}

TEST(Gaussian, FirstValuesOfAFewSeedsAreKept) {
  std::string text;
  for (std::uint64_t seed : {0ull, 1000003ull, 0x444941474E4F5354ull, 0xFFFFFFFFFFFFFFFFull}) {
    text += fmt::format("seed 0x{:016x}:", seed);
    for (std::uint64_t k = 0; k < 8; ++k) {
      const float v = quorvel::gaussian(seed, k);
      // The bit pattern beside the decimal shows a change in the last bit plainly.
      text += fmt::format(" {} (0x{:08x})", v, std::bit_cast<std::uint32_t>(v));
    }
    text += "\n";
  }
  zur_common::testing::expect_golden(
      std::filesystem::path(ZUR_TEST_SOURCE_DIR) / "quorvel/tests/golden/gaussian_first_values.txt", text);
}

}  // namespace
