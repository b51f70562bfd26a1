/*
 * Checks the conversion of a float to an 8-bit code in two ways. A table fixes chosen values,
 * among them ties, saturation, NaN and the extreme scale exponents. A brute-force search then
 * decodes the candidate codes at scale exponent 0 and expects the converter to pick the nearest
 * one, so decode must stay independent of the code under test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "zur-common/f143.hpp"

namespace f143_test {

namespace {

using zur_common::f143_from_f32;

// The value a code stands for: (1 + m/8) × 2^(E-8), or m × 2^-10 for E = 0.
float decode(std::uint8_t code) {
  const int e = (code >> 3) & 0xF;
  const int m = code & 7;
  // 0x4C has E = 9 and m = 4, so it gives 1.5 × 2 = 3. The E = 0 codes step by 2^-10 up to 7 ×
  // 2^-10, one step below 0x08 at 2^-7.
  const float magnitude = e == 0 ? std::ldexp(static_cast<float>(m), -10) : std::ldexp(1.0f + m / 8.0f, e - 8);
  return (code & 0x80) != 0 ? -magnitude : magnitude;
}

TEST(F143, CodeTable) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int scale_exponent;
    float value;
    std::uint8_t code;
  };
  // The value is divided by 2^scale_exponent first: 16 at exponent 4 encodes as 1.0, 0x40. 1.0625
  // lies midway between 0x40 and 0x41 and goes to the even 0x40. Negative values that round to
  // zero give 0x00, because 0x80 is the NaN code.
  const std::vector<Case> cases = {
      {0, 1.0f, 0x40},           {1, 1.0f, 0x38},      {-1, 1.0f, 0x48},         {4, 16.0f, 0x40},
      {0, -1.0f, 0xC0},          {0, 3.0f, 0x4C},      {0, 1.0625f, 0x40},       {0, 1.1875f, 0x42},
      {0, 232.0f, 0x7E},         {0, 236.0f, 0x7F},    {0, 239.0f, 0x7F},        {0, 240.0f, 0x7F},
      {0, 1000.0f, 0x7F},        {0, inf, 0x7F},       {0, -1000.0f, 0xFF},      {0, -inf, 0xFF},
      {0, 0.0f, 0x00},           {0, -0.0f, 0x00},     {0, 0x1p-10f, 0x01},      {0, 1.5f * 0x1p-10f, 0x02},
      {0, 0x1p-11f, 0x00},       {0, -0x1p-12f, 0x00}, {0, 0x1p-7f, 0x08},       {0, 0.99f * 0x1p-7f, 0x08},
      {0, 7.5f * 0x1p-10f, 0x08}, {0, 15.0f, 0x5F},    {0, 15.5f, 0x60},         {127, 0x1p127f, 0x40},
      {-127, 0x1p-127f, 0x40},   {127, 1.0f, 0x00},    {0, 0x1p-149f, 0x00},     {-3, 0x1p-130f, 0x00},
      // Scale exponent -128: the scale is +infinity; zero stays zero and everything else saturates.
      {-128, 0.0f, 0x00},        {-128, -0.0f, 0x00},  {-128, 0x1p-149f, 0x7F},  {-128, -3.0f, 0xFF},
      {-128, inf, 0x7F},         {-128, -inf, 0xFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f143_from_f32(static_cast<std::int8_t>(c.scale_exponent), c.value), c.code)
        << "scale exponent " << c.scale_exponent << ", value " << c.value;
  }
  for (int e : {-128, -5, 0, 9, 127}) {
    EXPECT_EQ(f143_from_f32(static_cast<std::int8_t>(e), std::numeric_limits<float>::quiet_NaN()), 0x80);
  }
}

// Below 240 every value encodes as the nearest code, the one with an even
// mantissa on a tie; a round trip through any code but NaN is exact.
TEST(F143, NearestCodeOracle) {
  std::vector<std::uint8_t> codes;
  for (int c = 0; c < 256; ++c) {
    if (c == 0x80) continue;
    codes.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(f143_from_f32(0, decode(static_cast<std::uint8_t>(c))), c == 0x80 ? 0x00 : c) << c;
  }
  std::mt19937 rng(143);
  // Reaches from 2^-13, which rounds to zero, to about 247, past the largest code's 240; the loop
  // below skips what is 240 or more.
  std::uniform_real_distribution<float> exponent(-13.0f, 7.95f);
  std::vector<float> samples;
  for (int i = 0; i < 20000; ++i) {
    const float magnitude = std::exp2(exponent(rng));
    samples.push_back((i & 1) != 0 ? -magnitude : magnitude);
  }
  // Exact midpoints between neighbouring codes.
  for (std::uint8_t c = 0; c < 0x7E; ++c) samples.push_back((decode(c) + decode(static_cast<std::uint8_t>(c + 1))) / 2);
  for (float x : samples) {
    if (std::fabs(x) >= 240.0f) continue;
    std::uint8_t best = 0;
    float best_error = std::numeric_limits<float>::infinity();
    for (std::uint8_t c : codes) {
      // Code 0 stands for zero of either sign, so it stays a candidate for negative x; without
      // that, a tiny negative sample would be matched to 0x81.
      if (c != 0 && std::signbit(decode(c)) != std::signbit(x)) continue;
      const float error = std::fabs(decode(c) - x);
      // Neighbouring codes differ in their lowest bit, so on a tie the even one wins in either
      // order: for 1.1875, 0x41 is found first and 0x42 replaces it.
      if (error < best_error || (error == best_error && (c & 1) == 0)) {
        best = c;
        best_error = error;
      }
    }
    EXPECT_EQ(f143_from_f32(0, x), best) << x;
  }
}

}  // namespace

}  // namespace f143_test
