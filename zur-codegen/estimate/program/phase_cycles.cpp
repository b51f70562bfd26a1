/*
 * Prices an exchange phase as the larger of its endpoint cost and a per-chunk floor, both read
 * from one traffic summary.
 */
#include "zur-codegen/estimate/program/phase_cycles.hpp"

#include <algorithm>

#include "zur-codegen/estimate/cycles/exchange_endpoint_cycles.hpp"
#include "zur-codegen/estimate/geometry/geometry_traffic.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::estimate::program {

namespace {

constexpr std::uint64_t kChunkCycles = 160;

// Sent and received chunks are not added together: a tile sending 3 and receiving 5 counts as 5,
// which gives a floor of 800 cycles. Without any traffic the result is 0.
std::uint64_t most_pieces(const cycles::ExchangeEndpointTraffic& traffic) {
  std::uint64_t most = 0;
  for (const auto& load : traffic.outgoing) most = std::max(most, load.second);
  for (const auto& load : traffic.incoming) most = std::max(most, load.second);
  return most;
}

}  // namespace

std::expected<std::uint64_t, low::expand::ExpansionError> phase_cycles(
    const low::graph::TileGraph& graph, std::span<const low::graph::LogicalExchange> exchanges,
    geometry::GeometryAnalysis& analysis) {
  auto traffic = geometry::geometry_traffic(graph, exchanges, 1, nullptr, analysis);
  // A traffic failure is passed on before either price is computed.
  if (!traffic) return std::unexpected(traffic.error());
  return std::max(cycles::exchange_endpoint_cycles(*traffic, 1),
                  zur_common::saturating_mul(kChunkCycles, most_pieces(*traffic)));
}

}  // namespace zur_codegen::estimate::program
