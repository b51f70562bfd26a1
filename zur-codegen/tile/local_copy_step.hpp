// An on-tile copy as the call its tile program makes: the runtime copy
// routine `local_copy_call` chooses, reading the source and writing the
// destination at their placed addresses, or relative to a repeat pointer
// when an enclosing repeat iterates the shard.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "zur-codegen/kernel/materialize_kernel_run.hpp"
#include "zur-codegen/low/copy/copy_operation.hpp"
#include "zur-codegen/low/graph/block_value.hpp"
#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-codegen/tile/tile_lowering_error.hpp"

namespace zur_codegen::tile {

// A `Compute` step calling the routine with `operands` = [source] and
// `output` = the destination; its cycle samples are absent. Both shards
// must be placed with their offsets inside 32 bits and some routine must
// move the copy, else `InvalidLocalCopy` naming the source shard's tile
// (`tile` when `shards` lacks the source). A repeat-relative address past
// 32 bits is `Kernel(AddressOverflow)`.
std::expected<TileStep, TileLoweringError> local_copy_step(
    const low::copy::CopyOperation<low::graph::BlockValueId>& copy, std::span<const low::graph::BlockValue> shards,
    const std::map<low::graph::BlockValueId, std::uint32_t>& placed, const kernel::RepeatAddressMap& repeat,
    std::uint16_t tile);

}  // namespace zur_codegen::tile
