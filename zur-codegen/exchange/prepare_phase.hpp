// Prepares every logical exchange of one phase on the data-parallel pool,
// gives a source that a structured repeat iterates one address per
// iteration, and coalesces the result. The list depends only on the
// program, the placement and the phase, never on the thread count.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange {

// The phase's transfers in exchange order, coalesced. An exchange that fails
// is logged at ERROR ("failed to prepare logical exchange transfer") and
// fails the phase with its error; which error is returned when several fail
// is not fixed. A repeated source whose block shards are unplaced is
// UnplacedShard; one whose first block does not sit at the source's own
// address is IncompatibleRepeatRows ("argument address differs from its
// first sequence member").
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_phase(
    const low::LowProgram& program, const place::Placement& placement, const low::graph::ExchangePhase& phase,
    const RepeatInputs& repeat_inputs);

}  // namespace zur_codegen::exchange
