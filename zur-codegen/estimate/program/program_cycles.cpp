/*
 * Turns a tile graph into total and exchange cycles. Phase prices come first, either from the
 * caller or from default pricing, because the region walk looks them up by phase index. One kernel
 * memo then serves the walk of the whole body, nested repeats included.
 */
#include "zur-codegen/estimate/program/program_cycles.hpp"

#include <vector>

#include "zur-codegen/estimate/program/kernel_cycle_memo.hpp"
#include "zur-codegen/estimate/program/phase_cycles.hpp"
#include "zur-codegen/estimate/program/region_timeline.hpp"

namespace zur_codegen::estimate::program {

namespace {

// Every phase of the graph in id order; the first failure is returned.
std::expected<std::vector<std::uint64_t>, low::expand::ExpansionError> default_phase_cycles(
    const low::graph::TileGraph& graph, geometry::GeometryAnalysis& analysis) {
  std::vector<std::uint64_t> prices;
  prices.reserve(graph.exchange_phases.size());
  for (const low::graph::ExchangePhase& phase : graph.exchange_phases) {
    auto cycles = phase_cycles(graph, phase.exchanges, analysis);
    if (!cycles) return std::unexpected(cycles.error());
    // Pushing in graph order makes position i the price of phase i, the index the region walk
    // uses.
    prices.push_back(*cycles);
  }
  return prices;
}

}  // namespace

std::expected<ProgramCycles, low::expand::ExpansionError> program_cycles_analyzed(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles,
    geometry::GeometryAnalysis& analysis) {
  // Declared outside the branch because phase_cycles becomes a view of this vector and is still
  // read by the region walk below.
  std::vector<std::uint64_t> priced;
  if (!phase_cycles) {
    auto prices = default_phase_cycles(graph, analysis);
    if (!prices) return std::unexpected(prices.error());
    priced = std::move(*prices);
    phase_cycles = priced;
  }
  KernelCycleMemo kernels;
  const Timeline body = region_timeline(graph, graph.body, *phase_cycles, kernels);
  return ProgramCycles{body.time(), body.exchange_cycles};
}

std::expected<ProgramCycles, low::expand::ExpansionError> program_cycles(
    const low::graph::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles) {
  geometry::GeometryAnalysis analysis;
  return program_cycles_analyzed(graph, phase_cycles, analysis);
}

}  // namespace zur_codegen::estimate::program
