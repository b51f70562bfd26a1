// The storage requests of one tile: first one per iterated repeat input, its
// blocks side by side at a common stride, then one per other alias group of
// the tile that some work touches, by ascending root. Groups nothing touches
// get no request and so no address. The placement profile rebuilds the same
// list to label what it finds at each address.
#pragma once

#include <expected>
#include <set>
#include <span>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/allocation_request.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/tile_share.hpp"

namespace zur_codegen::place {

// `iterated`: the tile's iterated inputs in analysis order; `iterated_roots`:
// the roots of all their blocks; `alias_groups`: the tile's groups. Storage
// for a size that cannot be computed; Overflow for sizes, strides or counts
// beyond 32 bits and for an iterated alignment that is not a power of two.
std::expected<std::vector<AllocationRequest>, PlacementError> allocation_requests(
    const low::LowProgram& program, std::span<const IteratedGroup* const> iterated,
    const std::set<ShardIndex>& iterated_roots, const TileAliasGroups& alias_groups,
    const AllocationAnalysis& analysis);

}  // namespace zur_codegen::place
