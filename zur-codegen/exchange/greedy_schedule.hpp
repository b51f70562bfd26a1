// The first complete schedule of a phase: the greedy list scheduler places,
// one at a time, the ready transfer of best priority at its earliest allowed
// cycle. Placement defers encodability checks; a schedule that then fails to
// encode because SENDPICP instructions cannot be aligned is rebuilt once
// with a check at every placement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/exchange/transfer_scheduler.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// One run of the list scheduler with `incremental` passed to every placement
// and stale keys found as `key_refresh` says; none when `ByTile` saw an
// endpoint become free earlier and gave up (see `KeyRefresh`). The result
// has its horizon set and is not encoded.
std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> materialize_greedy_schedule_refreshed(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental, KeyRefresh key_refresh, std::stop_token stop = {});

// One run of the list scheduler with `incremental` passed to every placement:
// refreshed by tile, and placed again refreshed at the top when that gave up.
// The result has its horizon set and is not encoded. A run asked to stop
// gives up with an `Invariant` error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority, bool incremental, std::stop_token stop = {});

// The deferred run, checked by encoding it once: the alignment failure is
// retried with incremental validation (two INFO events), any other encoding
// failure is returned as `Exchange`. `priority` selects the load model (see
// `load_model`). A large phase runs the incremental placement beside the
// deferred one (see `place_with_incremental_retry`).
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority);

}  // namespace zur_codegen::exchange
