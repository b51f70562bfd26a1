// One exchange phase as one tile runs it: the row it calls and where the row
// lies, the rewrites applied to the row before the call, and the exchange
// control register writes that precede it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/tile/program/exchange_patch.hpp"
#include "zur-codegen/tile/program/tile_address.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::tile::inline program {

// The step's cycle samples are those of the `TileStep` holding it.
struct ExchangeStep {
  // Ends with the Return word 0x43A00000.
  std::vector<std::uint32_t> words;
  // A multiple of 4 below 0x200000, like every call target.
  std::uint32_t address = 0;
  // Only inside a repeat body.
  std::vector<ExchangePatch> patches;
  // Present when the row is stored once for several phases of the tile.
  std::optional<ExchangeSetupPatch> setup;
  // The tile sends or receives in the phase.
  bool active = false;
  // The row begins with Sync 3 (0x41800003); the code then adds none.
  bool leading_sync = false;
  // Written to exchange control register 0xA4.
  std::uint32_t base_value = 0;
  // Written to 0xA7; 0 is written when absent.
  std::optional<TileAddress> relocated_base;
  // Leave 0xA4 and 0xA7 untouched; `relocated_base` is then absent.
  bool preserve_bases = false;
  // Further control register writes, which only hand-written programs set.
  std::optional<std::uint16_t> control_a0;
  std::optional<std::uint16_t> control_a1;
  // Written to 0xA3 when nonzero: 1 for a receiver reached before its pair
  // partner, 2 after it.
  std::uint8_t control_a3 = 0;
  std::optional<std::uint32_t> control_a6;

  friend bool operator==(const ExchangeStep&, const ExchangeStep&) = default;
};

// `ExchangeStep { words: [...], address: ..., ... }`, every field in order.
void write_debug(zur_common::DebugWriter& w, const ExchangeStep& step);

}  // namespace zur_codegen::tile::program
