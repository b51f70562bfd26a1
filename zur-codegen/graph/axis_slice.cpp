/*
 * Checks a slice against a tensor shape, derives the resulting shape and prints slices for
 * debugging.
 */
#include "zur-codegen/graph/axis_slice.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::graph {

std::optional<TensorShape> AxisSlice::output_shape(const TensorShape& shape) const {
  if (length == 0 || axis >= shape.rank()) return std::nullopt;
  // Summed in 64 bits: start 0xFFFFFFFF with length 2 gives 0x100000001 and is refused, where 32
  // bits would wrap to 1.
  const std::uint64_t end = std::uint64_t{start} + length;
  if (end > shape.dims[axis]) return std::nullopt;
  TensorShape out = shape;
  out.dims[axis] = length;
  return out;
}

void write_debug(zur_common::DebugWriter& w, const AxisSlice& slice) {
  w.record("AxisSlice").field("axis", slice.axis).field("start", slice.start).field("length", slice.length).finish();
}

}  // namespace zur_codegen::graph
