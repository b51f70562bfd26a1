/*
 * Derives the shape of a view that moves a factor between two axes, and carries index boxes and
 * shard extents of the viewed tensor back to the source. output_shape holds the validity rules,
 * and map_slice calls it first, so its later divisions by the factor and its axis lookups rest on
 * that check. source_extents reduces extents to ranges, sends them through map_slice and builds
 * new extents from the answer.
 */
#include "zur-codegen/graph/view/axis_factor_view.hpp"

#include <limits>

#include "zur-common/debug.hpp"

namespace zur_codegen::graph::view {
namespace {

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::optional<TensorShape> AxisFactorView::output_shape(const TensorShape& source) const {
  if (factor == 0 || split_axis == merge_axis) return std::nullopt;
  if (split_axis >= source.rank() || merge_axis >= source.rank()) return std::nullopt;
  // Source [8, 6] with split axis 0, merge axis 1 and factor 2 becomes [4, 12]; reversed, the same
  // fields turn [4, 12] back into [8, 6].
  const std::size_t divided = reversed ? merge_axis : split_axis;
  const std::size_t multiplied = reversed ? split_axis : merge_axis;
  if (source.dims[divided] % factor != 0) return std::nullopt;
  const std::uint64_t grown = std::uint64_t{source.dims[multiplied]} * factor;
  if (grown > kMaxIndex) return std::nullopt;
  TensorShape out = source;
  out.dims[divided] = source.dims[divided] / factor;
  out.dims[multiplied] = static_cast<std::uint32_t>(grown);
  return out;
}

std::optional<std::vector<IndexRange>> AxisFactorView::map_slice(const TensorShape& source, const TensorShape& viewed,
                                                                 std::span<const IndexRange> ranges) const {
  const auto expected = output_shape(source);
  if (!expected || *expected != viewed) return std::nullopt;
  if (ranges.size() != viewed.rank()) return std::nullopt;
  for (std::size_t axis = 0; axis < ranges.size(); ++axis) {
    const auto [start, end] = ranges[axis];
    // Refusing empty ranges also means b is at least 1, so b - 1 further down cannot wrap.
    if (start >= end || end > viewed.dims[axis]) return std::nullopt;
  }

  std::vector<IndexRange> out(ranges.begin(), ranges.end());
  const auto [merge_start, merge_end] = ranges[merge_axis];
  if (std::uint64_t{merge_start} + 1 != merge_end) return std::nullopt;
  const auto [a, b] = ranges[split_axis];

  if (!reversed) {
    // The merge index x sits in source index x / F, chunk x mod F of the split axis.
    const std::uint64_t x = merge_start;
    // For source [8, 6] viewed as [4, 12] with factor 2, take merge index 7 and split range [1,
    // 3). Chunk 7 % 2 = 1 starts at 4, so the source box is [5, 7) on the split axis and [3, 4) on
    // the merge axis.
    const std::uint64_t chunk_start = (x % factor) * std::uint64_t{viewed.dims[split_axis]};
    const std::uint64_t lo = chunk_start + a;
    const std::uint64_t hi = chunk_start + b;
    if (chunk_start > kMaxIndex || lo > kMaxIndex || hi > kMaxIndex) return std::nullopt;
    out[merge_axis] = {static_cast<std::uint32_t>(x / factor), static_cast<std::uint32_t>(x / factor + 1)};
    out[split_axis] = {static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
    return out;
  }

  // Reversed: the split range must stay inside one source block of B elements.
  const std::uint32_t block = source.dims[split_axis];
  if (block == 0) return std::nullopt;
  // The first element a and the last element b - 1 must share block k. Undoing the example above,
  // block 4 and range [5, 7) give k = 1, and merge index 3 becomes 3 * 2 + 1 = 7.
  const std::uint32_t k = a / block;
  if ((b - 1) / block != k) return std::nullopt;
  const std::uint64_t base = std::uint64_t{merge_start} * factor;
  const std::uint64_t index = base + k;
  // The test on index is strict because index + 1 is stored as the end of the range.
  if (base > kMaxIndex || index >= kMaxIndex) return std::nullopt;
  // Working from b - 1 keeps an end on a block boundary right: with block 4, [4, 8) maps to [0,
  // 4), where b % block would give 0.
  out[split_axis] = {a % block, (b - 1) % block + 1};
  out[merge_axis] = {static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index + 1)};
  return out;
}

std::optional<std::pair<std::vector<mid::layout::ShardExtent>, std::uint32_t>> AxisFactorView::source_extents(
    const TensorShape& source, const TensorShape& viewed, std::span<const mid::layout::ShardExtent> extents) const {
  std::vector<IndexRange> ranges;
  ranges.reserve(extents.size());
  for (const auto& extent : extents) ranges.emplace_back(extent.start, extent.logical_end);
  auto mapped = map_slice(source, viewed, ranges);
  if (!mapped) return std::nullopt;
  // map_slice has checked one range per axis, so split_axis indexes both lists.
  const std::uint32_t mapped_start = (*mapped)[split_axis].first;
  const std::uint32_t given_start = extents[split_axis].start;
  // Turning away a smaller mapped start keeps the unsigned distance returned below from wrapping.
  if (mapped_start < given_start) return std::nullopt;

  std::vector<mid::layout::ShardExtent> out;
  out.reserve(mapped->size());
  for (std::size_t axis = 0; axis < mapped->size(); ++axis) {
    if (axis > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    const auto [start, end] = (*mapped)[axis];
    out.push_back({static_cast<std::uint16_t>(axis), start, end, end});
  }
  return std::pair{std::move(out), mapped_start - given_start};
}

void write_debug(zur_common::DebugWriter& w, const AxisFactorView& view) {
  w.record("AxisFactorView")
      .field("split_axis", view.split_axis)
      .field("merge_axis", view.merge_axis)
      .field("factor", view.factor)
      .field("reversed", view.reversed)
      .finish();
}

}  // namespace zur_codegen::graph::view
