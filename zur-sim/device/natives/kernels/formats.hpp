// The element encodings the simulated device's kernels read and write: IEEE
// binary16 (F16), binary32 (F32) and F143 bytes (one sign bit, four exponent
// bits with bias 8, three mantissa bits, no infinities, 0x80 is NaN, largest
// magnitude 240) under a scale exponent. All encodings round to nearest with
// ties to even. These are the device's own conversions: the kernels never
// borrow the compiler's.
#pragma once

#include <cstdint>

namespace zur_sim::device::natives::kernels {

// The element types of kernel operands.
enum class ElementType : std::uint8_t { F8, F16, F32 };

// 1, 2 or 4 bytes.
std::uint32_t element_bytes(ElementType type);
// Elements in 32 bytes, the matrix unit's group length: 32, 16 or 8.
std::uint32_t amp_group_length(ElementType type);

// The binary16 bits nearest to `value`. Magnitudes from 65,520 up become
// infinities, NaN stays a (quiet) NaN of the same sign, and results below the
// normal range are subnormal.
std::uint16_t f16_from_f32(float value);
// The exact binary32 value of binary16 bits, subnormals included; a NaN
// keeps its payload and sign and comes back quiet.
float f32_from_f16(std::uint16_t bits);

// The F143 code of value × 2^-scale_exponent. NaN gives 0x80; zero of either
// sign gives 0x00, also with scale exponent -128 whose scale is +infinity;
// magnitudes of 240 and more saturate to ±240; magnitudes that round to zero
// give 0x00 (never the NaN code 0x80).
std::uint8_t f143_from_f32(std::int8_t scale_exponent, float value);
// The value of an F143 code times 2^scale_exponent: m × 2^-10 for a zero
// exponent field, (1 + m / 8) × 2^(e - 8) otherwise, bit 7 the sign; 0x80 is
// a quiet NaN.
float f32_from_f143(std::uint8_t code, std::int8_t scale_exponent);

}  // namespace zur_sim::device::natives::kernels
