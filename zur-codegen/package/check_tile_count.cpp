/*
 * Accepts or rejects a tile count against a fixed group size and the device's own topology.
 */
#include "zur-codegen/package/check_tile_count.hpp"

#include <fmt/format.h>

#include "zur-exchange/topology.hpp"

namespace zur_codegen::package {

std::expected<void, PackageBuildError> check_tile_count(std::uint32_t tile_count) {
  constexpr std::uint32_t kTileGroup = 64;
  const std::size_t device_tiles = zur_exchange::Topology::z600().tile_count();
  // Zero needs its own test because 0 % 64 is 0. 1472 passes as 23 groups, 100 fails the multiple
  // and 1536 the maximum.
  if (tile_count == 0 || tile_count % kTileGroup != 0 || tile_count > device_tiles) {
    return std::unexpected(PackageBuildError::invalid(
        fmt::format("tile count must be a nonzero multiple of {} and at most {}", kTileGroup, device_tiles)));
  }
  return {};
}

}  // namespace zur_codegen::package
