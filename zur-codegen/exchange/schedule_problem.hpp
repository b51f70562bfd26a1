// The snapshot form of one exchange phase's transfer list: per transfer its
// sending tile, source addresses, destinations, word count and width, in
// list order. Memory elements, pair partners and source shards stay behind:
// a snapshot problem holds only what a schedule can be rebuilt from.
#pragma once

#include <span>

#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/low/graph/ids.hpp"

namespace zur_codegen::exchange {

// The problem of `phase` holding `transfers` in order; cannot fail.
ExchangeScheduleProblem schedule_problem(low::graph::ExchangePhaseId phase, std::span<const PendingTransfer> transfers);

}  // namespace zur_codegen::exchange
