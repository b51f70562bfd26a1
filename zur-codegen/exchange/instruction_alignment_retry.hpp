// The one encoder failure a schedule is rebuilt for: a sender row whose
// SENDPICP instructions cannot be aligned. Placement defers encodability
// checks to keep it cheap; a schedule refused for this reason is placed once
// more with a check at every placement, which steers around it. Every road
// that places with deferred checks retries through here.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-exchange/exchange_error.hpp"

namespace zur_codegen::exchange {

// Phases of more transfers than this take tens of seconds to place at
// device scale.
inline constexpr std::size_t kWaitInLineTransfers = 100'000;

// The encoder's `Schedule` error "SENDPICP instruction alignment", bare or
// wrapped as `Exchange`.
bool is_instruction_alignment_failure(const zur_exchange::ExchangeError& error);
bool is_instruction_alignment_failure(const ExchangeLoweringError& error);

using ScheduleResult = std::expected<MaterializedSchedule, ExchangeLoweringError>;

// A placement with deferred checks, and whether its failure to align is one
// to retry.
struct DeferredPlacement {
  ScheduleResult schedule;
  bool retryable = true;
};

// The outcome of `deferred()` unless it failed to align and that failure is
// retryable; otherwise that of `incremental()`, success or error, between
// the INFO events "retrying exchange schedule with incremental
// instruction-alignment validation" (`transfers`) and "finished incremental
// instruction-alignment validation" (`transfers`, `elapsed_ms`, `success`).
// For a phase of more than 1,000 transfers the incremental placement races
// the deferred one on a thread beside it instead of following it: it is asked
// to stop (through its stop token) and dropped as soon as the deferred
// outcome is known to stand, so a phase whose deferred schedule does not
// encode is not placed twice in a row. With every thread beside the pool
// busy, a phase of more than `kWaitInLineTransfers` transfers waits for one;
// smaller phases, or a phase whose incremental placement got no thread
// before the deferred one failed, place one after the other.
ScheduleResult place_with_incremental_retry(std::size_t transfers, const std::function<DeferredPlacement()>& deferred,
                                            const std::function<ScheduleResult(std::stop_token)>& incremental);

}  // namespace zur_codegen::exchange
