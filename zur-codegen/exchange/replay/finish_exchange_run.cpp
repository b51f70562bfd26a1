/*
 * Takes a finished schedule apart: its builder is run to encode the rows, the result is checked
 * against the schedule, and both are moved into one run record next to the search figures. The
 * checks come before the moves, since they read the same containers.
 */
#include "zur-codegen/exchange/replay/finish_exchange_run.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "zur-common/error.hpp"

namespace zur_codegen::exchange::replay {

std::expected<ExchangeScheduleRun, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> receive_bases,
    OptimizedSchedule optimized) {
  MaterializedSchedule& schedule = optimized.schedule;
  auto programs = schedule.builder.finish();
  if (!programs) return std::unexpected(ExchangeLoweringError::exchange(programs.error()));
  // The scheduler and the encoder count cycles independently; a replay that
  // reported one horizon and encoded another would mislead every comparison.
  if (programs->horizon != schedule.horizon) {
    return std::unexpected(ExchangeLoweringError::invariant(fmt::format(
        "phase {} row horizon {} differs from scheduled horizon {}", phase, programs->horizon, schedule.horizon)));
  }
  // Rows and activities are indexed by tile, so each needs exactly one entry per tile.
  ZUR_ASSERT(programs->programs.size() == tile_count && schedule.activities.size() == tile_count,
             "the schedule covers the phase's tiles");

  ExchangeScheduleRun run;
  PhysicalExchangePhase& finished = run.physical;
  finished.phase = low::graph::ExchangePhaseId{phase};
  finished.horizon = schedule.horizon;
  take_encoded_rows(programs->programs, finished);
  finished.receive_bases = std::move(receive_bases);
  finished.tile_cycles = std::move(programs->tile_horizons);
  finished.activities = std::move(schedule.activities);
  // Every tile still gets an entry, an empty patch list here and an absent base below, so these
  // lists are as long as the other per-tile ones.
  finished.row_patches.assign(tile_count, {});
  finished.outgoing_bases.assign(tile_count, std::nullopt);

  run.neighborhood_improvements = optimized.neighborhood_improvements;
  run.initial_horizon = optimized.initial_horizon;
  run.endpoint_lower_bound = optimized.endpoint_lower_bound;
  // Derived from the kind of schedule that was selected, not from whether a recipe was offered.
  run.reused = optimized.selected_kind == kReusedSchedule;
  return run;
}

}  // namespace zur_codegen::exchange::replay
