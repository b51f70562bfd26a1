// Optimises a phase whose transfer list the caller hands over, and keeps the
// list with its receive configuration beside the schedule, so that the
// schedule's transfer indices can always be resolved.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// Errors of the receive configuration and of the optimisation are returned
// unchanged; the transfers are dropped with them.
std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const zur_exchange::Topology& topology,
                                                                            std::vector<PendingTransfer> transfers,
                                                                            std::uint16_t tile_count,
                                                                            std::uint32_t stream_words);

}  // namespace zur_codegen::exchange
