// The element encodings of host byte images and device results: F143 bytes
// (with a scale exponent), IEEE half precision and IEEE single precision, all
// little-endian. Rounding is to nearest with ties to even; a half-precision
// magnitude beyond its range becomes an infinity and NaN stays NaN.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/mid/layout/precision.hpp"

namespace quorvel::diagnostic {

// The binary16 bits nearest to `value`.
std::uint16_t half_from_float(float value);
// The exact single-precision value of binary16 bits, subnormals included.
float float_from_half(std::uint16_t bits);

// The value of an F143 byte at a scale exponent: 0x80 is NaN; otherwise
// m × 2^-10 for a zero exponent field and (1 + m / 8) × 2^(e - 8) else, bit 7
// the sign, times 2^scale_exponent.
float float_from_f143(std::uint8_t byte, std::int8_t scale_exponent);

// Writes `value` in the precision's encoding into the first element-size
// bytes of `out`.
void encode_element(const zur_codegen::mid::layout::Precision& precision, float value, std::span<std::uint8_t> out);
// Reads one element in the precision's encoding from the first element-size
// bytes of `bytes`.
float decode_element(const zur_codegen::mid::layout::Precision& precision, std::span<const std::uint8_t> bytes);

}  // namespace quorvel::diagnostic
