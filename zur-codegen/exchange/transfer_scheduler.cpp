/*
 * Ready transfers wait on two levels: those ready at the start with equal endpoints share a group
 * heap, and one head per group competes in `heads_`. The caller alternates `take` and `placed`.
 * `take` refreshes stale keys until the top record equals its own refresh, and `placed` then
 * shrinks loads, raises releases and pushes successors that became ready. The schedule passed to
 * `placed` must already contain the placement, because `ByTile` compares its readiness with the
 * copy saved after the previous one.
 */
#include "zur-codegen/exchange/transfer_scheduler.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <tuple>

#include "zur-common/checked.hpp"
#include "zur-common/error.hpp"

namespace zur_codegen::exchange {

namespace {

// The heap must not be empty: `pop_heap` moves the largest record to the back, where it is
// dropped.
void pop_top(std::vector<ReadyTransfer>& heap) {
  std::pop_heap(heap.begin(), heap.end());
  heap.pop_back();
}

using EndpointKey = std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>;

// Destinations keep their order and repeats, so transfers to tiles 3, 5 and to tiles 5, 3 get
// different keys.
EndpointKey endpoints_of(const PendingTransfer& t) {
  std::vector<std::uint16_t> destinations;
  destinations.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) destinations.push_back(d.tile);
  return {t.source_tile, t.paired_partner, std::move(destinations)};
}

}  // namespace

// A transfer without destinations counts as multicast but not as fanout. Priority 0 with
// destination counts 1 and 3 gives model 1 with refreshed pressures; with counts 1 and 0 it gives
// model 1 without them.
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

// Keeps a reference to `problem`, which must outlive the scheduler. The steps build on each other:
// endpoints first, then the loads, then the ready records, whose pressures are read from those
// loads.
TransferScheduler::TransferScheduler(const SchedulingProblem& problem, std::uint32_t priority,
                                     KeyRefresh key_refresh)
    : problem_(problem),
      model_(load_model(problem.transfers, priority)),
      remaining_predecessors_(problem.transfers.size()),
      release_(problem.transfers.size(), 0),
      group_of_(problem.transfers.size()),
      heads_(problem.tile_count),
      key_refresh_(key_refresh) {
  // Under `AtTop` these tables stay empty, and an empty `is_head_` is what tells later steps to
  // skip the head bookkeeping.
  if (key_refresh_ == KeyRefresh::ByTile) {
    tile_version_.assign(problem.tile_count, 0);
    bucket_version_.assign(problem.tile_count, 0);
    seen_ready_.assign(problem.tile_count, EndpointReady{});
    is_head_.assign(problem.transfers.size(), false);
  }
  endpoints_.reserve(problem.transfers.size());
  point_to_point_.reserve(problem.transfers.size());
  for (const PendingTransfer& t : problem.transfers) {
    const auto first = zur_common::checked_cast<std::uint32_t>(destination_tiles_.size());
    const auto count = zur_common::checked_cast<std::uint32_t>(t.destinations.size());
    ZUR_ASSERT(first.has_value() && count.has_value(), "destination entries of a phase fit 32 bits");
    endpoints_.push_back(
        Endpoints{*first, *count, t.source_tile, t.paired_partner.value_or(0), t.paired_partner.has_value()});
    // A paired transfer with one destination is not single, because its start also waits for the
    // partner's sending side.
    const bool single = t.destinations.size() == 1 && !t.paired_partner;
    point_to_point_.push_back(PointToPoint{0, single ? t.destinations.front().tile : std::uint16_t{0}, single});
    for (const TransferDestination& d : t.destinations) destination_tiles_.push_back(d.tile);
  }
  // Reads `endpoints_` and `destination_tiles_`, so it has to follow the loop that fills them.
  if (key_refresh_ == KeyRefresh::ByTile) index_sides(problem);
  if (model_.split_directions) {
    loads_.assign(2 * std::size_t{problem.tile_count}, 0);
    // Each occurrence adds the full cycles: 10 cycles from tile 1 to tile 3 add 10 to `loads_[2]`
    // and 10 to `loads_[7]`.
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
    // A transfer that still waits for predecessors gets no group; `placed` pushes it later as a
    // head of its own.
    if (remaining_predecessors_[i] != 0) continue;
    const auto [at, fresh] = group_index.try_emplace(endpoints_of(problem.transfers[i]), groups_.size());
    if (fresh) groups_.emplace_back();
    group_of_[i] = at->second;
    groups_[at->second].push_back(push_ready(i, 0));
    std::push_heap(groups_[at->second].begin(), groups_[at->second].end());
  }
  // Heads are pushed only once the groups are complete, since a later member can still displace a
  // group's front.
  for (const std::vector<ReadyTransfer>& group : groups_) {
    heads_.push(group.front());
    if (!is_head_.empty()) is_head_[group.front().transfer] = true;
  }
}

// Builds, for each side, one flat list of transfers ordered by tile, with `first` holding where
// each tile's range begins. If tiles 0, 1 and 2 have 2, 0 and 1 entries, `first` goes from 0, 2,
// 0, 1 after counting to 0, 2, 2, 3 after summing, so tile 1 has an empty range.
void TransferScheduler::index_sides(const SchedulingProblem& problem) {
  const auto index = [&](Incidence& incidence, auto&& for_each_tile) {
    incidence.first.assign(std::size_t{problem.tile_count} + 1, 0);
    for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
      for_each_tile(t, [&](std::uint16_t tile) { ++incidence.first[tile + 1]; });
    }
    for (std::size_t tile = 0; tile < problem.tile_count; ++tile) incidence.first[tile + 1] += incidence.first[tile];
    incidence.transfers.resize(incidence.first.back());
    // A separate write position per tile leaves `first` intact while the ranges fill, in ascending
    // transfer order.
    std::vector<std::uint32_t> next(incidence.first.begin(), incidence.first.end() - 1);
    for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
      for_each_tile(t, [&](std::uint16_t tile) { incidence.transfers[next[tile]++] = t; });
    }
  };
  index(sending_, [&](std::size_t t, auto&& f) {
    f(endpoints_[t].source);
    if (endpoints_[t].paired) f(endpoints_[t].partner);
  });
  index(receiving_, [&](std::size_t t, auto&& f) {
    for (std::uint32_t i = endpoints_[t].first; i < endpoints_[t].first + endpoints_[t].count; ++i) {
      f(destination_tiles_[i]);
    }
  });
}

// Sums the remaining loads of the transfer's resources. Saturation keeps a huge sum at the top of
// the range, where wrapping would make a crowded transfer look idle.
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

// Builds the record and leaves the push to the caller. `start` may be just the release, which
// ignores busy endpoints; `refresh` raises it before the record can be taken.
ReadyTransfer TransferScheduler::push_ready(std::size_t transfer, std::uint32_t start) const {
  const PendingTransfer& t = problem_.transfers[transfer];
  const auto receivers = zur_common::checked_cast<std::uint16_t>(t.destinations.size());
  ZUR_ASSERT(receivers.has_value(), "receivers fit tile count");
  return ReadyTransfer{pressure_of(transfer), transfer, start, transfer_cycles(t), *receivers, t.source_tile};
}

// The latest of the release and all endpoint readiness: release 5, source free at 8 and receivers
// free at 6 and 12 give 12. Readiness is a parameter so that the state before and after a
// placement can be compared.
std::uint32_t TransferScheduler::start_against(std::size_t transfer, std::span<const EndpointReady> ready) const {
  const Endpoints& e = endpoints_[transfer];
  std::uint32_t start = std::max(release_[transfer], ready[e.source].send_ready);
  if (e.paired) start = std::max(start, ready[e.partner].send_ready);
  for (std::uint32_t i = e.first; i < e.first + e.count; ++i) {
    start = std::max(start, ready[destination_tiles_[i]].receive_ready);
  }
  return start;
}

// Recomputes only the keys that placements can change; cycles, receiver count and source are
// carried over from the record.
ReadyTransfer TransferScheduler::refresh(const ReadyTransfer& record, const MaterializedSchedule& schedule) const {
  ReadyTransfer current = record;
  const PointToPoint point = point_to_point_[record.transfer];
  if (point.single) {
    // One load for what a refresh reads of the transfer: the same start and
    // pressure as `start_against` and `pressure_of` give.
    const std::vector<EndpointReady>& ready = schedule.endpoint_ready;
    current.start =
        std::max({point.release, ready[record.source].send_ready, ready[point.destination].receive_ready});
    if (model_.refresh_pressure) {
      const bool split = model_.split_directions;
      current.pressure = zur_common::saturating_add(
          loads_[split ? 2 * std::size_t{record.source} : record.source],
          loads_[split ? 2 * std::size_t{point.destination} + 1 : point.destination]);
    }
    return current;
  }
  current.start = start_against(record.transfer, schedule.endpoint_ready);
  if (model_.refresh_pressure) current.pressure = pressure_of(record.transfer);
  return current;
}

// Removes the returned transfer from the queue, and puts the next member of its group, if there is
// one, in its place.
std::optional<ReadyTransfer> TransferScheduler::take(const MaterializedSchedule& schedule) {
  while (key_refresh_ == KeyRefresh::ByTile && !heads_.empty()) {
    const std::uint16_t tile = heads_.top().source;
    // The sending tile changed since its bucket was last refreshed, so the whole bucket is
    // re-keyed. Another head may then lead, hence the new look at the top.
    if (bucket_version_[tile] != tile_version_[tile]) {
      bucket_version_[tile] = tile_version_[tile];
      heads_.rekey_tile(tile, [&](const ReadyTransfer& head) { return refresh(head, schedule); });
      continue;
    }
    // Equal versions cover only the keys the bucket shares. A receiver or a paired partner may
    // have moved since, so the top record is still checked by itself.
    const ReadyTransfer current = refresh(heads_.top(), schedule);
    if (current == heads_.top()) break;
    heads_.replace_top(current);
  }
  while (key_refresh_ == KeyRefresh::AtTop && !heads_.empty()) {
    const ReadyTransfer current = refresh(heads_.top(), schedule);
    if (current == heads_.top()) break;
    ++stale_;
    const std::size_t n = heads_.size();
    // Up to 127 heads, stale tops are replaced one by one. Beyond that, the queue is rebuilt once
    // 4 * stale * floor(log2 n) reaches n: with n = 128 the logarithm is 7, so four stale tops
    // (112) are still replaced singly and the fifth (140) rebuilds.
    if (n <= 127 || 4 * stale_ * static_cast<std::size_t>(std::bit_width(n) - 1) < n) {
      heads_.replace_top(current);
      continue;
    }
    heads_.rekey_all([&](const ReadyTransfer& head) { return refresh(head, schedule); });
  }
  if (heads_.empty()) return std::nullopt;

  const ReadyTransfer taken = heads_.top();
  if (!is_head_.empty()) is_head_[taken.transfer] = false;
  // Group members have equal endpoints and no predecessors, so their start and pressure change
  // alike. The group heap can therefore keep its old keys, and only the transfer index is compared
  // with the head.
  if (const auto group = group_of_[taken.transfer]) {
    std::vector<ReadyTransfer>& members = groups_[*group];
    ZUR_ASSERT(!members.empty() && members.front().transfer == taken.transfer, "nonempty ready group");
    pop_top(members);
    if (!members.empty()) {
      ReadyTransfer next = members.front();
      // The next member has the same endpoints and release 0, so the start just computed holds for
      // it too, until the taken transfer is placed.
      next.start = taken.start;
      if (!is_head_.empty()) is_head_[next.transfer] = true;
      heads_.replace_top(next);
      return taken;
    }
  }
  // Reached when the transfer had no group or was the last of its group.
  heads_.pop_top();
  return taken;
}

// Must follow the `take` that returned `taken`.
bool TransferScheduler::placed(const ReadyTransfer& taken, std::uint32_t end, const MaterializedSchedule& schedule) {
  stale_ = 0;
  bool only_later = true;
  // Runs before successors are pushed, so only heads that were already queued at this placement
  // are compared.
  if (key_refresh_ == KeyRefresh::ByTile) only_later = heads_kept_their_starts(taken.transfer, schedule);
  // Without refreshed pressures the loads keep their initial totals, so transfers that become
  // ready late are weighed against the same totals as those ready at the start.
  if (model_.refresh_pressure) {
    for_each_pressure_resource(problem_.transfers[taken.transfer], model_.split_directions, [&](std::size_t r) {
      loads_[r] = zur_common::saturating_sub(loads_[r], std::uint64_t{taken.cycles});
    });
  }
  for (std::size_t u : problem_.successors[taken.transfer]) {
    // Predecessors ending at 40 and 25 release the successor at 40, whichever is placed first. The
    // copy in `point_to_point_` must follow, because `refresh` reads the release of single
    // transfers there.
    release_[u] = std::max(release_[u], end);
    point_to_point_[u].release = release_[u];
    if (--remaining_predecessors_[u] != 0) continue;
    // The pressure is computed here, after the loads have shrunk, so it no longer counts the
    // transfer just placed when pressures are refreshed.
    heads_.push(push_ready(u, release_[u]));
    if (!is_head_.empty()) is_head_[u] = true;
  }
  return only_later;
}

bool TransferScheduler::heads_kept_their_starts(std::size_t placed, const MaterializedSchedule& schedule) {
  const std::vector<EndpointReady>& ready = schedule.endpoint_ready;
  // A side that became free earlier lowers the start of a head that waited
  // for that side alone: then a stale record could rank below its current
  // keys. `seen_ready_` still holds every side's readiness before this
  // placement.
  const auto kept = [&](const Incidence& incidence, std::uint16_t tile) {
    // Only heads are compared, and only their whole start counts. With the source free at 10, a
    // receiver moving from 12 to 7 lowers the start from 12 to 10 and fails; with the source free
    // at 20 the start stays 20 and passes.
    for (std::uint32_t i = incidence.first[tile]; i < incidence.first[tile + 1]; ++i) {
      const std::size_t t = incidence.transfers[i];
      if (is_head_[t] && start_against(t, ready) < start_against(t, seen_ready_)) return false;
    }
    return true;
  };
  const Endpoints& e = endpoints_[placed];
  bool only_later = true;
  // Once one head has failed, the short circuit skips the remaining scans.
  const auto check = [&](std::uint16_t tile) {
    if (ready[tile].send_ready < seen_ready_[tile].send_ready) only_later = only_later && kept(sending_, tile);
    if (ready[tile].receive_ready < seen_ready_[tile].receive_ready) only_later = only_later && kept(receiving_, tile);
  };
  check(e.source);
  if (e.paired) check(e.partner);
  for (std::uint32_t i = e.first; i < e.first + e.count; ++i) check(destination_tiles_[i]);

  // Whole-tile loads change on the receiving side too, and a receiving
  // tile's own bucket counts them.
  const bool receivers_shared = model_.refresh_pressure && !model_.split_directions;
  // Saved only after all checks, which need the old readiness. A placement from tile 1 to tile 3
  // marks both buckets stale when refreshed loads count whole tiles, but only tile 1's when
  // directions are split.
  const auto seen = [&](std::uint16_t tile, bool sends) {
    seen_ready_[tile] = ready[tile];
    if (sends || receivers_shared) ++tile_version_[tile];
  };
  seen(e.source, true);
  if (e.paired) seen(e.partner, true);
  for (std::uint32_t i = e.first; i < e.first + e.count; ++i) seen(destination_tiles_[i], false);
  return only_later;
}

}  // namespace zur_codegen::exchange
