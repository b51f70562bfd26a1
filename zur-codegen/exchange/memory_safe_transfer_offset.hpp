// The earliest offset, not before a given cycle, at which the phase builder
// accepts a transfer and its payload accesses cause no memory hazard: no
// source read overlaps in time a write into one of its memory elements on
// the source tile, and no destination write overlaps a read of one of its
// elements on that destination tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/exchange/hazards/memory_history.hpp"
#include "zur-codegen/exchange/pending_transfer.hpp"
#include "zur-codegen/exchange/transfer_encoding.hpp"
#include "zur-exchange/phase_program_builder.hpp"

namespace zur_codegen::exchange {

// Working lists that one schedule's placements reuse, so that a placement
// allocates nothing for them once they have grown.
struct PlacementScratch {
  zur_exchange::PhaseTransferTiming timing;
  std::vector<ExchangeMemoryElement> elements;
};

// With `incremental` the builder also checks that the affected rows still
// encode at each candidate (spending its validation budget); otherwise the
// search is by timing alone. The builder's schedules are not changed. On
// success `scratch.timing` is the transfer's timing at the offset returned.
std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    zur_exchange::PhaseProgramBuilder& builder, std::span<const hazards::TileMemorySchedule> memory,
    const PendingTransfer& transfer, const EncodedTransfer& encoded, std::uint32_t not_before, bool incremental,
    PlacementScratch& scratch);

}  // namespace zur_codegen::exchange
