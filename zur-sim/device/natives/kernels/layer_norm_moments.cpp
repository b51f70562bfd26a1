/*
 * Computes a layer norm whose rows are split into equal parts, in two stages. The first stage
 * reduces each row of a part to a sum and its centred squares, optionally after adding and storing
 * a residual. The second stage needs the pairs of all parts gathered in one span; it rebuilds the
 * mean and variance of the full row from them and normalises the local part. Both stages must see
 * the same x values, or the statistics won't describe the data they are applied to.
 */
#include "zur-sim/device/natives/kernels/layer_norm_moments.hpp"

#include <cmath>
#include <vector>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/layer_norm.hpp"

namespace zur_sim::device::natives::kernels {

namespace {

// Sum and centred squares of one part of a row.
void part_moments(std::span<const float> row, float& sum, float& squares) {
  // The row {1, 3} gives the sum 4 and, about its own mean of 2, the squares 2. The row must not
  // be empty, because the mean divides by its size.
  sum = -0.0f;
  for (const float e : row) sum = sum + e;
  const float mean = sum / static_cast<float>(row.size());
  squares = -0.0f;
  for (const float e : row) {
    const float d = e - mean;
    squares = squares + d * d;
  }
}

// Has no failure of its own and relies on check_moment_spans having run; it returns an expected so
// that the callers can pass its result straight on.
std::expected<void, ShapeError> moments_of_rows(std::span<const float> values, std::span<float> moments,
                                                std::uint32_t rows, std::uint32_t width) {
  for (std::uint32_t r = 0; r < rows; ++r) {
    part_moments(values.subspan(static_cast<std::size_t>(r) * width, width), moments[2 * r], moments[2 * r + 1]);
  }
  return {};
}

std::expected<void, ShapeError> check_moment_spans(std::size_t x, std::size_t moments, std::uint32_t rows,
                                                   std::uint32_t width) {
  if (width == 0) return std::unexpected(ShapeError::parameter());
  // Both products are taken in 64 bits, so large row counts can't wrap to a small requirement.
  if (x < static_cast<std::uint64_t>(rows) * width || moments < 2ull * rows) {
    return std::unexpected(ShapeError::span_size());
  }
  return {};
}

}  // namespace

std::expected<void, ShapeError> layer_norm_moments(std::span<const std::uint16_t> x, std::span<float> moments,
                                                   std::uint32_t rows, std::uint32_t width) {
  if (auto ok = check_moment_spans(x.size(), moments.size(), rows, width); !ok) return ok;
  std::vector<float> values(static_cast<std::size_t>(rows) * width);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = f32_from_f16(x[i]);
  return moments_of_rows(values, moments, rows, width);
}

std::expected<void, ShapeError> add_layer_norm_moments(std::span<const std::uint16_t> x,
                                                       std::span<const std::uint16_t> residual,
                                                       std::span<float> moments, std::span<std::uint16_t> sum,
                                                       std::uint32_t rows, std::uint32_t width) {
  if (auto ok = check_moment_spans(x.size(), moments.size(), rows, width); !ok) return ok;
  const std::size_t count = static_cast<std::size_t>(rows) * width;
  if (residual.size() < count || sum.size() < count) return std::unexpected(ShapeError::span_size());
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The stored sum is read back for the moments, so they describe exactly the rounded values.
    // Each element is read before its sum is written, so sum may be the same buffer as x or
    // residual.
    sum[i] = f16_from_f32(f32_from_f16(x[i]) + f32_from_f16(residual[i]));
    values[i] = f32_from_f16(sum[i]);
  }
  return moments_of_rows(values, moments, rows, width);
}

std::expected<void, ShapeError> layer_norm_apply(std::span<const std::uint16_t> x,
                                                 std::span<const std::uint16_t> scale,
                                                 std::span<const std::uint16_t> bias, std::span<const float> moments,
                                                 std::span<std::uint16_t> y, std::uint32_t rows, std::uint32_t width,
                                                 std::uint32_t parts) {
  if (width == 0 || parts == 0) return std::unexpected(ShapeError::parameter());
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * width;
  if (x.size() < count || y.size() < count || scale.size() < width || bias.size() < width ||
      moments.size() < 2ull * rows * parts) {
    return std::unexpected(ShapeError::span_size());
  }
  const float part_width = static_cast<float>(width);
  // The width is multiplied in 64 bits before the conversion, so many wide parts don't wrap.
  const float total_width = static_cast<float>(static_cast<std::uint64_t>(width) * parts);
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Takes the pairs of one row: with 2 parts, row 1 starts at float 4 and spans 4 floats.
    const std::span<const float> row_moments = moments.subspan(2ull * r * parts, 2ull * parts);
    float sum = -0.0f;
    for (std::uint32_t p = 0; p < parts; ++p) sum = sum + row_moments[2 * p];
    const float mean = sum / total_width;
    float squares = -0.0f;
    for (std::uint32_t p = 0; p < parts; ++p) {
      // Moves each part's squares from its own mean to the row's. Parts {1, 3} and {5, 7} have
      // moments (4, 2) and (12, 2), so the row mean is 16 / 4 = 4 and the shifts are -2 and 2. The
      // total is (2 + 2·4) + (2 + 2·4) = 20, the same as summing the squares over the full row.
      const float shift = row_moments[2 * p] / part_width - mean;
      squares = squares + (row_moments[2 * p + 1] + part_width * (shift * shift));
    }
    // Divides by the full row's width, not the part's, and takes the epsilon from the
    // single-kernel norm so that both forms use the same one.
    const float inv = 1.0f / std::sqrt(squares / total_width + layer_norm_epsilon());
    for (std::uint32_t j = 0; j < width; ++j) {
      const std::size_t i = static_cast<std::size_t>(r) * width + j;
      const float normal = (f32_from_f16(x[i]) - mean) * inv;
      // Scale and bias belong to the local columns and are read again for each row, so y must not
      // overlap them or the moments. It may be the same buffer as x, because each x is read before
      // its y is written.
      y[i] = f16_from_f32(normal * f32_from_f16(scale[j]) + f32_from_f16(bias[j]));
    }
  }
  return {};
}

}  // namespace zur_sim::device::natives::kernels
