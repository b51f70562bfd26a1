#include "zur-common/f143.hpp"

#include <bit>
#include <cmath>

namespace zur_common {
namespace {

// Rounds a non-negative binary32 value to the nearest integer, ties to even,
// whatever the floating-point environment's rounding mode is.
std::uint32_t round_half_even(float v) {
  const float whole = std::floor(v);
  const float fraction = v - whole;  // exact for the small values used here
  auto n = static_cast<std::uint32_t>(whole);
  if (fraction > 0.5f || (fraction == 0.5f && (n & 1u) != 0)) ++n;
  return n;
}

}  // namespace

std::uint8_t f143_from_f32(std::int8_t scale_exponent, float value) {
  // 2^-e is exact in binary32 for e in [-127, 127]; e = -128 gives +infinity.
  const float scale = std::ldexp(1.0f, -static_cast<int>(scale_exponent));
  if (value == 0.0f) return 0x00;  // 0 × infinity would otherwise be NaN
  const float y = value * scale;
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;

  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const float a = std::fabs(y);
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;

  if (a < 0.0078125f) {
    // Subnormal codes: m × 2^-10 for m from 1 to 7; m = 8 is the smallest normal code.
    const std::uint32_t m = round_half_even(a * 1024.0f);
    if (m == 0) return 0x00;  // never 0x80, which is NaN
    return static_cast<std::uint8_t>(sign | (m < 8 ? m : 8));
  }

  const std::uint32_t bits = std::bit_cast<std::uint32_t>(a);
  const int exponent = static_cast<int>(bits >> 23) - 127;  // a is a normal binary32 here
  const float power = std::bit_cast<float>(bits & 0xFF800000u);
  const std::uint32_t f = round_half_even((a / power - 1.0f) * 8.0f);
  // A mantissa rounded up to 8 carries into the next power of two; a < 240 keeps the field at most 15.
  const auto field = static_cast<std::uint32_t>(exponent + 8 + (f == 8 ? 1 : 0));
  return static_cast<std::uint8_t>(sign | (field << 3) | (f % 8));
}

}  // namespace zur_common
