#include "zur-codegen/exchange/transfer_scheduler.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <tuple>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

namespace {

void pop_top(std::vector<ReadyTransfer>& heap) {
  std::pop_heap(heap.begin(), heap.end());
  heap.pop_back();
}

using EndpointKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

EndpointKey endpoints_of(const PendingTransfer& t) {
  std::vector<std::uint16_t> destinations;
  destinations.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) destinations.push_back(d.tile);
  return {t.source_tile, t.paired_partner, std::move(destinations)};
}

}  // namespace

LoadModel load_model(std::span<const PendingTransfer> transfers, std::uint32_t priority) {
  const bool multicast =
      std::any_of(transfers.begin(), transfers.end(), [](const PendingTransfer& t) { return t.destinations.size() != 1; });
  const bool fanout =
      std::any_of(transfers.begin(), transfers.end(), [](const PendingTransfer& t) { return t.destinations.size() > 1; });
  if (priority == 0) priority = multicast ? 1 : 4;
  switch (priority) {
    case 1:
      return LoadModel{1, false, fanout};
    case 2:
      return LoadModel{2, true, false};
    case 4:
      return LoadModel{4, true, true};
    default:
      return LoadModel{3, false, true};
  }
}

TransferScheduler::TransferScheduler(const SchedulingProblem& problem, std::uint32_t priority)
    : problem_(problem),
      model_(load_model(problem.transfers, priority)),
      remaining_predecessors_(problem.transfers.size()),
      release_(problem.transfers.size(), 0),
      group_of_(problem.transfers.size()),
      heads_(problem.tile_count) {
  endpoints_.reserve(problem.transfers.size());
  for (const PendingTransfer& t : problem.transfers) {
    const auto first = zur_common::checked_cast<std::uint32_t>(destination_tiles_.size());
    const auto count = zur_common::checked_cast<std::uint32_t>(t.destinations.size());
    ZUR_ASSERT(first.has_value() && count.has_value(), "destination entries of a phase fit 32 bits");
    endpoints_.push_back(
        Endpoints{*first, *count, t.source_tile, t.paired_partner.value_or(0), t.paired_partner.has_value()});
    for (const TransferDestination& d : t.destinations) destination_tiles_.push_back(d.tile);
  }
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
    if (remaining_predecessors_[i] != 0) continue;
    const auto [at, fresh] = group_index.try_emplace(endpoints_of(problem.transfers[i]), groups_.size());
    if (fresh) groups_.emplace_back();
    group_of_[i] = at->second;
    groups_[at->second].push_back(push_ready(i, 0));
    std::push_heap(groups_[at->second].begin(), groups_[at->second].end());
  }
  for (const std::vector<ReadyTransfer>& group : groups_) heads_.push(group.front());
}

std::uint64_t TransferScheduler::pressure_of(std::size_t transfer) const {
  const Endpoints& e = endpoints_[transfer];
  const auto side = [&](std::uint16_t tile, std::size_t receiving) {
    return loads_[model_.split_directions ? 2 * std::size_t{tile} + receiving : std::size_t{tile}];
  };
  // In `for_each_pressure_resource` order.
  std::uint64_t pressure = side(e.source, 0);
  if (e.paired) pressure = zur_common::saturating_add(pressure, side(e.partner, 0));
  for (std::uint32_t i = e.first; i < e.first + e.count; ++i) {
    pressure = zur_common::saturating_add(pressure, side(destination_tiles_[i], 1));
  }
  return pressure;
}

ReadyTransfer TransferScheduler::push_ready(std::size_t transfer, std::uint32_t start) const {
  const PendingTransfer& t = problem_.transfers[transfer];
  const auto receivers = zur_common::checked_cast<std::uint16_t>(t.destinations.size());
  ZUR_ASSERT(receivers.has_value(), "receivers fit tile count");
  return ReadyTransfer{pressure_of(transfer), transfer, start, transfer_cycles(t), *receivers, t.source_tile};
}

ReadyTransfer TransferScheduler::refresh(const ReadyTransfer& record, const MaterializedSchedule& schedule) const {
  const Endpoints& e = endpoints_[record.transfer];
  const std::vector<EndpointReady>& ready = schedule.endpoint_ready;
  std::uint32_t start = std::max(release_[record.transfer], ready[e.source].send_ready);
  if (e.paired) start = std::max(start, ready[e.partner].send_ready);
  for (std::uint32_t i = e.first; i < e.first + e.count; ++i) {
    start = std::max(start, ready[destination_tiles_[i]].receive_ready);
  }
  ReadyTransfer current = record;
  current.start = start;
  if (model_.refresh_pressure) current.pressure = pressure_of(record.transfer);
  return current;
}

std::optional<ReadyTransfer> TransferScheduler::take(const MaterializedSchedule& schedule) {
  while (!heads_.empty()) {
    const ReadyTransfer current = refresh(heads_.top(), schedule);
    if (current == heads_.top()) break;
    ++stale_;
    const std::size_t n = heads_.size();
    if (n <= 127 || 4 * stale_ * static_cast<std::size_t>(std::bit_width(n) - 1) < n) {
      heads_.replace_top(current);
      continue;
    }
    heads_.rekey_all([&](const ReadyTransfer& head) { return refresh(head, schedule); });
  }
  if (heads_.empty()) return std::nullopt;

  const ReadyTransfer taken = heads_.top();
  if (const auto group = group_of_[taken.transfer]) {
    std::vector<ReadyTransfer>& members = groups_[*group];
    ZUR_ASSERT(!members.empty() && members.front().transfer == taken.transfer, "nonempty ready group");
    pop_top(members);
    if (!members.empty()) {
      ReadyTransfer next = members.front();
      next.start = taken.start;
      heads_.replace_top(next);
      return taken;
    }
  }
  heads_.pop_top();
  return taken;
}

void TransferScheduler::placed(const ReadyTransfer& taken, std::uint32_t end) {
  stale_ = 0;
  if (model_.refresh_pressure) {
    for_each_pressure_resource(problem_.transfers[taken.transfer], model_.split_directions, [&](std::size_t r) {
      loads_[r] = zur_common::saturating_sub(loads_[r], std::uint64_t{taken.cycles});
    });
  }
  for (std::size_t u : problem_.successors[taken.transfer]) {
    release_[u] = std::max(release_[u], end);
    if (--remaining_predecessors_[u] != 0) continue;
    heads_.push(push_ready(u, release_[u]));
  }
}

}  // namespace zur_codegen::exchange
