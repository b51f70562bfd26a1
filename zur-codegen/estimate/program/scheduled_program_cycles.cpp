/*
 * Builds a price list indexed by phase id from scheduled lengths and runs the ordinary program
 * estimate on it, so default phase pricing is not used.
 */
#include "zur-codegen/estimate/program/scheduled_program_cycles.hpp"

#include "zur-common/error.hpp"

namespace zur_codegen::estimate::program {

namespace {

// The phase-entry synchronisation a scheduled length does not include.
constexpr std::uint64_t kPhaseEntryCycles = 600;

}  // namespace

std::expected<ProgramCycles, low::expand::ExpansionError> scheduled_program_cycles(
    const low::graph::TileGraph& graph, std::span<const LoweredPhaseLength> phases) {
  std::vector<std::uint64_t> prices(graph.exchange_phases.size(), 0);
  for (const LoweredPhaseLength& phase : phases) {
    ZUR_ASSERT(phase.phase.index < prices.size(), "a lowered phase outside the graph");
    // A length of 400 is priced at 1000. If a phase is listed twice, the later entry wins.
    prices[phase.phase.index] = phase.length + kPhaseEntryCycles;
  }
  return program_cycles(graph, std::span<const std::uint64_t>(prices));
}

}  // namespace zur_codegen::estimate::program
