// The index range [start, start + length) of one axis: the payload of a slice
// operation, also carried by the mid-level operators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "zur-codegen/graph/tensor_shape.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::graph {

struct AxisSlice {
  std::size_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0;

  // The sliced shape; nothing for an empty slice, an axis beyond the rank or
  // a range that leaves the dimension (or the 32-bit index space).
  std::optional<TensorShape> output_shape(const TensorShape& shape) const;

  friend bool operator==(const AxisSlice&, const AxisSlice&) = default;
};

void write_debug(zur_common::DebugWriter& w, const AxisSlice& slice);

}  // namespace zur_codegen::graph
