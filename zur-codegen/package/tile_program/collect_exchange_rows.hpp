// The exchange rows a hand-written tile program calls, as address ranges:
// what a tile-program package must keep clear of data and code.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"

namespace zur_codegen::package::tile_program {

// Adds start -> end of the row of every exchange step, repeat bodies
// included; a start already present keeps the larger end. Invalid "exchange
// row size overflow" when a row's byte size does not fit 32 bits, "exchange
// row range overflow" when its end does not.
std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const tile::TileStep> steps);

}  // namespace zur_codegen::package::tile_program
