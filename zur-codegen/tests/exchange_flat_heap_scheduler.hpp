// The greedy list scheduler's ready bookkeeping as it was first written: one
// flat heap of heads with lazily refreshed keys. The scheduler tests run it
// beside the production scheduler and require the same placements, so that
// the production bookkeeping may change for speed but never what it places.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "zur-codegen/exchange/materialized_schedule.hpp"
#include "zur-codegen/exchange/ready_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/exchange/transfer_scheduler.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace flat_heap_scheduler {

using namespace zur_codegen::exchange;

// Lets the top record sink to its place after its keys got worse or it was
// replaced.
inline void sift_down_top(std::vector<ReadyTransfer>& heap) {
  // Children of i sit at 2i + 1 and 2i + 2, the layout the standard heap algorithms use, so this
  // mixes with push_heap and pop_heap. The greatest record is on top.
  std::size_t i = 0;
  const std::size_t n = heap.size();
  while (true) {
    const std::size_t left = 2 * i + 1;
    if (left >= n) return;
    std::size_t best = left;
    // The last parent may have only a left child: with n = 4 and i = 1, left is 3 and there is no
    // right one.
    if (left + 1 < n && heap[best] < heap[left + 1]) best = left + 1;
    if (!(heap[i] < heap[best])) return;
    std::swap(heap[i], heap[best]);
    i = best;
  }
}

// The heap must not be empty.
inline void pop_top(std::vector<ReadyTransfer>& heap) {
  std::pop_heap(heap.begin(), heap.end());
  heap.pop_back();
}

using EndpointKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

// Transfers with equal keys wait for the same endpoints. Destinations keep the transfer's order,
// so the same tiles listed differently give a different key.
inline EndpointKey endpoints_of(const PendingTransfer& t) {
  std::vector<std::uint16_t> destinations;
  destinations.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) destinations.push_back(d.tile);
  return {t.source_tile, t.paired_partner, std::move(destinations)};
}


// Picks the next transfer to place. Transfers ready from the start are grouped by endpoints, and
// only each group's best one stands in `heads_`; those released later stand there on their own.
// Records in `heads_` may hold outdated keys, which take() brings up to date as they reach the
// top. Each take() must be followed by placing the transfer in the schedule and then by placed()
// with its end, or its successors never become ready.
class FlatHeapScheduler {
 public:
  FlatHeapScheduler(const SchedulingProblem& problem, std::uint32_t priority);
  std::optional<ReadyTransfer> take(const MaterializedSchedule& schedule);
  void placed(const ReadyTransfer& taken, std::uint32_t end);
  std::uint32_t release(std::size_t transfer) const { return release_[transfer]; }

 private:
  ReadyTransfer push_ready(std::size_t transfer, std::uint32_t start) const;
  ReadyTransfer refresh(const ReadyTransfer& record, const MaterializedSchedule& schedule) const;
  std::uint64_t pressure_of(std::size_t transfer) const;

  // Held by reference, so the problem must outlive the scheduler.
  const SchedulingProblem& problem_;
  LoadModel model_;
  std::vector<std::uint64_t> loads_;
  std::vector<std::size_t> remaining_predecessors_;
  // The latest end among a transfer's predecessors placed so far, and 0 for one without
  // predecessors.
  std::vector<std::uint32_t> release_;
  std::vector<ReadyTransfer> heads_;
  std::vector<std::vector<ReadyTransfer>> groups_;
  // Empty for a transfer that had predecessors, as it never joins a group.
  std::vector<std::optional<std::size_t>> group_of_;
  // Outdated tops met since the last placement.
  std::size_t stale_ = 0;
};

inline FlatHeapScheduler::FlatHeapScheduler(const SchedulingProblem& problem, std::uint32_t priority)
    : problem_(problem),
      model_(load_model(problem.transfers, priority)),
      remaining_predecessors_(problem.transfers.size()),
      release_(problem.transfers.size(), 0),
      group_of_(problem.transfers.size()) {
  // With split directions there are two load slots per tile, filled here from the transfers'
  // cycles. Either way the loads must be ready before the first push_ready(), which reads them
  // through pressure_of().
  if (model_.split_directions) {
    loads_.assign(2 * std::size_t{problem.tile_count}, 0);
    for (const PendingTransfer& t : problem.transfers) {
      const std::uint64_t c = transfer_cycles(t);
      for_each_pressure_resource(t, true, [&](std::size_t r) { loads_[r] = zur_common::saturating_add(loads_[r], c); });
    }
  } else {
    loads_ = problem.tile_load;
  }

  std::map<EndpointKey, std::size_t> group_index;
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    remaining_predecessors_[i] = problem.predecessors[i].size();
    // These enter through placed() once their last predecessor is done.
    if (remaining_predecessors_[i] != 0) continue;
    const auto [at, fresh] = group_index.try_emplace(endpoints_of(problem.transfers[i]), groups_.size());
    if (fresh) groups_.emplace_back();
    group_of_[i] = at->second;
    groups_[at->second].push_back(push_ready(i, 0));
    std::push_heap(groups_[at->second].begin(), groups_[at->second].end());
  }
  heads_.reserve(groups_.size());
  for (const std::vector<ReadyTransfer>& group : groups_) heads_.push_back(group.front());
  std::make_heap(heads_.begin(), heads_.end());
}

inline std::uint64_t FlatHeapScheduler::pressure_of(std::size_t transfer) const {
  std::uint64_t pressure = 0;
  for_each_pressure_resource(problem_.transfers[transfer], model_.split_directions,
                             [&](std::size_t r) { pressure = zur_common::saturating_add(pressure, loads_[r]); });
  return pressure;
}

// Only builds the record; the caller pushes it onto the heap it belongs to.
inline ReadyTransfer FlatHeapScheduler::push_ready(std::size_t transfer, std::uint32_t start) const {
  const PendingTransfer& t = problem_.transfers[transfer];
  const auto receivers = zur_common::checked_cast<std::uint16_t>(t.destinations.size());
  ZUR_ASSERT(receivers.has_value(), "receivers fit tile count");
  return ReadyTransfer{pressure_of(transfer), transfer, start, transfer_cycles(t), *receivers, t.source_tile};
}

inline ReadyTransfer FlatHeapScheduler::refresh(const ReadyTransfer& record, const MaterializedSchedule& schedule) const {
  const PendingTransfer& t = problem_.transfers[record.transfer];
  // The start is the latest of all the waits: with release 10, source free at 40, partner at 25
  // and receivers at 30 and 55, it is 55.
  std::uint32_t start = std::max(release_[record.transfer], schedule.endpoint_ready[t.source_tile].send_ready);
  if (t.paired_partner) start = std::max(start, schedule.endpoint_ready[*t.paired_partner].send_ready);
  for (const TransferDestination& d : t.destinations) start = std::max(start, schedule.endpoint_ready[d.tile].receive_ready);
  ReadyTransfer current = record;
  current.start = start;
  if (model_.refresh_pressure) current.pressure = pressure_of(record.transfer);
  return current;
}

inline std::optional<ReadyTransfer> FlatHeapScheduler::take(const MaterializedSchedule& schedule) {
  while (!heads_.empty()) {
    const ReadyTransfer current = refresh(heads_.front(), schedule);
    // An unchanged top has current keys and is the one to take.
    if (current == heads_.front()) break;
    ++stale_;
    const std::size_t n = heads_.size();
    // Sinking one record costs about log2(n) steps, refreshing all of them about n. Small heaps
    // always sink. With n = 1024 the log is 10, so up to 25 outdated tops sink (4 · 25 · 10 =
    // 1000) and the 26th refreshes the whole heap.
    if (n <= 127 || 4 * stale_ * static_cast<std::size_t>(std::bit_width(n) - 1) < n) {
      heads_.front() = current;
      sift_down_top(heads_);
      continue;
    }
    for (ReadyTransfer& head : heads_) head = refresh(head, schedule);
    // All keys are now current, so the next pass finds the top unchanged and leaves the loop.
    std::make_heap(heads_.begin(), heads_.end());
  }
  if (heads_.empty()) return std::nullopt;

  const ReadyTransfer taken = heads_.front();
  if (const auto group = group_of_[taken.transfer]) {
    std::vector<ReadyTransfer>& members = groups_[*group];
    ZUR_ASSERT(!members.empty() && members.front().transfer == taken.transfer, "nonempty ready group");
    pop_top(members);
    if (!members.empty()) {
      // The group's next member takes over the head's slot, so the group keeps exactly one head
      // while it has members.
      heads_.front() = members.front();
      // Members were stored with start 0. They share the taken transfer's endpoints and have
      // release 0, so its start holds for them too until the schedule changes.
      heads_.front().start = taken.start;
      sift_down_top(heads_);
      return taken;
    }
  }
  // Reached for a transfer without a group or the last of its group; the head goes without a
  // replacement.
  pop_top(heads_);
  return taken;
}

inline void FlatHeapScheduler::placed(const ReadyTransfer& taken, std::uint32_t end) {
  stale_ = 0;
  // Done before the successors are pushed, so that their pressure is computed from the reduced
  // loads.
  if (model_.refresh_pressure) {
    for_each_pressure_resource(problem_.transfers[taken.transfer], model_.split_directions, [&](std::size_t r) {
      loads_[r] = zur_common::saturating_sub(loads_[r], std::uint64_t{taken.cycles});
    });
  }
  for (std::size_t u : problem_.successors[taken.transfer]) {
    // With predecessors ending at 120 and 90 the release is 120, in whichever order they are
    // placed.
    release_[u] = std::max(release_[u], end);
    if (--remaining_predecessors_[u] != 0) continue;
    heads_.push_back(push_ready(u, release_[u]));
    std::push_heap(heads_.begin(), heads_.end());
  }
}


// The greedy schedule of `problem` placed in this scheduler's order, with
// deferred validation; what `materialize_greedy_schedule_impl` gives.
inline std::expected<MaterializedSchedule, ExchangeLoweringError> flat_heap_greedy_schedule(
    const zur_exchange::Topology& topology, const SchedulingProblem& problem,
    std::span<const std::uint32_t> receive_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t priority) {
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  FlatHeapScheduler scheduler(problem, priority);
  std::vector<LastTransfers> last(problem.tile_count);
  while (const auto taken = scheduler.take(schedule)) {
    // The release keeps the transfer from starting before its predecessors end, and the returned
    // end feeds the successors' releases.
    const auto end = schedule.append(topology, problem.transfers, receive_bases, receive_counts, taken->transfer,
                                     scheduler.release(taken->transfer), false, last);
    // The first failure ends the run, and the partial schedule is dropped.
    if (!end) return std::unexpected(end.error());
    scheduler.placed(*taken, *end);
  }
  schedule.finish_horizon();
  return schedule;
}

}  // namespace flat_heap_scheduler
