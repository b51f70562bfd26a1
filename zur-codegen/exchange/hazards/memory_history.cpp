#include "zur-codegen/exchange/hazards/memory_history.hpp"

#include <algorithm>

namespace zur_codegen::exchange::hazards {

void MemoryHistory::record(std::span<const ExchangeMemoryElement> touched, std::uint32_t start, std::uint32_t end) {
  for (const ExchangeMemoryElement& element : touched) {
    std::vector<Interval>& list = elements[element];
    const auto at = std::upper_bound(list.begin(), list.end(), start,
                                     [](std::uint32_t s, const Interval& r) { return s < r.start; });
    const std::size_t position = static_cast<std::size_t>(at - list.begin());
    list.insert(at, Interval{start, end, 0});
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
    const auto found = elements.find(element);
    if (found == elements.end()) continue;
    const std::vector<Interval>& list = found->second;
    // The last record starting before `end`.
    const auto after = std::lower_bound(list.begin(), list.end(), end,
                                        [](const Interval& r, std::uint32_t e) { return r.start < e; });
    if (after == list.begin()) continue;
    const std::uint32_t reach = std::prev(after)->max_end;
    if (reach > start) conflict = std::max(conflict.value_or(0), reach);
  }
  return conflict;
}

}  // namespace zur_codegen::exchange::hazards
