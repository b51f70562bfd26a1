/*
 * Marks the transfers worth favouring in two passes: it walks predecessors back from the last
 * transfer to end, then lists transfers per tile in best order and flags those close to a chain
 * member.
 */
#include "zur-codegen/exchange/order/repair_neighborhood.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "zur-codegen/exchange/order/repair_ready.hpp"

namespace zur_codegen::exchange::order {

namespace {

std::vector<bool> repair_critical_chain(const MaterializedSchedule& best, std::size_t count) {
  std::vector<bool> marks(count, false);
  const std::size_t placed = std::min(count, best.placements.size());
  std::optional<std::size_t> at;
  for (std::size_t k = 0; k < placed; ++k) {
    if (best.placements[k] && (!at || best.placements[k]->end >= best.placements[*at]->end)) at = k;
  }
  // The mark doubles as the visited test, so the walk ends even if predecessors loop.
  while (at && *at < placed && best.placements[*at] && !marks[*at]) {
    marks[*at] = true;
    at = best.placements[*at]->predecessor;
  }
  return marks;
}

}  // namespace

std::vector<bool> repair_neighborhood(const SchedulingProblem& problem, const MaterializedSchedule& best) {
  const std::vector<bool> chain = repair_critical_chain(best, problem.transfers.size());
  std::vector<std::vector<std::size_t>> on_tile(problem.tile_count);
  for (const std::size_t k : best.order) {
    for_each_repair_endpoint(problem.transfers[k], [&](std::uint16_t tile) { on_tile[tile].push_back(k); });
  }
  // Widening tests the untouched chain and writes to this copy, so added neighbours don't spread
  // the flags further.
  std::vector<bool> neighborhood = chain;
  for (const std::vector<std::size_t>& list : on_tile) {
    const std::size_t m = list.size();
    const auto r = static_cast<std::size_t>(repair_square_root(m));
    for (std::size_t i = 0; i < m; ++i) {
      if (!chain[list[i]]) continue;
      // With m = 10, r is 3, and a chain member at i = 2 flags positions 0 to 5; the test on i
      // keeps the unsigned subtraction from wrapping.
      for (std::size_t j = i > r ? i - r : 0; j < std::min(m, i + r + 1); ++j) neighborhood[list[j]] = true;
    }
  }
  return neighborhood;
}

}  // namespace zur_codegen::exchange::order
