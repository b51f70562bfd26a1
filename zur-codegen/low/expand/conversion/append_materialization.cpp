/*
 * Works in two stages: first every deferred copy is settled, which may extend a transfer or the
 * trailing copies, and only then are operations appended. The stages cannot be mixed, since the
 * phase and the trailing copies must be complete when they are emitted. The copies themselves go
 * into the builder's list, and the operations refer to them by index.
 */
#include "zur-codegen/low/expand/conversion/append_materialization.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "zur-codegen/low/expand/buffers/shard_at.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/low/expand/emit/append_ordered_phase.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"

namespace zur_codegen::low::expand::conversion {
namespace {

using storage::traversal::ByteTraversal;

// Without a summary the answer is false, so such a view does not keep its copy from joining a
// transfer.
bool unaligned(const ByteTraversal& traversal) {
  const auto summary = traversal.summary(std::numeric_limits<std::uint32_t>::max());
  return summary.has_value() && summary->misaligned[0] != 0;
}

std::expected<ByteTraversal, ExpansionError> traversal_of(const TileGraphBuilder& builder,
                                                          const graph::ShardView& view, copy::CopyOrder order) {
  auto traversal = copies::view_byte_traversal(buffers::shard_at(builder, view.shard), view, order);
  if (!traversal) return std::unexpected(ExpansionError{ExpansionError::Storage{traversal.error()}});
  return std::move(*traversal);
}

// The span lengths in walking order; offsets play no part.
std::vector<std::uint32_t> span_lengths(const ByteTraversal& traversal) {
  // Runs of 8, 8 and 16 bytes give {8, 8, 16}, which differs from a single run of 32 although the
  // total is the same.
  std::vector<std::uint32_t> lengths;
  auto spans = traversal.spans();
  while (const auto span = spans.next()) lengths.push_back(span->length);
  return lengths;
}

// The destinations of the transfer that `copy` may join: a transfer of its
// source view to at least two tiles, none of them the copy's own.
std::vector<graph::ShardView>* joinable_transfer(const TileGraphBuilder& builder, emit::SourceMap& transfers,
                                                 const DeferredCopy& copy) {
  // The whole source view is the key, so a transfer of an overlapping but different view is not
  // found. The returned pointer refers into `transfers` and is meant for immediate use.
  const auto found = transfers.find(copy.source);
  if (found == transfers.end() || found->second.size() < 2) return nullptr;
  const std::uint16_t tile = buffers::shard_at(builder, copy.source.shard).tile;
  // Also true once an earlier deferred copy has joined. With destinations on tiles 3 and 5, a copy
  // on tile 2 joins and makes them 3, 5 and 2; a second copy of the same view then finds tile 2
  // and becomes an on-tile copy.
  const bool local = std::ranges::any_of(
      found->second, [&](const graph::ShardView& view) { return buffers::shard_at(builder, view.shard).tile == tile; });
  return local ? nullptr : &found->second;
}

// Whether some destination of the transfer receives its bytes in runs of the
// same lengths as `lengths`; destinations without a traversal are passed over.
bool same_layout_destination(const TileGraphBuilder& builder, const std::vector<graph::ShardView>& destinations,
                             copy::CopyOrder order, const std::vector<std::uint32_t>& lengths) {
  return std::ranges::any_of(destinations, [&](const graph::ShardView& view) {
    // A destination whose traversal fails simply does not match; its error is not reported from
    // here.
    const auto traversal = traversal_of(builder, view, order);
    return traversal.has_value() && span_lengths(*traversal) == lengths;
  });
}

std::expected<void, ExpansionError> settle_deferred_copy(TileGraphBuilder& builder, MaterializationBatch& batch,
                                                         const DeferredCopy& copy) {
  emit::SourceMap& transfers = batch.exchanges[copy.order];
  // Both traversals are needed before the choice, so a view that cannot be walked fails the copy
  // whichever form it would have taken.
  const auto source = traversal_of(builder, copy.source, copy.order);
  if (!source) return std::unexpected(source.error());
  const auto destination = traversal_of(builder, copy.destination, copy.order);
  if (!destination) return std::unexpected(destination.error());
  if (!unaligned(*source) && !unaligned(*destination)) {
    if (std::vector<graph::ShardView>* joined = joinable_transfer(builder, transfers, copy);
        joined != nullptr && same_layout_destination(builder, *joined, copy.order, span_lengths(*destination))) {
      joined->push_back(copy.destination);
      return {};
    }
  }
  // Goes to the trailing list, which is emitted after this loop has settled every deferred copy.
  return copies::append_span_copies(*builder.cache, builder.values, copy.source, copy.destination,
                                    buffers::shard_at(builder, copy.source.shard).tile, batch.trailing_copies,
                                    copy.order);
}

std::expected<void, ExpansionError> append_copies(TileGraphBuilder& builder, std::vector<copies::TileCopy>& tile_copies,
                                                  std::vector<graph::BlockOperation>& operations) {
  for (auto& [tile, copy] : tile_copies) {
    // The id is the index the copy is about to get, so it is read before the push.
    const std::size_t id = builder.copies.size();
    // Index 4294967295 is still accepted; the next one fails before either list has grown.
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ExpansionError{ExpansionError::IdOverflow{}});
    }
    builder.copies.push_back(std::move(copy));
    operations.push_back(
        graph::BlockOperation{graph::BlockOperation::Copy{tile, graph::LocalCopyId{static_cast<std::uint32_t>(id)}}});
  }
  return {};
}

}  // namespace

std::expected<void, ExpansionError> append_materialization(TileGraphBuilder& builder, MaterializationBatch batch,
                                                           const graph::WorkProvenance& provenance,
                                                           std::vector<graph::BlockOperation>& operations) {
  // Adds to `exchanges` and `trailing_copies` but not to the list being walked. An error here
  // leaves `operations` untouched.
  for (const DeferredCopy& copy : batch.local_copies) {
    if (auto settled = settle_deferred_copy(builder, batch, copy); !settled) return std::unexpected(settled.error());
  }
  if (auto leading = append_copies(builder, batch.leading_copies, operations); !leading) return leading;
  // The transfers are moved out, so nothing after this line may read `batch.exchanges`.
  if (auto phase = emit::append_mixed_phase(builder, std::move(batch.exchanges), provenance, operations); !phase) return phase;
  if (auto trailing = append_copies(builder, batch.trailing_copies, operations); !trailing) return trailing;
  for (auto& [tile, run] : batch.kernel_runs) {
    if (auto appended = primitive::append_kernel(builder, operations, tile, std::move(run)); !appended) {
      return appended;
    }
  }
  return {};
}

}  // namespace zur_codegen::low::expand::conversion
