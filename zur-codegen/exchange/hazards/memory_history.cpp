/*
 * Records when memory elements are busy and answers whether a new interval would collide. `record`
 * keeps two orders, elements ascending and each element's intervals by start, and repairs the
 * running maximum of ends; `conflict_end` relies on all three for its binary searches.
 */
#include "zur-codegen/exchange/hazards/memory_history.hpp"

#include <algorithm>

namespace zur_codegen::exchange::hazards {

namespace {

using Entry = std::pair<ExchangeMemoryElement, std::vector<Interval>>;

bool element_before(const Entry& entry, const ExchangeMemoryElement& element) { return entry.first < element; }

}  // namespace

void MemoryHistory::record(std::span<const ExchangeMemoryElement> touched, std::uint32_t start, std::uint32_t end) {
  for (const ExchangeMemoryElement& element : touched) {
    auto slot = std::lower_bound(elements.begin(), elements.end(), element, element_before);
    // Inserting at the lower bound keeps the elements sorted; `emplace` invalidates the old
    // iterator, so `slot` takes the new one.
    if (slot == elements.end() || slot->first != element) {
      slot = elements.emplace(slot, element, std::vector<Interval>{});
    }
    std::vector<Interval>& list = slot->second;
    // Transfers are placed roughly in time order: most intervals go last.
    const auto at = list.empty() || list.back().start <= start
                        ? list.end()
                        : std::upper_bound(list.begin(), list.end(), start,
                                           [](std::uint32_t s, const Interval& r) { return s < r.start; });
    const std::size_t position = static_cast<std::size_t>(at - list.begin());
    list.insert(at, Interval{start, end, 0});
    // Records before the new one keep their maximum, so the repair starts at its position. Adding
    // [5, 40) between [0, 10) and [20, 25) turns the maxima 10, 25 into 10, 40, 40.
    std::uint32_t running = position == 0 ? 0 : list[position - 1].max_end;
    for (std::size_t i = position; i < list.size(); ++i) {
      running = std::max(running, list[i].end);
      list[i].max_end = running;
    }
  }
}

std::optional<std::uint32_t> MemoryHistory::conflict_end(std::span<const ExchangeMemoryElement> touched,
                                                         std::uint32_t start, std::uint32_t end) const {
  std::optional<std::uint32_t> conflict;
  for (const ExchangeMemoryElement& element : touched) {
    const auto found = std::lower_bound(elements.begin(), elements.end(), element, element_before);
    if (found == elements.end() || found->first != element) continue;
    const std::vector<Interval>& list = found->second;
    // The last record starting before `end`; mostly the last record, as the
    // offsets searched lie past most of what is recorded.
    const auto after = list.empty() || list.back().start < end
                           ? list.end()
                           : std::lower_bound(list.begin(), list.end(), end,
                                              [](const Interval& r, std::uint32_t e) { return r.start < e; });
    if (after == list.begin()) continue;
    // Everything up to here starts before `end`, so an overlap exists exactly when the largest of
    // their ends lies past `start`. With [0, 30) and [10, 12) recorded, asking for [20, 25) finds
    // 30 although the later record is over; asking for [30, 35) finds nothing.
    const std::uint32_t reach = std::prev(after)->max_end;
    if (reach > start) conflict = std::max(conflict.value_or(0), reach);
  }
  return conflict;
}

}  // namespace zur_codegen::exchange::hazards
