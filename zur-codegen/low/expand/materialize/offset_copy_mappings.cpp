/*
 * Moves each destination shard's extents by the offsets into a window over the source, cuts that
 * window by the source shards that own parts of it, and settles the destination in one of three
 * ways. A single matching piece can become an alias in the builder, no piece at all leads to a
 * zero fill appended to `operations`, and otherwise each piece becomes one view pair. Pieces stay
 * in source coordinates until the offsets are taken off for the destination side.
 */
#include "zur-codegen/low/expand/materialize/offset_copy_mappings.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "zur-codegen/low/expand/buffers/zero_fills.hpp"
#include "zur-codegen/low/expand/mapping/intersect_extents.hpp"
#include "zur-codegen/low/expand/materialize/copy_window.hpp"
#include "zur-codegen/low/expand/operation_provenance.hpp"
#include "zur-codegen/low/expand/ownership/copy_regions.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::low::expand::materialize {
namespace {

namespace layout = mid::layout;
using Extents = std::vector<layout::ShardExtent>;

// `extents` is in source coordinates, with the copy's offsets still in it.
struct Piece {
  graph::BlockValueId shard;
  Extents extents;
};

// Whether the copy's destination value may end up without storage of its own.
bool may_alias(const TileGraphBuilder& builder, const mid::MidOperation& operation) {
  if (operation.results.empty()) return false;
  const std::uint32_t value = operation.results.front().index;
  // A value past the end of the table counts as free to alias, like one whose entry is false.
  return value >= builder.own_storage.size() || !builder.own_storage[value];
}

bool shortcut_applies(const TileGraphBuilder& builder, const graph::BlockValue& destination,
                      const std::vector<Piece>& pieces, std::span<const std::uint32_t> offsets, bool reuse_local) {
  if (!reuse_local || pieces.size() != 1) return false;
  if (!std::ranges::all_of(offsets, [](std::uint32_t offset) { return offset == 0; })) return false;
  const Piece& piece = pieces.front();
  // With all offsets zero, source and destination coordinates coincide, so the boxes compare
  // directly; a piece covering just part of the destination fails here.
  if (piece.extents != destination.extents) return false;
  const graph::BlockValue& source = builder.values[piece.shard.index];
  return source.tile == destination.tile &&
         source.tensor_type.format.precision == destination.tensor_type.format.precision &&
         source.tensor_type.format.layout.order == destination.tensor_type.format.layout.order;
}

// The shard's bytes, below 2^32.
std::expected<std::uint32_t, ExpansionError> storage_bytes(const graph::BlockValue& shard) {
  // Counts physical extents, padding included: 2-byte elements over 4 by 6 positions give 2, 8,
  // then 48. A precision without a size and a product past 64 bits both leave `bytes` empty and
  // end in the same overflow error as a count too large for 32 bits.
  std::optional<std::uint64_t> bytes = shard.tensor_type.format.precision.element_size();
  for (const layout::ShardExtent& extent : shard.extents) {
    if (!bytes) break;
    bytes = zur_common::checked_mul<std::uint64_t>(*bytes, std::uint64_t{extent.physical_end} - extent.start);
  }
  const auto narrow = bytes ? zur_common::checked_cast<std::uint32_t>(*bytes) : std::nullopt;
  if (!narrow) return std::unexpected(ExpansionError{ExpansionError::Storage{storage::StorageError::overflow()}});
  return *narrow;
}

}  // namespace

std::expected<std::vector<mapping::ViewPair>, ExpansionError> offset_copy_mappings(
    TileGraphBuilder& builder, const mid::MidOperation& operation, std::span<const graph::BlockValueId> sources,
    std::span<const graph::BlockValueId> destinations, std::span<const std::uint32_t> offsets, bool reuse_local,
    std::vector<graph::BlockOperation>& operations) {
  ownership::CopyRegions regions(builder.values, sources);
  const bool aliasable = reuse_local && may_alias(builder, operation);
  std::vector<mapping::ViewPair> pairs;
  // Most destinations take one piece.
  pairs.reserve(destinations.size());
  for (const graph::BlockValueId d : destinations) {
    const graph::BlockValue& destination = builder.values[d.index];
    auto window = copy_window(destination.extents, offsets);
    if (!window) return std::unexpected(std::move(window.error()));

    std::vector<Piece> pieces;
    for (ownership::OwnedPiece& found : regions.intersections(*window, destination.tile)) {
      // Cuts the box anew from the shard's whole extents rather than taking `found.extents`, so
      // padding held by both sides can stay in the piece.
      auto extents = mapping::intersect_extents_with_shared_padding(builder.values[found.shard.index].extents, *window);
      // The regions chose this shard for meeting the window.
      if (!extents || extents->empty()) std::abort();
      pieces.push_back({found.shard, std::move(*extents)});
    }

    if (shortcut_applies(builder, destination, pieces, offsets, aliasable)) {
      graph::ShardView alias = source_view(builder, pieces.front().shard, pieces.front().extents);
      builder.view_aliases.insert_or_assign(d, std::move(alias));
      builder.values[d.index].definition = graph::ShardDefinition{graph::ShardDefinition::Unmaterialized{}};
      continue;
    }
    // Reached only when no source shard meets the window; a partly covered destination goes on to
    // the pairs below and gets no fill here.
    if (pieces.empty()) {
      const auto bytes = storage_bytes(destination);
      if (!bytes) return std::unexpected(bytes.error());
      // An empty shard has no byte to clear, and a fill over none has no
      // storage span to point the kernel at.
      if (*bytes == 0) continue;
      auto cleared =
          buffers::append_zero_range(builder, operations, d, 0, *bytes, false, operation_provenance(operation));
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      continue;
    }
    for (Piece& piece : pieces) {
      // Has to run before the extents are moved into the source view. With offset 8, a piece 8..12
      // of the source lands at 0..4 of the destination.
      auto target = remove_offsets(piece.extents, offsets);
      if (!target) return std::unexpected(std::move(target.error()));
      pairs.push_back(mapping::ViewPair{source_view(builder, piece.shard, std::move(piece.extents)),
                                        graph::ShardView{d, std::move(*target)}});
    }
  }
  return pairs;
}

}  // namespace zur_codegen::low::expand::materialize
