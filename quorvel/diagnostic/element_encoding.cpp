/*
 * Converts single-precision floats to and from the bytes of one tensor element. encode_element and
 * decode_element choose the path by the alternative the precision holds: F143 with its scale
 * exponent, half precision, or four plain float bytes for whatever else it holds. The
 * half-precision conversions work on integer bit fields, so rounding is decided here by comparing
 * the dropped bits with the halfway point. Nothing is kept between calls, and the caller must
 * supply spans at least as long as the element.
 */
#include "quorvel/diagnostic/element_encoding.hpp"

#include <bit>
#include <cmath>
#include <variant>

#include "zur-common/f143.hpp"

namespace quorvel::diagnostic {

using zur_codegen::mid::layout::Precision;

std::uint16_t half_from_float(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t exponent = (bits >> 23) & 0xFFu;
  std::uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent == 0xFF) {
    // Infinity stays infinity; NaN keeps its top payload bits and stays quiet.
    if (mantissa == 0) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // 0x7E00 sets the quiet bit, so the mantissa is nonzero even when the shifted payload is zero;
    // without it such a NaN would read as infinity.
    return static_cast<std::uint16_t>(sign | 0x7E00u | (mantissa >> 13));
  }
  const int half_exponent = static_cast<int>(exponent) - 127 + 15;
  if (half_exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
  if (half_exponent <= 0) {
    // Subnormal (or zero) result: shift the full significand into place.
    if (exponent == 0) return sign;  // single-precision subnormals are far below half's range
    mantissa |= 0x800000u;
    const auto shift = static_cast<std::uint32_t>(14 - half_exponent);
    // A shift of 24 still covers values from 2^-25, half the smallest subnormal, which can round
    // up; anything smaller is zero, and stopping here keeps the shifts below 32.
    if (shift > 24) return sign;
    std::uint32_t half = mantissa >> shift;
    const std::uint32_t rest = mantissa & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    // Rounding up 0x3FF gives 0x400, which is already the encoding of the smallest normal number.
    if (rest > halfway || (rest == halfway && (half & 1u) != 0)) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  // A mantissa carry moves into the exponent, up to infinity, as it should.
  std::uint32_t half = (static_cast<std::uint32_t>(half_exponent) << 10) | (mantissa >> 13);
  const std::uint32_t rest = mantissa & 0x1FFFu;
  // 65520 has half exponent 30, kept mantissa 0x3FF and rest 0x1000: a tie on an odd value, so
  // 0x7BFF becomes 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

float float_from_half(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1Fu;
  const std::uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1F) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  if (exponent == 0) {
    const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);
    return sign != 0 ? -magnitude : magnitude;
  }
  // The biases differ by 127 - 15 = 112, so 0x3C00 with exponent 15 gets exponent 127, which is
  // 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

float float_from_f143(std::uint8_t byte, std::int8_t scale_exponent) {
  // Tested first because the fields below would turn 0x80 into negative zero.
  if (byte == 0x80) return std::bit_cast<float>(0x7FC00000u);
  const std::uint32_t e = (byte >> 3) & 0xFu;
  const std::uint32_t m = byte & 7u;
  // 0x42 has e = 8 and m = 2, giving (0.25 + 1) × 2^0 = 1.25 before scaling.
  float magnitude = e == 0 ? static_cast<float>(m) * 0.0009765625f
                           : (static_cast<float>(m) * 0.125f + 1.0f) * std::ldexp(1.0f, static_cast<int>(e) - 8);
  if ((byte & 0x80u) != 0) magnitude = -magnitude;
  return magnitude * std::ldexp(1.0f, scale_exponent);
}

void encode_element(const Precision& precision, float value, std::span<std::uint8_t> out) {
  if (const auto* f8 = std::get_if<Precision::F8F143>(&precision.value)) {
    out[0] = zur_common::f143_from_f32(f8->scale_exponent, value);
  } else if (std::holds_alternative<Precision::F16>(precision.value)) {
    const std::uint16_t half = half_from_float(value);
    out[0] = static_cast<std::uint8_t>(half);
    out[1] = static_cast<std::uint8_t>(half >> 8);
  } else {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
}

float decode_element(const Precision& precision, std::span<const std::uint8_t> bytes) {
  if (const auto* f8 = std::get_if<Precision::F8F143>(&precision.value)) {
    return float_from_f143(bytes[0], f8->scale_exponent);
  }
  if (std::holds_alternative<Precision::F16>(precision.value)) {
    return float_from_half(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
  }
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(bytes[i]) << (8 * i);
  return std::bit_cast<float>(bits);
}

}  // namespace quorvel::diagnostic
