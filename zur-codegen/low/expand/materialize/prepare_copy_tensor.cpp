#include "zur-codegen/low/expand/materialize/prepare_copy_tensor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "zur-codegen/low/copy/copy_order.hpp"
#include "zur-codegen/low/expand/conversion/prepare_mapped_views.hpp"
#include "zur-codegen/low/expand/conversion/unpack_amp_to_row_major.hpp"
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
