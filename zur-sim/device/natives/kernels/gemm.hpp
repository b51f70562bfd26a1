// The GEMM kernels' arithmetic over operand bytes: out (rows × columns) =
// left (rows × inner) × right (inner × columns). The left operand is always
// in the matrix unit's left order and the right operand is the block-major
// weight, inner rows by 16 columns per block; a swapped product reaches the
// kernel as the transposed bytes and needs nothing of its own. Operands are
// decoded to F32 once per call, multiplied in F32 and rounded once on output:
// to F16 (F16 and F8 multiplies) or kept F32 (F32 multiplies).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-sim/device/natives/kernels/formats.hpp"
#include "zur-sim/device/natives/kernels/shape_error.hpp"

namespace zur_sim::device::natives::kernels {

struct GemmShape {
  // F8 (F143 operands), F16 or F32.
  ElementType multiply = ElementType::F16;
  std::uint32_t rows = 0;
  std::uint32_t inner = 0;
  std::uint32_t columns = 0;
  // 0: the output is rows × columns in the left order (F16) or the output
  // order (F32). A power of two of at least 16: the output is one run of a
  // transposed block-major shard with `output_group`-row blocks of 16
  // columns, addressed from the first byte the run writes (F16 only).
  std::uint32_t output_group = 0;
  // Adds to the output instead of overwriting it.
  bool accumulate = false;
  // F8 only: the product is scaled by 2^fp8_scale before rounding.
  std::int32_t fp8_scale = 0;
};

// The output's element type: F32 for F32 multiplies, F16 otherwise.
ElementType gemm_output_type(const GemmShape& shape);
std::uint64_t gemm_left_bytes(const GemmShape& shape);
std::uint64_t gemm_right_bytes(const GemmShape& shape);
// Bytes from the output address to the end of the last element the call
// writes (the output of a packed run is not contiguous), or the shape's error.
std::expected<std::uint64_t, ShapeError> gemm_output_extent(const GemmShape& shape);

// Reads `left` and `right` (exactly their byte counts above) and writes
// `output` (exactly the output extent), whose bytes the call does not own
// are left as they are. Fails on a shape the storage orders do not admit,
// before it writes any output byte. Both operands are decoded before the
// first output byte is written, so the output may share bytes with them.
std::expected<void, ShapeError> gemm(const GemmShape& shape, std::span<const std::uint8_t> left,
                                     std::span<const std::uint8_t> right, std::span<std::uint8_t> output);

}  // namespace zur_sim::device::natives::kernels
