// The cycles of the on-tile precision cast kernel over one shard.
#pragma once

#include <cstdint>

#include "zur-codegen/mid/layout/precision.hpp"

namespace zur_codegen::estimate::primitive {

// Casting `elements` elements from `from` to `to`. `rows` is the number of
// rows the F16-to-F8F143 kernel works through per 32-column panel; 0 selects
// its flat form. Scale exponents play no part.
std::uint64_t cast_cycles(const zur_codegen::mid::layout::Precision& from, const zur_codegen::mid::layout::Precision& to,
                          std::uint64_t elements, std::uint64_t rows);

}  // namespace zur_codegen::estimate::primitive
