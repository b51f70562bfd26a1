/*
 * Builds a counter binding by walking the logical tiles in ascending order, giving each one a
 * slice at the shared address.
 */
#include "zur-codegen/package/bindings/cycle_binding.hpp"

#include <utility>

namespace zur_codegen::package::bindings {

std::expected<zur_package::Binding, PackageBuildError> cycle_binding(std::string name, std::uint32_t address,
                                                                     std::uint16_t tile_count,
                                                                     const zur_exchange::Topology& topology) {
  constexpr std::uint64_t kCounterBytes = 4;
  zur_package::Binding result{std::move(name), "u32", {tile_count}, {}};
  result.slices.reserve(tile_count);
  for (std::uint16_t logical = 0; logical < tile_count; ++logical) {
    auto tile = topology.physical(logical);
    if (!tile) return std::unexpected(PackageBuildError::invalid("counter binding tile is not in the topology"));
    // The 64-bit constant widens the product. Logical tile 3 sits at host offset 12 whatever
    // physical tile it maps to, so host order stays independent of the topology.
    result.slices.push_back(zur_package::RegionSlice{*tile, address, kCounterBytes * logical, kCounterBytes});
  }
  return result;
}

}  // namespace zur_codegen::package::bindings
