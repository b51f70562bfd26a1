#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/conversion/prepare_mapped_views.hpp"
#include "zur-codegen/low/expand/buffers/shard_views.hpp"
#include "zur-codegen/low/expand/conversion/unpack_amp_to_row_major.hpp"
#include "zur-codegen/low/expand/copies/view_byte_traversal.hpp"
#include "zur-codegen/low/expand/materialize/micro_panel_mappings.hpp"
#include "zur-codegen/low/expand/materialize/offset_copy_mappings.hpp"
#include "zur-codegen/low/expand/materialize/window_view_mappings.hpp"
#include "zur-codegen/low/expand/operation_provenance.hpp"

namespace zur_codegen::low::expand::materialize {
namespace {

namespace layout = mid::layout;
using copy::CopyOrder;

// The value's shards; UnknownValue for a value outside the table or without any.
std::expected<std::span<const graph::BlockValueId>, ExpansionError> shards_of(const TileGraphBuilder& builder,
                                                                               mid::MidValueId value) {
  if (value.index >= builder.blocks.size() || builder.blocks[value.index].empty()) {
    return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }
  return std::span<const graph::BlockValueId>(builder.blocks[value.index]);
}

const layout::ElementOrder& order_of(const TileGraphBuilder& builder, graph::BlockValueId shard) {
  return builder.values[shard.index].tensor_type.format.layout.order;
}

// Orders whose shards a view cannot read in place but the unpack kernels can lay out row-major.
bool needs_unpack(const layout::ElementOrder& order) {
  if (std::holds_alternative<layout::ElementOrder::BlockMajor>(order.value)) return true;
  const auto* amp = std::get_if<layout::ElementOrder::Amp>(&order.value);
  return amp != nullptr && (amp->order == layout::AmpOrder::TransposedLeft || amp->order == layout::AmpOrder::Output);
}

// Walking both sides in storage order pairs equal elements only when the
// orders agree and the offsets keep every box at the same place within the
// order's blocks: a box moved by an offset straddles blocks differently on
// the two sides, except in row-major order.
bool storage_order_pairs_elements(const layout::ElementOrder& source, const layout::ElementOrder& destination,
                                  const std::vector<std::uint32_t>& offsets) {
  if (source != destination) return false;
  if (std::holds_alternative<layout::ElementOrder::RowMajor>(source.value)) return true;
  return std::ranges::all_of(offsets, [](std::uint32_t offset) { return offset == 0; });
}

// A pair that crosses tiles and whose source, read element by element, has a
// run that is not whole words: the exchange moves words only, so such a
// source cannot be sent as it is stored.
bool sends_partial_words(const TileGraphBuilder& builder, const std::vector<mapping::ViewPair>& pairs) {
  for (const mapping::ViewPair& pair : pairs) {
    const graph::BlockValue& source = builder.values[pair.source.shard.index];
    if (source.tile == builder.values[pair.destination.shard.index].tile) continue;
    const auto traversal = copies::view_byte_traversal(source, pair.source, CopyOrder::Semantic);
    // A view that does not resolve is reported by the planning that follows.
    if (!traversal) continue;
    const auto summary = traversal->summary(std::numeric_limits<std::uint32_t>::max());
    if (summary && summary->misaligned[0] != 0) return true;
  }
  return false;
}

// Read element by element, a block-major or matrix-unit shard may send runs
// that are not whole words (a transposed-left shard two columns wide sends
// each row as two half-word runs a panel column apart). Such a source is
// unpacked to row-major on its own tiles, as for a view copy, and the pairs
// read the unpacked shards (same extents, same tiles) instead. Pairs that
// whole panels can carry, and sources the unpack declines, stay as they are.
std::expected<void, ExpansionError> unpack_partial_word_sources(TileGraphBuilder& builder,
                                                                const mid::MidOperation& operation,
                                                                const graph::WorkProvenance& provenance,
                                                                const std::vector<graph::BlockValueId>& sources,
                                                                std::vector<mapping::ViewPair>& pairs,
                                                                std::vector<graph::BlockOperation>& operations) {
  if (!needs_unpack(order_of(builder, sources.front())) || !sends_partial_words(builder, pairs)) return {};
  auto panels = micro_panel_mappings(builder.values, pairs);
  if (!panels) return std::unexpected(std::move(panels.error()));
  if (*panels) return {};

  graph::WorkProvenance unpack_provenance = provenance;
  unpack_provenance.reason = graph::WorkReason::LayoutRearrangement;
  auto unpacked = conversion::unpack_amp_to_row_major(builder, operation.inputs.front(), unpack_provenance, operations);
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  if (!*unpacked) return {};
  // A pair names a source shard directly or through the shard its alias reads.
  std::map<std::uint32_t, graph::BlockValueId> unpacked_of;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    unpacked_of.emplace(sources[i].index, (**unpacked)[i]);
    unpacked_of.emplace(buffers::full_view(builder, sources[i]).shard.index, (**unpacked)[i]);
  }
  for (mapping::ViewPair& pair : pairs) {
    if (const auto at = unpacked_of.find(pair.source.shard.index); at != unpacked_of.end()) {
      pair.source.shard = at->second;
    }
  }
  return {};
}

}  // namespace

std::expected<void, ExpansionError> prepare_copy_tensor(TileGraphBuilder& builder, const mid::MidOperation& operation,
                                                        const mid::primitive::CoordinateMapping& mapping,
                                                        bool reuse_local, conversion::MaterializationBatch& batch,
                                                        std::vector<graph::BlockOperation>& operations) {
  if (operation.inputs.size() != 1 || operation.results.size() != 1) {
    return std::unexpected(ExpansionError{ExpansionError::ResultArity{}});
  }
  const auto found_sources = shards_of(builder, operation.inputs.front());
  if (!found_sources) return std::unexpected(found_sources.error());
  const auto found_destinations = shards_of(builder, operation.results.front());
  if (!found_destinations) return std::unexpected(found_destinations.error());
  // Copies: the mappings may add shards and so move the builder's tables.
  const std::vector<graph::BlockValueId> sources(found_sources->begin(), found_sources->end());
  const std::vector<graph::BlockValueId> destinations(found_destinations->begin(), found_destinations->end());
  const graph::WorkProvenance provenance = operation_provenance(operation);

  if (!mapping.view) {
    auto pairs = offset_copy_mappings(builder, operation, sources, destinations, mapping.offsets, reuse_local,
                                      operations);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    const CopyOrder order = storage_order_pairs_elements(order_of(builder, sources.front()),
                                                         order_of(builder, destinations.front()), mapping.offsets)
                                ? CopyOrder::Physical
                                : CopyOrder::Semantic;
    if (order == CopyOrder::Semantic) {
      if (auto unpacked = unpack_partial_word_sources(builder, operation, provenance, sources, *pairs, operations);
          !unpacked) {
        return unpacked;
      }
    }
    return conversion::prepare_mapped_views(builder, std::move(*pairs), order, order, provenance, batch, operations);
  }

  auto pairs = window_view_mappings(builder, sources, destinations, *mapping.view, mapping.offsets);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  auto panels = micro_panel_mappings(builder.values, *pairs);
  if (!panels) return std::unexpected(std::move(panels.error()));
  if (*panels) {
    const CopyOrder order = (*panels)->order;
    return conversion::prepare_mapped_views(builder, std::move((*panels)->pairs), order, order, provenance, batch,
                                            operations);
  }
  if (!needs_unpack(order_of(builder, sources.front()))) {
    return conversion::prepare_mapped_views(builder, std::move(*pairs), CopyOrder::Semantic, CopyOrder::Semantic,
                                            provenance, batch, operations);
  }

  graph::WorkProvenance unpack_provenance = provenance;
  unpack_provenance.reason = graph::WorkReason::LayoutRearrangement;
  auto unpacked = conversion::unpack_amp_to_row_major(builder, operation.inputs.front(), unpack_provenance, operations);
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));
  if (!*unpacked) return std::unexpected(ExpansionError{ExpansionError::InvalidOperatorPlan{}});
  auto staged = window_view_mappings(builder, **unpacked, destinations, *mapping.view, mapping.offsets);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return conversion::prepare_mapped_views(builder, std::move(*staged), CopyOrder::Semantic, CopyOrder::Semantic,
                                          provenance, batch, operations);
}

}  // namespace zur_codegen::low::expand::materialize
