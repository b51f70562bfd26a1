/*
 * Looks for a placement whose exchanges run in fewer cycles than the current one. Candidates at a
 * fixed list of offsets are first ranked by a conflict score, and just the best one goes on to
 * exchange lowering, where weighted cycles and table size decide whether it replaces the current
 * placement. That lowering can be done ahead of the decision and handed in, or done during it. The
 * caller's recipe cache is read but not changed, and a rejected candidate gives back the placement
 * and exchanges that were passed in.
 */
#include "zur-codegen/package/placement/improve_exchange_placement.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/exchange/lower_exchanges_cached.hpp"
#include "zur-codegen/exchange/rebase_lowered_exchanges.hpp"
#include "zur-codegen/exchange/reuse/journaled_take.hpp"
#include "zur-codegen/package/placement/exchange_multiplicities.hpp"
#include "zur-codegen/place/exchange/exchange_conflicts.hpp"
#include "zur-codegen/place/place_with_offset.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"
#include "zur-common/parallel.hpp"

namespace zur_codegen::package::placement {

namespace {

// Σ multiplicity × scheduled cycles over the lowered phases, saturating; a
// phase the multiplicities do not cover runs nowhere and costs nothing.
std::uint64_t weighted_exchange_cycles(const std::vector<exchange::PhysicalExchangePhase>& phases,
                                       const std::vector<std::uint64_t>& multiplicities) {
  std::uint64_t total = 0;
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    const std::uint32_t k = phase.phase.index;
    if (k >= multiplicities.size()) continue;
    // A phase run 12 times with a horizon of 50 adds 600, and one run once with a horizon of 30
    // adds 30, for a total of 630.
    total = zur_common::saturating_add(
        total, zur_common::saturating_mul(multiplicities[k], static_cast<std::uint64_t>(phase.horizon)));
  }
  return total;
}

// `best`'s exchanges as lowered from `recipes`, which keep what this lowering
// makes to themselves: those lowered ahead where `recipes` would have chosen
// the same, else lowered now (also after a lowering ahead failed, since
// other recipes might have let it succeed).
std::expected<exchange::LoweredExchanges, exchange::ExchangeLoweringError> candidate_exchanges(
    const low::LowProgram& program, const zur_exchange::Topology& topology, const OffsetPlacement& best,
    std::optional<OffsetLoweringAhead> ahead, const exchange::reuse::ExchangeScheduleCache& recipes,
    std::stop_token stop) {
  if (ahead && ahead->lowered) {
    // The journal goes along so that the rebase can compare what the lowering ahead took with what
    // `recipes` holds now. The phases it had to lower again are logged below.
    auto rebased = exchange::rebase_lowered_exchanges(program, best.placement, topology, std::move(*ahead->lowered),
                                                      *ahead->journal, recipes, std::move(stop));
    if (!rebased) return std::unexpected(std::move(rebased).error());
    std::vector<std::uint32_t> again;
    for (const low::graph::ExchangePhaseId phase : rebased->lowered_again) again.push_back(phase.index);
    ZUR_LOG(Info, "zur_codegen::package::placement", "took exchange placement candidate lowered ahead",
            zur_common::log::field("offset", best.offset), zur_common::log::field("phases_lowered_again", again));
    return std::move(rebased->exchanges);
  }
  // Lowering needs a cache it can change, so it gets a copy that is dropped on return. Writing
  // into the caller's recipes would let a candidate that is later rejected influence other
  // lowerings.
  exchange::reuse::ExchangeScheduleCache scratch = recipes;
  return exchange::lower_exchanges_cached(program, best.placement, topology, false, scratch, std::move(stop));
}

}  // namespace

std::expected<std::optional<OffsetPlacement>, PackageBuildError> best_offset_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> usable, const place::Placement& placement) {
  if (program.graph->exchange_phases.empty()) return std::nullopt;
  auto conflicts = place::exchange::ExchangeConflicts::create(program);
  if (!conflicts) return std::unexpected(PackageBuildError(std::move(conflicts.error())));
  const unsigned __int128 baseline_score = conflicts->score(placement);
  // Scores are unsigned and a candidate must be strictly lower, so nothing can beat zero and the
  // search is skipped.
  if (baseline_score == 0) return std::nullopt;

  // Every offset is placed and scored on the pool. The best so far (lowest
  // score, then lowest offset: what an ascending scan keeps) is the only
  // placement held, so the result and the memory held do not depend on the
  // order the offsets finish in.
  std::mutex mutex;  // guards `best`; held only to compare and store
  std::optional<OffsetPlacement> best;
  // The program is analysed once for every offset; should the analysis
  // fail, each offset is placed on its own and fails as it always has.
  const auto prepared = place::prepare_placement(program);
  auto scores = zur_common::parallel_map(
      std::size(kExchangePlacementOffsets),
      [&](std::size_t i) -> std::expected<std::optional<unsigned __int128>, PackageBuildError> {
        const std::uint32_t offset = kExchangePlacementOffsets[i];
        auto placed = prepared ? place::place_prepared(program, *prepared, usable, offset)
                               : place::place_with_offset(program, usable, offset);
        if (!placed) {
          // An offset that does not fit in memory is just not a candidate and leaves an empty
          // score. Other placement failures are returned as errors and end the search.
          if (std::holds_alternative<place::PlacementError::OutOfMemory>(placed.error().value)) return std::nullopt;
          return std::unexpected(PackageBuildError::placement(std::move(placed.error())));
        }
        const unsigned __int128 score = conflicts->score(*placed);
        // A candidate that merely ties with the baseline is dropped before the lock is taken, so
        // `best` holds strict improvements alone.
        if (score >= baseline_score) return score;
        const std::lock_guard lock(mutex);
        // The tie-break on the offset makes the outcome independent of thread timing: if offsets 8
        // and 16 both score 10, 8 is kept whichever finishes first.
        if (!best || score < best->score || (score == best->score && offset < best->offset)) {
          best = OffsetPlacement{baseline_score, score, offset, std::move(*placed)};
        }
        return score;
      });
  if (!scores) return std::unexpected(std::move(scores.error()));
  // Logging waits until the parallel work is done, so the lines come out in the order of the
  // offset list. Offsets that ran out of memory have no score and are passed over.
  for (std::size_t i = 0; i < scores->size(); ++i) {
    if (!(*scores)[i]) continue;
    ZUR_LOG(Debug, "zur_codegen::package::placement", "scored exchange placement",
            zur_common::log::field("offset", kExchangePlacementOffsets[i]),
            zur_common::log::field("score", *(*scores)[i]));
  }
  // Empty when no offset scored below the baseline, which adopt_faster_placement() takes as a
  // reason to keep what it was given.
  return best;
}

// Does the candidate's lowering before the final recipes need to be known. It works on a journaled
// copy, so `recipes` stays as it is, and a failure is stored in the result instead of being
// reported, because candidate_exchanges() then lowers again with the recipes it is given.
OffsetLoweringAhead lower_offset_placement_ahead(const low::LowProgram& program, const zur_exchange::Topology& topology,
                                                 const OffsetPlacement& best,
                                                 const exchange::reuse::ExchangeScheduleCache& recipes,
                                                 std::stop_token stop) {
  exchange::reuse::JournaledStart from;
  exchange::reuse::ExchangeScheduleCache journaled = exchange::reuse::journaled_copy(recipes, from);
  auto lowered = exchange::lower_exchanges_cached(program, best.placement, topology, false, journaled, std::move(stop));
  // The journal is moved out after the lowering has finished with the cache that was created
  // together with it.
  return OffsetLoweringAhead{std::move(lowered), std::move(from.journal)};
}

std::expected<PlacedExchanges, PackageBuildError> adopt_faster_placement(
    const low::LowProgram& program, const zur_exchange::Topology& topology, PlacedExchanges placed,
    std::optional<OffsetPlacement> best, std::optional<OffsetLoweringAhead> ahead, std::uint32_t row_capacity,
    const exchange::reuse::ExchangeScheduleCache& recipes, std::stop_token stop) {
  if (!best) return placed;
  const low::graph::TileGraph& graph = *program.graph;

  auto lowered = candidate_exchanges(program, topology, *best, std::move(ahead), recipes, stop);
  // A stop request has to be checked before the ordinary failure below. Otherwise a cancelled
  // lowering would be logged as an unschedulable candidate and the current placement returned as a
  // normal result.
  if (!lowered && stop.stop_requested()) return std::unexpected(PackageBuildError(std::move(lowered.error())));
  if (!lowered) {
    ZUR_LOG(Info, "zur_codegen::package::placement", "rejected unschedulable exchange placement",
            zur_common::log::field("offset", best->offset), zur_common::log::field("error", lowered.error().message()));
    // Failing to lower the candidate is no build failure, since the placement passed in already
    // has working exchanges.
    return placed;
  }

  // The counts depend on the program and not on addresses, so one set weighs both sides and the
  // two totals can be compared.
  const std::vector<std::uint64_t> multiplicities = exchange_multiplicities(program);
  const std::uint64_t baseline_cycles = weighted_exchange_cycles(placed.exchanges.phases, multiplicities);
  const std::uint64_t candidate_cycles = weighted_exchange_cycles(lowered->phases, multiplicities);

  const auto device_tiles = zur_common::checked_cast<std::uint16_t>(zur_exchange::Topology::z600().tile_count());
  ZUR_ASSERT(device_tiles.has_value(), "the device's tile count fits a tile id");
  auto row_bytes = tile::compact_exchange_table_bytes(lowered->phases, *device_tiles, graph.tile_count);
  if (!row_bytes) return std::unexpected(PackageBuildError(std::move(row_bytes.error())));

  // The conflict score picked the candidate, but the scheduled cycles decide. They must be
  // strictly lower: 1000 against 1000 keeps the current placement. The exchange tables may fill
  // the row capacity exactly.
  const bool accepted = candidate_cycles < baseline_cycles && *row_bytes <= row_capacity;
  ZUR_LOG(Info, "zur_codegen::package::placement", "evaluated exchange placement candidate",
          zur_common::log::field("offset", best->offset), zur_common::log::field("baseline_score", best->baseline_score),
          zur_common::log::field("score", best->score), zur_common::log::field("baseline_cycles", baseline_cycles),
          zur_common::log::field("candidate_cycles", candidate_cycles), zur_common::log::field("row_bytes", *row_bytes),
          zur_common::log::field("row_capacity", row_capacity), zur_common::log::field("accepted", accepted));
  if (!accepted) return placed;
  // Placement and exchanges are replaced as a pair, because the exchanges were lowered for the
  // addresses of this placement.
  return PlacedExchanges{std::move(best->placement), std::move(*lowered)};
}

std::expected<PlacedExchanges, PackageBuildError> improve_exchange_placement(
    const low::LowProgram& program, std::span<const memory::AddressRange> usable,
    const zur_exchange::Topology& topology, place::Placement placement, exchange::LoweredExchanges exchanges,
    std::uint32_t row_capacity, const exchange::reuse::ExchangeScheduleCache& recipes) {
  // Scoring reads `placement` as the baseline, so it has to finish before the placement is moved
  // into the pair below.
  auto best = best_offset_placement(program, usable, placement);
  if (!best) return std::unexpected(std::move(best.error()));
  // Nothing was lowered ahead on this path, so the candidate, if there is one, is lowered inside
  // the call.
  return adopt_faster_placement(program, topology, PlacedExchanges{std::move(placement), std::move(exchanges)},
                                std::move(*best), std::nullopt, row_capacity, recipes);
}

}  // namespace zur_codegen::package::placement
