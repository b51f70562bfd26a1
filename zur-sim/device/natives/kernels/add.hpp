// The broadcast addition of two F16 operands: y[i] = a[i mod Ea] + b[i mod
// Eb] in binary32, rounded once to F16. Broadcasting by modulo suits the
// operands the compiler hands it, whose extents match the output's trailing
// extents after a leading run of width-1 axes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// y holds the element count, a and b their own counts (Ea, Eb, both nonzero).
std::expected<void, ShapeError> add_f16(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b,
                                        std::span<std::uint16_t> y);

}  // namespace zur_sim::device::natives::kernels
