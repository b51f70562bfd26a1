// Whether a transfer of a tile in an exchange phase reads or writes an SRAM
// element that also holds the tile's own exchange row: the row would then be
// overwritten or read while it runs. The row is decoded first, so a row that
// does not decode is refused whatever its address.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"

namespace zur_codegen::tile {

// The first of the tile's activities, in activity order, whose data
// [address, address + 4 × words) shares an element with the row laid out at
// `row_address`; none when no activity does. A tile beyond the phase's rows
// or activities is `DiagnosticTile`; a row that does not decode is `Exchange`.
std::expected<std::optional<exchange::ExchangeActivity>, exchange::ExchangeLoweringError> first_row_data_conflict(
    const exchange::PhysicalExchangePhase& phase, std::uint16_t tile, std::uint32_t row_address);

}  // namespace zur_codegen::tile
