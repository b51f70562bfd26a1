// One consumer's wish about the storage of a value it reads: an element order
// (matched up to orientation class), a number of equal groups of the last
// axis, and a multiple every shard extent along the demanded axis should keep.
// Demands are totally ordered field by field, so demand lists stay sorted.
#pragma once

#include <compare>
#include <cstdint>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/mid/layout/element_order.hpp"
#include "zur-codegen/mid/layout/layout.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::candidates::demand {

struct OutputDemand {
  layout::ElementOrder order;
  // 1 = no wish.
  std::uint16_t groups = 1;
  // 1 = no wish. The demanded axis is the last one, or the second-to-last
  // for an order of orientation class A.
  std::uint32_t extent_multiple = 1;

  // Whether a value of `shape` stored in `layout` satisfies the demand. A
  // layout that does not resolve fails a demand with an extent multiple.
  bool matches(const layout::Layout& layout, const graph::TensorShape& shape) const;

  friend bool operator==(const OutputDemand&, const OutputDemand&) = default;
  // Element orders by variant in declaration order, then by their payload.
  friend std::strong_ordering operator<=>(const OutputDemand& a, const OutputDemand& b);
};

// `OutputDemand { order: Amp(Left), groups: 1, extent_multiple: 32 }`.
void write_debug(zur_common::DebugWriter& w, const OutputDemand& demand);

}  // namespace zur_codegen::mid::candidates::demand
