/*
 * Derives a new transfer order from the best schedule so far by simulating placements on
 * simplified tiles, without the phase builder. Transfers with the same endpoints form a group, and
 * a priority queue holds the groups' best ready candidates. Placing a candidate changes the
 * simulated tiles and may make its successors ready, which brings their groups back into the
 * queue. The result is only an order; a run that cannot complete one returns the best schedule's
 * order or none.
 */
#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <queue>
#include <unordered_map>
#include <string_view>

#include "zur-codegen/exchange/order/repair_group.hpp"
#include "zur-codegen/exchange/order/repair_neighborhood.hpp"
#include "zur-codegen/exchange/order/repair_ready.hpp"
#include "zur-common/checked.hpp"
#include "zur-common/log.hpp"

namespace zur_codegen::exchange::order {

namespace {

constexpr std::string_view kRepairTarget = "zur_codegen::exchange::order";
constexpr std::uint64_t kMinimumRepairBudget = 65536;
// Above this a transfer's byte length no longer fits 32 bits.
constexpr std::uint32_t kMaxRepairWords = 0x3FFFFFFF;
// A repair asked to stop notices it within this many pops.
constexpr std::uint64_t kStopCheckVisits = 4096;

// Transfers with the same signature share a group; destination tiles are
// sorted so that the order of a multicast's receivers does not split it.
struct RepairSignature {
  std::uint16_t source = 0;
  std::optional<std::uint16_t> partner;
  std::vector<std::uint16_t> destinations;

  friend bool operator==(const RepairSignature&, const RepairSignature&) = default;
};

// Fills `signature` with the transfer's, reusing its list's room.
void repair_signature(const PendingTransfer& t, RepairSignature& signature) {
  signature.source = t.source_tile;
  signature.partner = t.paired_partner;
  signature.destinations.clear();
  for (const TransferDestination& d : t.destinations) signature.destinations.push_back(d.tile);
  std::sort(signature.destinations.begin(), signature.destinations.end());
}

// Mixing depends on the order of the destinations, so equal signatures hash alike only because the
// lists are sorted. The partner is shifted by one to keep partner tile 0 apart from no partner.
struct RepairSignatureHash {
  std::size_t operator()(const RepairSignature& s) const {
    std::size_t h = (std::size_t{s.source} << 17) ^ (s.partner ? std::size_t{*s.partner} + 1 : 0);
    for (const std::uint16_t tile : s.destinations) h = h * 0x100000001B3ull ^ tile;
    return h;
  }
};

RepairState initial_repair_state(const SchedulingProblem& problem, const MaterializedSchedule& best,
                                 std::vector<bool> neighborhood, bool local) {
  const std::size_t count = problem.transfers.size();
  RepairState state;
  state.transfers = problem.transfers;
  state.tiles.resize(problem.tile_count);
  for (std::size_t tile = 0; tile < state.tiles.size(); ++tile) state.tiles[tile].remaining_load = problem.tile_load[tile];
  // A transfer missing from the best order keeps the largest value, beyond any real position.
  state.positions.assign(count, UINT64_MAX);
  for (std::size_t i = 0; i < best.order.size(); ++i) state.positions[best.order[i]] = i;
  state.neighborhood = std::move(neighborhood);
  state.bucket_width = std::max<std::uint64_t>(1, repair_square_root(count));
  state.local = local;
  return state;
}

struct RepairGroups {
  std::vector<RepairGroup> groups;
  // Per transfer, its group's index.
  std::vector<std::size_t> group_of;
};

// Groups in order of their first member; every transfer without
// predecessors starts ready.
RepairGroups repair_groups(const SchedulingProblem& problem, const RepairState& state) {
  RepairGroups out;
  out.group_of.resize(problem.transfers.size());
  // Only looked up: the groups are numbered by their first member.
  std::unordered_map<RepairSignature, std::size_t, RepairSignatureHash> index_of;
  index_of.reserve(problem.transfers.size());
  RepairSignature signature;
  for (std::size_t k = 0; k < problem.transfers.size(); ++k) {
    const PendingTransfer& t = problem.transfers[k];
    repair_signature(t, signature);
    auto at = index_of.find(signature);
    if (at == index_of.end()) {
      at = index_of.emplace(signature, out.groups.size()).first;
      out.groups.emplace_back();
    }
    out.group_of[k] = at->second;
    RepairGroup& group = out.groups[at->second];
    // A multicast is listed once under each destination, and since k rises, every list is in
    // ascending transfer order.
    for (const TransferDestination& d : t.destinations) group.by_destination[d].push_back(k);
    // The others are inserted during the simulation, when their last predecessor is placed.
    if (problem.predecessors[k].empty()) group.ready.insert(repair_static_key(k, state));
  }
  return out;
}

// A queue entry: higher records first, then the later group, then the
// newer version.
struct RepairEntry {
  // The defaulted comparison follows declaration order and the queue pops the greatest entry, so
  // moving these fields would change the order produced.
  RepairReady record;
  std::size_t group = 0;
  std::uint64_t version = 0;

  friend bool operator==(const RepairEntry&, const RepairEntry&) = default;
  friend std::strong_ordering operator<=>(const RepairEntry&, const RepairEntry&) = default;
};

// Out of range means that the end cycle overflows or the payload is longer than the word limit.
enum class RepairPlacement { Placed, OutOfRange };

// Books transfer k as starting at `start` on the simulated tiles.
RepairPlacement simulate_repair_placement(RepairState& state, std::size_t k, std::uint32_t start) {
  const PendingTransfer& t = state.transfers[k];
  const std::uint32_t cycles = transfer_cycles(t);
  const auto end = zur_common::checked_add(start, cycles);
  if (!end) return RepairPlacement::OutOfRange;
  state.tiles[t.source_tile].send_free = *end;
  if (t.paired_partner) state.tiles[*t.paired_partner].send_free = *end;
  // The send sides are already booked at this point, so the state is unusable after this return;
  // the caller ends the simulation at once. At the limit itself, 4 * 0x3FFFFFFF = 0xFFFFFFFC still
  // fits.
  if (t.words > kMaxRepairWords) return RepairPlacement::OutOfRange;
  for (const TransferDestination& d : t.destinations) {
    RepairTile& tile = state.tiles[d.tile];
    tile.receive_free = *end;
    // The address just past the payload: 8 words at 0x1000 give 0x1020.
    tile.next_receive = zur_common::checked_add(d.address, 4 * t.words);
  }
  for_each_repair_endpoint(t, [&](std::uint16_t tile) {
    state.tiles[tile].remaining_load = zur_common::saturating_sub<std::uint64_t>(state.tiles[tile].remaining_load, cycles);
  });
  return RepairPlacement::Placed;
}

// The simulation proper. Entries are refreshed lazily: a popped entry of a
// group's current version whose record has changed through other placements
// goes back with its new record, and only the groups whose ready set a
// placement changed are re-examined at once.
RepairOutcome run_repair_queue(const SchedulingProblem& problem, const MaterializedSchedule& best,
                               RepairState& state, RepairGroups& repair, std::stop_token stop) {
  const std::size_t count = problem.transfers.size();
  // Eight pops per transfer, with a floor: 1000 transfers would give 8000 and get 65536, while
  // 10000 get 80000.
  const std::uint64_t budget = std::max(kMinimumRepairBudget, zur_common::saturating_mul<std::uint64_t>(8, count));
  std::vector<std::size_t> remaining(count);
  // Counts the predecessors not yet placed; a transfer becomes ready when its count reaches zero.
  for (std::size_t k = 0; k < count; ++k) remaining[k] = problem.predecessors[k].size();

  std::priority_queue<RepairEntry> queue;
  // A group that offers no candidate yet is left out and enters later, when a placement makes one
  // of its members ready.
  for (std::size_t g = 0; g < repair.groups.size(); ++g) {
    if (const auto record = repair.groups[g].best(state)) queue.push({*record, g, 0});
  }

  std::vector<std::size_t> repaired;
  repaired.reserve(count);
  std::vector<std::size_t> affected;
  std::uint64_t visits = 0;
  while (!queue.empty()) {
    const RepairEntry entry = queue.top();
    queue.pop();
    // Counts every pop, including outdated and requeued entries, so the budget limits queue work
    // and not placements.
    ++visits;
    // Only the broader run is limited. Running out yields no order at all, unlike the early ends,
    // which give back the best order.
    if (!state.local && visits > budget) return RepairOutcome{std::nullopt, visits, RepairEnd::BudgetReached};
    if (visits % kStopCheckVisits == 0 && stop.stop_requested()) {
      return RepairOutcome{std::nullopt, visits, RepairEnd::Stopped};
    }
    RepairGroup& group = repair.groups[entry.group];
    // Every change to a group's ready set raises its version, so older entries are dropped here
    // and at most one entry per group is current.
    if (entry.version != group.version) continue;
    const auto record = group.best(state);
    if (!record) continue;
    // If the refreshed entry is still on top, it is popped next with the tiles unchanged, compares
    // equal and is placed, so requeuing cannot go round for ever.
    if (*record != entry.record) {
      queue.push({*record, entry.group, entry.version});
      continue;
    }

    const std::size_t k = record->transfer;
    // The key is computed afresh and must equal the one used at insertion, so it may not depend on
    // anything a placement changes.
    group.ready.erase(repair_static_key(k, state));
    if (simulate_repair_placement(state, k, record->start) != RepairPlacement::Placed) {
      return RepairOutcome{best.order, visits, RepairEnd::Early};
    }
    repaired.push_back(k);
    affected.assign(1, entry.group);
    for (const std::size_t successor : problem.successors[k]) {
      if (--remaining[successor] != 0) continue;
      const std::size_t g = repair.group_of[successor];
      repair.groups[g].ready.insert(repair_static_key(successor, state));
      affected.push_back(g);
    }
    // A successor can belong to the group just served or share a group with another. Placing from
    // group 4 with successors in groups 2 and 4 gives 4, 2, 4, reduced to 2, 4, so each group gets
    // one new version and one entry.
    std::sort(affected.begin(), affected.end());
    affected.erase(std::unique(affected.begin(), affected.end()), affected.end());
    for (const std::size_t g : affected) {
      RepairGroup& changed = repair.groups[g];
      ++changed.version;
      if (const auto next = changed.best(state)) queue.push({*next, g, changed.version});
    }
  }

  // The queue can run dry with transfers still waiting for predecessors; a partial order is never
  // returned, the best order takes its place.
  if (repaired.size() != count) return RepairOutcome{best.order, visits, RepairEnd::Finished};
  return RepairOutcome{std::move(repaired), visits, RepairEnd::Finished};
}

}  // namespace

// With fewer than two transfers, or fewer than two in the neighbourhood, there is nothing to
// rearrange, and the best order comes back with zero visits.
RepairOutcome critical_neighborhood_outcome(const SchedulingProblem& problem, const MaterializedSchedule& best,
                                            bool local, std::stop_token stop) {
  const std::size_t count = problem.transfers.size();
  if (count < 2) return RepairOutcome{best.order, 0, RepairEnd::Early};
  std::vector<bool> neighborhood = repair_neighborhood(problem, best);
  if (std::count(neighborhood.begin(), neighborhood.end(), true) < 2) {
    return RepairOutcome{best.order, 0, RepairEnd::Early};
  }
  RepairState state = initial_repair_state(problem, best, std::move(neighborhood), local);
  // Needs the finished state, because the ready keys are computed from it.
  RepairGroups repair = repair_groups(problem, state);
  return run_repair_queue(problem, best, state, repair, stop);
}

// Runs that ended early or were stopped are not logged.
void log_repair_outcome(const RepairOutcome& outcome, std::size_t transfers, bool local) {
  using zur_common::log::field;
  if (outcome.end == RepairEnd::BudgetReached) {
    ZUR_LOG(Debug, kRepairTarget, "broader exchange repair reached its queue-work budget", field("transfers", transfers),
            field("visits", outcome.visits));
  }
  if (outcome.end == RepairEnd::Finished) {
    ZUR_LOG(Debug, kRepairTarget, "finished exchange repair ordering", field("transfers", transfers),
            field("visits", outcome.visits), field("local", local));
  }
}

std::optional<std::vector<std::size_t>> critical_neighborhood_order(const SchedulingProblem& problem,
                                                                    const MaterializedSchedule& best, bool local) {
  RepairOutcome outcome = critical_neighborhood_outcome(problem, best, local);
  log_repair_outcome(outcome, problem.transfers.size(), local);
  // The explicit move is needed because a member of a local is not moved implicitly on return.
  return std::move(outcome.order);
}

}  // namespace zur_codegen::exchange::order
