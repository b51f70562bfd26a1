#include "zur-sim/device/natives/kernels/fp8_rows.hpp"

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

namespace zur_sim::device::natives::kernels {

std::expected<void, ShapeError> write_fp8_rows(std::span<std::uint8_t> y, std::uint32_t rows,
                                               std::uint32_t logical_width, const Fp8Output& output,
                                               const std::function<float(std::uint32_t, std::uint32_t)>& value) {
  const std::uint32_t width = output.output_width;
  if (logical_width > width) return std::unexpected(ShapeError::parameter());
  const std::uint64_t count = static_cast<std::uint64_t>(rows) * width;
  if (y.size() < count) return std::unexpected(ShapeError::span_size());
  for (std::uint32_t p = 0; p < count; ++p) {
    std::uint32_t row = p / width;
    std::uint32_t column = p % width;
    if (output.amp_left) {
      const auto coordinate = amp_matrix_coordinates(AmpRole::Left, ElementType::F8, rows, width, p);
      if (!coordinate) return std::unexpected(coordinate.error());
      row = coordinate->row;
      column = coordinate->column;
    }
    y[p] = column < logical_width ? f143_from_f32(output.scale_exponent, value(row, column)) : std::uint8_t{0};
  }
  return {};
}

}  // namespace zur_sim::device::natives::kernels
