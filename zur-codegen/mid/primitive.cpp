/*
 * Folds two successive copies into one mapping where a single offset list and at most one view can
 * express both, and writes primitives as debug text. compose first checks ranks, windows and
 * views, then merges the views, and last adds the offsets, because a view can rescale an offset
 * before the sum. A check that fails or a sum or product that overflows ends in an empty result.
 */
#include "zur-codegen/mid/primitive.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::mid::primitive {
namespace {

using graph::TensorShape;
using graph::view::AxisFactorView;
using zur_common::checked_add;
using zur_common::checked_mul;

// Reads a missing entry as 0, so a list shorter than the rank is valid: [3] gives 3 for axis 0 and
// 0 for axis 1.
std::uint32_t offset_at(const std::vector<std::uint32_t>& offsets, std::size_t axis) {
  return axis < offsets.size() ? offsets[axis] : 0;
}

// The source as a copy with `mapping` sees it.
std::optional<TensorShape> viewed_source(const CoordinateMapping& mapping, const TensorShape& source) {
  if (!mapping.view) return source;
  return mapping.view->output_shape(source);
}

// Whether a copy with `mapping` from a source of shape `source` can produce a
// result of shape `result`.
bool fits(const CoordinateMapping& mapping, const TensorShape& source, const TensorShape& result) {
  const auto viewed = viewed_source(mapping, source);
  if (!viewed) return false;
  // The ranks must agree before the loop, which indexes the viewed source by the result's axes.
  if (viewed->rank() != result.rank() || mapping.offsets.size() > result.rank()) return false;
  for (std::size_t i = 0; i < result.rank(); ++i) {
    // An offset of 60 with 4 elements ends at 64 and fits an extent of 64; an offset of 61 does
    // not. The checked sum keeps a wrapped end from passing as a small one.
    const auto end = checked_add(offset_at(mapping.offsets, i), result.dims[i]);
    if (!end || *end > viewed->dims[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<CoordinateMapping> CoordinateMapping::compose(const CoordinateMapping& first,
                                                            const CoordinateMapping& second,
                                                            const TensorShape& source, const TensorShape& middle,
                                                            const TensorShape& result) {
  const std::optional<AxisFactorView>& w1 = first.view;
  const std::optional<AxisFactorView>& w2 = second.view;
  // A reversed first view is refused only when the second copy has a view too; otherwise it is
  // carried over unchanged.
  if (w2 && (w2->reversed || (w1 && w1->reversed))) return std::nullopt;
  if (!fits(first, source, middle)) return std::nullopt;

  const auto viewed_middle = viewed_source(second, middle);
  const std::size_t rank = result.rank();
  if (!viewed_middle || viewed_middle->rank() != rank || second.offsets.size() > rank) return std::nullopt;
  // Overflow is ruled out separately because a second window that does not fit may still be
  // accepted below.
  for (std::size_t i = 0; i < rank; ++i) {
    if (!checked_add(offset_at(second.offsets, i), result.dims[i])) return std::nullopt;
  }

  if (!fits(second, middle, result)) {
    // Only a pure re-view of the middle value may be followed by a window
    // that does not fit it.
    const auto viewed = viewed_source(first, source);
    if (!viewed) return std::nullopt;
    const bool zero_offsets = std::ranges::all_of(first.offsets, [](std::uint32_t o) { return o == 0; });
    if (!zero_offsets || *viewed != middle) return std::nullopt;
  }

  std::vector<std::uint32_t> offsets(rank, 0);
  for (std::size_t i = 0; i < rank && i < first.offsets.size(); ++i) offsets[i] = first.offsets[i];

  std::optional<AxisFactorView> view = w1;
  if (w2 && w1) {
    if (w1->split_axis != w2->split_axis || w1->merge_axis != w2->merge_axis) return std::nullopt;
    // A shift on either of the viewed axes cannot be carried through the second view, so both must
    // start at 0.
    if (offsets[w1->split_axis] != 0 || offsets[w1->merge_axis] != 0) return std::nullopt;
    const auto viewed = w1->output_shape(source);
    if (!viewed || viewed->dims[w1->split_axis] != middle.dims[w1->split_axis]) return std::nullopt;
    // Two views over the same axes act as one whose factor is the product: 2 and then 4 become 8.
    const auto factor = checked_mul(w1->factor, w2->factor);
    if (!factor) return std::nullopt;
    view = AxisFactorView{.split_axis = w1->split_axis, .merge_axis = w1->merge_axis, .factor = *factor, .reversed = false};
  } else if (w2) {
    // The first copy must keep the split axis whole. Since its window fits the source, equal
    // extents also force its offset there to be 0.
    if (source.dims[w2->split_axis] != middle.dims[w2->split_axis]) return std::nullopt;
    // The first copy's offset counts elements from before the second view, which makes the merge
    // axis finer by its factor: an offset of 3 under a factor of 4 becomes 12.
    const auto scaled = checked_mul(offsets[w2->merge_axis], w2->factor);
    if (!scaled) return std::nullopt;
    offsets[w2->merge_axis] = *scaled;
    view = w2;
  }

  // Both lists now count in the same viewed coordinates and can be added: [2, 0] and [1, 5] give
  // [3, 5].
  for (std::size_t i = 0; i < rank; ++i) {
    const auto sum = checked_add(offsets[i], offset_at(second.offsets, i));
    if (!sum) return std::nullopt;
    offsets[i] = *sum;
  }
  while (!offsets.empty() && offsets.back() == 0) offsets.pop_back();
  // With trailing zeros dropped, [4, 0, 0] is returned as [4], so composed mappings with the same
  // offsets and view compare equal.
  return CoordinateMapping{std::move(offsets), view};
}

void write_debug(zur_common::DebugWriter& w, const CoordinateMapping& mapping) {
  w.record("CoordinateMapping").field("offsets", mapping.offsets).field("view", mapping.view).finish();
}

void write_debug(zur_common::DebugWriter& w, const WindowRange& range) {
  w.tuple().item(range.axis).item(range.start).item(range.end).finish();
}

void write_debug(zur_common::DebugWriter& w, const OperandWindow& window) {
  w.tuple("OperandWindow").item(window.ranges).finish();
}

void write_debug(zur_common::DebugWriter& w, const ProductAxes& axes) {
  w.record("ProductAxes")
      .field("left_inner", axes.left_inner)
      .field("right_inner", axes.right_inner)
      .field("output_column", axes.output_column)
      .field("valid_inner", axes.valid_inner)
      .field("valid_columns", axes.valid_columns)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const Primitive& primitive) {
  if (const auto* copy = std::get_if<Primitive::Copy>(&primitive.value)) {
    w.record("Copy").field("mapping", copy->mapping).field("reuse_local", copy->reuse_local).finish();
    return;
  }
  if (const auto* compute = std::get_if<Primitive::Compute>(&primitive.value)) {
    w.record("Compute")
        .field("kernel", compute->kernel)
        .field("operands", compute->operands)
        .field("product", compute->product)
        .field("output_aliases", compute->output_aliases)
        .finish();
    return;
  }
  // Copy and Compute have returned by now, so the value holds a Sum. A further alternative in the
  // variant needs its own branch above, or this std::get throws.
  const auto& sum = std::get<Primitive::Sum>(primitive.value);
  w.record("Sum").field("axis", sum.axis).field("staging", sum.staging).finish();
}

}  // namespace zur_codegen::mid::primitive
