// Whether the tile SRAM the device is about to take fits what the process has
// left. Booting tiles maps their SRAM, and loading them fills the pages their
// images span; when the process cannot hold what a step takes, the device
// refuses that step before it takes anything, with the figures, rather than
// being killed by the kernel (a memory cgroup) or refused a mapping (an
// address-space or data limit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zur-common/process_memory.hpp"

namespace zur_sim::device {

// What one step of the device takes: the address space it maps, which the
// process limits count, and the pages it fills, which the host's available
// memory and the memory cgroups count (a mapped page costs nothing until filled).
struct SramNeed {
  std::uint64_t mapped_bytes = 0;
  std::uint64_t filled_bytes = 0;
  // Filled by the tiles' own stores as they run, beyond what is present.
  bool as_tiles_run = false;
};

// Nothing when `memory` leaves room for `need` of the SRAM of `tiles` tiles,
// or does not know its room; otherwise the text of the shortfall, naming the
// memory, what it needs and what leaves the least room.
std::optional<std::string> sram_shortfall(const SramNeed& need, std::uint32_t tiles,
                                          const zur_common::ProcessMemory& memory);

}  // namespace zur_sim::device
