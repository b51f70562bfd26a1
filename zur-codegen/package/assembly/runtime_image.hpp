// The package-wide runtime link and the room it takes. The runtime and the
// program's kernels are linked once with the symbol values of logical tile
// 0 (program and staging address 0): that image sizes what every tile's own
// link will occupy and names the symbols code emission calls. Its segments,
// the host exchange aperture and the runtime state are the first
// reservations of the tile memory map that stands for every tile.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/kernel/build/kernel_build_plan.hpp"
#include "zur-codegen/memory/tile_memory_map.hpp"
#include "zur-codegen/package/package_build_error.hpp"
#include "zur-elf/linked_image.hpp"

namespace zur_codegen::package::assembly {

// Phase "link_runtime": `objects` (runtime first, then the kernel objects)
// linked with logical tile 0's runtime symbols, the kernel plan's
// compilations and the retained runtime routines.
std::expected<zur_elf::LinkedImage, PackageBuildError> link_package_runtime(
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::span<const std::string> retained);

struct RuntimeMemory {
  memory::TileMemoryMap map;
  // The largest end of any linked segment.
  std::uint32_t linked_end = 0;
};

// A fresh map with the linked segments reserved as "linked runtime and
// kernels", then "host exchange aperture" and "runtime state". Invalid
// "linked runtime has no valid segments" when the image has no segment or
// one whose end overflows; map refusals are Invalid with the map's text.
std::expected<RuntimeMemory, PackageBuildError> lay_out_runtime_memory(const zur_elf::LinkedImage& image);

}  // namespace zur_codegen::package::assembly
