// The optimised choices of one exchange phase, kept so that a later lowering
// of the same phase at other SRAM addresses can place the transfers again
// without searching: the width each transfer was scheduled with, the
// placement order, the address-free encoded rows the schedule produced, and
// a digest of the phase's address-free shape. Never modified once made;
// caches share it through `std::shared_ptr<const ScheduleRecipe>`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zur-codegen/exchange/exchange_item_width.hpp"

namespace zur_codegen::exchange::reuse {

struct ScheduleRecipe {
  // Per transfer, in transfer order: its width in the list that was scheduled.
  std::vector<ExchangeItemWidth> widths;
  // The schedule's placement order (transfer indices).
  std::vector<std::size_t> order;
  // Per tile: the encoded exchange row with its address fields cleared.
  std::vector<std::vector<std::uint32_t>> rows;
  // `schedule_fingerprint` of the phase the recipe was made for.
  std::uint64_t fingerprint = 0;

  friend bool operator==(const ScheduleRecipe&, const ScheduleRecipe&) = default;
};

}  // namespace zur_codegen::exchange::reuse
