#include "zur-sim/device/fabric/row_decode.hpp"

#include "zur-sim/device/tile_execution.hpp"

namespace zur_sim::device::fabric {

std::optional<std::vector<RowInstruction>> decode_plan_row(const TileMemory& memory, std::uint32_t pc) {
  std::vector<RowInstruction> row;
  std::uint64_t cycle = 0;
  for (std::uint32_t words = 0; words < kMaxPlannedRowWords;) {
    const std::optional<std::uint32_t> word = memory.load32(pc);
    if (!word || !executable_address(pc)) return std::nullopt;
    // The second word is read as the reference engine reads it: missing
    // memory reads as zero.
    const std::uint32_t second = memory.load32(pc + 4).value_or(0);
    const PlanWord p = decode_plan_word(*word, second);
    if (p.kind == PlanKind::Other) return std::nullopt;
    const std::uint32_t count = p.kind == PlanKind::SendPicPair ? 2 : 1;
    const std::uint64_t end = cycle + p.cycles;
    if (end > UINT32_MAX) return std::nullopt;
    row.push_back(RowInstruction{p, pc, count, static_cast<std::uint32_t>(cycle), static_cast<std::uint32_t>(end)});
    if (p.kind == PlanKind::Return) return row;
    cycle = end;
    pc += 4 * count;
    words += count;
  }
  return std::nullopt;
}

}  // namespace zur_sim::device::fabric
