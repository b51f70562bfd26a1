// The cycles of one tile kernel run, priced from the geometry it writes and
// the geometries of its inputs. The mid-program analysis passes whole local
// tensors, the tile-program estimates passes shard views; both meet the same
// formulas here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "zur-codegen/estimate/cycles/geometry.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_codegen::estimate::primitive {

// `inputs[i]` is the geometry of input i, or none when the kernel has no such
// input; an index past the span is a missing input too. A kernel whose
// required inputs are missing costs 2^64 - 1.
std::uint64_t kernel_cycles(const zur_codegen::mid::op::TileKernelSpec& kernel,
                            std::span<const std::optional<cycles::Geometry>> inputs, const cycles::Geometry& output);

}  // namespace zur_codegen::estimate::primitive
