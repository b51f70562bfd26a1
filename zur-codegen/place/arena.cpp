/*
 * Chooses an address for one request among the free ranges of a tile. `allocate` tries each free
 * range in a low and a high window split at `INTERLEAVED_BASE`, `fit_in_window` finds the first
 * aligned start clear of the forbidden spans, and the least candidate wins. The search changes
 * nothing in the arena: the caller has to take the returned range out of `free`, and `free_index`
 * is meaningful only until that list changes.
 */
#include "zur-codegen/place/arena.hpp"

#include <algorithm>
#include <bit>
#include <tuple>

#include "zur-codegen/exchange/exchange_memory_element.hpp"
#include "zur-codegen/place/lifetime.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/debug.hpp"
#include "zur-package/fixed_tile_memory_map.hpp"

namespace zur_codegen::place {
namespace {

using exchange::INTERLEAVED_BASE;
using zur_package::HOST_EXCHANGE_APERTURE;

// The enumerator order matters: candidates are compared by region first, so Low must stay below
// High.
enum class Region : std::uint8_t { Low, High };

// The mask works only for a nonzero power of two, which `allocate` checks first. Aligning 0x4001
// to 0x4000 gives 0x8000.
std::optional<std::uint32_t> align_up(std::uint32_t value, std::uint32_t alignment) {
  const auto raised = zur_common::checked_add(value, alignment - 1);
  if (!raised) return std::nullopt;
  return *raised & ~(alignment - 1);
}

bool inside_aperture(const memory::AddressRange& range) {
  return range.first >= HOST_EXCHANGE_APERTURE.start && range.second <= HOST_EXCHANGE_APERTURE.end;
}

// The start of the request in [window_start, window_end) past every
// forbidden span it would overlap, if it fits.
std::optional<std::uint32_t> fit_in_window(std::uint32_t window_start, std::uint32_t window_end,
                                           std::uint32_t alignment, std::uint32_t size,
                                           std::span<const memory::AddressRange> forbidden) {
  auto start = align_up(window_start, alignment);
  if (!start) return std::nullopt;
  // One pass is enough because the spans ascend and the start only moves up. With window
  // 0x100..0x400, alignment 0x40, size 0x80 and a span 0x150..0x190, the start 0x100 would end at
  // 0x180 and overlap, so it moves to 0x1C0 and ends at 0x240.
  for (const auto& [span_start, span_end] : forbidden) {
    const auto end = zur_common::checked_add(*start, size);
    if (!end) return std::nullopt;
    if (*start < span_end && span_start < *end) {
      start = align_up(span_end, alignment);
      if (!start) return std::nullopt;
    }
  }
  const auto end = zur_common::checked_add(*start, size);
  if (!end || *end > window_end) return std::nullopt;
  return start;
}

}  // namespace

std::optional<Arena::Fit> Arena::allocate(const AllocationRequest& request,
                                          std::span<const memory::AddressRange> forbidden) const {
  const bool interleaved = request.memory_class == mid::layout::MemoryClass::Zur21Interleaved;
  const bool live_at_edges = request.first == 0 || request.last == END_STEP;
  const std::uint32_t high_base = interleaved ? INTERLEAVED_BASE + offset : INTERLEAVED_BASE;
  std::optional<std::tuple<Region, std::uint32_t, std::size_t, std::uint32_t>> best;  // region, start, i, size
  for (std::size_t i = 0; i < free.size(); ++i) {
    const auto [free_start, free_end] = free[i];
    // Storage live at step 0 or at the end step is kept out of free ranges lying wholly inside the
    // host exchange aperture; requests live only in between may use them.
    if (live_at_edges && inside_aperture(free[i])) continue;
    for (const Region region : {Region::Low, Region::High}) {
      if (interleaved && region == Region::Low) continue;
      const bool low = region == Region::Low;
      // A free range that starts above `INTERLEAVED_BASE` gives a low window whose end lies before
      // its start, and `fit_in_window` refuses it through its final end check.
      const std::uint32_t window_start = low ? free_start : std::max(free_start, high_base);
      const std::uint32_t window_end = low ? std::min(free_end, INTERLEAVED_BASE) : free_end;
      const std::uint32_t element = low ? exchange::STANDARD_ELEMENT_BYTES : exchange::INTERLEAVED_ELEMENT_BYTES;
      // The members of a striped request must begin on element boundaries, and the element size
      // depends on the region, so alignment is settled per window.
      const std::uint32_t alignment = request.bank_stride ? std::max(request.alignment, element) : request.alignment;
      if (!std::has_single_bit(alignment)) continue;
      std::uint32_t size = request.bytes;
      // Three members with a bank stride of 0x8000 take 0x18000 bytes here, even if `bytes` is
      // only 0xC000; in the low region `bytes` still applies. A product beyond 32 bits rules out
      // this window, not the request.
      if (!low && request.bank_stride) {
        const auto members = zur_common::checked_cast<std::uint32_t>(request.members.size());
        const auto striped = members ? zur_common::checked_mul(*request.bank_stride, *members) : std::nullopt;
        if (!striped) continue;
        size = *striped;
      }
      const auto start = fit_in_window(window_start, window_end, alignment, size, forbidden);
      if (!start) continue;
      const auto candidate = std::tuple(region, *start, i, size);
      if (!best || std::tie(std::get<0>(candidate), std::get<1>(candidate), std::get<2>(candidate)) <
                       std::tie(std::get<0>(*best), std::get<1>(*best), std::get<2>(*best))) {
        best = candidate;
      }
    }
  }
  if (!best) return std::nullopt;
  return Fit{std::get<1>(*best), std::get<3>(*best), std::get<2>(*best)};
}

void write_debug(zur_common::DebugWriter& w, const Reservation& reservation) {
  w.record("Reservation")
      .field("first", reservation.first)
      .field("last", reservation.last)
      .field("start", reservation.start)
      .field("end", reservation.end)
      .finish();
}

void write_debug(zur_common::DebugWriter& w, const ActiveAllocation& allocation) {
  w.record("ActiveAllocation")
      .field("last", allocation.last)
      .field("start", allocation.start)
      .field("bytes", allocation.bytes)
      .finish();
}

}  // namespace zur_codegen::place
