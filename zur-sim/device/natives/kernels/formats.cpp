#include "zur-sim/device/natives/kernels/formats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace zur_sim::device::natives::kernels {

std::uint32_t element_bytes(ElementType type) {
  switch (type) {
    case ElementType::F8:
      return 1;
    case ElementType::F16:
      return 2;
    case ElementType::F32:
      return 4;
  }
  return 1;
}

std::uint32_t amp_group_length(ElementType type) { return 32 / element_bytes(type); }

namespace {

// Rounds `mantissa` >> `shift` to nearest, ties to even (shift at least 1).
std::uint32_t shift_round_even(std::uint32_t mantissa, std::uint32_t shift) {
  const std::uint32_t kept = mantissa >> shift;
  const std::uint32_t rest = mantissa & ((1u << shift) - 1);
  const std::uint32_t half = 1u << (shift - 1);
  return rest > half || (rest == half && (kept & 1) != 0) ? kept + 1 : kept;
}

// Nearest integer of a non-negative binary32 value, ties to even, without
// depending on the thread's rounding mode.
float round_half_even(float x) {
  const float down = std::floor(x);
  const float fraction = x - down;
  if (fraction > 0.5f) return down + 1.0f;
  if (fraction < 0.5f) return down;
  return std::fmod(down, 2.0f) == 0.0f ? down : down + 1.0f;
}

}  // namespace

std::uint16_t f16_from_f32(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) {
    // Keep the payload's top bits and force the quiet bit.
    return static_cast<std::uint16_t>(sign | 0x7E00u | ((magnitude >> 13) & 0x3FFu));
  }
  // 65,520 is half-way between 65,504 (odd mantissa) and 2^16: it and
  // everything above become infinity.
  if (magnitude >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  const std::uint32_t exponent = magnitude >> 23;
  if (magnitude < 0x38800000u) {
    // Below 2^-14: a subnormal in units of 2^-24. The value is
    // mantissa × 2^(exponent - 150), that is mantissa >> (126 - exponent) units.
    if (exponent < 102) return sign;  // below a quarter of the smallest unit
    const std::uint32_t mantissa = (magnitude & 0x7FFFFFu) | 0x800000u;
    return static_cast<std::uint16_t>(sign | shift_round_even(mantissa, 126 - exponent));
  }
  // Normal: rebias the exponent (127 → 15) and round away 13 mantissa bits;
  // a carry out of the mantissa moves into the exponent as it should.
  const std::uint32_t rebased = ((exponent - 112) << 23) | (magnitude & 0x7FFFFFu);
  return static_cast<std::uint16_t>(sign | shift_round_even(rebased, 13));
}

float f32_from_f16(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  const std::uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  if (exponent == 0x1F) {
    // Infinities stay; a NaN keeps its payload and becomes quiet.
    const std::uint32_t quiet = mantissa != 0 ? 0x00400000u : 0u;
    return std::bit_cast<float>(sign | 0x7F800000u | quiet | (mantissa << 13));
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

std::uint8_t f143_from_f32(std::int8_t scale_exponent, float value) {
  if (std::isnan(value)) return 0x80;
  // Zero first: with scale exponent -128 the scale is +infinity and 0 × ∞
  // would be NaN.
  if (value == 0.0f) return 0x00;
  const float scale = std::ldexp(1.0f, -static_cast<int>(scale_exponent));
  const float y = value * scale;
  if (std::isnan(y)) return 0x80;
  if (y == 0.0f) return 0x00;
  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  const float a = std::fabs(y);
  if (std::isinf(a) || a >= 240.0f) return sign | 0x7F;
  if (a < 0.0078125f) {
    const float m = round_half_even(a * 1024.0f);
    if (m == 0.0f) return 0x00;
    return static_cast<std::uint8_t>(sign | std::min(static_cast<std::uint32_t>(m), 8u));
  }
  const std::uint32_t a_bits = std::bit_cast<std::uint32_t>(a);
  const float power = std::bit_cast<float>(a_bits & 0x7F800000u);
  const auto fraction = static_cast<std::uint32_t>(round_half_even((a / power - 1.0f) * 8.0f));
  const std::uint32_t exponent =
      static_cast<std::uint32_t>(static_cast<int>(a_bits >> 23) - 127 + 8) + (fraction == 8 ? 1u : 0u);
  return static_cast<std::uint8_t>(sign | (exponent << 3) | (fraction % 8));
}

float f32_from_f143(std::uint8_t code, std::int8_t scale_exponent) {
  if (code == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const std::uint32_t exponent = (code >> 3) & 0x0Fu;
  const std::uint32_t mantissa = code & 0x07u;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(static_cast<float>(8 + mantissa), static_cast<int>(exponent) - 11);
  const float scaled = std::ldexp(magnitude, scale_exponent);
  return (code & 0x80u) != 0 ? -scaled : scaled;
}

}  // namespace zur_sim::device::natives::kernels
