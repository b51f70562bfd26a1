/*
 * Links the runtime and kernels once, then records the linked image in a new tile memory map
 * together with two fixed ranges. The link comes first, as its image is the only input of the
 * layout. The layout stops at the first refused reservation, so a map that is returned holds all
 * of them.
 */
#include "zur-codegen/package/assembly/runtime_image.hpp"

#include "zur-codegen/package/build_phase.hpp"
#include "zur-codegen/package/linked_end.hpp"
#include "zur-codegen/package/reserve_linked_image.hpp"
#include "zur-codegen/package/runtime_link.hpp"
#include "zur-codegen/package/runtime_symbols.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package::assembly {

std::expected<zur_elf::LinkedImage, PackageBuildError> link_package_runtime(
    std::span<const std::vector<std::uint8_t>> objects, const kernel::build::KernelBuildPlan& kernel_plan,
    std::span<const std::string> retained) {
  return build_phase("link_runtime", [&]() -> std::expected<zur_elf::LinkedImage, PackageBuildError> {
    auto symbols = runtime_symbols(0, 0, 0);
    if (!symbols) return std::unexpected(std::move(symbols.error()));
    return link_runtime(objects, std::move(*symbols), kernel_plan.compilations, retained);
  });
}

std::expected<RuntimeMemory, PackageBuildError> lay_out_runtime_memory(const zur_elf::LinkedImage& image) {
  // Worked out before the map is touched, so an image without usable segments fails with its own
  // message and not as a map refusal.
  const std::optional<std::uint32_t> end = linked_end(image.segments);
  if (!end) return std::unexpected(invalid("linked runtime has no valid segments"));
  RuntimeMemory memory{memory::TileMemoryMap(), *end};
  if (auto reserved = reserve_linked_image(memory.map, image.segments, "linked runtime and kernels"); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  using zur_package::HOST_EXCHANGE_APERTURE;
  using zur_package::RUNTIME_STATE;
  // This range and the runtime state have fixed addresses, so they are reserved by their bounds
  // and not allocated by size. Doing it here keeps later allocations from the same map out of
  // them.
  if (auto r = memory.map.reserve("host exchange aperture", HOST_EXCHANGE_APERTURE.start, HOST_EXCHANGE_APERTURE.end);
      !r) {
    return std::unexpected(PackageBuildError(r.error()));
  }
  if (auto r = memory.map.reserve("runtime state", RUNTIME_STATE.start, RUNTIME_STATE.end); !r) {
    return std::unexpected(PackageBuildError(r.error()));
  }
  return memory;
}

}  // namespace zur_codegen::package::assembly
