// One placement pass over a tile's sorted requests: before each request the
// free ranges are refreshed (storage whose lifetime ended is released, or in
// the size-ordered retry everything live at the same time is cut out), the
// memory elements of placed conflicting storage are forbidden, and the fit
// rule picks the range. Every shard of a placed group gets its address.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>

#include "zur-codegen/low/graph/ids.hpp"
#include "zur-codegen/low/graph/tile_graph.hpp"
#include "zur-codegen/place/allocation_request.hpp"
#include "zur-codegen/place/arena.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/tile_share.hpp"

namespace zur_codegen::place {

using AddressMap = std::map<low::graph::BlockValueId, std::uint32_t>;

// OutOfMemory (logged first) for a request that fits nowhere, Overflow for an
// address past 32 bits; the arena and `addresses` are then partly filled.
std::expected<void, PlacementError> allocate_requests(const low::graph::TileGraph& graph, std::uint16_t tile,
                                                      std::span<const AllocationRequest> requests,
                                                      const TileAliasGroups& alias_groups, Arena& arena,
                                                      AddressMap& addresses);

}  // namespace zur_codegen::place
