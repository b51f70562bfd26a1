// Writing F8 rows in row-major or Amp(Left) order: shared by the kernels
// whose result is F143 (GeLU, layer norm), so both place and pad alike.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

// Where an F8 result goes: its scale exponent, and whether it is stored in
// Amp(Left) order (else row-major). The output is rows × output_width.
struct Fp8Output {
  std::int8_t scale_exponent = 0;
  bool amp_left = false;
  std::uint32_t output_width = 0;
};

// Fills y (rows × output.output_width codes in the output's order) with
// f143(value(row, column)) for columns below logical_width and 0x00 beyond.
std::expected<void, ShapeError> write_fp8_rows(std::span<std::uint8_t> y, std::uint32_t rows,
                                               std::uint32_t logical_width, const Fp8Output& output,
                                               const std::function<float(std::uint32_t, std::uint32_t)>& value);

}  // namespace zur_sim::device::natives::kernels
