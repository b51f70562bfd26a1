#include "zur-sim/device/sram_shortfall.hpp"

#include <fmt/format.h>

namespace zur_sim::device {
namespace {

std::string sram_amount(std::uint64_t bytes) {
  return fmt::format("{:.1f} MiB ({} bytes)", static_cast<double>(bytes) / (1024.0 * 1024.0), bytes);
}

}  // namespace

std::optional<std::string> sram_shortfall(const SramNeed& need, std::uint32_t tiles,
                                          const zur_common::ProcessMemory& memory) {
  if (const auto& limit = memory.limit_room; limit && need.mapped_bytes > limit->bytes) {
    return fmt::format("the simulated device's tile memory for {} tiles needs {} of address space, but the {} limit "
                       "of {} leaves {}",
                       tiles, sram_amount(need.mapped_bytes), limit->limit_name, sram_amount(limit->limit),
                       sram_amount(limit->bytes));
  }
  const std::optional<std::uint64_t> room = memory.resident_room();
  if (!room || need.filled_bytes <= *room) return std::nullopt;
  // The cgroup names itself when it leaves no more than the host has.
  const std::string left = memory.cgroup_room == room
                               ? fmt::format("the memory cgroup leaves {}", sram_amount(*room))
                               : fmt::format("the host has {} available", sram_amount(*room));
  return fmt::format("the simulated device's tile memory for {} tiles needs {}{}, but {}", tiles,
                     sram_amount(need.filled_bytes), need.as_tiles_run ? " more as the tiles run" : "", left);
}

}  // namespace zur_sim::device
