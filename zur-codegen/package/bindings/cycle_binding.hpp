// A per-tile u32 counter as a host binding: one 4-byte slice per logical
// tile, all at one tile address, laid out in the host buffer in logical tile
// order. Profiled packages bind their start- and end-cycle counters this way.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "zur-codegen/package/package_build_error.hpp"
#include "zur-exchange/topology.hpp"
#include "zur-package/application.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::bindings {

// The counters the runtime keeps behind the completion word.
inline constexpr std::uint32_t PROFILE_START_CYCLE_ADDRESS = zur_package::RUNTIME_STATE.start + 4;
inline constexpr std::uint32_t PROFILE_END_CYCLE_ADDRESS = zur_package::RUNTIME_STATE.start + 8;

// Precision "u32", shape [tile_count]; slice i is logical tile i's counter on
// its physical tile at host offset 4 * i. The topology a program was built
// for holds every tile of it, so a missing tile is an internal fault,
// reported as Invalid "counter binding tile is not in the topology".
std::expected<zur_package::Binding, PackageBuildError> cycle_binding(std::string name, std::uint32_t address,
                                                                     std::uint16_t tile_count,
                                                                     const zur_exchange::Topology& topology);

}  // namespace zur_codegen::package::bindings
