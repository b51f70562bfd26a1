// Decides per phase whether its transfers move as ordinary 32-bit words or
// with every available paired 64-bit alternative: both lists are scheduled
// and the paired one is kept only when it is strictly better.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// Without any paired alternative the ordinary list is optimised alone.
// Otherwise the ordinary and then the paired list are optimised; without
// compact streams (`stream_words` 0) the shorter horizon wins, with them
// the smaller (longest row, total row words, horizon). Ties keep the
// ordinary list. A list that cannot be scheduled loses; when both fail the
// ordinary list's error is returned. `phase` only labels the events.
std::expected<ScheduledPending, ExchangeLoweringError> select_transfer_widths(std::vector<PendingTransfer> transfers,
                                                                            const zur_exchange::Topology& topology,
                                                                            std::uint16_t tile_count,
                                                                            std::uint32_t phase,
                                                                            std::uint32_t stream_words);

}  // namespace zur_codegen::exchange
