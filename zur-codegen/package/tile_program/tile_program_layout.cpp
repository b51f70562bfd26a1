/*
 * Builds the memory map that all tiles of the package share. The runtime and the fixed regions are
 * reserved first, then the ranges of every tile are collected, extended by the aperture copies and
 * merged into the same map. One address range therefore counts as taken for all tiles as soon as a
 * single tile uses it. The map, the data pieces and the programs are returned together, and the
 * first error ends the layout.
 */
#include "zur-codegen/package/tile_program/tile_program_layout.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "zur-codegen/package/protect_executable_elements.hpp"
#include "zur-codegen/package/reserve_linked_image.hpp"
#include "zur-codegen/package/tile_program/aperture_copies.hpp"
#include "zur-codegen/package/tile_program/tile_ranges.hpp"
#include "zur-common/checked.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::tile_program {

namespace {

std::expected<void, PackageBuildError> reserve_fixed_regions(memory::TileMemoryMap& map,
                                                             std::span<const zur_elf::LinkedSegment> runtime) {
  if (auto reserved = reserve_linked_image(map, runtime, "linked runtime"); !reserved) return reserved;
  std::vector<memory::AddressRange> code;
  for (const zur_elf::LinkedSegment& segment : runtime) {
    // reserve_linked_image has checked that every segment's end fits.
    code.emplace_back(segment.address, segment.address + static_cast<std::uint32_t>(segment.size));
  }
  if (auto guarded = protect_executable_elements(map, code); !guarded) return guarded;
  for (const auto& [name, region] : {std::pair{"host exchange aperture", zur_package::HOST_EXCHANGE_APERTURE},
                                     std::pair{"runtime state", zur_package::RUNTIME_STATE}}) {
    if (auto reserved = map.reserve(name, region.start, region.end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  return {};
}

// Reserves every tile's data and rows, and the free rest of each executable
// element they touch.
std::expected<void, PackageBuildError> reserve_hand_made_ranges(memory::TileMemoryMap& map, const TileRanges& ranges) {
  using zur_package::EXECUTABLE_ELEMENT_SIZE;
  // Tiles may use the same addresses as each other, but the map is common to all, so their ranges
  // are merged before any is reserved. Data at 0x100..0x180 on one tile and 0x140..0x200 on
  // another becomes one reservation, 0x100..0x200.
  std::vector<memory::AddressRange> all;
  for (const auto& tile : ranges.data) all.insert(all.end(), tile.begin(), tile.end());
  for (const auto& tile : ranges.rows) all.insert(all.end(), tile.begin(), tile.end());
  const std::vector<memory::AddressRange> merged = memory::merge_ranges(std::move(all));
  for (const auto& [start, end] : merged) {
    if (start == end) continue;
    if (auto reserved = map.reserve("tile-local data or exchange rows", start, end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  // A second pass, because filling an element while the first pass still ran could take addresses
  // that a later data range or row needs.
  for (const auto& [start, end] : merged) {
    // Only the part below EXECUTABLE_END needs its elements filled. A range that lies wholly above
    // it, or is empty, is skipped by the next test.
    const std::uint32_t executable_end = std::min(end, zur_package::EXECUTABLE_END);
    if (start >= executable_end) continue;
    // The range is widened to whole elements. With an element size of 100, 250..310 would give low
    // 200 and high 400; the outer remainder keeps an end of 300 at 300 instead of moving it to
    // 400.
    const std::uint32_t low = start - start % EXECUTABLE_ELEMENT_SIZE;
    // Below EXECUTABLE_END, itself a multiple of the element size: rounding up cannot overflow.
    const std::uint32_t high =
        executable_end + (EXECUTABLE_ELEMENT_SIZE - executable_end % EXECUTABLE_ELEMENT_SIZE) % EXECUTABLE_ELEMENT_SIZE;
    // Only what is still free gets reserved, so the data itself is left out, and a second range in
    // the same element finds nothing more to fill.
    for (const auto& [free_start, free_end] : map.free_ranges(low, high)) {
      if (auto reserved = map.reserve("tile data memory elements", free_start, free_end); !reserved) {
        return std::unexpected(PackageBuildError(reserved.error()));
      }
    }
  }
  return {};
}

}  // namespace

std::expected<TileProgramLayout, PackageBuildError> lay_out_tile_programs(
    std::span<const zur_elf::LinkedSegment> runtime, std::vector<tile::TileProgram> programs, ApertureSplit data) {
  // Only `data.local` and the programs are moved out here; `data.blocks` is still needed for the
  // aperture copies.
  TileProgramLayout layout{memory::TileMemoryMap{}, std::move(data.local), std::move(programs)};
  if (auto reserved = reserve_fixed_regions(layout.map, runtime); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  auto ranges = collect_tile_ranges(layout.programs, layout.local);
  if (!ranges) return std::unexpected(std::move(ranges.error()));
  // This has to come before the hand-made ranges are reserved, since the staging copies must be in
  // the map as well.
  if (auto copies = add_aperture_copies(layout.programs, layout.local, *ranges, data.blocks); !copies) {
    return std::unexpected(std::move(copies.error()));
  }
  if (auto reserved = reserve_hand_made_ranges(layout.map, *ranges); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  return layout;
}

}  // namespace zur_codegen::package::tile_program
