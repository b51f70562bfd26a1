// The compact stream schedule of a phase: every stream of transfers with one
// endpoint signature is cut into chunks of a fixed number of words and the
// chunks are placed wave by wave (`stream_wave_order`), optionally balanced
// over the endpoint tiles. One placement of a fixed order replaces the list
// scheduler and its improvement search.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange::replay {

// Places the stream order with deferred checks; a schedule refused for
// SENDPICP instruction alignment is placed once more with incremental
// validation and that result is returned. Any other placement error is
// returned unchanged. `stream_words` is not 0.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_stream_schedule(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t stream_words, bool balance);

}  // namespace zur_codegen::exchange::replay
