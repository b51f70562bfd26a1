/*
 * Counts exchange fragments from the overlaps of per-axis ranges, without listing tile pairs.
 * grid_fragments resolves both layouts into grids, regroups the last axis into blocks for the AMP
 * orders it accepts, and has the grids counted in both directions, keeping the larger result.
 * endpoint_fragments finds the innermost axis on which the grids differ, cuts the overlaps there,
 * and multiplies by the lengths of the axes outside it. Types that cannot be compared give no
 * value, which callers must keep apart from a count of 0.
 */
#include "zur-codegen/estimate/cycles/grid_fragments.hpp"

#include <algorithm>
#include <variant>

#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::cycles {

namespace {

using zur_common::div_ceil;
using zur_common::saturating_mul;
using AxisRanges = FragmentGrid::value_type;

std::uint64_t maximum_length(const AxisRanges& ranges) {
  std::uint64_t largest = 0;
  for (const auto& [start, end] : ranges) largest = std::max<std::uint64_t>(largest, end > start ? end - start : 0);
  return largest;
}

// The saturating product of the largest lengths of axes [first, last).
std::uint64_t length_product(const FragmentGrid& grid, std::size_t first, std::size_t last) {
  std::uint64_t product = 1;
  for (std::size_t axis = first; axis < last; ++axis) product = saturating_mul(product, maximum_length(grid[axis]));
  return product;
}

std::optional<FragmentGrid> physical_grid(const zur_codegen::mid::layout::TensorType& type) {
  auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved || resolved->is_linear()) return std::nullopt;
  FragmentGrid grid;
  grid.reserve(resolved->axes.size());
  for (const auto& axis : resolved->axes) {
    AxisRanges ranges;
    ranges.reserve(axis.extents.size());
    // Ranges run to the physical end, so padding counts as moved data, and two layouts that differ
    // only in padding give different grids.
    for (const auto& extent : axis.extents) ranges.emplace_back(extent.start, extent.physical_end);
    grid.push_back(std::move(ranges));
  }
  return grid;
}

// The last axis regrouped into blocks of `width` elements: the block index
// becomes a new first axis and the position inside the block a new last axis.
// None when the grid has no axis or a range of its last axis is not whole blocks.
std::optional<FragmentGrid> block_grid(FragmentGrid grid, std::uint32_t width) {
  if (grid.empty()) return std::nullopt;
  AxisRanges last = std::move(grid.back());
  grid.pop_back();
  for (auto& [start, end] : last) {
    // With width 16, the range [16, 48) becomes blocks [1, 3), while [8, 24) cuts through a block
    // and rejects the whole grid.
    if (start % width != 0 || end % width != 0) return std::nullopt;
    start /= width;
    end /= width;
  }
  // Axes (rows, columns) become (column block, rows, position in block). The block index has to be
  // outermost because endpoint_fragments treats later axes as the inner ones that move together.
  grid.insert(grid.begin(), std::move(last));
  grid.push_back(AxisRanges{{0, width}});
  return grid;
}

std::uint64_t both_directions(const FragmentGrid& from, const FragmentGrid& to, std::uint64_t element_size) {
  // endpoint_fragments counts per range of its first grid, so swapping the arguments gives the
  // receiving side's count.
  return std::max(endpoint_fragments(from, to, element_size), endpoint_fragments(to, from, element_size));
}

}  // namespace

std::uint64_t endpoint_fragments(const FragmentGrid& source, const FragmentGrid& destination,
                                 std::uint64_t element_size) {
  const std::size_t rank = source.size();
  std::optional<std::size_t> differing;
  // Axes inside the differing one have the same ranges in both grids, so they only add to the
  // bytes carried per element of that axis.
  for (std::size_t axis = rank; axis-- > 0;) {
    if (axis >= destination.size() || source[axis] != destination[axis]) {
      differing = axis;
      break;
    }
  }
  if (!differing) {
    return div_ceil(saturating_mul(element_size, length_product(source, 0, rank)), EXCHANGE_FRAGMENT_BYTES);
  }
  const std::size_t k = *differing;
  const std::uint64_t inner_bytes = saturating_mul(element_size, length_product(source, k + 1, rank));
  static const AxisRanges kNoRanges;
  // An axis the destination lacks has no ranges to overlap, so the result is then 0.
  const AxisRanges& targets = k < destination.size() ? destination[k] : kNoRanges;

  std::uint64_t best = 0;
  // The cursor is never moved back: with ranges in ascending order, a target that ends at or
  // before this start cannot overlap a later source range either. Unsorted ranges would lose
  // overlaps here.
  std::size_t cursor = 0;
  for (const auto& [start, end] : source[k]) {
    while (cursor < targets.size() && targets[cursor].second <= start) ++cursor;
    if (cursor == targets.size()) continue;
    std::uint64_t count = 0;
    for (std::size_t j = cursor; j < targets.size() && targets[j].first < end; ++j) {
      const std::uint32_t low = std::max(start, targets[j].first);
      const std::uint32_t high = std::min(end, targets[j].second);
      const std::uint64_t overlap = high > low ? high - low : 0;
      // Each overlap is rounded up by itself, as separate pieces do not share a fragment. With
      // 1000 inner bytes, source [0, 30) against targets [0, 20) and [20, 40) gives 2 + 1 = 3
      // fragments, although 30000 bytes in one piece would need 2.
      count = zur_common::saturating_add(count,
                                         div_ceil(saturating_mul(overlap, inner_bytes), EXCHANGE_FRAGMENT_BYTES));
    }
    best = std::max(best, count);
  }
  // Every index of the outer axes repeats the busiest pattern with fragments of its own, hence a
  // product and not a larger byte count.
  return saturating_mul(best, length_product(source, 0, k));
}

std::optional<std::uint64_t> grid_fragments(const zur_codegen::mid::layout::TensorType& from, const zur_codegen::mid::layout::TensorType& to) {
  using zur_codegen::mid::layout::AmpOrder;
  using zur_codegen::mid::layout::ElementOrder;
  const zur_codegen::mid::layout::ElementOrder& order = from.format.layout.order;
  if (from.shape != to.shape || from.format.precision != to.format.precision || order != to.format.layout.order) {
    return std::nullopt;
  }
  auto source = physical_grid(from);
  if (!source) return std::nullopt;
  auto destination = physical_grid(to);
  if (!destination) return std::nullopt;
  const std::uint64_t element_size = from.format.precision.element_size();
  // Equal grids are answered before the element order is looked at, so orders refused further down
  // still get a count here.
  if (*source == *destination) return endpoint_fragments(*source, *destination, element_size);

  if (std::holds_alternative<ElementOrder::RowMajor>(order.value)) {
    return both_directions(*source, *destination, element_size);
  }
  const auto* amp = std::get_if<ElementOrder::Amp>(&order.value);
  if (amp == nullptr || (amp->order != AmpOrder::Left && amp->order != AmpOrder::Output)) return std::nullopt;
  // A left operand is exchanged in 32-byte blocks, an output in 16-element ones.
  const std::uint32_t width =
      amp->order == AmpOrder::Output ? 16 : 32 / static_cast<std::uint32_t>(element_size);
  // For a left operand of 2-byte elements the width is 32 / 2 = 16, for 4-byte elements 8. Both
  // grids must be regrouped with the same width, or their block indices would not be comparable.
  auto source_blocks = block_grid(std::move(*source), width);
  if (!source_blocks) return std::nullopt;
  auto destination_blocks = block_grid(std::move(*destination), width);
  if (!destination_blocks) return std::nullopt;
  return both_directions(*source_blocks, *destination_blocks, element_size);
}

}  // namespace zur_codegen::estimate::cycles
