/*
 * Moves extent boxes between destination and source coordinates by adding or subtracting one
 * offset per axis, and picks the shard under which a source box is named. The two shifts undo each
 * other when given the same offsets, and both refuse a result that leaves the unsigned 32-bit
 * range instead of wrapping.
 */
#include "zur-codegen/low/expand/materialize/copy_window.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::materialize {
namespace {

// Lets an offset list be shorter than the box: the axes past its end stay where they are.
std::uint32_t offset_at(std::span<const std::uint32_t> offsets, std::size_t position) {
  return position < offsets.size() ? offsets[position] : 0;
}

}  // namespace

std::expected<std::vector<mid::layout::ShardExtent>, ExpansionError> copy_window(
    std::span<const mid::layout::ShardExtent> extents, std::span<const std::uint32_t> offsets) {
  std::vector<mid::layout::ShardExtent> window(extents.begin(), extents.end());
  for (std::size_t i = 0; i < window.size(); ++i) {
    const std::uint32_t offset = offset_at(offsets, i);
    // All three ends move together, so lengths and padding are kept: [2, 6) padded to 8 with
    // offset 10 becomes [12, 16) padded to 18.
    const auto start = zur_common::checked_add(window[i].start, offset);
    const auto logical_end = zur_common::checked_add(window[i].logical_end, offset);
    const auto physical_end = zur_common::checked_add(window[i].physical_end, offset);
    if (!start || !logical_end || !physical_end) {
      return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
    }
    window[i].start = *start;
    window[i].logical_end = *logical_end;
    window[i].physical_end = *physical_end;
  }
  return window;
}

std::expected<std::vector<mid::layout::ShardExtent>, ExpansionError> remove_offsets(
    std::vector<mid::layout::ShardExtent> extents, std::span<const std::uint32_t> offsets) {
  for (std::size_t i = 0; i < extents.size(); ++i) {
    const std::uint32_t offset = offset_at(offsets, i);
    // An extent starting at 3 with offset 5 has no destination coordinate and fails here, even if
    // its ends lie above 5.
    const auto start = zur_common::checked_sub(extents[i].start, offset);
    const auto logical_end = zur_common::checked_sub(extents[i].logical_end, offset);
    const auto physical_end = zur_common::checked_sub(extents[i].physical_end, offset);
    if (!start || !logical_end || !physical_end) {
      return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    }
    extents[i].start = *start;
    extents[i].logical_end = *logical_end;
    extents[i].physical_end = *physical_end;
  }
  return extents;
}

graph::ShardView source_view(const TileGraphBuilder& builder, graph::BlockValueId shard,
                             std::vector<mid::layout::ShardExtent> extents) {
  // The alias is followed one step only; the shard it names is not looked up again. The extents
  // pass through unchanged, whichever shard is named.
  if (const auto alias = builder.view_aliases.find(shard); alias != builder.view_aliases.end()) {
    return graph::ShardView{alias->second.shard, std::move(extents)};
  }
  return graph::ShardView{shard, std::move(extents)};
}

}  // namespace zur_codegen::low::expand::materialize
