// One exchange phase as the step its tile program takes: a call of the row
// the layout placed for the tile, with the row's setup patch, its base value
// and participation, its repeat patches inside a repeat body, and the
// relocated base when the phase's data moves with an iterated shard.
#pragma once

#include <expected>
#include <optional>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/tile/exchange_row_layout.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_codegen::tile {

// An `Exchange` step with no cycle samples, no further control register
// writes and no leading Sync 3 of its own. The repeat patches are kept only
// `in_repeat`. With a `relocation`, its shard must be bound to a relative
// address in `repeat` (else `InvalidRepeat`), and the relocated base is that
// address plus the relocation's offset (`Overflow` past 32 bits).
std::expected<TileStep, TileLoweringError> exchange_phase_step(const PlacedExchange& placed,
                                                               const std::optional<exchange::OutgoingBase>& relocation,
                                                               const kernel::RepeatAddressMap& repeat, bool in_repeat);

}  // namespace zur_codegen::tile
