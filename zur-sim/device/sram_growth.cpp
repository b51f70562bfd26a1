/*
 * Charges the pages of running tiles against a grant held in an atomic counter, so a take that
 * fits needs no lock. When the grant is too small, one thread at a time reads the memory left,
 * then either throws or stores a new grant less its own bytes. Starting to take or changing the
 * reading zeroes the grant.
 */
#include "zur-sim/device/sram_growth.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "zur-common/heap_policy.hpp"
#include "zur-common/log.hpp"
#include "zur-common/memory_shortfall.hpp"
#include "zur-sim/device/sram_shortfall.hpp"

namespace zur_sim::device {

void SramGrowth::set_reading(Reading reading) {
  std::lock_guard lock(reading_mutex_);
  reading_ = std::move(reading);
  granted_.store(0);
}

void SramGrowth::set_tiles(std::uint32_t tiles) { tiles_.store(tiles); }

void SramGrowth::start_taking() {
  granted_.store(0);
  taking_.store(true);
}

void SramGrowth::stop_taking() { taking_.store(false); }

bool SramGrowth::take_granted(std::uint64_t bytes) {
  std::uint64_t granted = granted_.load(std::memory_order_relaxed);
  while (granted >= bytes) {
    // A failed exchange reloads `granted`, so the loop tests the size again and the counter cannot
    // wrap below zero.
    if (granted_.compare_exchange_weak(granted, granted - bytes, std::memory_order_relaxed)) return true;
  }
  return false;
}

void SramGrowth::take(std::uint64_t bytes) {
  if (!taking_.load(std::memory_order_relaxed) || take_granted(bytes)) return;
  std::lock_guard lock(reading_mutex_);
  // Another thread may have read the room meanwhile.
  if (take_granted(bytes)) return;
  const SramNeed need{.mapped_bytes = 0, .filled_bytes = bytes + kHostBesideBytes, .as_tiles_run = true};
  const std::uint32_t tiles = tiles_.load();
  // Only the resident room counts: the heaps are not walked at every step.
  const auto read = [&] { return reading_ ? reading_() : zur_common::read_resident_memory(); };
  zur_common::ProcessMemory memory = read();
  if (sram_shortfall(need, tiles, memory)) {
    // What the heaps keep free is room the pages may have.
    zur_common::release_freed_memory();
    memory = read();
  }
  std::optional<std::string> shortfall = sram_shortfall(need, tiles, memory);
  if (shortfall) {
    ZUR_LOG(Error, "zur_sim::device", "the tiles' memory outgrew the room as they ran",
            zur_common::log::field("tiles", tiles), zur_common::log::field("filled_bytes", bytes),
            zur_common::log::field("room_bytes", memory.resident_room().value_or(0)),
            zur_common::log::field("shortfall", *shortfall));
    throw zur_common::MemoryShortfall(std::move(*shortfall));
  }
  // A reading that knows no room grants a whole step.
  const std::optional<std::uint64_t> room = memory.resident_room();
  // The shortfall check has ensured room for `bytes` beside the host's share, so the subtraction
  // cannot wrap. Room of 20 MiB grants 4 MiB; 40 MiB is capped at 16.
  const std::uint64_t grant = room ? std::min(kStepBytes, *room - kHostBesideBytes) : kStepBytes;
  // A request larger than one step leaves zero. The old grant's rest is replaced, not added, since
  // the new reading covers it.
  granted_.store(std::max(grant, bytes) - bytes, std::memory_order_relaxed);
}

}  // namespace zur_sim::device
