/*
 * Decides whether a stored layout meets one consumer's demand, and gives demands a total order for
 * use in sorted lists. The match runs in stages: element order first, then shard extents if a
 * multiple is asked for, then the grouping of the last axis, and the first failed stage ends it.
 * The ordering goes through element order, groups and extent multiple in turn.
 */
#include "zur-codegen/mid/candidates/demand/output_demand.hpp"

#include <variant>

#include "zur-codegen/mid/candidates/orientation_class.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::candidates::demand {
namespace {

using layout::BlockMajorOrder;
using layout::ElementOrder;

// The variant index is compared first, so the std::get inside the visitor always finds the same
// alternative in `b`.
std::strong_ordering compare_blocks(const BlockMajorOrder& a, const BlockMajorOrder& b) {
  if (auto c = a.value.index() <=> b.value.index(); c != 0) return c;
  return std::visit(
      [&](const auto& x) {
        const auto& y = std::get<std::remove_cvref_t<decltype(x)>>(b.value);
        if (auto c = x.row_block <=> y.row_block; c != 0) return c;
        return x.column_block <=> y.column_block;
      },
      a.value);
}

// Block-major and AMP orders carry a payload to compare; two orders of the same other variant
// count as equal.
std::strong_ordering compare_orders(const ElementOrder& a, const ElementOrder& b) {
  if (auto c = a.value.index() <=> b.value.index(); c != 0) return c;
  if (const auto* x = std::get_if<ElementOrder::BlockMajor>(&a.value)) {
    return compare_blocks(x->order, std::get<ElementOrder::BlockMajor>(b.value).order);
  }
  if (const auto* x = std::get_if<ElementOrder::Amp>(&a.value)) {
    return x->order <=> std::get<ElementOrder::Amp>(b.value).order;
  }
  return std::strong_ordering::equal;
}

// An order without an orientation class is met only by an identical order.
bool order_passes(const ElementOrder& demanded, const ElementOrder& actual) {
  if (demanded == actual) return true;
  const auto a = orientation_class(demanded);
  const auto b = orientation_class(actual);
  return a && b && *a == *b;
}

// Every shard but the last a multiple of `multiple` along the demanded axis,
// and the largest at least `multiple`.
bool extents_pass(const OutputDemand& demand, const layout::Layout& layout, const graph::TensorShape& shape) {
  const auto resolved = layout.resolve(shape);
  if (!resolved || resolved->is_linear()) return false;
  // Class A demands look at the second-to-last axis, all others at the last.
  const std::size_t from_end = orientation_class(demand.order) == OrientationClass::A ? 2 : 1;
  if (shape.rank() < from_end || resolved->axes.size() != shape.rank()) return false;
  const auto& axis = resolved->axes[shape.rank() - from_end];
  if (!axis.complete_panels_except_tail(demand.extent_multiple)) return false;
  return axis.maximum_extent() >= demand.extent_multiple;
}

bool groups_pass(const OutputDemand& demand, const layout::Layout& layout, const graph::TensorShape& shape) {
  if (demand.groups == 1) return true;
  const std::uint32_t groups = demand.groups;
  for (const auto& tiling : layout.tiling.axes) {
    if (tiling.axis != layout::TensorAxis{layout::TensorAxis::FromEnd{1}}) continue;
    if (groups != 0 && tiling.padding_groups % groups == 0) return true;
    if (shape.rank() == 0 || groups == 0 || tiling.block_size == 0 || tiling.partitions == 0) continue;
    const std::uint64_t last = shape.dims.back();
    const std::uint64_t block = tiling.block_size;
    // Without matching padding groups, the real split must respect group borders. For 12 groups, a
    // last axis of 768 and blocks of 16, 768 is a multiple of 192 and holds 48 blocks, so 24
    // partitions pass with two per group, while 8 partitions fail.
    if (tiling.partitions % groups == 0 && last % (groups * block) == 0 && (last / block) % tiling.partitions == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool OutputDemand::matches(const layout::Layout& layout, const graph::TensorShape& shape) const {
  if (!order_passes(order, layout.order)) return false;
  // The layout is resolved only for a real multiple, so one that does not resolve can still meet a
  // demand on order and groups.
  if (extent_multiple != 1 && !extents_pass(*this, layout, shape)) return false;
  return groups_pass(*this, layout, shape);
}

std::strong_ordering operator<=>(const OutputDemand& a, const OutputDemand& b) {
  if (auto c = compare_orders(a.order, b.order); c != 0) return c;
  if (auto c = a.groups <=> b.groups; c != 0) return c;
  return a.extent_multiple <=> b.extent_multiple;
}

void write_debug(zur_common::DebugWriter& w, const OutputDemand& demand) {
  w.record("OutputDemand")
      .field("order", demand.order)
      .field("groups", demand.groups)
      .field("extent_multiple", demand.extent_multiple)
      .finish();
}

}  // namespace zur_codegen::mid::candidates::demand
