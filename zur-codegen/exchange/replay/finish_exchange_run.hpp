// Encodes a replayed phase's schedule into rows for every tile. Replayed
// problems carry no repeat structure, so unlike the build's phase finishing
// nothing is relocated or patched: rows stay as encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/replay/exchange_schedule_run.hpp"

namespace zur_codegen::exchange::replay {

// Errors: the encoder's failure as `Exchange`; an encoder horizon other than
// the schedule's as `Invariant`.
std::expected<ExchangeScheduleRun, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> receive_bases,
    OptimizedSchedule optimized);

}  // namespace zur_codegen::exchange::replay
