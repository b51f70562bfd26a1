/*
 * Takes one exchange phase from preparation through schedule selection to finished rows. The first
 * entry point checks for a stop, prepares the transfers and lets the cache select a schedule; the
 * second builds the snapshot problem, reports and finishes. Both work on one `ScheduledPending`,
 * which the reporting helpers read through const references. Reporting therefore has to come
 * before finishing, which moves the schedule and receive bases out. With diagnostics on, an error
 * from the comparison schedule ends the phase, while the recorded diagnostics cannot.
 */
#include "zur-codegen/exchange/lower_physical_phase.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/diagnostic/phase_diagnostics.hpp"
#include "zur-codegen/exchange/finish_lowered_phase.hpp"
#include "zur-codegen/exchange/optimize_pending_schedule.hpp"
#include "zur-codegen/exchange/placement_progress.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/schedule_problem.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {
namespace {

constexpr const char* kLoweringTarget = "zur_codegen::exchange";
// Phases with more transfers than this report their progress.
constexpr std::size_t kLargePhaseTransfers = 1000;

using zur_common::log::field;

// The most destination entries that share (tile, address, word count); 0
// without destinations. Counted for every phase, whatever the log level.
std::uint64_t maximum_identical_destinations(std::span<const PendingTransfer> transfers) {
  using Key = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>;
  // One key per destination entry, not per transfer, so a transfer that lists the same tile and
  // address twice counts as two.
  std::vector<Key> keys;
  for (const PendingTransfer& t : transfers) {
    for (const TransferDestination& d : t.destinations) keys.emplace_back(d.tile, d.address, t.words);
  }
  // Equal keys lie side by side once sorted: the longest run is the count.
  std::sort(keys.begin(), keys.end());
  std::uint64_t maximum = 0;
  // Each round handles one run of equal keys and jumps to its end. For sorted keys A, A, B the
  // first round has `run` 0 and `next` 2, giving 2; the second has 2 and 3, giving 1, and the
  // maximum stays 2. Without keys the loop is not entered.
  for (std::size_t run = 0; run < keys.size();) {
    std::size_t next = run + 1;
    while (next < keys.size() && keys[next] == keys[run]) ++next;
    // The template argument is spelled out because `next - run` is a `std::size_t`, which need not
    // be the same type as `std::uint64_t`, and `std::max` deduces a single type.
    maximum = std::max<std::uint64_t>(maximum, next - run);
    run = next;
  }
  return maximum;
}

// The most source addresses of any transfer: how many repeat iterations the
// phase's sources vary over (0 without transfers).
std::size_t repeat_iterations(std::span<const PendingTransfer> transfers) {
  std::size_t most = 0;
  for (const PendingTransfer& t : transfers) most = std::max(most, t.source_addresses.size());
  return most;
}

// Schedules the phase again as if every source were read at its first
// iteration's address only, and logs how much longer the repeat-safe
// schedule is. The comparison is measured, never used.
std::expected<void, ExchangeLoweringError> compare_with_first_iteration(const PhaseLoweringInputs& inputs,
                                                                       std::uint32_t phase,
                                                                       const ScheduledPending& scheduled,
                                                                       std::uint16_t tile_count,
                                                                       std::uint32_t stream_words) {
  const std::size_t iterations = repeat_iterations(scheduled.transfers);
  // With at most one address per transfer, cutting the lists to their first entry would change
  // nothing, so the cost of a second scheduling run is spared.
  if (iterations < 2) return {};
  // Works on a copy, since the phase is still finished from the original transfers with their full
  // address lists.
  std::vector<PendingTransfer> first_only = scheduled.transfers;
  for (PendingTransfer& t : first_only) {
    // `resize(1)` would grow an empty list by a zero address and so invent a source that the
    // transfer does not have.
    if (t.source_addresses.empty()) continue;
    t.source_addresses.resize(1);
    t.refresh_source_elements();
  }
  // Receive configuration, tile count and stream words are those of the real schedule, so the two
  // runs differ in their source addresses alone.
  const auto unsafe = optimize_pending_schedule(inputs.topology, first_only, scheduled.receive_configuration,
                                                tile_count, stream_words);
  if (!unsafe) return std::unexpected(unsafe.error());
  const std::uint32_t unsafe_horizon = unsafe->schedule.horizon;
  const std::uint32_t safe_horizon = scheduled.schedule.horizon;
  // The cost saturates at 0. Horizons of 120 safe and 100 unsafe log 20, while 95 safe and 100
  // unsafe log 0 instead of wrapping round, which can happen if the baseline search ends on a
  // longer schedule.
  ZUR_LOG(Info, kLoweringTarget, "compared repeat-safe exchange schedule with first-iteration-only baseline",
          field("phase", phase), field("repeat_iterations", std::uint64_t{iterations}),
          field("unsafe_horizon", unsafe_horizon), field("repeat_safe_horizon", safe_horizon),
          field("repeat_safety_cost", zur_common::saturating_sub(safe_horizon, unsafe_horizon)));
  return {};
}

// Records every placed transfer in placement order and logs the scheduler
// diagnostics of the phase; never fails the phase.
void diagnose_schedule(const low::graph::ExchangePhase& phase, const ScheduledPending& scheduled,
                       std::uint16_t tile_count) {
  const std::vector<PendingTransfer>& transfers = scheduled.transfers;
  const MaterializedSchedule& schedule = scheduled.schedule;
  diagnostic::PhaseDiagnostics diagnostics(tile_count, transfers);
  // `order` holds transfer indices in placement sequence, whereas `transfers` and `placements` are
  // both indexed by transfer, so one index serves both.
  for (const std::size_t index : schedule.order) {
    const PendingTransfer& t = transfers[index];
    const auto& placed = schedule.placements[index];
    ZUR_ASSERT(placed.has_value(), "every transfer in the placement order is placed");
    diagnostics.record(t.source_tile, t.source_addresses.front(), t.destinations, t.words, placed->start,
                       placed->end, placed->critical_tile);
  }
  std::move(diagnostics)
      .emit(phase.id.index, phase.provenance, schedule.horizon, schedule.endpoint_ready, schedule.builder);
}

// The tile with the longest row, the higher tile among equal lengths; tile
// 0 with 0 words when there is no tile.
std::pair<std::size_t, std::size_t> longest_row(const PhysicalExchangePhase& lowered) {
  std::pair<std::size_t, std::size_t> longest{0, 0};
  for (std::size_t tile = 0; tile < lowered.rows.size(); ++tile) {
    // The comparison includes equality, so later tiles win ties: row lengths 5, 7, 7 move the
    // result from (0, 5) to (1, 7) to (2, 7). If the rows are all empty, the last tile is returned
    // with 0 words.
    if (lowered.rows[tile].size() >= longest.second) longest = {tile, lowered.rows[tile].size()};
  }
  return longest;
}

}  // namespace

std::expected<LoweredPhase, ExchangeLoweringError> lower_physical_phase(const PhaseLoweringInputs& inputs,
                                                                       const low::graph::ExchangePhase& phase,
                                                                       reuse::ExchangeScheduleCache& cache) {
  const zur_common::log::EnteredSpan entered(inputs.span);
  const std::uint32_t id = phase.id.index;
  const std::uint16_t tile_count = inputs.program.graph->tile_count;
  if (inputs.stop.stop_requested()) return std::unexpected(ExchangeLoweringError::stopped());
  // Placement loops poll the static `PlacementProgress::stop_requested()`, which takes no token.
  // This local is given the phase's token and stays in scope through selection and finishing.
  const PlacementProgress progress(id, inputs.stop);

  auto prepared = prepare_phase(inputs.program, inputs.placement, phase, inputs.repeat_inputs);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  // The prepared transfers are handed over here; later steps use the ones in the selected result,
  // which may differ from them.
  auto selected = cache.select(phase.id, inputs.topology, std::move(*prepared), tile_count);
  if (!selected) return std::unexpected(std::move(selected).error());
  return finish_physical_phase(inputs, phase, std::move(*selected), cache.stream_words());
}

std::expected<LoweredPhase, ExchangeLoweringError> finish_physical_phase(const PhaseLoweringInputs& inputs,
                                                                        const low::graph::ExchangePhase& phase,
                                                                        ScheduledPending scheduled,
                                                                        std::uint32_t stream_words) {
  // Entered here as well, because this function can be called directly with a schedule that is
  // already selected.
  const zur_common::log::EnteredSpan entered(inputs.span);
  const std::uint32_t id = phase.id.index;
  const std::uint16_t tile_count = inputs.program.graph->tile_count;
  ExchangeScheduleProblem problem = schedule_problem(phase.id, scheduled.transfers);

  const std::size_t transfers = scheduled.transfers.size();
  const bool large = transfers > kLargePhaseTransfers;
  const std::uint64_t identical = maximum_identical_destinations(scheduled.transfers);
  // A small phase is reported too when destinations coincide: 3 transfers with two equal
  // destination entries log, 3 with distinct ones do not.
  if (identical >= 2 || large) {
    ZUR_LOG(Info, kLoweringTarget, "prepared large physical exchange phase", field("phase", id),
            field("transfers", std::uint64_t{transfers}), field("maximum_identical_destinations", identical));
  }
  if (inputs.diagnostics) {
    auto compared = compare_with_first_iteration(inputs, id, scheduled, tile_count, stream_words);
    if (!compared) return std::unexpected(std::move(compared).error());
  }
  if (large) {
    const std::uint32_t selected_horizon = scheduled.schedule.horizon;
    // A gap of 0 means the horizon has reached the endpoint bound; a horizon of 130 over a bound
    // of 120 logs 10.
    ZUR_LOG(Info, kLoweringTarget, "optimized physical exchange schedule", field("phase", id),
            field("initial_horizon", scheduled.initial_horizon), field("selected_horizon", selected_horizon),
            field("endpoint_lower_bound", scheduled.endpoint_lower_bound),
            field("lower_bound_gap", zur_common::saturating_sub(selected_horizon, scheduled.endpoint_lower_bound)),
            field("selected_kind", scheduled.selected_kind),
            field("neighborhood_improvements", scheduled.neighborhood_improvements));
  }
  if (inputs.diagnostics) diagnose_schedule(phase, scheduled, tile_count);

  // From here on `scheduled.schedule` and the receive bases are moved from, so the horizon logged
  // below is read from the finished phase.
  auto finished = finish_lowered_phase(phase.id, tile_count, scheduled.transfers,
                                       std::move(scheduled.receive_configuration.receive_bases),
                                       std::move(scheduled.schedule), inputs.placement, inputs.repeat_inputs);
  if (!finished) return std::unexpected(std::move(finished).error());
  if (large) {
    const auto [tile, words] = longest_row(*finished);
    ZUR_LOG(Info, kLoweringTarget, "finished large physical exchange phase", field("phase", id),
            field("tile", std::uint64_t{tile}), field("row_words", std::uint64_t{words}),
            field("horizon", finished->horizon));
  }
  return LoweredPhase{std::move(*finished), std::move(problem)};
}

}  // namespace zur_codegen::exchange
