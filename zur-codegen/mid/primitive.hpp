// The primitive steps of a mid-level program, into which every planned
// operator is expanded: a copy under a coordinate mapping, one tile kernel on
// every tile, or a sum over one axis; with the operand windows and product
// axes a kernel step carries, and the composition of two copy mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/graph/tensor_shape.hpp"
#include "zur-codegen/graph/view/axis_factor_view.hpp"
#include "zur-codegen/mid/layout/tensor_axis.hpp"
#include "zur-codegen/mid/operator/reduction_staging.hpp"
#include "zur-codegen/mid/operator/tile_kernel_spec.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::mid::primitive {

// Result element x of a copy takes the source element at `offsets` + x of the
// source seen through `view` (the source itself without a view); `offsets` is
// padded with zeros to the result's rank. No offsets and no view is the identity.
struct CoordinateMapping {
  std::vector<std::uint32_t> offsets;
  std::optional<graph::view::AxisFactorView> view;

  // One mapping for a copy with `first` from `source` to `middle` followed by a
  // copy with `second` from `middle` to `result`; nothing when the two cannot be
  // expressed as one (reversed views, views over other axes, windows that do
  // not fit, or 32-bit overflow). The offsets carry no trailing zeros.
  static std::optional<CoordinateMapping> compose(const CoordinateMapping& first, const CoordinateMapping& second,
                                                  const graph::TensorShape& source, const graph::TensorShape& middle,
                                                  const graph::TensorShape& result);

  // Offsets compare element by element: [1] and [1, 0] differ.
  friend bool operator==(const CoordinateMapping&, const CoordinateMapping&) = default;
};

// The element range [start, end) of one axis that the kernel reads.
struct WindowRange {
  std::uint16_t axis = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const WindowRange&, const WindowRange&) = default;
};

// Restricts an operand along some axes; empty means the whole operand.
struct OperandWindow {
  std::vector<WindowRange> ranges;

  // `count` copies of this window, one per operand of a kernel.
  std::vector<OperandWindow> copies(std::size_t count) const { return std::vector<OperandWindow>(count, *this); }

  friend bool operator==(const OperandWindow&, const OperandWindow&) = default;
};

// The axes of a matrix product, and how many inner elements and result
// columns are valid when fewer than the operands' extents.
struct ProductAxes {
  layout::TensorAxis left_inner;
  layout::TensorAxis right_inner;
  layout::TensorAxis output_column;
  std::optional<std::uint32_t> valid_inner;
  std::optional<std::uint32_t> valid_columns;
  friend bool operator==(const ProductAxes&, const ProductAxes&) = default;
};

struct Primitive {
  struct Copy {
    CoordinateMapping mapping;
    bool reuse_local = false;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  struct Compute {
    op::TileKernelSpec kernel;
    // One per input.
    std::vector<OperandWindow> operands;
    std::optional<ProductAxes> product;
    // Each pair ties one result of the kernel to the input whose storage it reuses.
    std::vector<std::pair<std::size_t, std::size_t>> output_aliases;
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  // The input summed over `axis`.
  struct Sum {
    std::uint16_t axis = 0;
    op::ReductionStaging staging;
    friend bool operator==(const Sum&, const Sum&) = default;
  };

  std::variant<Copy, Compute, Sum> value;

  friend bool operator==(const Primitive&, const Primitive&) = default;
};

void write_debug(zur_common::DebugWriter& w, const CoordinateMapping& mapping);
// `(0, 0, 64)`; `OperandWindow([(1, 0, 64)])`.
void write_debug(zur_common::DebugWriter& w, const WindowRange& range);
void write_debug(zur_common::DebugWriter& w, const OperandWindow& window);
void write_debug(zur_common::DebugWriter& w, const ProductAxes& axes);
// `Copy { mapping: .., reuse_local: false }`, `Compute { .. }`, `Sum { axis: 1, staging: Complete }`.
void write_debug(zur_common::DebugWriter& w, const Primitive& primitive);

}  // namespace zur_codegen::mid::primitive
