#include "zur-exchange/schedule_search.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace schedule_search_test {

namespace {

using namespace zur_exchange;

// Sorted cycles with runs of equal values, as a tile's events have them.
std::vector<std::uint32_t> sorted_cycles(std::size_t n) {
  std::vector<std::uint32_t> cycles;
  for (std::size_t i = 0; i < n; ++i) cycles.push_back(static_cast<std::uint32_t>(2 * (i / 3) + 1));
  return cycles;
}

// Both searches against a plain count, for every length up to a few
// doubling steps past a power of two and every split point: the search from
// the back must land where the bisection does, including the empty prefix,
// the whole range and splits inside the last doubling step.
TEST(ScheduleSearchTest, SearchFromTheBackFindsTheBisectionsIndex) {
  for (std::size_t n = 0; n <= 70; ++n) {
    const std::vector<std::uint32_t> cycles = sorted_cycles(n);
    for (std::uint32_t c = 0; c <= (n == 0 ? 1 : cycles.back() + 1); ++c) {
      std::uint64_t expected = 0;
      while (expected < n && cycles[expected] < c) ++expected;
      const auto before = [&](std::uint64_t i) { return cycles[i] < c; };
      EXPECT_EQ(partition_index(n, before), expected) << "n=" << n << " c=" << c;
      EXPECT_EQ(partition_index_from_back(n, before), expected) << "n=" << n << " c=" << c;
    }
  }
}

// The tile lookups the offset search runs, against counts over the same
// rows and events.
TEST(ScheduleSearchTest, TileLookupsCountRowsAndEvents) {
  TileProgramSchedule s;
  const std::vector<std::uint32_t> cycles = sorted_cycles(40);
  for (std::uint32_t cycle : cycles) {
    s.receive_events.push(ReceiveEvent{cycle, 0, ReceiveEventKind::Pointer});
  }
  for (std::uint32_t r = 0; r < 37; ++r) {
    ScheduledSenderRow row{};
    row.start = 10 * r;
    row.end = 10 * r + 6;
    s.sender_rows.push(row);
  }
  const auto count = [](auto&& sequence, auto&& holds) {
    std::uint64_t k = 0;
    for (const auto& x : sequence) k += holds(x) ? 1 : 0;
    return k;
  };
  for (std::uint32_t c = 0; c <= 400; ++c) {
    EXPECT_EQ(first_event_at_or_after(s, c), count(s.receive_events, [&](const ReceiveEvent& e) { return e.cycle < c; }))
        << c;
    EXPECT_EQ(first_event_after(s, c), count(s.receive_events, [&](const ReceiveEvent& e) { return e.cycle <= c; }))
        << c;
    EXPECT_EQ(first_row_starting_at_or_after(s, c),
              count(s.sender_rows, [&](const ScheduledSenderRow& r) { return r.start < c; }))
        << c;
    EXPECT_EQ(first_row_ending_after(s, c),
              count(s.sender_rows, [&](const ScheduledSenderRow& r) { return r.end <= c; }))
        << c;
  }
}

}  // namespace

}  // namespace schedule_search_test
