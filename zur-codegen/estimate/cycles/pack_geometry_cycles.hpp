// The cycles of packing elements into a storage order on one tile, and of the
// coefficient panels an F16 block-major weight is packed into.
#pragma once

#include <cstdint>

#include "zur-codegen/estimate/cycles/geometry.hpp"

namespace zur_codegen::estimate::cycles {

// Packing `elements` elements of `geometry` into its layout's element order;
// the precision plays no part. 0 for row-major.
std::uint64_t pack_geometry_cycles(const Geometry& geometry, std::uint64_t elements);

// `groups` groups of F16 coefficient panels of `rows` rows by `columns` columns.
std::uint64_t f16_coefficient_pack_cycles(std::uint64_t groups, std::uint16_t rows, std::uint32_t columns);

}  // namespace zur_codegen::estimate::cycles
