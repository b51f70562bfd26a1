// Turns one phase's prepared transfers into its final schedule: with a
// stream word count the balanced compact stream schedule as it is, otherwise
// the greedy list schedule improved by the alternative orders.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-exchange/topology.hpp"

namespace zur_codegen::exchange {

// `receive` is the transfers' receive configuration for `tile_count`; it is
// handed unchanged to every placement. `stream_words` 0 means no compact
// streams. Errors of the stream or greedy schedule are returned unchanged.
std::expected<OptimizedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const zur_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::uint16_t tile_count, std::uint32_t stream_words);

}  // namespace zur_codegen::exchange
