#include "zur-codegen/exchange/traffic/mapping_traffic.hpp"

#include <algorithm>
#include <iterator>

#include "zur-codegen/exchange/coalesce_pending_transfers.hpp"
#include "zur-codegen/exchange/prepare_transfer.hpp"
#include "zur-common/checked.hpp"

namespace zur_codegen::exchange::traffic {

std::expected<MappingTraffic, ExchangeLoweringError> MappingTraffic::create(const low::LowProgram& program,
                                                                            const place::Placement& placement) {
  MappingTraffic traffic;
  traffic.tile_count = program.graph->tile_count;
  for (const low::graph::ExchangePhase& phase : program.graph->exchange_phases) {
    std::vector<PendingTransfer> transfers;
    for (const low::graph::LogicalExchange& exchange : phase.exchanges) {
      auto prepared = prepare_transfer(program, placement, exchange);
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      std::ranges::move(*prepared, std::back_inserter(transfers));
    }
    transfers = coalesce_pending_transfers(std::move(transfers));
    for (PendingTransfer& t : transfers) std::ranges::sort(t.destinations);
    traffic.phases.emplace_back(transfers, traffic.tile_count);
  }
  return traffic;
}

std::vector<MappingScore> MappingTraffic::phase_scores(std::span<const std::uint16_t> mapping) const {
  std::vector<std::uint16_t> inverse(tile_count, 0);
  for (std::size_t i = 0; i < mapping.size(); ++i) inverse[mapping[i]] = static_cast<std::uint16_t>(i);
  std::vector<MappingScore> scores;
  scores.reserve(phases.size());
  for (const MappingPhase& phase : phases) scores.push_back(phase.score(mapping, inverse));
  return scores;
}

std::vector<std::uint64_t> MappingTraffic::phase_cycles(std::vector<MappingScore> scores) {
  std::vector<std::uint64_t> cycles;
  cycles.reserve(scores.size());
  for (const MappingScore& score : scores) cycles.push_back(zur_common::saturating_add(score.first, std::uint64_t{600}));
  return cycles;
}

}  // namespace zur_codegen::exchange::traffic
