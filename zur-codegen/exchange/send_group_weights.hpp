// How many address words of its row each scheduled send was encoded into,
// per transfer: the k-th Send activity of a tile (by start, placement order
// among equal starts) is the k-th send group of the tile's row. Matching
// them is also the check that the encoder emitted exactly one group per
// scheduled send, repeated phase or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zur-codegen/exchange/exchange_activity.hpp"
#include "zur-codegen/exchange/exchange_lowering_error.hpp"
#include "zur-exchange/row_patching.hpp"

namespace zur_codegen::exchange {

// Per transfer index (`transfers` entries), the entry count of its send
// group; 0 for a transfer no tile sends. A tile whose Send activities and
// row groups differ in number is IncompatibleRepeatRows ("send instruction
// groups do not match scheduled messages"). Tiles past the shorter list are
// not compared.
std::expected<std::vector<std::uint64_t>, ExchangeLoweringError> send_group_weights(
    std::span<const std::vector<ExchangeActivity>> activities,
    std::span<const std::vector<zur_exchange::AddressGroup>> groups, std::size_t transfers);

}  // namespace zur_codegen::exchange
