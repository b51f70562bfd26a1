// The kernels' own element encodings: F16 against the compiler's native
// binary16 conversion over every code and many rounding boundaries, F143
// against the compiler's encoder and the host reference's decoder.
#include "zur-sim/device/natives/kernels/formats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "zur-common/f143.hpp"

namespace zur_sim::device::natives::kernels {
namespace {

// Returns the bit pattern rather than the float, so that comparisons with it also tell -0.0 from
// 0.0.
std::uint16_t oracle_f16(float value) { return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)); }

TEST(KernelFormatsTest, F16DecodesEveryCodeAndReencodesIt) {
  // The counter is wider than the code because a 16-bit one would wrap from 0xFFFF to 0 and never
  // end the loop.
  for (std::uint32_t code = 0; code < 0x10000; ++code) {
    const auto bits = static_cast<std::uint16_t>(code);
    const float expected = static_cast<float>(std::bit_cast<_Float16>(bits));
    const float decoded = f32_from_f16(bits);
    // Compares bits, since a float comparison would fail on every NaN and would accept a zero of
    // the wrong sign.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded), std::bit_cast<std::uint32_t>(expected)) << std::hex << code;
    // A NaN comes back quiet (bit 9 set), every other code unchanged.
    const bool nan = (code & 0x7C00) == 0x7C00 && (code & 0x3FF) != 0;
    // For example, the signalling NaN 0x7C01 comes back as 0x7E01, while infinity 0x7C00 has a
    // zero fraction and must survive as it is.
    ASSERT_EQ(f16_from_f32(decoded), nan ? (bits | 0x200) : bits) << std::hex << code;
  }
}

TEST(KernelFormatsTest, F16RoundsToNearestEvenLikeTheNativeConversion) {
  // Every half-way point between neighbouring codes, a hair on either side of
  // it, and random floats over the whole exponent range.
  for (std::uint32_t code = 0; code < 0x7C00; ++code) {
    const float low = f32_from_f16(static_cast<std::uint16_t>(code));
    // The largest finite code 0x7BFF has no finite neighbour, so 65536 stands in as the next step.
    // This gives the midpoint 65520, where rounding first reaches infinity.
    const float high = code + 1 < 0x7C00 ? f32_from_f16(static_cast<std::uint16_t>(code + 1)) : 65536.0f;
    // The midpoint needs only one more significant bit than an F16 value, so F32 holds it exactly
    // and it is a true tie.
    const float middle = (low + high) / 2;
    for (float x : {middle, std::nextafter(middle, 0.0f), std::nextafter(middle, 1e9f)}) {
      ASSERT_EQ(f16_from_f32(x), oracle_f16(x)) << x;
      ASSERT_EQ(f16_from_f32(-x), oracle_f16(-x)) << -x;
    }
  }
  // The fixed seed makes failures repeatable. Reinterpreting raw 32-bit words also yields
  // subnormals, huge values and both signs.
  std::mt19937 random(44);
  for (int i = 0; i < 200000; ++i) {
    const float x = std::bit_cast<float>(static_cast<std::uint32_t>(random()));
    if (std::isnan(x)) continue;
    ASSERT_EQ(f16_from_f32(x), oracle_f16(x)) << x;
  }
}

TEST(KernelFormatsTest, F16Boundaries) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  // Ties go to the even code: 1 + 2^-11 lies midway between 0x3C00 and 0x3C01 and drops to 0x3C00,
  // while 1 + 3 * 2^-11 lies midway between 0x3C01 and 0x3C02 and rises to 0x3C02. Likewise 2^-25,
  // half the smallest subnormal, becomes zero.
  const Case cases[] = {
      {65504.0f, 0x7BFF},
      {65519.996f, 0x7BFF},
      {65520.0f, 0x7C00},
      {1e10f, 0x7C00},
      {-1e10f, 0xFC00},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(1.5f, -25), 0x0001},
      {-0.0f, 0x8000},
      {std::ldexp(1.0f, -14), 0x0400},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const Case& c : cases) EXPECT_EQ(f16_from_f32(c.value), c.bits) << c.value;
  // NaN stays out of the table because no particular payload is required, only a full exponent and
  // a nonzero fraction.
  const std::uint16_t nan = f16_from_f32(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
}

TEST(KernelFormatsTest, F143WorkedCodes) {
  struct Case {
    // The value is divided by 2^scale before encoding, so 16 at scale 4 gets the same code as 1 at
    // scale 0.
    std::int8_t scale;
    float value;
    std::uint8_t code;
  };
  const float infinity = std::numeric_limits<float>::infinity();
  // At scale 0, 3.0 is 1.5 * 2^1, giving exponent field 9 and mantissa 4, hence 0x4C. Magnitudes
  // above 240 saturate instead of becoming infinite. Negative values that round to zero must give
  // 0x00, because 0x80 is the NaN code. At scale -128 zero still has to encode as 0x00, although
  // zero times an infinite factor would be NaN.
  const Case cases[] = {
      {0, 1.0f, 0x40},
      {1, 1.0f, 0x38},
      {-1, 1.0f, 0x48},
      {4, 16.0f, 0x40},
      {0, -1.0f, 0xC0},
      {0, 3.0f, 0x4C},
      {0, 1.0625f, 0x40},
      {0, 1.1875f, 0x42},
      {0, 232.0f, 0x7E},
      {0, 236.0f, 0x7F},
      {0, 239.0f, 0x7F},
      {0, 240.0f, 0x7F},
      {0, 1000.0f, 0x7F},
      {0, infinity, 0x7F},
      {0, -1000.0f, 0xFF},
      {0, -infinity, 0xFF},
      {0, 1.96875f, 0x48},  // the mantissa rounds up into the next power of two
      {0, 0.0f, 0x00},
      {0, -0.0f, 0x00},
      {-128, 0.0f, 0x00},
      {-128, -0.0f, 0x00},
      {-128, 1.0f, 0x7F},
      {127, 1.0f, 0x00},
      {0, std::ldexp(1.0f, -10), 0x01},
      {0, std::ldexp(1.5f, -10), 0x02},
      {0, std::ldexp(1.0f, -11), 0x00},
      {0, -std::ldexp(1.0f, -12), 0x00},
      {0, std::ldexp(1.0f, -7), 0x08},
      {0, 0.99f * std::ldexp(1.0f, -7), 0x08},
      {0, std::numeric_limits<float>::quiet_NaN(), 0x80},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f143_from_f32(c.scale, c.value), c.code) << c.value << " at " << int{c.scale};
  }
}

TEST(KernelFormatsTest, F143AgreesWithTheCompilersEncoderAndTheHostDecoder) {
  std::mt19937 random(143);
  // These exponents run from below half the smallest code, 2^-11, to above the largest value, 240,
  // so both flushing to zero and saturation are reached.
  std::uniform_real_distribution<float> magnitude(-12.0f, 9.0f);
  for (int scale = -128; scale <= 127; ++scale) {
    const auto e = static_cast<std::int8_t>(scale);
    for (int i = 0; i < 400; ++i) {
      const float sign = (random() & 1) != 0 ? -1.0f : 1.0f;
      // The clamp keeps inputs well inside the F32 range. Past it they stop following the scale,
      // so at 127 they all flush to zero and at -128 they all saturate.
      const float x = sign * std::exp2(magnitude(random) + static_cast<float>(std::clamp(scale, -20, 20)));
      ASSERT_EQ(f143_from_f32(e, x), zur_common::f143_from_f32(e, x)) << x << " at " << scale;
    }
    for (std::uint32_t code = 0; code < 256; ++code) {
      const auto c = static_cast<std::uint8_t>(code);
      const float decoded = f32_from_f143(c, e);
      const float expected = quorvel::diagnostic::float_from_f143(c, e);
      if (code == 0x80) {
        // Only NaN-ness is checked, as the payload carries no meaning, and the round trip below is
        // skipped.
        ASSERT_TRUE(std::isnan(decoded));
        continue;
      }
      ASSERT_EQ(std::bit_cast<std::uint32_t>(decoded), std::bit_cast<std::uint32_t>(expected)) << code;
      // Codes whose value stays finite and nonzero come back unchanged, at
      // every scale but -128, whose encoding scale is +infinity.
      if (scale > -128 && std::isfinite(decoded) && decoded != 0.0f) {
        ASSERT_EQ(f143_from_f32(e, decoded), c) << std::hex << code << " at " << std::dec << scale;
      }
    }
  }
}

}  // namespace
}  // namespace zur_sim::device::natives::kernels
