// The staged reduction of partial sums: the output accumulator is the input
// accumulator plus `partials` - 1 vectors staged one after another, element
// by element in binary32 (accumulator first, then the staged vectors in
// order) with one rounding to F16 at the end.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// out[i] = acc[i] + Σ_k staging[k · count + i] for k < partials - 1; each of
// acc and out holds `count` elements. `partials` is at least 1.
std::expected<void, ShapeError> reduce_sum_f16(std::span<const std::uint16_t> accumulator,
                                               std::span<const std::uint16_t> staging, std::span<std::uint16_t> out,
                                               std::uint32_t count, std::uint32_t partials);

}  // namespace zur_sim::device::natives::kernels
