// Loading a step's address into a register: an absolute address as an
// immediate, a repeat-relative one from the pointer's frame slot plus its
// offset.
#pragma once

#include <cstdint>
#include <expected>

#include "zur-codegen/emit/codegen_error.hpp"
#include "zur-codegen/emit/emission.hpp"
#include "zur-codegen/tile/program/tile_address.hpp"

namespace zur_codegen::emit {

std::expected<void, CodegenError> load_tile_address(Emission& emission, const StepContext& context, std::uint8_t reg,
                                                    const tile::TileAddress& address);

}  // namespace zur_codegen::emit
