// The encoded exchange rows of a schedule with every address field cleared,
// one word list per tile: two schedules whose rows differ at most in
// addresses give equal lists, which is what lets a replayed schedule be
// accepted in place of a fresh optimisation.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"

namespace zur_codegen::exchange::reuse {

// A tile without a row counts as the inactive exchange row. A builder that
// cannot finish is returned as `Exchange` with its error.
std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule);

}  // namespace zur_codegen::exchange::reuse
