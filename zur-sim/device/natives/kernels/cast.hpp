// Element conversions: F32 to F16, and every cast into or out of F143 codes
// (each F143 side with its own scale exponent). All but F16 to F8 convert
// element i into element i.
//
// F16 to F8 also re-lays the elements when both sides are in an order whose
// 32-byte groups hold 16 F16 but 32 F8 elements (the "output block" c of the
// call is nonzero): output chunk j of 32·c codes is c lines of 32 lanes, and
// lane l of line L takes element L·16 + l mod 16 of source chunk 2j + l / 16
// (chunks of 16·c elements). This one rule serves Amp(Left) (c = rows),
// Amp(TransposedLeft) (c = columns), Amp(TransposedRight) (c = 16) and
// block-major orders (c = the column block). Source elements past the
// source count are padding and give 0x00.
//
// From a row-major source into Amp(Left) (the call's source padding is
// nonzero: the row stride of the source) it reads `output_block` rows (one
// when it is 0) of `source_count` valid elements, `source_padding` apart, and
// writes them as rows × (element_count / rows) codes in Amp(Left) order.
// Columns past the valid ones are 0x00, and so are the padding rows of each
// matrix when the source parameter names them (physical rows per matrix in
// its high half, logical rows in its low half).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

std::expected<void, ShapeError> cast_f32_f16(std::span<const float> x, std::span<std::uint16_t> y);

std::expected<void, ShapeError> cast_f8_f8(std::span<const std::uint8_t> x, std::span<std::uint8_t> y,
                                           std::int8_t source_scale, std::int8_t target_scale);
std::expected<void, ShapeError> cast_f8_f16(std::span<const std::uint8_t> x, std::span<std::uint16_t> y,
                                            std::int8_t source_scale);
std::expected<void, ShapeError> cast_f8_f32(std::span<const std::uint8_t> x, std::span<float> y,
                                            std::int8_t source_scale);
std::expected<void, ShapeError> cast_f32_f8(std::span<const float> x, std::span<std::uint8_t> y,
                                            std::int8_t target_scale);

// The argument words of the F16 to F8 cast, in call order.
struct F16ToF8Cast {
  std::uint32_t element_count = 0;     // codes written
  std::uint32_t source_parameter = 0;  // row-major into Amp(Left) with padded rows: physical << 16 | logical
  std::int8_t target_scale = 0;
  std::uint32_t output_block = 0;      // c above (the rows from a row-major source), 0: element by element
  std::uint32_t source_count = 0;      // source elements (valid columns per row from a row-major source)
  std::uint32_t source_padding = 0;    // row stride of a row-major source into Amp(Left), else 0
};

std::expected<void, ShapeError> cast_f16_f8(std::span<const std::uint16_t> x, std::span<std::uint8_t> y,
                                            const F16ToF8Cast& call);

}  // namespace zur_sim::device::natives::kernels
