// The host side of a tile-program package: a run gate the host writes and a
// run-finish word it reads back on the physical tile of logical tile 0, the
// caller's readback bindings, and the host programs that move them, placed
// first fit in the code region and planned again at their final address.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "zur-codegen/host/host_package_plan.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-package/application.hpp"

namespace zur_codegen::package::tile_program {

inline constexpr std::string_view RUN_GATE_BINDING = "run-gate";
inline constexpr std::string_view RUN_FINISH_BINDING = "run-finish";
inline constexpr std::string_view COMPLETION_BINDING = "completion";

struct TileProgramHost {
  // Planned at the final address of the host programs.
  host::HostPackagePlan plan;
  // The package's inputs: the run gate alone.
  std::vector<zur_package::Binding> inputs;
  // The caller's bindings, then the run-finish word.
  std::vector<zur_package::Binding> outputs;
};

// A "u32" word of shape [1]: one 4-byte slice at host offset 0.
zur_package::Binding word_binding(std::string_view name, std::uint32_t tile, std::uint32_t address);

// Allocates "host programs" (protecting the executable elements it touches)
// and reserves "host program data" in `map`. `physical_tiles` is indexed by
// logical tile. Invalid "host program size underflow" or "host program grew
// after placement" when the two plans disagree with their bases.
std::expected<TileProgramHost, PackageBuildError> place_tile_program_host(
    memory::TileMemoryMap& map, std::span<const zur_package::Binding> bindings,
    std::span<const std::uint16_t> physical_tiles);

}  // namespace zur_codegen::package::tile_program
