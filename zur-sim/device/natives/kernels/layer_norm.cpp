/*
 * Runs layer norm over whole rows held in one place, with F16 inputs and F16 or FP8 output. The
 * three entry points share one path: check the span sizes, widen the inputs to binary32, normalise
 * row by row into a temporary buffer, then round that buffer into the output. Because the inputs
 * are copied before the first write, an output that overlaps them doesn't disturb the result. The
 * row arithmetic must keep its order of operations, since regrouping floating-point sums can
 * change the last bits.
 */
#include "zur-sim/device/natives/kernels/layer_norm.hpp"

#include <bit>
#include <cmath>
#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/fp8_rows.hpp"

namespace zur_sim::device::natives::kernels {

namespace {

// Reads the first count values and ignores the rest; the caller must have checked that the span
// holds that many.
std::vector<float> widen_f16(std::span<const std::uint16_t> values, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = f32_from_f16(values[i]);
  return out;
}

// Normalises every row of `values` (rows × width) into `out`.
void normalize_rows(std::span<const float> values, std::span<const float> scale, std::span<const float> bias,
                    std::span<float> out, std::uint32_t rows, std::uint32_t width) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::size_t at = static_cast<std::size_t>(r) * width;
    normalize_row(values.subspan(at, width), scale, bias, out.subspan(at, width));
  }
}

// The product is taken in 64 bits so that large sizes can't wrap and pass the check. Zero width is
// refused because the mean divides by it, while zero rows pass and write nothing.
std::expected<void, ShapeError> check_norm_spans(std::size_t x, std::size_t scale, std::size_t bias, std::size_t y,
                                                 std::uint32_t rows, std::uint32_t width) {
  if (width == 0) return std::unexpected(ShapeError::parameter());
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * width;
  if (x < count || y < count || scale < width || bias < width) return std::unexpected(ShapeError::span_size());
  return {};
}

}  // namespace

// Giving the bits fixes the exact value, with no decimal conversion involved.
float layer_norm_epsilon() { return std::bit_cast<float>(0x358637BDu); }

// For the row {1, 3} the sum is 4, the mean 2 and the centred squares 2, so the variance is 1 and
// the normals are about -1 and 1. Scale 2 and bias 1 then give about -1 and 3.
void normalize_row(std::span<const float> row, std::span<const float> scale, std::span<const float> bias,
                   std::span<float> out) {
  const float w = static_cast<float>(row.size());
  // Adding to -0.0 leaves every first value unchanged, whereas +0.0 would turn a row of negative
  // zeros into a positive zero.
  float sum = -0.0f;
  for (const float e : row) sum = sum + e;
  const float mean = sum / w;
  float ss = -0.0f;
  for (const float e : row) {
    const float d = e - mean;
    ss = ss + d * d;
  }
  // The epsilon keeps the root above zero for a constant row: ss is 0, inv is about 1000, the
  // normals are 0 and the output is just the bias.
  const float inv = 1.0f / std::sqrt(ss / w + layer_norm_epsilon());
  for (std::size_t j = 0; j < row.size(); ++j) {
    const float normal = (row[j] - mean) * inv;
    const float scaled = normal * scale[j];
    out[j] = scaled + bias[j];
  }
}

std::expected<void, ShapeError> layer_norm_f16(std::span<const std::uint16_t> x, std::span<const std::uint16_t> scale,
                                               std::span<const std::uint16_t> bias, std::span<std::uint16_t> y,
                                               std::uint32_t rows, std::uint32_t width) {
  if (auto ok = check_norm_spans(x.size(), scale.size(), bias.size(), y.size(), rows, width); !ok) return ok;
  const std::size_t count = static_cast<std::size_t>(rows) * width;
  const std::vector<float> values = widen_f16(x, count);
  std::vector<float> out(count);
  normalize_rows(values, widen_f16(scale, width), widen_f16(bias, width), out, rows, width);
  for (std::size_t i = 0; i < count; ++i) y[i] = f16_from_f32(out[i]);
  return {};
}

std::expected<void, ShapeError> add_layer_norm_f16(std::span<const std::uint16_t> x,
                                                   std::span<const std::uint16_t> residual,
                                                   std::span<const std::uint16_t> scale,
                                                   std::span<const std::uint16_t> bias, std::span<std::uint16_t> y,
                                                   std::uint32_t rows, std::uint32_t width) {
  if (auto ok = check_norm_spans(x.size(), scale.size(), bias.size(), y.size(), rows, width); !ok) return ok;
  const std::size_t count = static_cast<std::size_t>(rows) * width;
  // The shared check doesn't cover the residual, so its size is tested here before the loop reads
  // it.
  if (residual.size() < count) return std::unexpected(ShapeError::span_size());
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The sum is rounded to F16 and widened again, as add_layer_norm_moments does, so the split
    // and the single-kernel forms normalise the same values.
    values[i] = f32_from_f16(f16_from_f32(f32_from_f16(x[i]) + f32_from_f16(residual[i])));
  }
  std::vector<float> out(count);
  normalize_rows(values, widen_f16(scale, width), widen_f16(bias, width), out, rows, width);
  for (std::size_t i = 0; i < count; ++i) y[i] = f16_from_f32(out[i]);
  return {};
}

std::expected<void, ShapeError> layer_norm_f8(std::span<const std::uint16_t> x, std::span<const std::uint16_t> scale,
                                              std::span<const std::uint16_t> bias, std::span<std::uint8_t> y,
                                              std::uint32_t rows, std::uint32_t width, std::int8_t scale_exponent,
                                              bool amp_left) {
  // Rounds up to the next multiple of 32: a width of 33 gives 64, and 32 stays 32.
  const std::uint32_t output_width = amp_left ? (width + 31) / 32 * 32 : width;
  if (auto ok = check_norm_spans(x.size(), scale.size(), bias.size(), y.size(), rows, width); !ok) return ok;
  const std::size_t count = static_cast<std::size_t>(rows) * width;
  const std::vector<float> values = widen_f16(x, count);
  std::vector<float> out(count);
  normalize_rows(values, widen_f16(scale, width), widen_f16(bias, width), out, rows, width);
  // The writer is handed the binary32 results by row and column, so they don't pass through F16 on
  // the way to FP8. Its error, if it has one, is returned as it is.
  return write_fp8_rows(y, rows, width, Fp8Output{scale_exponent, amp_left, output_width},
                        [&](std::uint32_t row, std::uint32_t column) {
                          return out[static_cast<std::size_t>(row) * width + column];
                        });
}

}  // namespace zur_sim::device::natives::kernels
