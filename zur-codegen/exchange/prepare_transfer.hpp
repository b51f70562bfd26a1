// Cuts one logical exchange into word transfers between absolute SRAM
// addresses: the longest runs that are contiguous in the source and in every
// destination at once, at most kMaxTransferWords words each. A cut in any
// destination cuts the transfer for all of them.
#pragma once

#include <expected>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/low/graph/exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement.hpp"

namespace zur_codegen::exchange {

// The exchange's transfers in source span order, one source address each,
// not yet given per-iteration addresses or coalesced. Errors: UnplacedShard,
// InvalidDestination (an `Alias` destination), Storage (a traversal's error,
// or WrongShard for a view whose shard entry has another id), SizeMismatch
// (no destination, or byte counts that differ), UnalignedPayload (a span
// that is not whole words at a word offset) and Overflow.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement, const low::graph::LogicalExchange& exchange);

}  // namespace zur_codegen::exchange
