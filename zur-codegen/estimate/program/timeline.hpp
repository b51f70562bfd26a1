// The timing of one region (the top-level body or a repeat body) as a
// bulk-synchronous program: what each tile works before the region's first
// exchange phase, the span from the start of its first phase to the end of
// its latest, what each tile has worked since, and the cycles of all its
// phases. Tile work always goes to the current list: `trailing` once the
// region has synchronised, `leading` before.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zur_codegen::estimate::program {

struct Timeline {
  // One entry per tile.
  std::vector<std::uint64_t> leading;
  // Absent until the region runs an exchange phase.
  std::optional<std::uint64_t> synchronized;
  // One entry per tile; all 0 while `synchronized` is absent.
  std::vector<std::uint64_t> trailing;
  // Every phase run in the region, repetitions included.
  std::uint64_t exchange_cycles = 0;

  // All zero, with no phase run.
  explicit Timeline(std::uint16_t tile_count);

  std::vector<std::uint64_t>& current() { return synchronized ? trailing : leading; }

  // max(leading) + synchronized + max(trailing), saturating.
  std::uint64_t time() const;
};

// The largest entry; 0 for an empty list.
std::uint64_t largest(const std::vector<std::uint64_t>& cycles);

}  // namespace zur_codegen::estimate::program
