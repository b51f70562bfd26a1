/*
 * Chooses how a list of view pairs can be copied in 4-byte aligned runs between panel formats. It
 * first extends the row padding, then tries to keep the pairs as they are and walk them panel by
 * panel. If even one pair does not allow that, the whole list is cut at panel boundaries and
 * walked in storage order instead. The outcome is a mapping, an empty optional when the formats or
 * the alignment rule out both ways, or an error when cutting or traversing a piece fails.
 */
#include "zur-codegen/low/expand/materialize/micro_panel_mappings.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "zur-codegen/low/expand/mapping/extend_panel_row_padding.hpp"
#include "zur-codegen/low/expand/mapping/split_mapping_at_panel_boundaries.hpp"
#include "zur-codegen/mid/layout/panel_orientation.hpp"
#include "zur-codegen/storage/shard_storage.hpp"
#include "zur-codegen/storage/traversal/build_traversal.hpp"
#include "zur-codegen/storage/traversal/panel_traversal.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::low::expand::materialize {

using mapping::ViewPair;
using mid::layout::ElementOrder;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using storage::traversal::ByteTraversal;

namespace {

// Same 8- or 16-bit precision (an FP8 scale included) and the same panel
// orientation on both sides.
bool compatible(const TensorFormat& source, const TensorFormat& destination) {
  if (std::holds_alternative<Precision::F32>(source.precision.value)) return false;
  // The precisions must be equal, not just equally wide, since the mapping moves bytes and
  // converts nothing.
  if (source.precision != destination.precision) return false;
  const auto a = mid::layout::panel_orientation(source.layout.order);
  // Two orders without a panel orientation would compare equal as empty optionals, hence the
  // separate `has_value` test.
  return a.has_value() && a == mid::layout::panel_orientation(destination.layout.order);
}

// A run whose start or length is not a multiple of 4 bytes.
bool unaligned(const ByteTraversal& traversal) {
  const auto summary = traversal.summary(std::numeric_limits<std::uint32_t>::max());
  return summary.has_value() && summary->misaligned[0] != 0;
}

const graph::BlockValue& shard_of(std::span<const graph::BlockValue> values, graph::BlockValueId id) {
  // The id's index is used as a position, so `values` has to be the table those ids were numbered
  // for.
  ZUR_ASSERT(id.index < values.size(), "a view names a shard outside the shard table");
  return values[id.index];
}

// Describes the whole shard, not a view of it; the traversals place a view's bytes within this
// box.
storage::ShardStorage storage_of(const graph::BlockValue& shard) {
  return storage::ShardStorage{.format = shard.tensor_type.format, .extents = shard.extents};
}

// Both views need at least two axes, or the index from the end would wrap; `panel_pair` checks
// that first. Logical lengths count as well as physical ones: two sides of 8 physical rows holding
// 5 and 6 logical rows do not match.
bool equal_matrix_lengths(const graph::ShardView& a, const graph::ShardView& b) {
  for (std::size_t k = 1; k <= 2; ++k) {
    const auto& x = a.extents[a.extents.size() - k];
    const auto& y = b.extents[b.extents.size() - k];
    if (x.physical_length() != y.physical_length() || x.logical_end - x.start != y.logical_end - y.start) {
      return false;
    }
  }
  return true;
}

// A view that has no panel traversal is simply not whole panels. It yields false rather than an
// error, which leaves the cut into pieces still open.
bool whole_panels(const graph::BlockValue& shard, const graph::ShardView& view) {
  const auto traversal = storage::traversal::panel_byte_traversal(storage_of(shard), view.extents);
  return traversal.has_value() && !unaligned(*traversal);
}

// The pair can be walked panel by panel as it is.
bool panel_pair(std::span<const graph::BlockValue> values, const ViewPair& pair) {
  if (pair.source.extents.size() < 2 || pair.destination.extents.size() < 2) return false;
  const auto& source = shard_of(values, pair.source.shard);
  const auto& destination = shard_of(values, pair.destination.shard);
  return compatible(source.tensor_type.format, destination.tensor_type.format) &&
         equal_matrix_lengths(pair.source, pair.destination) && whole_panels(source, pair.source) &&
         whole_panels(destination, pair.destination);
}

// The piece's bytes in storage order, in the shard the pair names.
std::expected<ByteTraversal, ExpansionError> physical_traversal(const graph::BlockValue& shard,
                                                                const graph::ShardView& piece) {
  // The traversal is computed in the box of `shard`, so a piece belonging to another shard would
  // get byte positions that mean nothing there.
  if (piece.shard != shard.id) {
    return std::unexpected(ExpansionError{ExpansionError::Storage{storage::StorageError::wrong_shard()}});
  }
  auto traversal = storage::traversal::byte_traversal(storage_of(shard), piece.extents, true);
  if (!traversal) return std::unexpected(ExpansionError{ExpansionError::Storage{traversal.error()}});
  return std::move(*traversal);
}

// Every pair cut at the panel boundaries of both sides; none as soon as a
// pair's formats differ or a piece is not a 4-byte aligned run on both sides.
std::expected<std::optional<std::vector<ViewPair>>, ExpansionError> physical_pieces(
    std::span<const graph::BlockValue> values, std::vector<ViewPair> pairs) {
  std::vector<ViewPair> result;
  for (ViewPair& pair : pairs) {
    // Both references point into `values`, not into the pair, so they stay valid when the pair's
    // views are moved out below.
    const auto& source = shard_of(values, pair.source.shard);
    const auto& destination = shard_of(values, pair.destination.shard);
    // A format mismatch is an ordinary "not possible" answer and drops the pieces gathered so far,
    // while a failed split or traversal is reported as an error.
    if (!compatible(source.tensor_type.format, destination.tensor_type.format)) return std::nullopt;
    auto pieces = mapping::split_mapping_at_panel_boundaries(source, std::move(pair.source), destination,
                                                             std::move(pair.destination));
    if (!pieces) return std::unexpected(pieces.error());
    for (ViewPair& piece : *pieces) {
      const auto from = physical_traversal(source, piece.source);
      if (!from) return std::unexpected(from.error());
      const auto to = physical_traversal(destination, piece.destination);
      if (!to) return std::unexpected(to.error());
      // Equal byte lengths are needed because the two sides are matched by their position in
      // storage order, not by coordinate.
      if (unaligned(*from) || unaligned(*to) || from->byte_len() != to->byte_len()) return std::nullopt;
      result.push_back(std::move(piece));
    }
  }
  return result;
}

}  // namespace

std::expected<std::optional<MicroPanelMappings>, ExpansionError> micro_panel_mappings(
    std::span<const graph::BlockValue> values, std::vector<ViewPair> pairs) {
  // This comes before the panel test so that a partial last panel row can count as whole. The
  // pairs keep the extension on both paths, and the split's own extension then finds nothing more
  // to add, since it works from the unchanged logical ends.
  for (ViewPair& pair : pairs) {
    mapping::extend_panel_row_padding(shard_of(values, pair.source.shard), pair.source.extents,
                                      shard_of(values, pair.destination.shard), pair.destination.extents);
  }
  // One order applies to the whole list, so a single unfit pair rules out `Panels`. `all_of` holds
  // for an empty list, hence the extra test: no pairs at all end up as an empty `Physical`
  // mapping.
  if (!pairs.empty() && std::ranges::all_of(pairs, [&](const ViewPair& pair) { return panel_pair(values, pair); })) {
    return MicroPanelMappings{.pairs = std::move(pairs), .order = copy::CopyOrder::Panels};
  }
  auto pieces = physical_pieces(values, std::move(pairs));
  if (!pieces) return std::unexpected(pieces.error());
  // The outer level holds errors and the inner one the "not possible" answer, which is passed on
  // as success without a mapping.
  if (!*pieces) return std::nullopt;
  return MicroPanelMappings{.pairs = std::move(**pieces), .order = copy::CopyOrder::Physical};
}

}  // namespace zur_codegen::low::expand::materialize
