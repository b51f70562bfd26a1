// The layout the planner gives a value where nothing else fixes one: the
// layout of an automatic host input, the layout every operation's result is
// normalised to, and (through the rank-1 rule) the element-block layout of
// automatic parameters. Row-major, standard memory, one axis tiling; it
// depends only on the shape, the element size, the tile count and the
// capacity-baseline switch, and it never fails.
#pragma once

#include <cstdint>
#include <span>

#include "zur-codegen/mid/layout/layout.hpp"
#include "zur-codegen/mid/layout/precision.hpp"

namespace zur_codegen::mid::baseline {

// Rank 0 or 1: a linear tiling in blocks of up to 8 bytes' worth of elements.
// Rank 2 or more: whole rows (the second-to-last dimension) per partition;
// with `capacity_baseline` one row partition per tile up to the tile count,
// otherwise as many rows as fit 16 KiB (never more partitions than tiles).
// Only the precision's element size matters.
layout::Layout canonical(std::span<const std::uint32_t> shape, const layout::Precision& precision,
                         std::uint16_t tile_count, bool capacity_baseline);

// The rank-1 rule applied to a flat count of `elements`, computed in 64 bits.
layout::Layout element_block_layout(std::uint64_t elements, const layout::Precision& precision,
                                    std::uint16_t tile_count);

}  // namespace zur_codegen::mid::baseline
