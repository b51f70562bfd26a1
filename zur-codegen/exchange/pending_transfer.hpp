// One word transfer of a phase, ready to schedule: one sending tile, its
// first source address per repeat iteration, a word count and the
// (tile, address) pairs it lands at. Plain value, copied freely; addresses
// are absolute byte addresses in tile SRAM.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/exchange_item_width.hpp"
#include "zur-codegen/exchange/exchange_memory_element.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::exchange {

// The most words one encoded transfer moves.
inline constexpr std::uint32_t kMaxTransferWords = 4148;

struct TransferDestination {
  std::uint16_t tile = 0;
  // Where the first word lands.
  std::uint32_t address = 0;

  friend auto operator<=>(const TransferDestination&, const TransferDestination&) = default;
};

struct PendingTransfer {
  // In the logical exchange's destination order (a paired alternative may
  // reorder them).
  std::vector<TransferDestination> destinations;
  // The first source word per repeat iteration; one entry when the source is
  // not iterated, never empty.
  std::vector<std::uint32_t> source_addresses;
  // What `source_addresses` and `words` read, ascending and unique; kept in
  // step by `refresh_source_elements`.
  std::vector<ExchangeMemoryElement> source_elements;
  // The source tile's pair partner; Paired64 only.
  std::optional<std::uint16_t> paired_partner;
  // The shard read (a BlockValueId); a transfer read from a snapshot holds
  // its index in the phase instead.
  std::uint32_t source_shard = 0;
  // Offset of the first word in the source shard, first iteration.
  std::uint32_t source_offset = 0;
  // 1 to kMaxTransferWords.
  std::uint32_t words = 0;
  std::uint16_t source_tile = 0;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  // Recomputes `source_elements` from `source_addresses` and `words`.
  void refresh_source_elements();

  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

void write_debug(zur_common::DebugWriter& w, const TransferDestination& destination);
void write_debug(zur_common::DebugWriter& w, const PendingTransfer& transfer);

}  // namespace zur_codegen::exchange
