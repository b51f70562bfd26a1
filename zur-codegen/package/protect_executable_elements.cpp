#include "zur-codegen/package/protect_executable_elements.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::package {

std::expected<void, PackageBuildError> protect_executable_elements(memory::TileMemoryMap& map,
                                                                   std::span<const memory::AddressRange> code_ranges) {
  using zur_package::CODE_BASE;
  using zur_package::EXECUTABLE_ELEMENT_SIZE;
  for (const auto& [start, end] : code_ranges) {
    const std::uint32_t low = std::max(start / EXECUTABLE_ELEMENT_SIZE * EXECUTABLE_ELEMENT_SIZE, CODE_BASE);
    // Rounded up in 64 bits: an end in the last element of the address space
    // widens to the top of it instead of wrapping to 0.
    const std::uint64_t rounded =
        (std::uint64_t{end} + EXECUTABLE_ELEMENT_SIZE - 1) / EXECUTABLE_ELEMENT_SIZE * EXECUTABLE_ELEMENT_SIZE;
    const auto high = static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, std::numeric_limits<std::uint32_t>::max()));
    for (const auto& [free_start, free_end] : map.free_ranges(low, high)) {
      auto reserved = map.reserve("executable memory elements", free_start, free_end);
      if (!reserved) return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  return {};
}

}  // namespace zur_codegen::package
