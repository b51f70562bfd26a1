// A tile's exchange row read back from its SRAM as the fabric runs it: each
// plan word with its address, the phase cycles it occupies and the fields it
// carries, up to and including the Return. The fast engine plans a phase from
// these; a row holding anything but plan words is left to the cycle-stepped
// reference engine, which executes such words as tile code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-sim/device/fabric/plan_word.hpp"
#include "zur-sim/device/tile.hpp"

namespace zur_sim::device::fabric {

struct RowInstruction {
  PlanWord word;
  std::uint32_t address = 0;
  // 2 for a SENDPICP, else 1.
  std::uint32_t word_count = 1;
  // Phase cycles [start_cycle, end_cycle); both equal for words of no cycles.
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

// Rows longer than this are not planned (the reference engine takes them).
inline constexpr std::uint32_t kMaxPlannedRowWords = 1u << 16;

// The row from `pc` to its first Return; nullopt when a word before it is not
// a plan word or a sync, when the row leaves the executable regions or SRAM,
// when the phase clock overflows, or when no Return comes within
// kMaxPlannedRowWords words.
std::optional<std::vector<RowInstruction>> decode_plan_row(const TileMemory& memory, std::uint32_t pc);

// Whether the row a tile runs in this phase issues a PairedSource anywhere,
// read from the supervisor's `pc` (through the call into the row that
// generated code starts with); nullopt when the row cannot be decoded. A late
// tile takes paired items by itself only when its partner's row has none.
std::optional<bool> row_issues_paired_source(const TileMemory& memory, std::uint32_t pc);

}  // namespace zur_sim::device::fabric
