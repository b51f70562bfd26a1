// Where a new list of exchange transfers may go instead of a phase of its
// own: into the graph's latest phase, when that phase serves the same graph
// operation and only on-tile copies separate its entry from the end of the
// region, provided the transfers (or, failing that, the latest phase's own
// transfers, whose entry then moves past the copies) commute with them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/expand/tile_graph_builder.hpp"
#include "zur-codegen/low/graph/block_operation.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/work_provenance.hpp"

namespace zur_codegen::low::expand::exchange_grouping {

struct MergeTarget {
  graph::ExchangePhaseId phase;
  // The position in the operation list of the phase's entry, when the entry
  // must move to the end of the list (after the copies that follow it).
  std::optional<std::size_t> move_entry;

  friend bool operator==(const MergeTarget&, const MergeTarget&) = default;
};

// None when the transfers need a phase of their own; the errors of testing
// whether copies commute.
std::expected<std::optional<MergeTarget>, ExpansionError> merge_target(
    const TileGraphBuilder& builder, std::span<const graph::LogicalExchange> exchanges,
    const graph::WorkProvenance& provenance, std::span<const graph::BlockOperation> operations);

}  // namespace zur_codegen::low::expand::exchange_grouping
