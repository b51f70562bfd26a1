/*
 * Fills a physical phase's rows from optional encoded programs, giving tiles without one a fixed
 * one-word program, and writes phases and row patches out for debugging.
 */
#include "zur-codegen/exchange/physical_exchange_phase.hpp"

#include "zur-common/debug.hpp"

namespace zur_codegen::exchange {

std::vector<std::uint32_t> inactive_exchange_program() { return {0x43A00000u}; }

// Appends to both lists, so they have to be empty on entry for their indices to match rows.
// Present programs are moved out, leaving the caller's vectors moved-from.
void take_encoded_rows(std::vector<std::optional<std::vector<std::uint32_t>>>& rows, PhysicalExchangePhase& phase) {
  phase.active_tiles.reserve(rows.size());
  phase.rows.reserve(rows.size());
  for (auto& row : rows) {
    // Recorded separately because an inactive tile gets a program too.
    phase.active_tiles.push_back(row.has_value());
    phase.rows.push_back(row ? std::move(*row) : inactive_exchange_program());
  }
}

void write_debug(zur_common::DebugWriter& w, const ExchangeRowPatch& patch) {
  w.record("ExchangeRowPatch").field("word", patch.word).field("values", patch.values).finish();
}

void write_debug(zur_common::DebugWriter& w, const PhysicalExchangePhase& p) {
  w.record("PhysicalExchangePhase")
      .field("phase", p.phase)
      .field("horizon", p.horizon)
      .field("active_tiles", p.active_tiles)
      .field("rows", p.rows)
      .field("receive_bases", p.receive_bases)
      .field("tile_cycles", p.tile_cycles)
      .field("activities", p.activities)
      .field("row_patches", p.row_patches)
      .field("outgoing_bases", p.outgoing_bases)
      .finish();
}

}  // namespace zur_codegen::exchange
