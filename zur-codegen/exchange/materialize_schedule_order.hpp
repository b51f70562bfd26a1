// Places a whole given order of a phase's transfers, each at its earliest
// allowed cycle, and checks once that the result encodes. The alternative
// orders, the compact streams and the reuse cache turn their orders into
// schedules through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// The order must hold every transfer once, after all its predecessors: a
// wrong length is refused as `Overflow`, a repeated, unknown or premature
// index as `Invariant`. A schedule that does not encode is refused as
// `Exchange` with the builder's error unchanged. A placement asked to stop
// gives up with an `Invariant` error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::span<const std::size_t> order, bool incremental, std::stop_token stop = {});

}  // namespace zur_codegen::exchange
