/*
 * Rebuilds a schedule from a stored recipe and checks that it still encodes the same way.
 * `replay_recipe` does the work and keeps two outcomes apart: an error when a step fails, an empty
 * optional when the recipe does not fit. `taken_replay` screens the recipe first and folds both
 * outcomes into an empty result, so its caller has a single fallback.
 */
#include "zur-codegen/exchange/reuse/replay_recipe.hpp"

#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/instruction_alignment_retry.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/paired_transfer_alternatives.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/reuse/normalized_rows.hpp"
#include "zur-codegen/exchange/reuse/selection_journal.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange::reuse {

namespace {

constexpr const char* kReuseTarget = "zur_codegen::exchange::reuse";

}  // namespace

std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> replay_recipe(
    const ScheduleRecipe& recipe, const zur_exchange::Topology& topology, std::span<const PendingTransfer> pending,
    std::uint16_t tile_count) {
  // The loop below reads `recipe.widths[i]` for each pending transfer, so the counts must match.
  if (recipe.widths.size() != pending.size()) return std::nullopt;

  auto alternatives = paired_transfer_alternatives(pending, topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));

  std::vector<PendingTransfer> transfers;
  transfers.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // Any width other than `Word32` asks for the paired form. One transfer without that form gives
    // up the whole replay, since the recipe's rows could not be trusted to describe a mix of other
    // widths.
    if (recipe.widths[i] == ExchangeItemWidth::Word32) {
      transfers.push_back(pending[i]);
    } else if ((*alternatives)[i]) {
      transfers.push_back(*(*alternatives)[i]);
    } else {
      return std::nullopt;
    }
  }

  // Derived from the transfers at their final widths, not from `pending`, as is the scheduling
  // problem.
  auto receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));
  const SchedulingProblem problem(transfers, tile_count);
  // Both attempts below place the recipe's order and differ in the incremental flag and the stop
  // token. The first gets an empty token, which can never request a stop.
  const auto place = [&](bool incremental, std::stop_token stop) {
    return materialize_schedule_order(topology, problem, receive->receive_bases, receive->receive_counts,
                                      recipe.order, incremental, stop);
  };
  auto schedule = place_with_incremental_retry(
      transfers.size(), [&] { return DeferredPlacement{place(false, {})}; },
      [&](std::stop_token stop) { return place(true, stop); });
  if (!schedule) return std::unexpected(std::move(schedule.error()));

  auto rows = normalized_rows(*schedule);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Address fields are cleared on both sides, so moved data passes, while a difference in any
  // other field or in the number of tiles rejects the replay.
  if (*rows != recipe.rows) return std::nullopt;

  // Horizon and lower bound are read before the return statement moves the schedule and the
  // transfers.
  const std::uint32_t horizon = schedule->horizon;
  const std::uint32_t lower_bound = endpoint_work_lower_bound(transfers, tile_count);
  return ScheduledPending{std::move(transfers), std::move(*receive), std::move(*schedule), kReusedSchedule, 0,
                          horizon, lower_bound};
}

std::optional<ScheduledPending> taken_replay(const ScheduleRecipe* recipe, std::uint64_t fingerprint,
                                             const zur_exchange::Topology& topology,
                                             std::span<const PendingTransfer> pending, std::uint16_t tile_count,
                                             std::uint32_t phase_index) {
  // This test must also turn away a null recipe, because the next line dereferences it.
  if (!replay_fits(recipe, fingerprint, pending.size())) return std::nullopt;
  auto replayed = replay_recipe(*recipe, topology, pending, tile_count);
  // A failed replay is not fatal: `select` goes on to optimise the phase, so the error is logged
  // and dropped.
  if (!replayed) {
    ZUR_LOG(Debug, kReuseTarget, "exchange choices require reoptimization after placement",
            zur_common::log::field("phase", phase_index),
            zur_common::log::field("error", replayed.error().message()));
    return std::nullopt;
  }
  // Success of the outer `expected` can still hold an empty optional, for a recipe that did not
  // fit or whose rows differed. That case is returned without a log line.
  if (*replayed) {
    ZUR_LOG(Info, kReuseTarget, "reused exchange optimization after validating relocated rows",
            zur_common::log::field("phase", phase_index));
  }
  return std::move(*replayed);
}

}  // namespace zur_codegen::exchange::reuse
