#include "zur-codegen/estimate/program/exchange_phase_estimate.hpp"

#include "zur-codegen/estimate/exchange_storage/exchange_storage_phase.hpp"
#include "zur-codegen/estimate/geometry/geometry_traffic.hpp"
#include "zur-codegen/estimate/program/phase_cycles.hpp"

namespace zur_codegen::estimate::program {

std::expected<PhaseEstimate, low::expand::ExpansionError> exchange_phase_estimate(
    const low::graph::TileGraph& graph, std::span<const low::graph::LogicalExchange> exchanges,
    geometry::GeometryAnalysis& analysis) {
  exchange_storage::ExchangeStoragePhase storage(graph.tile_count);
  // Only the table estimate of this pass is kept; the pricing pass below
  // finds every geometry already interned.
  auto tables = geometry::geometry_traffic(graph, exchanges, 0, &storage, analysis);
  if (!tables) return std::unexpected(tables.error());
  auto cycles = phase_cycles(graph, exchanges, analysis);
  if (!cycles) return std::unexpected(cycles.error());
  return PhaseEstimate{*cycles, std::move(storage).finish()};
}

}  // namespace zur_codegen::estimate::program
