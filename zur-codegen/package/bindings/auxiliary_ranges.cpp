/*
 * Produces a list of address ranges for each device tile, indexed by physical id. Tiles start with
 * the defaults, and those the program uses then get the free ranges that placement left them.
 */
#include "zur-codegen/package/bindings/auxiliary_ranges.hpp"

namespace zur_codegen::package::bindings {

std::expected<std::vector<std::vector<memory::AddressRange>>, PackageBuildError> auxiliary_ranges(
    const low::LowProgram& program, const place::Placement& placement, const zur_exchange::Topology& topology,
    std::uint16_t tile_count, std::span<const memory::AddressRange> default_ranges) {
  std::vector<std::vector<memory::AddressRange>> ranges(
      tile_count, std::vector<memory::AddressRange>(default_ranges.begin(), default_ranges.end()));
  const std::uint16_t used = program.graph->tile_count;
  for (std::uint16_t logical = 0; logical < used; ++logical) {
    // Placement is indexed by logical tile and the result by physical tile. If logical 0 maps to
    // physical 5, `free_ranges[0]` goes to `ranges[5]`.
    auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(PackageBuildError(zur_exchange::ExchangeError::tile(logical)));
    if (*physical >= tile_count) {
      return std::unexpected(PackageBuildError::invalid("auxiliary range tile is outside the device"));
    }
    if (logical >= placement.free_ranges.size()) {
      return std::unexpected(PackageBuildError::invalid("placement has no free ranges for a program tile"));
    }
    // This replaces the defaults rather than adding to them, so an empty free list leaves the tile
    // with no ranges.
    ranges[*physical] = placement.free_ranges[logical];
  }
  return ranges;
}

}  // namespace zur_codegen::package::bindings
