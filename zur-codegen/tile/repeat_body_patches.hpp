// Whether the exchange rows of a repeat body can be patched once per
// iteration: the runtime reads word k of a patch table in iteration k, so
// every table must hold exactly one aligned word per iteration. Computed
// patches work for any count.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_codegen::tile {

// `InvalidRepeat` when an exchange step of `body` has a table patch whose
// length is not `count` or whose address is not a multiple of 4.
std::expected<void, TileLoweringError> check_repeat_body_patches(std::span<const TileStep> body, std::uint32_t count);

}  // namespace zur_codegen::tile
