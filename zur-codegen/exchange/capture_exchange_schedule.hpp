// The exchange-schedule snapshot of a placed program, taken without
// scheduling or encoding anything: every phase's prepared (and coalesced)
// transfers, all of width Word32, with a readable label and a traffic
// summary per phase. Used to study or replay a build's exchange input
// elsewhere.
#pragma once

#include <expected>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange {

// One problem per exchange phase in phase order, and a label and a traffic
// map (possibly empty) keyed by every phase id. Phases are prepared on the
// data-parallel pool; labels and traffic are counted on the calling thread.
// Errors: those of `repeat_inputs` and `prepare_phase` unchanged (which one,
// when several phases fail, is not fixed), then the first traffic failure in
// phase order. Nothing partial is returned.
std::expected<ExchangeScheduleSnapshot, ExchangeLoweringError> capture_exchange_schedule(
    const low::LowProgram& program, const place::Placement& placement);

}  // namespace zur_codegen::exchange
