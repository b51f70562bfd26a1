// The GeLU kernels (tanh form): element by element in binary32, in exactly
// the host reference's order of operations, one rounding of each result.
//
// Choices of ours: the bias of `bias_gelu_f16` is added and the sum rounded
// to F16 first (the graph's addition yields an F16 value), then GeLU runs on
// it; `gelu_f8` writes the F143 code 0x00 into every column from the logical
// width up to the output width (the padding of a width rounded up to 32).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/fp8_rows.hpp"
#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// (tanhf((x + 0.044715·x·x·x) · 0.7978846) + 1) · (x · 0.5), operation by operation.
float gelu_f32(float x);

// y[i] = GeLU(x[i]); both spans hold the same number of elements.
std::expected<void, ShapeError> gelu_tanh_approx_f16(std::span<const std::uint16_t> x, std::span<std::uint16_t> y);

// y[r, c] = GeLU(F16(x[r, c] + bias[c])) over rows × width elements, rows
// contiguous; `bias` holds at least `width` values.
std::expected<void, ShapeError> bias_gelu_f16(std::span<const std::uint16_t> x, std::span<const std::uint16_t> bias,
                                              std::span<std::uint16_t> y, std::uint32_t rows, std::uint32_t width);

// GeLU of a row-major F16 input of rows × input_row_stride (of which the
// first logical_width columns hold data) into F143 codes at the output's
// scale, row-major or Amp(Left) with output_width columns.
std::expected<void, ShapeError> gelu_f8(std::span<const std::uint16_t> x, std::span<std::uint8_t> y, std::uint32_t rows,
                                        std::uint32_t logical_width, std::uint32_t input_row_stride,
                                        const Fp8Output& output);

}  // namespace zur_sim::device::natives::kernels
