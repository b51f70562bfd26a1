// Schedules one phase of an exchange-schedule snapshot on its own, on the
// leading tiles of the Z600 topology, with a chosen strategy: the way to
// compare scheduling strategies on a build's real exchange input without
// rebuilding the program.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/replay/exchange_schedule_run.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange::replay {

// Strategies 0 to 4: the greedy list schedule with that priority rule, then
// its improvement search. 5: compact streams of `stream_words`-word chunks;
// 6: the same, balanced over the endpoint tiles; above 6: as 5.
// The schedule of one strategy (numbers as below) for a problem already
// converted; the stream strategies report "compact-streams" with no
// improvement iterations and their own horizon as the initial one.
// InvalidSnapshot for a stream strategy with 0 stream words.
std::expected<OptimizedSchedule, ExchangeLoweringError> schedule_with_strategy(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::uint32_t strategy, std::uint32_t stream_words);

// Errors: InvalidSnapshot for a tile count outside 1..1472 and for a stream
// strategy with 0 stream words; every other error unchanged from the stage
// that raised it (the topology's as `Exchange`).
std::expected<ExchangeScheduleRun, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, std::uint32_t strategy,
    std::uint32_t stream_words);

}  // namespace zur_codegen::exchange::replay
