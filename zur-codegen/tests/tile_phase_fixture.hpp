// Hand-made lowered exchange phases for the tile back end's tests, which
// need rows and base values without running the exchange scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"

namespace tile_test {

// Phase `id` of `tiles` tiles in which every tile takes part and runs `row`;
// tile t's receive base is 0x100 + id, every tile takes 10 cycles, and no
// tile has activities, patches or an outgoing base.
inline zur_codegen::exchange::PhysicalExchangePhase uniform_phase(std::uint32_t id, const std::vector<std::uint32_t>& row,
                                                                  std::uint16_t tiles = 1) {
  zur_codegen::exchange::PhysicalExchangePhase p;
  p.phase = zur_codegen::low::graph::ExchangePhaseId{id};
  p.active_tiles.assign(tiles, true);
  p.rows.assign(tiles, row);
  p.receive_bases.assign(tiles, 0x100 + id);
  p.tile_cycles.assign(tiles, 10);
  p.activities.assign(tiles, {});
  p.row_patches.assign(tiles, {});
  p.outgoing_bases.assign(tiles, std::nullopt);
  return p;
}

}  // namespace tile_test
