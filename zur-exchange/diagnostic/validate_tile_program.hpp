// Proof that an encoded row does what its phase schedule asked for: the same
// horizon, exactly the scheduled incoming controls at their cycles, and sends
// that tile every scheduled message and nothing else.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-exchange/diagnostic/plan_program_diagnostic.hpp"
#include "zur-exchange/exchange_error.hpp"
#include "zur-exchange/tile_program_schedule.hpp"

namespace zur_exchange::diagnostic {

// `tile` only names the tile in the log event of a control mismatch.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::uint16_t tile,
                                                                         const TileProgramSchedule& schedule,
                                                                         std::span<const std::uint32_t> words);

}  // namespace zur_exchange::diagnostic
