// Where package assembly meets cycle profiling: the sample area every tile
// stores its counters in, the start and end words of every run handed to
// code emission, the instrumentation of each tile's program (during code
// sizing, where the plan is dropped, and when the final code is prepared)
// and the tile plans the package keeps. Without profiling each of these is
// nothing, and the tile programs stay as lowered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/low/low_program.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-codegen/tile/program/tile_program.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::assembly {

// The "cycle profile samples" area, the same on every tile.
struct ProfileSamples {
  // Counter 0's address; none without profiling.
  std::optional<std::uint32_t> base;
  // 4 x the counters of the busiest tile; 0 without profiling.
  std::uint32_t bytes = 0;
};

// With profiling, room for max(the most profile steps of any logical tile,
// the graph's exchange phases, the steps of a tile without work) + 1
// counters, allocated between 0x80000 and the end of host data. `Integer`
// when the counters do not fit u32, Invalid "profile storage size overflow"
// beyond 0x3FFFFFFF counters, Invalid with the map's text when no range
// fits.
std::expected<ProfileSamples, PackageBuildError> allocate_profile_samples(const low::LowProgram& program,
                                                                          bool profiling,
                                                                          memory::TileMemoryMap& map);

// The cycle-sample words code emission stores at the start and end of every
// run: the profile start-cycle and end-cycle words with profiling, none
// without.
struct CycleSampleAddresses {
  std::optional<std::uint32_t> start;
  std::optional<std::uint32_t> end;
};
CycleSampleAddresses cycle_sample_addresses(bool profiling);

// What each tile's program is instrumented with.
struct ProfileInstrumentation {
  const low::LowProgram* program = nullptr;
  // The exchange phases the tile programs were lowered with.
  std::span<const exchange::PhysicalExchangePhase> phases;
  // The samples' base; nothing is instrumented without one.
  std::optional<std::uint32_t> base;
};

// The plan of physical tile `physical` running logical tile `logical`, its
// program's sample fields set; none without profiling. `Integer` when the
// physical tile does not fit u32.
std::expected<std::optional<zur_package::TileProfilePlan>, PackageBuildError> instrument_tile_program(
    const ProfileInstrumentation& profiling, std::uint16_t logical, std::size_t physical, tile::TileProgram& program);

// The plans with at least one step, in the given (physical tile) order.
std::vector<zur_package::TileProfilePlan> tile_profile_plans(
    std::vector<std::optional<zur_package::TileProfilePlan>> plans);

}  // namespace zur_codegen::package::assembly
