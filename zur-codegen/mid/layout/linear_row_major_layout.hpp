// The plain linear layout in standard memory: the elements in row-major order,
// one linear axis cut into `tiles` partitions of whole `block`s; an extent
// that is not a multiple of `block` is rejected rather than padded.
#pragma once

#include <cstdint>

#include "zur-codegen/mid/layout/layout.hpp"

namespace zur_codegen::mid::layout {

Layout linear_row_major_layout(std::uint16_t tiles, std::uint32_t block);

}  // namespace zur_codegen::mid::layout
