/*
 * Evaluates the tanh form of GeLU in binary32 for F16 inputs. gelu_f32 is the core shared by the
 * three kernels, which differ in what surrounds it: a plain map, a bias added first, or F143
 * output placed and padded by write_fp8_rows.
 */
#include "zur-sim/device/natives/kernels/gelu.hpp"

#include <bit>
#include <cmath>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/fp8_rows.hpp"

namespace zur_sim::device::natives::kernels {

float gelu_f32(float x) {
  // The constants by their bits, so no decimal reading can move them.
  const float cubic = std::bit_cast<float>(0x3D372713u);          // 0.044715
  const float sqrt_two_over_pi = std::bit_cast<float>(0x3F4C422Au);  // 0.7978846
  const float h = x * 0.5f;
  // Each product and sum is a separate step because regrouping them could change the last bit. For
  // x = 1: u is 1.044715 · 0.7978846 ≈ 0.8336, its tanh about 0.6824, and the result 1.6824 · 0.5
  // ≈ 0.8412.
  float c = x * (x * x);
  c = c * cubic;
  float u = x + c;
  u = u * sqrt_two_over_pi;
  return (std::tanh(u) + 1.0f) * h;
}

std::expected<void, ShapeError> gelu_tanh_approx_f16(std::span<const std::uint16_t> x, std::span<std::uint16_t> y) {
  if (x.size() != y.size()) return std::unexpected(ShapeError::span_size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = f16_from_f32(gelu_f32(f32_from_f16(x[i])));
  return {};
}

std::expected<void, ShapeError> bias_gelu_f16(std::span<const std::uint16_t> x, std::span<const std::uint16_t> bias,
                                              std::span<std::uint16_t> y, std::uint32_t rows, std::uint32_t width) {
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * width;
  if (x.size() < count || y.size() < count || bias.size() < width) return std::unexpected(ShapeError::span_size());
  for (std::uint64_t i = 0; i < count; ++i) {
    // The sum is rounded to F16 before the GeLU, so 2048 + 1 enters it as 2048. One bias row of
    // `width` elements serves every row.
    const float sum = f32_from_f16(f16_from_f32(f32_from_f16(x[i]) + f32_from_f16(bias[i % width])));
    y[i] = f16_from_f32(gelu_f32(sum));
  }
  return {};
}

std::expected<void, ShapeError> gelu_f8(std::span<const std::uint16_t> x, std::span<std::uint8_t> y,
                                        std::uint32_t rows, std::uint32_t logical_width,
                                        std::uint32_t input_row_stride, const Fp8Output& output) {
  // With this bound, the size check below covers each read of the callback, which sees only
  // columns under logical_width.
  if (logical_width > input_row_stride) return std::unexpected(ShapeError::parameter());
  if (x.size() < static_cast<std::uint64_t>(rows) * input_row_stride) return std::unexpected(ShapeError::span_size());
  return write_fp8_rows(y, rows, logical_width, output, [&](std::uint32_t row, std::uint32_t column) {
    return gelu_f32(f32_from_f16(x[static_cast<std::size_t>(row) * input_row_stride + column]));
  });
}

}  // namespace zur_sim::device::natives::kernels
