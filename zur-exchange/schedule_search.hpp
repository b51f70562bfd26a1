// Bisection over a tile schedule's sorted rows and events, shared by the
// phase builder's staging and its offset search.
#pragma once

#include <cstdint>

#include "zur-exchange/tile_program_schedule.hpp"

namespace zur_exchange {

// The first index in [0, n) for which `before(index)` is false, given that
// `before` holds on a prefix.
template <class Before>
std::uint64_t partition_index(std::uint64_t n, Before before) {
  std::uint64_t lo = 0;
  std::uint64_t hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The same index as `partition_index`, asking about the last index first. A
// phase is built in time order, so the cycles the builder looks up mostly
// lie past a tile's last row or event: one probe answers where a bisection
// would touch a cold cache line on every level, and otherwise the bisection
// runs as before, one probe later.
template <class Before>
std::uint64_t partition_index_from_back(std::uint64_t n, Before before) {
  if (n == 0 || before(n - 1)) return n;
  return partition_index(n - 1, before);
}

// The first event with cycle >= c.
inline std::uint64_t first_event_at_or_after(const TileProgramSchedule& s, std::uint32_t c) {
  return partition_index_from_back(s.receive_events.size(),
                                   [&](std::uint64_t i) { return s.receive_events[i].cycle < c; });
}

// The first event with cycle > c: where an event of cycle c is inserted.
inline std::uint64_t first_event_after(const TileProgramSchedule& s, std::uint32_t c) {
  return partition_index_from_back(s.receive_events.size(),
                                   [&](std::uint64_t i) { return s.receive_events[i].cycle <= c; });
}

// The first row with start >= c.
inline std::uint64_t first_row_starting_at_or_after(const TileProgramSchedule& s, std::uint32_t c) {
  return partition_index_from_back(s.sender_rows.size(), [&](std::uint64_t i) { return s.sender_rows[i].start < c; });
}

// The first row with end > c.
inline std::uint64_t first_row_ending_after(const TileProgramSchedule& s, std::uint32_t c) {
  return partition_index_from_back(s.sender_rows.size(), [&](std::uint64_t i) { return s.sender_rows[i].end <= c; });
}

}  // namespace zur_exchange
