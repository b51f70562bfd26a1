/*
 * Rounds by a round trip through the device encoding, so the result is a value that encoding can
 * hold.
 */
#include "quorvel/diagnostic/round_to_precision.hpp"

#include <variant>

#include "quorvel/diagnostic/element_encoding.hpp"
#include "zur-common/f143.hpp"

namespace quorvel::diagnostic {

using zur_codegen::mid::layout::Precision;

float round_to_precision(float x, const Precision& precision) {
  if (const auto* f8 = std::get_if<Precision::F8F143>(&precision.value)) {
    // Both directions must use the same scale exponent, or the decoded value would be scaled
    // differently from the input.
    return float_from_f143(zur_common::f143_from_f32(f8->scale_exponent, x), f8->scale_exponent);
  }
  if (std::holds_alternative<Precision::F16>(precision.value)) return float_from_half(half_from_float(x));
  return x;
}

}  // namespace quorvel::diagnostic
