/*
 * Walks a tile's row word by word, laying the plan words end to end on a phase clock that starts
 * at 0, and scans such a row for paired sources. Both functions only read memory and give nullopt
 * for a row they cannot follow to its Return.
 */
#include "zur-sim/device/fabric/row_decode.hpp"

#include "zur-sim/device/instruction.hpp"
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
    // Summed in 64 bits so that running past the 32-bit clock is noticed instead of wrapping.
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

std::optional<bool> row_issues_paired_source(const TileMemory& memory, std::uint32_t pc) {
  // An unreadable first word falls through to decode_plan_row, which gives nullopt for it.
  if (const std::optional<std::uint32_t> word = memory.load32(pc)) {
    const Instruction call = decode(*word);
    if (call.family == Family::Call) {
      if (call.value % 4 != 0 || call.value >= kTargetLimit) return std::nullopt;
      pc = call.value;
    }
  }
  const auto row = decode_plan_row(memory, pc);
  if (!row) return std::nullopt;
  for (const RowInstruction& i : *row) {
    // A SENDPICP carries its Xpic control in `first`, as a standalone control does.
    const std::optional<ReceiveControl>& c = i.word.first;
    // A teardown that carries the paired bit (0x2640) does not count as a paired source, while a
    // value such as 0x2005 does.
    if (c && c->xpic && (c->value & kPairedSourceBit) != 0 && (c->value & ~kPairedSourceBit) != kMuxNone) return true;
  }
  return false;
}

}  // namespace zur_sim::device::fabric
