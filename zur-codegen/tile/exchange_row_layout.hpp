// Where one tile's exchange rows of every phase lie in its exchange table.
// Rows equal once their address fields are cleared are stored once and
// shared; a row shared by several phases gets its address words rewritten
// before each use (a setup patch). Per-iteration tables of rows that change
// inside repeats follow in the table. Rows are called, so the table must end
// within executable SRAM; the caller checks that.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/tile/program/exchange_patch.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile {

// One phase's row as the tile calls it.
struct PlacedExchange {
  // As stored: for a shared row, the words of its first use.
  std::vector<std::uint32_t> words;
  // A multiple of 8.
  std::uint32_t address = 0;
  std::vector<ExchangePatch> patches;
  // Present when the row is shared by several phases and has address words.
  std::optional<ExchangeSetupPatch> setup;
  // 0 on a tile beyond the scheduled tiles.
  std::uint32_t base_value = 0;
  bool active = false;

  friend bool operator==(const PlacedExchange&, const PlacedExchange&) = default;
};

struct ExchangeRowLayout {
  // A later phase with an id already present replaces the earlier one.
  std::map<low::graph::ExchangePhaseId, PlacedExchange> placed;
  // End of the table, exclusive.
  std::uint32_t end = 0;

  friend bool operator==(const ExchangeRowLayout&, const ExchangeRowLayout&) = default;
};

// Lays out tile `tile`'s rows of every phase from `base` aligned up to 8. A
// tile at or beyond `scheduled_tiles` has one Return row, shared by every
// phase. With `check_data_conflicts`, a transfer of the tile whose data
// shares an SRAM element with its row fails the layout.
std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tile, std::uint16_t scheduled_tiles,
    std::uint32_t base, bool check_data_conflicts);

// The largest table size in bytes over tiles 0..tiles, each laid out from 0
// without the conflict check; 0 for no tiles.
std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const exchange::PhysicalExchangePhase> phases, std::uint16_t tiles, std::uint16_t scheduled_tiles);

// `PlacedExchange { words: [...], address: 376832, ... }`.
void write_debug(zur_common::DebugWriter& w, const PlacedExchange& placed);

}  // namespace zur_codegen::tile
