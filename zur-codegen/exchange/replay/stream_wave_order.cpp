/*
 * Sorts the transfers topologically with a min-heap of ready ones. Stream records and dependency
 * levels are worked out first and make up the heap key; a transfer enters the heap once its last
 * predecessor has been emitted.
 */
#include "zur-codegen/exchange/replay/stream_wave_order.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <tuple>

#include "zur-codegen/exchange/replay/balance_stream_chunks.hpp"

namespace zur_codegen::exchange::replay {

namespace {

// Smaller goes first; larger streams first through the inverted words.
using StreamOrderKey =
    std::tuple<std::size_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::size_t>;

// Inverting the words reverses their order: ~10 is less than ~4, so a 10-word stream leaves the
// heap before a 4-word one. The transfer index comes last to break ties, and `stream_wave_order`
// reads it back as element 5.
StreamOrderKey stream_order_key(std::size_t level, const StreamRecord& record, std::size_t transfer) {
  return {level, record.chunk, ~record.group_words, record.group_order, record.rank, transfer};
}

}  // namespace

// One forward pass is enough only if every predecessor has a smaller index than its transfer,
// because `levels[p]` must be final when it is read. A chain 0, 1, 2 gets levels 0, 1, 2.
std::vector<std::size_t> dependency_levels(const SchedulingProblem& problem) {
  std::vector<std::size_t> levels(problem.transfers.size(), 0);
  for (std::size_t k = 0; k < levels.size(); ++k) {
    for (std::size_t p : problem.predecessors[k]) levels[k] = std::max(levels[k], levels[p] + 1);
  }
  return levels;
}

std::vector<std::size_t> stream_wave_order(const SchedulingProblem& problem, std::uint32_t stream_words,
                                           bool balance) {
  const std::size_t count = problem.transfers.size();
  std::vector<StreamRecord> records = stream_records(problem.transfers, stream_words);
  if (balance) records = balance_stream_chunks(problem.transfers, std::move(records));
  const std::vector<std::size_t> levels = dependency_levels(problem);

  std::priority_queue<StreamOrderKey, std::vector<StreamOrderKey>, std::greater<>> ready;
  std::vector<std::size_t> remaining(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Counted down once per entry in the successor lists, so those must mirror the predecessor
    // lists; a count that misses zero leaves its transfer out of the order.
    remaining[k] = problem.predecessors[k].size();
    if (remaining[k] == 0) ready.push(stream_order_key(levels[k], records[k], k));
  }
  std::vector<std::size_t> order;
  order.reserve(count);
  while (!ready.empty()) {
    const std::size_t k = std::get<5>(ready.top());
    ready.pop();
    order.push_back(k);
    for (std::size_t u : problem.successors[k]) {
      if (--remaining[u] == 0) ready.push(stream_order_key(levels[u], records[u], u));
    }
  }
  return order;
}

}  // namespace zur_codegen::exchange::replay
