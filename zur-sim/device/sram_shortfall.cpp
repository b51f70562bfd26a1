#include "zur-sim/device/sram_shortfall.hpp"

#include <fmt/format.h>

#include "zur-common/memory_shortfall.hpp"

namespace zur_sim::device {

std::optional<std::string> sram_shortfall(const SramNeed& need, std::uint32_t tiles,
                                          const zur_common::ProcessMemory& memory) {
  if (const auto& limit = memory.limit_room; limit && need.mapped_bytes > limit->bytes) {
    return fmt::format(
        "the simulated device's tile memory for {} tiles needs {} of address space, but the {} limit "
        "of {} leaves {}",
        tiles, zur_common::memory_amount(need.mapped_bytes), limit->limit_name, zur_common::memory_amount(limit->limit),
        zur_common::memory_amount(limit->bytes));
  }
  const std::optional<std::string> left = zur_common::resident_shortfall(need.filled_bytes, memory);
  if (!left) return std::nullopt;
  return fmt::format("the simulated device's tile memory for {} tiles needs {}{}, but {}", tiles,
                     zur_common::memory_amount(need.filled_bytes), need.as_tiles_run ? " more as the tiles run" : "",
                     *left);
}

}  // namespace zur_sim::device
