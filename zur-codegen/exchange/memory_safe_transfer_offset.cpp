#include "zur-codegen/exchange/memory_safe_transfer_offset.hpp"

#include <algorithm>

#include "zur-common/checked.hpp"

namespace zur_codegen::exchange {

namespace {

// How much later the transfer must start so that none of its accesses at
// this timing overlaps a conflicting access already recorded.
std::uint32_t hazard_delay(std::span<const hazards::TileMemorySchedule> memory, const PendingTransfer& t,
                           const zur_exchange::PhaseTransferTiming& timing,
                           std::vector<ExchangeMemoryElement>& elements) {
  std::uint32_t delay = 0;
  if (auto end = memory[t.source_tile].writes.conflict_end(t.source_elements, timing.sender_start, timing.sender_end)) {
    delay = std::max(delay, zur_common::saturating_sub(*end, timing.sender_start));
  }
  const std::size_t n = std::min({t.destinations.size(), timing.receiver_pointers.size(),
                                  timing.receiver_pointer_ends.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const TransferDestination& d = t.destinations[i];
    assign_word_range_elements(d.address, t.words, elements);
    const std::uint32_t start = timing.receiver_pointers[i];
    if (auto end = memory[d.tile].reads.conflict_end(elements, start, timing.receiver_pointer_ends[i])) {
      delay = std::max(delay, zur_common::saturating_sub(*end, start));
    }
  }
  return delay;
}

}  // namespace

std::expected<std::uint32_t, ExchangeLoweringError> memory_safe_transfer_offset(
    zur_exchange::PhaseProgramBuilder& builder, std::span<const hazards::TileMemorySchedule> memory,
    const PendingTransfer& t, const EncodedTransfer& encoded, std::uint32_t not_before, bool incremental,
    PlacementScratch& scratch) {
  std::uint32_t candidate = not_before;
  while (true) {
    const auto offset =
        incremental ? builder.earliest_transfer_offset(t.source_tile, encoded.companions, encoded.receivers,
                                                       encoded.prepared, encoded.items, candidate)
                    : builder.earliest_transfer_offset_deferred(t.source_tile, encoded.companions, encoded.receivers,
                                                                encoded.prepared, encoded.items, candidate);
    if (!offset) return std::unexpected(ExchangeLoweringError::exchange(offset.error()));
    const auto timed = builder.transfer_timing_into(t.source_tile, encoded.receivers, encoded.prepared, *offset,
                                                    encoded.items, scratch.timing);
    if (!timed) return std::unexpected(ExchangeLoweringError::exchange(timed.error()));
    const std::uint32_t delay = hazard_delay(memory, t, scratch.timing, scratch.elements);
    // Both searches return an offset at which they stop when started there,
    // and the validating one has that offset staged already: a search begun
    // again at the offset would find it, time it and check its hazards
    // exactly as here, so a hazard-free offset is the answer.
    if (delay == 0) return *offset;
    const auto next = zur_common::checked_add(*offset, delay);
    if (!next) return std::unexpected(ExchangeLoweringError::overflow());
    candidate = *next;
  }
}

}  // namespace zur_codegen::exchange
