// The tile steps the stress packages are written in: an exchange row at its
// address, and a call of a runtime routine with its operands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zur-codegen/tile/program/tile_program.hpp"

namespace quorvel::exchange_stress {

// `words` at `address`; `active` when the tile sends or receives in the phase.
zur_codegen::tile::TileStep exchange_row_step(std::vector<std::uint32_t> words, std::uint32_t address, bool active);

zur_codegen::tile::TileStep routine_step(std::string symbol, std::vector<zur_codegen::tile::TileAddress> operands,
                                   std::vector<std::uint32_t> arguments, zur_codegen::tile::TileAddress output);

}  // namespace quorvel::exchange_stress
