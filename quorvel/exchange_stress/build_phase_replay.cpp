/*
 * Turns one exchange phase into a package that can be run by itself. The compiled-package and
 * saved-schedule builders both check the phase number, obtain a physical phase and hand it to
 * build_physical_phase_replay, which plans the tile programs, builds the application and reports
 * on standard error. The saved-schedule path first trims a copy of the transfers and schedules
 * them anew. Failure at any stage returns an error instead of a package.
 */
#include "quorvel/exchange_stress/build_phase_replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include "quorvel/exchange_stress/plan_phase_replay.hpp"
#include "zur-codegen/exchange/replay/schedule_exchange_problem_with_priority.hpp"
#include "zur-codegen/package/tile_program/build_tile_program_package.hpp"

namespace quorvel::exchange_stress {

using zur_codegen::exchange::PhysicalExchangePhase;
using zur_common::Error;

namespace {

// Greedy list scheduling with the first priority rule, and the two compact
// stream strategies.
constexpr std::uint32_t kReplayGreedyStrategy = 0;
constexpr std::uint32_t kReplayStreamStrategy = 5;
constexpr std::uint32_t kReplayBalancedStreamStrategy = 6;

Error out_of_range_phase(std::uint64_t phase) {
  return Error::msg(fmt::format("exchange phase {} is out of range", phase));
}

}  // namespace

std::expected<PhaseReplayPackage, Error> build_physical_phase_replay(const PhysicalExchangePhase& physical,
                                                                     std::uint64_t phase,
                                                                     const zur_elf::Toolchain& toolchain,
                                                                     const std::filesystem::path& runtime_source) {
  auto plan = plan_phase_replay(physical, phase);
  if (!plan) return std::unexpected(plan.error());
  // The empty third argument is where build_wide passes its readback bindings; a replay supplies
  // none.
  auto application = zur_codegen::package::tile_program::build_tile_program_package(plan->programs, plan->data, {},
                                                                                      toolchain, runtime_source);
  if (!application) return std::unexpected(zur_common::chain_of(application.error()));
  // Printed only once the application has been built, so a failed build leaves no such line. It
  // has to come before the return below, which moves plan->expected away while its size is still
  // needed here.
  std::cerr << fmt::format(
                   "exchangeReplay phase={} transfers={} activeTiles={} overlappingTiles={} eventCycles={} "
                   "touchedSpans={}\n",
                   phase, plan->transfers, std::ranges::count(physical.active_tiles, true), plan->overlapping_tiles,
                   physical.horizon, plan->expected.size())
            << std::flush;
  return PhaseReplayPackage{.application = std::move(*application),
                            .expected = std::move(plan->expected),
                            .activities = physical.activities,
                            .phase = phase,
                            .token_homes = std::move(plan->token_homes)};
}

std::expected<PhaseReplayPackage, Error> build_phase_replay(const zur_codegen::package::CompiledPackage& compiled,
                                                            std::uint64_t phase, const zur_elf::Toolchain& toolchain,
                                                            const std::filesystem::path& runtime_source) {
  if (phase >= compiled.exchange_phases.size()) {
    return std::unexpected(out_of_range_phase(phase));
  }
  return build_physical_phase_replay(compiled.exchange_phases[phase], phase, toolchain, runtime_source);
}

std::expected<PhaseReplayPackage, Error> build_schedule_phase_replay(
    const zur_codegen::exchange::ExchangeScheduleSnapshot& snapshot, std::uint64_t phase,
    const ReplayTransferWindow& window, const std::optional<ReplayStreams>& streams,
    const zur_elf::Toolchain& toolchain, const std::filesystem::path& runtime_source) {
  if (phase >= snapshot.phases.size()) {
    return std::unexpected(out_of_range_phase(phase));
  }
  // A copy, because the snapshot is const and the window below cuts transfers out of the problem.
  auto problem = snapshot.phases[phase];
  auto& transfers = problem.transfers;
  // A first equal to the transfer count passes and leaves an empty list for the scheduler to
  // judge.
  if (window.first > transfers.size()) {
    return std::unexpected(Error::msg("--exchange-replay-first-transfer is beyond the selected phase"));
  }
  transfers.erase(transfers.begin(), transfers.begin() + static_cast<std::ptrdiff_t>(window.first));
  // The limit counts from the transfers left after the skip: of 10 transfers, first 4 and limit 3
  // keep indices 4 to 6, while limit 20 keeps 4 to 9. The size test matters because resize would
  // otherwise append blank transfers.
  if (window.limit) {
    if (*window.limit == 0) return std::unexpected(Error::msg("--exchange-replay-transfer-limit must be nonzero"));
    if (*window.limit < transfers.size()) transfers.resize(static_cast<std::size_t>(*window.limit));
  }
  const std::uint32_t strategy =
      !streams ? kReplayGreedyStrategy : (streams->balanced ? kReplayBalancedStreamStrategy : kReplayStreamStrategy);
  // Without streams the greedy strategy runs with a word count of 0.
  auto run = zur_codegen::exchange::replay::schedule_exchange_problem_with_priority(
      snapshot.tile_count, problem, strategy, streams ? streams->words : 0);
  if (!run) return std::unexpected(zur_common::chain_of(run.error()));
  // The original phase number is kept, so the package still refers to the phase as the snapshot
  // numbers it.
  return build_physical_phase_replay(run->physical, phase, toolchain, runtime_source);
}

}  // namespace quorvel::exchange_stress
