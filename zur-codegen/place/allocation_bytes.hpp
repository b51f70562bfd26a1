// The storage an alias group needs: the largest storage size of its members,
// each with the group's tail bytes added.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_codegen::place {

// Storage when a member's size cannot be computed; Overflow when a sum passes
// 2^32 - 1 or the list is empty.
std::expected<std::uint32_t, PlacementError> allocation_bytes(const low::LowProgram& program,
                                                              std::span<const ShardIndex> shards, std::uint32_t tail);

}  // namespace zur_codegen::place
