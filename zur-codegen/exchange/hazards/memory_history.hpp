// When one tile's memory elements were read, or written, by placed
// transfers: per element, the busy intervals sorted by start with a running
// maximum of their ends, so that one binary search tells whether anything
// that started earlier still runs at a given cycle.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/exchange_memory_element.hpp"

namespace zur_codegen::exchange::hazards {

struct Interval {
  std::uint32_t start = 0;
  // Exclusive.
  std::uint32_t end = 0;
  // The largest `end` of this record and all records before it.
  std::uint32_t max_end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

struct MemoryHistory {
  // Ascending by element: a tile has a few dozen elements, so a sorted list
  // finds one as fast as a tree and allocates nothing per element added.
  std::vector<std::pair<ExchangeMemoryElement, std::vector<Interval>>> elements;

  // Adds [start, end) to every element's list after the records starting at
  // or before `start`. Cheap when starts arrive roughly in order.
  void record(std::span<const ExchangeMemoryElement> touched, std::uint32_t start, std::uint32_t end);

  // The largest end of a recorded interval of any of the elements that
  // overlaps [start, end); none when nothing does. Intervals that only touch
  // do not overlap.
  std::optional<std::uint32_t> conflict_end(std::span<const ExchangeMemoryElement> touched, std::uint32_t start,
                                            std::uint32_t end) const;
};

// One tile's source reads (of the transfers it sends) and destination writes
// (of the transfers it receives).
struct TileMemorySchedule {
  MemoryHistory reads;
  MemoryHistory writes;
};

}  // namespace zur_codegen::exchange::hazards
