/*
 * Rebases a shard and a view of it to coordinates that start at the shard, and makes the result
 * usable as a hash key. `create` shifts both extent lists axis by axis and fails as a whole if any
 * bound would go negative. Equality and hash then see only relative positions, not where the shard
 * lies in its tensor.
 */
#include "zur-codegen/storage/view_geometry.hpp"

#include <optional>

#include "zur-codegen/mid/layout/hasher.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"

namespace zur_codegen::storage {

using mid::layout::ShardExtent;

namespace {

// The extent moved down by `base`, or nothing when a bound lies below it.
std::optional<ShardExtent> shifted(const ShardExtent& extent, std::uint32_t base) {
  // All three bounds are checked separately, so an end below `base` is refused even when the start
  // is not.
  auto start = zur_common::checked_sub(extent.start, base);
  auto logical_end = zur_common::checked_sub(extent.logical_end, base);
  auto physical_end = zur_common::checked_sub(extent.physical_end, base);
  if (!start || !logical_end || !physical_end) return std::nullopt;
  return ShardExtent{.axis = extent.axis, .start = *start, .logical_end = *logical_end, .physical_end = *physical_end};
}

}  // namespace

std::expected<ViewGeometry, StorageError> ViewGeometry::create(const ShardStorage& shard,
                                                               std::span<const ShardExtent> view) {
  // Must come first: the loop below indexes both lists with the same `i`.
  if (view.size() != shard.extents.size()) return std::unexpected(StorageError::invalid_view());
  ViewGeometry geometry{
      .precision = shard.format.precision, .order = shard.format.layout.order, .shard_extents = {}, .view_extents = {}};
  geometry.shard_extents.reserve(view.size());
  geometry.view_extents.reserve(view.size());
  for (std::size_t i = 0; i < view.size(); ++i) {
    // The view is shifted by the shard's start, not its own, so its place inside the shard
    // survives. Views starting at 80 in a shard at 64 and at 144 in a shard at 128 both become 16.
    const std::uint32_t base = shard.extents[i].start;
    auto shard_extent = shifted(shard.extents[i], base);
    auto view_extent = shifted(view[i], base);
    if (!shard_extent || !view_extent) return std::unexpected(StorageError::invalid_view());
    geometry.shard_extents.push_back(*shard_extent);
    geometry.view_extents.push_back(*view_extent);
  }
  return geometry;
}

void write_debug(zur_common::DebugWriter& w, const ViewGeometry& geometry) {
  w.record("ViewGeometry")
      .field("precision", geometry.precision)
      .field("order", geometry.order)
      .field("shard_extents", geometry.shard_extents)
      .field("view_extents", geometry.view_extents)
      .finish();
}

}  // namespace zur_codegen::storage

// Covers the same four fields that the defaulted `operator==` compares. A field added to the
// geometry may be left out here at the cost of collisions, but nothing may be hashed that equality
// ignores.
std::size_t std::hash<zur_codegen::storage::ViewGeometry>::operator()(
    const zur_codegen::storage::ViewGeometry& geometry) const noexcept {
  using namespace zur_codegen::mid::layout;
  Hasher h;
  hash_append(h, geometry.precision);
  hash_append(h, geometry.order);
  // The length goes in ahead of the extents, so the point where one list ends and the next begins
  // is part of the hashed sequence.
  h.word(geometry.shard_extents.size());
  for (const ShardExtent& extent : geometry.shard_extents) hash_append(h, extent);
  h.word(geometry.view_extents.size());
  for (const ShardExtent& extent : geometry.view_extents) hash_append(h, extent);
  return h.finish();
}
