/*
 * Converts spans of elements between F32, F16 and F143 codes, passing through F32 whenever neither
 * side is F32. The plain casts share convert_each, which insists on spans of equal size.
 * cast_f16_f8 takes its counts from the call instead and picks one of three layouts: row-major
 * rows placed into Amp(Left), 16-element source lines regrouped into 32-lane output lines, or
 * index by index. Sizes and shapes are checked before the first write, so a refused call leaves
 * the output as it was.
 */
#include "zur-sim/device/natives/kernels/cast.hpp"

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/matrix_coordinates.hpp"

namespace zur_sim::device::natives::kernels {

namespace {

template <class In, class Out, class Convert>
std::expected<void, ShapeError> convert_each(std::span<const In> x, std::span<Out> y, Convert convert) {
  if (x.size() != y.size()) return std::unexpected(ShapeError::span_size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = convert(x[i]);
  return {};
}

std::expected<void, ShapeError> row_major_into_amp_left(std::span<const std::uint16_t> x, std::span<std::uint8_t> y,
                                                        const F16ToF8Cast& call) {
  const std::uint32_t stride = call.source_padding;
  const std::uint32_t valid_columns = call.source_count;
  if (valid_columns > stride) return std::unexpected(ShapeError::parameter());
  // Every source row is an output row (matrices of a batch stacked); the
  // output block is the row count, 0 only for a single row. A source whose
  // row extent is padded names its physical and logical rows per matrix.
  const std::uint32_t rows = call.output_block != 0 ? call.output_block : 1;
  // A parameter of 0x00040003 means 4 physical rows per matrix of which 3 are logical: stacked row
  // 6 (6 % 4 = 2) is converted, row 7 (7 % 4 = 3) becomes padding. Zero physical rows turns the
  // row test off.
  const std::uint32_t matrix_rows = call.source_parameter >> 16;
  const std::uint32_t logical_rows = call.source_parameter & 0xFFFFu;
  if (call.element_count % rows != 0) return std::unexpected(ShapeError::parameter());
  const std::uint32_t width = call.element_count / rows;
  if (valid_columns > width) return std::unexpected(ShapeError::parameter());
  if (y.size() < call.element_count) return std::unexpected(ShapeError::span_size());
  // The last row need not be padded out to the stride: 3 rows of 18 valid columns at stride 20
  // need 2 · 20 + 18 = 58 elements. rows is at least 1, so rows - 1 cannot wrap.
  if (x.size() < static_cast<std::uint64_t>(rows - 1) * stride + valid_columns) {
    return std::unexpected(ShapeError::span_size());
  }
  if (call.element_count == 0) return {};
  const auto map = amp_coordinate_map(AmpRole::Left, ElementType::F8, rows, width);
  if (!map) return std::unexpected(map.error());
  // Walks the output positions rather than the source elements, so padding codes get written too
  // and no stale byte remains among the element_count codes.
  for (std::uint32_t p = 0; p < call.element_count; ++p) {
    const MatrixCoordinate& at = (**map)[p];
    // The zero test must come before the modulo, which would otherwise divide by zero. The column
    // bound also keeps the read below inside the size checked above.
    const bool valid = (matrix_rows == 0 || at.row % matrix_rows < logical_rows) && at.column < valid_columns;
    y[p] = valid ? f143_from_f32(call.target_scale,
                                 f32_from_f16(x[static_cast<std::size_t>(at.row) * stride + at.column]))
                 : std::uint8_t{0};
  }
  return {};
}

std::expected<void, ShapeError> regroup_chunks(std::span<const std::uint16_t> x, std::span<std::uint8_t> y,
                                               const F16ToF8Cast& call) {
  // cast_f16_f8 calls this only with a nonzero output block, so the chunk is never a zero divisor;
  // the 64-bit factor keeps the product from wrapping.
  const std::uint64_t chunk = 32ull * call.output_block;
  if (call.element_count % chunk != 0) return std::unexpected(ShapeError::parameter());
  if (y.size() < call.element_count || x.size() < call.source_count) return std::unexpected(ShapeError::span_size());
  const std::uint64_t source_chunk = 16ull * call.output_block;
  for (std::uint64_t p = 0; p < call.element_count; ++p) {
    const std::uint64_t j = p / chunk;
    const std::uint64_t line = (p % chunk) / 32;
    const std::uint64_t lane = p % 32;
    const std::uint64_t source = (2 * j + lane / 16) * source_chunk + line * 16 + lane % 16;
    y[p] = source < call.source_count ? f143_from_f32(call.target_scale, f32_from_f16(x[source])) : std::uint8_t{0};
  }
  return {};
}

}  // namespace

std::expected<void, ShapeError> cast_f32_f16(std::span<const float> x, std::span<std::uint16_t> y) {
  return convert_each(x, y, [](float v) { return f16_from_f32(v); });
}

std::expected<void, ShapeError> cast_f8_f8(std::span<const std::uint8_t> x, std::span<std::uint8_t> y,
                                           std::int8_t source_scale, std::int8_t target_scale) {
  // Rescaling goes through the real value: code 0x40 (1.0) with source scale 1 is 2.0, which
  // target scale 0 encodes as 0x48.
  return convert_each(x, y,
                      [&](std::uint8_t v) { return f143_from_f32(target_scale, f32_from_f143(v, source_scale)); });
}

std::expected<void, ShapeError> cast_f8_f16(std::span<const std::uint8_t> x, std::span<std::uint16_t> y,
                                            std::int8_t source_scale) {
  // A large source scale can leave the F16 range: 240 at scale 9 is 122,880 and becomes infinity.
  return convert_each(x, y, [&](std::uint8_t v) { return f16_from_f32(f32_from_f143(v, source_scale)); });
}

std::expected<void, ShapeError> cast_f8_f32(std::span<const std::uint8_t> x, std::span<float> y,
                                            std::int8_t source_scale) {
  return convert_each(x, y, [&](std::uint8_t v) { return f32_from_f143(v, source_scale); });
}

std::expected<void, ShapeError> cast_f32_f8(std::span<const float> x, std::span<std::uint8_t> y,
                                            std::int8_t target_scale) {
  return convert_each(x, y, [&](float v) { return f143_from_f32(target_scale, v); });
}

std::expected<void, ShapeError> cast_f16_f8(std::span<const std::uint16_t> x, std::span<std::uint8_t> y,
                                            const F16ToF8Cast& call) {
  // This test has to come first: the row-major form also sets output_block, as its row count, and
  // would otherwise be taken for a regrouping.
  if (call.source_padding != 0) return row_major_into_amp_left(x, y, call);
  if (call.output_block != 0) return regroup_chunks(x, y, call);
  // The spans may be longer than the count here; elements past it are neither read nor written.
  if (x.size() < call.element_count || y.size() < call.element_count) return std::unexpected(ShapeError::span_size());
  for (std::uint32_t i = 0; i < call.element_count; ++i) y[i] = f143_from_f32(call.target_scale, f32_from_f16(x[i]));
  return {};
}

}  // namespace zur_sim::device::natives::kernels
