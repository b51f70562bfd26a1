// The placement of one tile: its requests served in order of first live step
// with storage reused once its lifetime ends, and when that leaves no room,
// the whole tile placed again from scratch largest first. Every step of a
// tile reads only shared, read-only data and owns its arena. The requests
// depend on the program alone, so they can be prepared once and placed at
// any offset and into any usable ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/allocate_requests.hpp"
#include "zur-codegen/place/allocation_analysis.hpp"
#include "zur-codegen/place/arena.hpp"
#include "zur-codegen/place/placement_error.hpp"
#include "zur-codegen/place/tile_share.hpp"

namespace zur_codegen::place {

struct TilePlacement {
  std::uint16_t tile = 0;
  AddressMap addresses;
  // The parts of the usable ranges nothing occupies, ascending; never any
  // part of the host exchange aperture.
  std::vector<memory::AddressRange> free_ranges;

  friend bool operator==(const TilePlacement&, const TilePlacement&) = default;
};

// A tile's requests in time order, ready for any number of placements.
struct PreparedTile {
  std::uint16_t tile = 0;
  std::vector<AllocationRequest> requests;

  friend bool operator==(const PreparedTile&, const PreparedTile&) = default;
};

// Overflow for a tile index beyond 16 bits, IteratedOverlap when two iterated
// inputs (or one input twice) use one storage, the errors of the requests
// otherwise.
std::expected<PreparedTile, PlacementError> prepare_tile(const low::LowProgram& program,
                                                         const AllocationAnalysis& analysis, const TileShare& share,
                                                         std::size_t tile);

// The passes over a prepared tile of `program`, whose share it was prepared
// from; the errors of the passes.
std::expected<TilePlacement, PlacementError> place_prepared_tile(const low::LowProgram& program,
                                                                 const TileShare& share, const PreparedTile& prepared,
                                                                 std::span<const memory::AddressRange> usable,
                                                                 std::uint32_t offset);

// prepare_tile, then place_prepared_tile: the errors of both, in that order.
std::expected<TilePlacement, PlacementError> place_tile(const low::LowProgram& program,
                                                        const AllocationAnalysis& analysis, const TileShare& share,
                                                        std::span<const memory::AddressRange> usable,
                                                        std::uint32_t offset, std::size_t tile);

}  // namespace zur_codegen::place
