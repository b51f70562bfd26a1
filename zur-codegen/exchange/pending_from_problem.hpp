// The transfers of one snapshot problem made schedulable again. A snapshot
// may come from anywhere, so every value is checked first, and a refusal
// names the phase and the transfer.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_schedule_snapshot.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"

namespace zur_codegen::exchange {

// One transfer per snapshot transfer, in order, its index standing in for
// the source shard. Errors: InvalidSnapshot for a value the scheduler cannot
// take (a tile outside 0..tile_count, a bad word count, misaligned
// addresses, a bad destination, a paired partner outside the program),
// Overflow for an address range past 2^32, Exchange for a source without a
// Z600 pair partner.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> pending_from_problem(
    const ExchangeScheduleProblem& problem, std::uint16_t tile_count);

}  // namespace zur_codegen::exchange
