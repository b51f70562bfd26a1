/*
 * Turns what a step needs into the text of a refusal, or nothing when it fits; logging and
 * throwing are left to the caller.
 */
#include "zur-sim/device/sram_shortfall.hpp"

#include <fmt/format.h>

#include "zur-common/memory_shortfall.hpp"

namespace zur_sim::device {

std::optional<std::string> sram_shortfall(const SramNeed& need, std::uint32_t tiles,
                                          const zur_common::ProcessMemory& memory) {
  if (auto left = zur_common::mapping_shortfall(need.mapped_bytes, memory)) {
    return fmt::format("the simulated device's tile memory for {} tiles needs {} of address space, but {}", tiles,
                       zur_common::memory_amount(need.mapped_bytes), *left);
  }
  // Reached only when the mapping fits, so a need that fails on both counts is reported as address
  // space alone.
  const std::optional<std::string> left = zur_common::resident_shortfall(need.filled_bytes, memory);
  if (!left) return std::nullopt;
  return fmt::format("the simulated device's tile memory for {} tiles needs {}{}, but {}", tiles,
                     zur_common::memory_amount(need.filled_bytes), need.as_tiles_run ? " more as the tiles run" : "",
                     *left);
}

}  // namespace zur_sim::device
