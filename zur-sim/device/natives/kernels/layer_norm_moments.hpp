// The layer norm split over tiles along the row: each tile takes the moments
// of its part of every row, the parts' moments are gathered, and each tile
// applies the combined full-row statistics to its part.
//
// Choices of ours: a part's moments are two binary32 values per row, in this
// order: the sum of the part's values (from -0.0, in order) and the sum of
// squares about the part's own mean (from -0.0, in order). The apply kernel
// combines the `parts` pairs of a row, stored [rows, parts, 2], by adding the
// sums and, for the squares, each part's own plus w·(part mean - row mean)²
// (all parts have the width w of the local part). The residual variants
// normalise F16(x + residual), which they also store.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// moments[2r] = sum, moments[2r + 1] = centred squares of row r of the
// rows × width F16 values in x.
std::expected<void, ShapeError> layer_norm_moments(std::span<const std::uint16_t> x, std::span<float> moments,
                                                   std::uint32_t rows, std::uint32_t width);

// The moments of F16(x + residual); the sum itself goes to `sum`.
std::expected<void, ShapeError> add_layer_norm_moments(std::span<const std::uint16_t> x,
                                                       std::span<const std::uint16_t> residual,
                                                       std::span<float> moments, std::span<std::uint16_t> sum,
                                                       std::uint32_t rows, std::uint32_t width);

// Normalises the local part (rows × width F16 values in x, scale and bias of
// `width` values) with the full-row statistics combined from `moments`
// (rows × parts × 2): y = ((x - mean) · inv) · scale + bias with
// inv = 1 / sqrt(squares / (parts · width) + 1e-6).
std::expected<void, ShapeError> layer_norm_apply(std::span<const std::uint16_t> x,
                                                 std::span<const std::uint16_t> scale,
                                                 std::span<const std::uint16_t> bias, std::span<const float> moments,
                                                 std::span<std::uint16_t> y, std::uint32_t rows, std::uint32_t width,
                                                 std::uint32_t parts);

}  // namespace zur_sim::device::natives::kernels
