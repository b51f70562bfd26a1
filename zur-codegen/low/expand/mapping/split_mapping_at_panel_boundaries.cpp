/*
 * Cuts the rows axis and the columns axis of a view pair separately, then combines the two piece
 * lists into a grid of smaller pairs. Each axis is walked with one running offset applied to both
 * sides, so a piece covers matching elements in the source and the destination. The row padding
 * has to be extended before the cut, because the pieces are measured on physical lengths. Any
 * refusal turns into an error before the first pair is built.
 */
#include "zur-codegen/low/expand/mapping/split_mapping_at_panel_boundaries.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "zur-codegen/low/expand/mapping/extend_panel_row_padding.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::mapping {

using mid::layout::ShardExtent;

namespace {

using AxisPieces = std::vector<std::pair<ShardExtent, ShardExtent>>;

std::unexpected<ExpansionError> invalid_plan() {
  return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
}

// Later length subtractions are unsigned and rely on this order of the three ends; equal ends,
// meaning an empty extent, pass.
bool well_formed(const ShardExtent& e) { return e.start <= e.logical_end && e.logical_end <= e.physical_end; }

// The product of the logical lengths of every axis before the last two;
// none when it overflows 32 bits or an extent runs backwards.
std::optional<std::uint32_t> leading_elements(const std::vector<ShardExtent>& view) {
  // A plain matrix skips the loop and keeps the product 1, which is what `splittable` asks for.
  // Writing the test as `i + 2 < size` also avoids wrapping for views of fewer than two axes.
  std::uint32_t product = 1;
  for (std::size_t i = 0; i + 2 < view.size(); ++i) {
    const auto length = zur_common::checked_sub(view[i].logical_end, view[i].start);
    if (!length) return std::nullopt;
    const auto next = zur_common::checked_mul(product, *length);
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// The views are cut on their last two axes only, so a leading axis with several elements would
// leave pieces that span several matrices. Equal axis counts let the view and its shard be indexed
// by the same axis position.
bool splittable(const graph::BlockValue& shard, const graph::ShardView& view) {
  return view.extents.size() >= 2 && view.extents.size() == shard.extents.size() &&
         leading_elements(view.extents) == 1u && shard.tensor_type.format.exchange_panel_shape().has_value();
}

// The piece [offset, offset + length) of `axis`, its logical end clamped into it.
ShardExtent piece(const ShardExtent& axis, std::uint32_t offset, std::uint32_t length) {
  // For an axis with logical end 5, the piece at offset 4 of length 4 ends logically at 5 and
  // physically at 8. A piece at offset 6 of length 2 gets logical end 6, its own start, and so
  // holds padding only.
  const std::uint32_t end = offset + length;
  return ShardExtent{.axis = axis.axis,
                     .start = offset,
                     .logical_end = std::clamp(axis.logical_end, offset, end),
                     .physical_end = end};
}

}  // namespace

std::expected<AxisPieces, ExpansionError> split_axis_at_panel_boundaries(
    const ShardExtent& source, std::uint32_t source_base, std::uint32_t source_unit, const ShardExtent& destination,
    std::uint32_t destination_base, std::uint32_t destination_unit) {
  if (!well_formed(source) || !well_formed(destination)) return invalid_plan();
  if (source.logical_end - source.start != destination.logical_end - destination.start) return invalid_plan();
  const std::uint32_t length = source.physical_length();
  if (length != destination.physical_length()) return invalid_plan();
  // An empty axis succeeds with no pieces, before the bases and units are looked at; the pair list
  // built from it is then empty too.
  if (length == 0) return AxisPieces{};
  // Keeps the unsigned distances from the bases in the loop from wrapping.
  if (source.start < source_base || destination.start < destination_base) return invalid_plan();
  if (source_unit == 0 || destination_unit == 0) return invalid_plan();

  AxisPieces pieces;
  // Neither offset wraps: both stay below their extent's physical end.
  for (std::uint32_t k = 0; k < length;) {
    const std::uint32_t os = source.start + k;
    const std::uint32_t od = destination.start + k;
    // The step runs to the nearest of the source boundary, the destination boundary and the end.
    // With bases 0, source start 0 and unit 8, destination start 2 and unit 4, and length 10, the
    // pieces are 2, 4, 2 and 2 long. Each candidate is at least 1, so the loop always advances.
    const std::uint32_t t = std::min({source_unit - (os - source_base) % source_unit,
                                      destination_unit - (od - destination_base) % destination_unit, length - k});
    pieces.emplace_back(piece(source, os, t), piece(destination, od, t));
    k += t;
  }
  return pieces;
}

std::expected<std::vector<ViewPair>, ExpansionError> split_mapping_at_panel_boundaries(
    const graph::BlockValue& source_shard, graph::ShardView source, const graph::BlockValue& destination_shard,
    graph::ShardView destination) {
  // A refusal names the tile the copy writes on.
  const auto on_tile = [&](ExpansionError error) {
    // Only this kind of error gets the tile; other kinds pass through unchanged.
    if (auto* plan = std::get_if<ExpansionError::InvalidOperatorPlan>(&error.value)) plan->tile = destination_shard.tile;
    return std::unexpected(std::move(error));
  };
  if (!splittable(source_shard, source) || !splittable(destination_shard, destination)) {
    return on_tile(invalid_plan().error());
  }
  // Both dereferences rely on `splittable` having found a panel shape on each side.
  const auto source_panel = *source_shard.tensor_type.format.exchange_panel_shape();
  const auto destination_panel = *destination_shard.tensor_type.format.exchange_panel_shape();

  // Views with equal logical and physical row lengths still have equal lengths afterwards, as the
  // length check in the axis split requires.
  extend_panel_row_padding(source_shard, source.extents, destination_shard, destination.extents);

  // The two views may have different axis counts, so each side needs its own rows index.
  const std::size_t sr = source.extents.size() - 2;
  const std::size_t dr = destination.extents.size() - 2;
  const auto rows = split_axis_at_panel_boundaries(source.extents[sr], source_shard.extents[sr].start,
                                                   source_panel.rows, destination.extents[dr],
                                                   destination_shard.extents[dr].start, destination_panel.rows);
  if (!rows) return on_tile(rows.error());
  const auto columns = split_axis_at_panel_boundaries(
      source.extents[sr + 1], source_shard.extents[sr + 1].start, source_panel.columns, destination.extents[dr + 1],
      destination_shard.extents[dr + 1].start, destination_panel.columns);
  if (!columns) return on_tile(columns.error());

  std::vector<ViewPair> pairs;
  pairs.reserve(rows->size() * columns->size());
  for (const auto& [source_rows, destination_rows] : *rows) {
    for (const auto& [source_columns, destination_columns] : *columns) {
      // Starts from the full views so that the shard ids and leading axes carry over; only the
      // last two extents are replaced.
      ViewPair pair{source, destination};
      pair.source.extents[sr] = source_rows;
      pair.source.extents[sr + 1] = source_columns;
      pair.destination.extents[dr] = destination_rows;
      pair.destination.extents[dr + 1] = destination_columns;
      pairs.push_back(std::move(pair));
    }
  }
  return pairs;
}

}  // namespace zur_codegen::low::expand::mapping
