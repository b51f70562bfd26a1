// Makes a host value follow a device precision: the value the precision can
// hold nearest to x (F32 keeps x; F16 rounds to half precision and back;
// F8F143 encodes to its F143 byte at the scale exponent and decodes again,
// NaN becoming the quiet NaN 0x7FC00000).
#pragma once

#include "zur-codegen/mid/layout/precision.hpp"

namespace quorvel::diagnostic {

float round_to_precision(float x, const zur_codegen::mid::layout::Precision& precision);

}  // namespace quorvel::diagnostic
