/*
 * Reduces a program's exchanges to one MappingPhase per phase, after which candidate mappings can
 * be scored without the program or the placement. create() does the costly part once: it prepares,
 * merges and sorts the transfers of a phase before reducing them. phase_scores() then rates a
 * mapping, and phase_cycles() turns such scores into cycle estimates.
 */
#include "zur-codegen/exchange/traffic/mapping_traffic.hpp"

#include <algorithm>
#include <iterator>

#include "zur-codegen/exchange/coalesce_pending_transfers.hpp"
#include "zur-codegen/exchange/prepare_transfer.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::exchange::traffic {

// Phases reduce independently, on the pool; the first failing phase's
// first error is the one a loop over the phases would meet.
std::expected<MappingTraffic, ExchangeLoweringError> MappingTraffic::create(const low::LowProgram& program,
                                                                            const place::Placement& placement) {
  MappingTraffic traffic;
  // Set before the parallel section, whose workers read it through the captured reference.
  traffic.tile_count = program.graph->tile_count;
  const std::vector<low::graph::ExchangePhase>& phases = program.graph->exchange_phases;
  auto reduced = zur_common::parallel_map(
      phases.size(), [&](std::size_t index) -> std::expected<MappingPhase, ExchangeLoweringError> {
        std::vector<PendingTransfer> transfers;
        for (const low::graph::LogicalExchange& exchange : phases[index].exchanges) {
          auto prepared = prepare_transfer(program, placement, exchange);
          if (!prepared) return std::unexpected(std::move(prepared.error()));
          std::ranges::move(*prepared, std::back_inserter(transfers));
        }
        transfers = coalesce_pending_transfers(std::move(transfers));
        // Must come before the reduction, which copies these lists for the binary search done
        // while scoring.
        for (PendingTransfer& t : transfers) std::ranges::sort(t.destinations);
        return MappingPhase(transfers, traffic.tile_count);
      });
  if (!reduced) return std::unexpected(std::move(reduced.error()));
  traffic.phases = std::move(*reduced);
  return traffic;
}

std::vector<MappingScore> MappingTraffic::phase_scores(std::span<const std::uint16_t> mapping) const {
  std::vector<std::uint16_t> inverse(tile_count, 0);
  // Positions index the vector unchecked, so each must be below tile_count. Mapping {2, 0, 1}
  // gives the inverse {1, 2, 0}, built once and shared by the phases.
  for (std::size_t i = 0; i < mapping.size(); ++i) inverse[mapping[i]] = static_cast<std::uint16_t>(i);
  std::vector<MappingScore> scores;
  scores.reserve(phases.size());
  for (const MappingPhase& phase : phases) scores.push_back(phase.score(mapping, inverse));
  return scores;
}

std::vector<std::uint64_t> MappingTraffic::phase_cycles(std::vector<MappingScore> scores) {
  std::vector<std::uint64_t> cycles;
  cycles.reserve(scores.size());
  // Only the maximum load counts here, so scores that differ just in concentration give equal
  // cycles; a load of 1,000 gives 1,600.
  for (const MappingScore& score : scores) cycles.push_back(zur_common::saturating_add(score.first, std::uint64_t{600}));
  return cycles;
}

}  // namespace zur_codegen::exchange::traffic
