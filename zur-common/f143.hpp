// Conversion of binary32 values into F143 bytes (one sign bit, four exponent
// bits with bias 8, three mantissa bits; no infinities, 0x80 is NaN, largest
// magnitude 240), used to prepare and check FP8 tensors on the host.
#pragma once

#include <cstdint>

namespace zur_common {

// The F143 code of value × 2^-scale_exponent, rounded to nearest with ties to
// even in binary32 arithmetic; magnitudes of 240 and above (and infinities)
// saturate to ±240. Zero (of either sign) always encodes as 0x00, even with
// scale exponent -128, whose scale is +infinity.
std::uint8_t f143_from_f32(std::int8_t scale_exponent, float value);

}  // namespace zur_common
