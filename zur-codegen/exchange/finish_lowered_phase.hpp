// Turns a phase's finished schedule into the lowered phase later stages
// read: the encoded row of every tile (the inactive row for a tile that takes
// no part), its busy intervals, and for phases inside structured repeats the
// outgoing base of each sending tile and the row words that change from one
// iteration to the next. Every scheduled send must have been encoded as
// exactly one send group of its tile's row.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange {

// `transfers` is the scheduled list (positions are the activities' transfer
// indices) and `receive_bases` its receive bases; the schedule is consumed,
// its horizon (not the encoder's) becomes the phase's. Errors: the
// encoder's, as Exchange; a tile whose sends and send groups differ in
// number, IncompatibleRepeatRows ("send instruction groups do not match
// scheduled messages"); and those of the row patches (`tile_row_patches`)
// and iteration bases (`outgoing_iteration_bases`).
std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_lowered_phase(
    low::graph::ExchangePhaseId phase, std::uint16_t tile_count, std::span<const PendingTransfer> transfers,
    std::vector<std::uint32_t> receive_bases, MaterializedSchedule schedule, const place::Placement& placement,
    const RepeatInputs& repeat_inputs);

}  // namespace zur_codegen::exchange
