// The single-kernel layer norms: each row of `width` F16 values is normalised
// in binary32 in exactly the host reference's order (sum from -0.0, mean,
// centred squares from -0.0, 1 / sqrt(variance + 1e-6) with the biased
// variance, then ((x - mean) · inv) · scale + bias), and rounded once.
//
// Choice of ours: `add_layer_norm_f16` rounds x + residual to F16 before
// normalising it (the graph's addition yields an F16 value).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// The epsilon added to the variance: the binary32 value of bits 0x358637BD.
float layer_norm_epsilon();

// Normalises one row of binary32 values into `out` (same width), with the
// first `row.size()` values of scale and bias.
void normalize_row(std::span<const float> row, std::span<const float> scale, std::span<const float> bias,
                   std::span<float> out);

// rows × width contiguous F16 values; scale and bias hold at least width.
std::expected<void, ShapeError> layer_norm_f16(std::span<const std::uint16_t> x, std::span<const std::uint16_t> scale,
                                               std::span<const std::uint16_t> bias, std::span<std::uint16_t> y,
                                               std::uint32_t rows, std::uint32_t width);

// The layer norm of F16(x + residual).
std::expected<void, ShapeError> add_layer_norm_f16(std::span<const std::uint16_t> x,
                                                   std::span<const std::uint16_t> residual,
                                                   std::span<const std::uint16_t> scale,
                                                   std::span<const std::uint16_t> bias, std::span<std::uint16_t> y,
                                                   std::uint32_t rows, std::uint32_t width);

// The layer norm of rows × width F16 values into F143 codes, row-major with
// `width` columns or Amp(Left) with the width rounded up to 32 (padding
// columns 0x00).
std::expected<void, ShapeError> layer_norm_f8(std::span<const std::uint16_t> x, std::span<const std::uint16_t> scale,
                                              std::span<const std::uint16_t> bias, std::span<std::uint8_t> y,
                                              std::uint32_t rows, std::uint32_t width, std::int8_t scale_exponent,
                                              bool amp_left);

}  // namespace zur_sim::device::natives::kernels
