// The state of one placement pass over one tile's requests: the free ranges
// of its usable SRAM, the allocations still live (time-ordered pass) or every
// allocation with its lifetime (size-ordered retry), and the range each
// placed root occupies, kept for the conflicts of later requests even after
// the storage is released. `allocate` is the fit rule: first fit, low region
// before high, lowest address first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "zur-codegen/memory/address_range.hpp"
#include "zur-codegen/place/allocation_request.hpp"
#include "zur-codegen/place/shard_index.hpp"

namespace zur_common {
class DebugWriter;
}

namespace zur_codegen::place {

// An allocation of the size-ordered retry with its request's lifetime.
struct Reservation {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// An allocation of the time-ordered pass not yet released.
struct ActiveAllocation {
  std::uint32_t last = 0;
  std::uint32_t start = 0;
  std::uint32_t bytes = 0;

  friend bool operator==(const ActiveAllocation&, const ActiveAllocation&) = default;
};

struct Arena {
  // The range chosen for a request and the free range it comes from.
  struct Fit {
    std::uint32_t start = 0;
    std::uint32_t size = 0;
    std::size_t free_index = 0;

    friend bool operator==(const Fit&, const Fit&) = default;
  };

  // Size-ordered retry only.
  std::vector<Reservation> reservations;
  // The tile's usable ranges; never changes.
  std::vector<memory::AddressRange> usable;
  // Disjoint, ascending by start then end.
  std::vector<memory::AddressRange> free;
  // Time-ordered pass only.
  std::vector<ActiveAllocation> active;
  // Every range allocated in this pass, in allocation order.
  std::vector<memory::AddressRange> occupied;
  // Root -> the whole range of its request; never pruned.
  std::map<ShardIndex, memory::AddressRange> placed;
  // Raises the lower bound of interleaved storage above 0x80000; at most 0x7FFF.
  std::uint32_t offset = 0;
  bool size_ordered = false;

  // The least candidate by (region, start, free range) for `request`, keeping
  // out of the `forbidden` spans (ascending, disjoint); none when nothing fits.
  std::optional<Fit> allocate(const AllocationRequest& request,
                              std::span<const memory::AddressRange> forbidden) const;
};

void write_debug(zur_common::DebugWriter& w, const Reservation& reservation);
void write_debug(zur_common::DebugWriter& w, const ActiveAllocation& allocation);

}  // namespace zur_codegen::place
