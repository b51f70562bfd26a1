// The per-tile send and receive loads of one exchange phase, read from the
// interned byte geometry: every destination is charged the whole source
// view's bytes and the chunks of its copy, the sender the same bytes once per
// logical exchange with the largest chunk count of its destinations. Send
// loads go to entry tile >> `outgoing_shift`, so shift 1 pairs tiles 2k and
// 2k + 1. With a storage record, every received row and every sender is also
// entered into the phase's exchange-table estimate.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/estimate/cycles/exchange_endpoint_traffic.hpp"
#include "zur-codegen/estimate/exchange_storage/exchange_storage_phase.hpp"
#include "zur-codegen/estimate/geometry/geometry_analysis.hpp"
#include "zur-codegen/low/expand/expansion_error.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"

namespace zur_codegen::estimate::geometry {

// `exchanges` is one phase's list, which need not be a phase of the graph
// yet; its shards are looked up in `graph`. `storage` may be null. Fails
// with the first geometry error.
std::expected<cycles::ExchangeEndpointTraffic, low::expand::ExpansionError> geometry_traffic(
    const low::graph::TileGraph& graph, std::span<const low::graph::LogicalExchange> exchanges,
    std::uint32_t outgoing_shift, exchange_storage::ExchangeStoragePhase* storage, GeometryAnalysis& analysis);

}  // namespace zur_codegen::estimate::geometry
