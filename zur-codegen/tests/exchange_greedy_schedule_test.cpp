/*
 * Tests the greedy ordering and placement of exchange transfers, from the comparison of two ready
 * records up to whole materialized schedules. Small hand-built phases pin down single rules;
 * seeded random phases go through TransferScheduler and a slow reference, whose records must
 * agree, or through the schedule checker. Both schedulers are driven by one loop: take a record,
 * append it to the schedule, then report its end with placed, which releases successors. The last
 * tests separate errors found while placing from those the builder raises only on finish, and show
 * which of them leads to a rebuild.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <variant>
#include <random>
#include <functional>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/ready_transfer.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/exchange/transfer_scheduler.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_greedy_schedule_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::KeyRefresh;
using zur_codegen::exchange::load_model;
using zur_codegen::exchange::LoadModel;
using zur_codegen::exchange::materialize_greedy_schedule_with_priority;
using zur_codegen::exchange::materialize_schedule_order;
using zur_codegen::exchange::ReadyTransfer;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::transfer_cycles;
using zur_codegen::exchange::TransferScheduler;

// The greater record is placed first, so keys where less is better (start, source, transfer)
// compare in reverse. Each case but the last improves one key and worsens the one ranked right
// after it, which proves the ranking: a start of 39 beats 40 even though the pressure falls from
// 100 to 0.
TEST(ReadyTransfer, OrderKeys) {
  // The positional order is pressure, transfer, start, cycles, receivers, source, which differs
  // from the order in which the keys are compared.
  const ReadyTransfer base{100, 5, 40, 16, 2, 3};
  const auto with = [&](auto change) {
    ReadyTransfer r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    ReadyTransfer first;  // placed before `second`
    ReadyTransfer second;
  };
  const Case cases[] = {
      {"earlier start", with([](ReadyTransfer& r) { r.start = 39, r.pressure = 0; }), base},
      {"more pressure", with([](ReadyTransfer& r) { r.pressure = 101, r.receivers = 0; }), base},
      {"more receivers", with([](ReadyTransfer& r) { r.receivers = 3, r.cycles = 1; }), base},
      {"more cycles", with([](ReadyTransfer& r) { r.cycles = 17, r.source = 9; }), base},
      {"lower source", with([](ReadyTransfer& r) { r.source = 2, r.transfer = 9; }), base},
      {"lower index", with([](ReadyTransfer& r) { r.transfer = 4; }), base},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.first, c.second) << c.name;
    EXPECT_LT(c.second, c.first) << c.name;
    EXPECT_FALSE(c.first < c.second) << c.name;
  }
  EXPECT_EQ(base <=> base, std::strong_ordering::equal);
  EXPECT_FALSE(base < base);
}

// The expected triple is the resolved priority, whether send and receive loads are kept apart, and
// whether pressures are refreshed after placements. Priority 0 resolves to 4 when no transfer has
// several destinations, which holds for an empty phase too, and to 1 otherwise; anything above 4
// resolves to 3.
TEST(GreedySchedule, LoadModels) {
  const std::vector<PendingTransfer> single = {transfer(0, 0x60000, {{1, 0x60000}}, 4)};
  const std::vector<PendingTransfer> multicast = {transfer(0, 0x60000, {{1, 0x60000}}, 4),
                                                  transfer(0, 0x60000, {{1, 0x60000}, {2, 0x60000}}, 4)};
  struct Case {
    const char* name;
    const std::vector<PendingTransfer>* transfers;
    std::uint32_t priority;
    LoadModel model;
  };
  const std::vector<PendingTransfer> none;
  const Case cases[] = {
      {"0, single destinations", &single, 0, {4, true, true}},
      {"0, no transfers", &none, 0, {4, true, true}},
      {"0, a multicast", &multicast, 0, {1, false, true}},
      {"1 without multicast keeps pressures", &single, 1, {1, false, false}},
      {"1 with multicast", &multicast, 1, {1, false, true}},
      {"2", &multicast, 2, {2, true, false}},
      {"3", &single, 3, {3, false, true}},
      {"4", &multicast, 4, {4, true, true}},
      {"5 acts as 3", &single, 5, {3, false, true}},
      {"1000 acts as 3", &multicast, 1000, {3, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(load_model(*c.transfers, c.priority), c.model) << c.name;
}

TEST(GreedySchedule, EmptyPhase) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem problem(none, 4);
  const ReceiveLists lists = receive_lists(none, 4);
  const auto schedule = materialize_greedy_schedule_with_priority(topology_of(4), problem, lists.bases, lists.counts, 0);
  ASSERT_TRUE(schedule) << schedule.error().message();
  EXPECT_TRUE(schedule->order.empty());
  EXPECT_TRUE(schedule->placements.empty());
  // Even without transfers the schedule carries one activity list per tile, here four empty ones,
  // so the outer vector is not empty.
  EXPECT_EQ(schedule->activities, std::vector<std::vector<zur_codegen::exchange::ExchangeActivity>>(4));
  EXPECT_EQ(schedule->horizon, 0u);
}

// A transfer that waits for a predecessor starts after the predecessor's
// end, though its own endpoints are idle long before.
TEST(GreedySchedule, ReleasedAfterPredecessorEnds) {
  // The second transfer writes tile 0 at 0x60100, which is 256 past the start of the 500 words the
  // first one sends from there. Overwriting them early would corrupt the first send, hence the
  // predecessor asserted below.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0x60000, {{1, 0x60000}}, 500),
                                                  transfer(2, 0x70000, {{0, 0x60100}}, 4)};
  const SchedulingProblem problem(transfers, 4);
  ASSERT_EQ(problem.predecessors[1], (std::vector<std::size_t>{0}));
  const ReceiveLists lists = receive_lists(transfers, 4);
  // Going up to 5 covers the choice made for 0, the four explicit models and the mapping of larger
  // values to 3; the wait must hold whatever the ranking.
  for (std::uint32_t priority = 0; priority <= 5; ++priority) {
    const auto schedule =
        materialize_greedy_schedule_with_priority(topology_of(4), problem, lists.bases, lists.counts, priority);
    ASSERT_TRUE(schedule) << schedule.error().message();
    EXPECT_GE(schedule->placements[0]->end, 500u);
    EXPECT_GE(schedule->placements[1]->start, schedule->placements[0]->end) << priority;
  }
}

// Ten transfers with one endpoint set share one head: they go in the group's
// order, longer first, then lower index, and a transfer elsewhere may come
// between them.
TEST(GreedySchedule, GroupedTransfersInGroupOrder) {
  std::vector<PendingTransfer> transfers;
  const std::uint32_t words[] = {8, 40, 8, 24, 40, 8, 16, 24, 8, 40};
  for (std::size_t i = 0; i < 10; ++i) {
    transfers.push_back(transfer(0, 0x60000 + 0x100 * static_cast<std::uint32_t>(i), {{1, 0x60000 + 0x100 * static_cast<std::uint32_t>(i)}, {2, 0x64000}}, words[i]));
  }
  transfers[0].destinations[1].address = 0x64000;
  // Moves each second destination to its own address, 0x100 apart, in place of the shared 0x64000.
  // The order expected below relies on the ten being free of predecessors among themselves, so
  // that length and index alone decide.
  for (std::size_t i = 1; i < 10; ++i) transfers[i].destinations[1].address = 0x64000 + 0x100 * static_cast<std::uint32_t>(i);
  // Index 10 uses tiles 3 and 4, which the group never touches, so it can land anywhere in the
  // order; the loop below filters it out with k < 10.
  transfers.push_back(transfer(3, 0x60000, {{4, 0x60000}}, 8));
  const SchedulingProblem problem(transfers, 5);
  const ReceiveLists lists = receive_lists(transfers, 5);
  const auto schedule = materialize_greedy_schedule_with_priority(topology_of(5), problem, lists.bases, lists.counts, 0);
  ASSERT_TRUE(schedule) << schedule.error().message();
  std::vector<std::size_t> group;
  for (std::size_t k : schedule->order) {
    if (k < 10) group.push_back(k);
  }
  // By length: 1, 4 and 9 have 40 words, 3 and 7 have 24, 6 has 16, and 0, 2, 5 and 8 have 8;
  // equal lengths follow the index.
  EXPECT_EQ(group, (std::vector<std::size_t>{1, 4, 9, 3, 7, 6, 0, 2, 5, 8}));
  EXPECT_TRUE(schedule_check::check_schedule(transfers, *schedule).empty());
}

// A plain twin of the list scheduler: the same keys and the same lazy
// refresh and rebuild rule, with linear searches for the best record.
struct ReferenceScheduler {
  // Held by reference, so the problem must outlive the scheduler.
  const SchedulingProblem& problem;
  LoadModel model;
  // Cycles still to be placed per resource, indexed as resources() numbers them. They fall only
  // when the model refreshes pressures; otherwise they keep the totals of the whole phase.
  std::vector<std::uint64_t> loads;
  // Predecessors not yet placed; a transfer becomes a head when its count reaches zero.
  std::vector<std::size_t> remaining;
  // Latest end among the predecessors placed so far, so it is final only once remaining is zero.
  std::vector<std::uint32_t> release;
  // One candidate per nonempty group plus one per transfer released later. Records may be out of
  // date; take() refreshes them before trusting them.
  std::vector<ReadyTransfer> heads;
  std::vector<std::vector<ReadyTransfer>> groups;
  // Index into groups, or -1 for a transfer that had predecessors at the start and therefore
  // competes as a head of its own.
  std::vector<std::ptrdiff_t> group_of;
  // Outdated tops met since the last placement; it decides when take() refreshes all heads at
  // once.
  std::size_t stale = 0;

  // Works out the model from the transfers itself instead of calling load_model, so the test
  // compares two separate derivations. The loads must be complete before the first record is made,
  // since each record stores a pressure summed from them.
  ReferenceScheduler(const SchedulingProblem& p, std::uint32_t priority)
      : problem(p),
        remaining(p.transfers.size()),
        release(p.transfers.size(), 0),
        group_of(p.transfers.size(), -1) {
    bool all_single = true;
    bool any_fanout = false;
    for (const PendingTransfer& t : p.transfers) {
      all_single = all_single && t.destinations.size() == 1;
      any_fanout = any_fanout || t.destinations.size() > 1;
    }
    if (priority == 0) priority = all_single ? 4 : 1;
    if (priority > 4) priority = 3;
    model = LoadModel{priority, priority == 2 || priority == 4, priority == 3 || priority == 4 || (priority == 1 && any_fanout)};
    loads.assign(model.split_directions ? 2 * p.tile_count : p.tile_count, 0);
    for (const PendingTransfer& t : p.transfers) {
      for (std::size_t r : resources(t)) loads[r] += transfer_cycles(t);
    }
    // Transfers ready at the start are grouped by source, partner and destination tiles in their
    // given order. Such transfers use the same resources, so they share start and pressure, and
    // only the best of each group needs to compete as a head.
    std::vector<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>> keys;
    for (std::size_t i = 0; i < p.transfers.size(); ++i) {
      remaining[i] = p.predecessors[i].size();
      if (remaining[i] != 0) continue;
      const PendingTransfer& t = p.transfers[i];
      std::vector<std::uint16_t> tiles;
      for (const auto& d : t.destinations) tiles.push_back(d.tile);
      const auto key = std::make_tuple(t.source_tile, t.paired_partner, tiles);
      auto it = std::find(keys.begin(), keys.end(), key);
      if (it == keys.end()) {
        keys.push_back(key);
        groups.emplace_back();
        it = keys.end() - 1;
      }
      group_of[i] = it - keys.begin();
      groups[static_cast<std::size_t>(group_of[i])].push_back(record(i, 0));
    }
    for (const auto& g : groups) heads.push_back(*std::max_element(g.begin(), g.end()));
  }

  // Maps the endpoints to load indices. With split directions tile 3 sends on 6 and receives on 7;
  // without them both are 3, so a tile that is both source and destination is listed twice. A
  // paired partner counts as a sender.
  std::vector<std::size_t> resources(const PendingTransfer& t) const {
    std::vector<std::size_t> out;
    const std::size_t split = model.split_directions ? 1 : 0;
    out.push_back((t.source_tile << split));
    if (t.paired_partner) out.push_back((*t.paired_partner << split));
    for (const auto& d : t.destinations) out.push_back((d.tile << split) + split);
    return out;
  }
  // Sums the loads of all endpoints; while the transfer is unplaced, its own cycles are part of
  // every load it adds.
  std::uint64_t pressure(std::size_t i) const {
    std::uint64_t sum = 0;
    for (std::size_t r : resources(problem.transfers[i])) sum += loads[r];
    return sum;
  }
  ReadyTransfer record(std::size_t i, std::uint32_t start) const {
    const PendingTransfer& t = problem.transfers[i];
    return ReadyTransfer{pressure(i), i, start, transfer_cycles(t), static_cast<std::uint16_t>(t.destinations.size()),
                         t.source_tile};
  }
  // Recomputes the start as the latest of the release, the send readiness of source and partner,
  // and the receive readiness of each destination. The pressure changes only if the model
  // refreshes it; the other keys are fixed.
  ReadyTransfer current(const ReadyTransfer& r, const MaterializedSchedule& s) const {
    const PendingTransfer& t = problem.transfers[r.transfer];
    ReadyTransfer c = r;
    c.start = std::max(release[r.transfer], s.endpoint_ready[t.source_tile].send_ready);
    if (t.paired_partner) c.start = std::max(c.start, s.endpoint_ready[*t.paired_partner].send_ready);
    for (const auto& d : t.destinations) c.start = std::max(c.start, s.endpoint_ready[d.tile].receive_ready);
    if (model.refresh_pressure) c.pressure = pressure(r.transfer);
    return c;
  }

  // Picks the best head without refreshing all of them. As long as starts only grow and pressures
  // only fall, an old record ranks no lower than its current value, so a top that is unchanged by
  // a refresh beats the rest. Returns nothing once no head is left.
  std::optional<ReadyTransfer> take(const MaterializedSchedule& s) {
    while (!heads.empty()) {
      auto h = std::max_element(heads.begin(), heads.end());
      const ReadyTransfer c = current(*h, s);
      if (c == *h) break;
      ++stale;
      const std::size_t n = heads.size();
      // Replaces just the top while that is cheap, otherwise refreshes every head. With 128 heads
      // the logarithm is 7, so the fourth outdated top gives 112 < 128 and is replaced alone,
      // while the fifth gives 140 and triggers the full refresh. Up to 127 heads it is always
      // replaced alone.
      if (n <= 127 || 4 * stale * static_cast<std::size_t>(std::bit_width(n) - 1) < n) {
        *h = c;
        continue;
      }
      for (ReadyTransfer& r : heads) r = current(r, s);
    }
    if (heads.empty()) return std::nullopt;
    auto h = std::max_element(heads.begin(), heads.end());
    const ReadyTransfer taken = *h;
    if (group_of[taken.transfer] >= 0) {
      auto& g = groups[static_cast<std::size_t>(group_of[taken.transfer])];
      auto best = std::max_element(g.begin(), g.end());
      // The head must be its group's best member, although the group's records keep their initial
      // start and pressure: those two are equal across the group, so cycles and index decide.
      EXPECT_EQ(best->transfer, taken.transfer);
      g.erase(best);
      if (!g.empty()) {
        *h = *std::max_element(g.begin(), g.end());
        // The next member takes over the head with the start just used, which is closer than its
        // stored 0; its pressure is still the initial one, and a later take() corrects both.
        h->start = taken.start;
        return taken;
      }
    }
    heads.erase(h);
    return taken;
  }

  // Must follow each append, with the end it returned, before the next take(). It always returns
  // true, since this twin never gives up; the result exists to match the interface that run()
  // expects.
  bool placed(const ReadyTransfer& taken, std::uint32_t end, const MaterializedSchedule&) {
    stale = 0;
    if (model.refresh_pressure) {
      // Both sides are unsigned, so the subtraction is capped at the load itself to keep it from
      // wrapping around.
      for (std::size_t r : resources(problem.transfers[taken.transfer])) loads[r] -= std::min<std::uint64_t>(loads[r], taken.cycles);
    }
    for (std::size_t u : problem.successors[taken.transfer]) {
      release[u] = std::max(release[u], end);
      // A released transfer enters with its release as start, ignoring busy endpoints; take()
      // raises it if they are free only later.
      if (--remaining[u] == 0) heads.push_back(record(u, release[u]));
    }
    return true;
  }
};

// Runs a scheduler over a fresh schedule; returns the records it took, or
// none when a placement failed or the scheduler gave up.
template <class Scheduler>
std::optional<std::vector<ReadyTransfer>> run(Scheduler& scheduler, const Topology& topology,
                                              const SchedulingProblem& problem, const ReceiveLists& lists,
                                              const std::function<std::uint32_t(std::size_t)>& release_of) {
  // Each run builds its own schedule, because readiness times feed back into the scheduler's
  // choices and must not leak between the two being compared.
  MaterializedSchedule schedule(problem.tile_count, problem.transfers);
  std::vector<LastTransfers> last(problem.tile_count);
  std::vector<ReadyTransfer> taken;
  while (const auto r = scheduler.take(schedule)) {
    taken.push_back(*r);
    const auto end = schedule.append(topology, problem.transfers, lists.bases, lists.counts, r->transfer,
                                     release_of(r->transfer), false, last);
    if (!end) return std::nullopt;
    if (!scheduler.placed(*r, *end, schedule)) return std::nullopt;
  }
  return taken;
}

// Compares whole records rather than just the order, so a wrong start or pressure shows even where
// the same transfer was picked. Priority 7 covers the values that act as 3.
TEST(GreedySchedule, MatchesReferenceInEveryMode) {
  std::mt19937 rng(1027);
  const RandomPhaseShape shapes[] = {{8, 30, 64, true, true}, {16, 400, 24, true, false}, {32, 600, 12, false, false}};
  std::size_t compared = 0;
  for (int round = 0; round < 24; ++round) {
    const RandomPhaseShape& shape = shapes[round % 3];
    const Topology topology = topology_of(shape.tiles);
    const auto transfers = random_phase(rng, topology, shape);
    const SchedulingProblem problem(transfers, shape.tiles);
    const ReceiveLists lists = receive_lists(transfers, shape.tiles);
    for (std::uint32_t priority : {0u, 1u, 2u, 3u, 4u, 7u}) {
      // Refreshed at the top the scheduler never gives up; by tile it may,
      // when an endpoint becomes free earlier (then the records differ).
      for (const KeyRefresh key_refresh : {KeyRefresh::AtTop, KeyRefresh::ByTile}) {
        TransferScheduler scheduler(problem, priority, key_refresh);
        ReferenceScheduler reference(problem, priority);
        ASSERT_EQ(scheduler.model(), reference.model);
        const auto actual =
            run(scheduler, topology, problem, lists, [&](std::size_t k) { return scheduler.release(k); });
        const auto expected =
            run(reference, topology, problem, lists, [&](std::size_t k) { return reference.release[k]; });
        // Giving up is accepted only by tile and only where the reference finished. A scheduler
        // that finishes where the reference fails is still caught by the next assertion.
        if (key_refresh == KeyRefresh::ByTile && !actual && expected) continue;
        ASSERT_EQ(actual.has_value(), expected.has_value()) << round << " " << priority;
        if (!actual) continue;
        ASSERT_EQ(actual->size(), transfers.size());
        ASSERT_EQ(*actual, *expected) << round << " " << priority;
        ++compared;
      }
    }
  }
  // Of the 24 * 6 * 2 = 288 combinations some may be skipped above; this bound keeps the test from
  // passing with hardly any comparison made.
  EXPECT_GT(compared, 100u);
}

// Every schedule that encodes keeps the checker's rules; placing its order
// again gives the same placements (with incremental validation when the
// deferred order does not align).
TEST(GreedySchedule, RandomSchedulesPassTheChecker) {
  std::mt19937 rng(2027);
  std::size_t checked = 0;
  for (int round = 0; round < 60; ++round) {
    // Tile counts alternate with the round while the priority cycles through 0 to 4, so all ten
    // pairs come up, six times each in 60 rounds.
    const RandomPhaseShape shape{static_cast<std::uint16_t>(round % 2 == 0 ? 8 : 16), 60, 128, true, true};
    const Topology topology = topology_of(shape.tiles);
    const auto transfers = random_phase(rng, topology, shape);
    const SchedulingProblem problem(transfers, shape.tiles);
    const ReceiveLists lists = receive_lists(transfers, shape.tiles);
    const auto schedule = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts,
                                                                    static_cast<std::uint32_t>(round % 5));
    if (!schedule) {
      // Only the encoder may refuse a schedule of these phases.
      EXPECT_TRUE(std::holds_alternative<ExchangeLoweringError::Exchange>(schedule.error().value))
          << round << ": " << schedule.error().message();
      continue;
    }
    EXPECT_TRUE(schedule->builder.finish()) << round;
    const auto faults = schedule_check::check_schedule(transfers, *schedule);
    // The streamed text is evaluated only when the expectation fails, so front() is not reached on
    // an empty list.
    EXPECT_TRUE(faults.empty()) << round << ": " << faults.front();
    ++checked;
    auto again = materialize_schedule_order(topology, problem, lists.bases, lists.counts, schedule->order, false);
    if (!again) {
      // Misalignment is the only error allowed for the deferred replay; anything else stops the
      // test instead of being hidden by the second attempt.
      ASSERT_EQ(again.error(), ExchangeLoweringError::exchange(
                                   zur_exchange::ExchangeError::schedule("SENDPICP instruction alignment")));
      again = materialize_schedule_order(topology, problem, lists.bases, lists.counts, schedule->order, true);
    }
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->placements, schedule->placements);
  }
  // At most ten of the 60 phases may be refused by the encoder, so the checks above cannot be
  // skipped wholesale.
  EXPECT_GE(checked, 50u);
}

TEST(MaterializeScheduleOrder, RefusesBadOrders) {
  // Transfer 1 overwrites the words transfer 0 sends from tile 0, so 0 must precede 1. Transfer 2
  // writes tile 2 at 0x60000, away from the 0x70000 that transfer 1 sends, and may go anywhere.
  const std::vector<PendingTransfer> transfers = {transfer(0, 0x60000, {{1, 0x60000}}, 8),
                                                  transfer(2, 0x70000, {{0, 0x60000}}, 8),
                                                  transfer(3, 0x70000, {{2, 0x60000}}, 8)};
  const SchedulingProblem problem(transfers, 4);
  ASSERT_EQ(problem.predecessors[1], (std::vector<std::size_t>{0}));
  const ReceiveLists lists = receive_lists(transfers, 4);
  const auto not_topological = ExchangeLoweringError::invariant("exchange order is not a topological permutation");
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
    std::optional<ExchangeLoweringError> error;
  };
  // A wrong length is reported as overflow, whatever the entries are. With the right length, a
  // repeated index, an index of 3 in a phase of three, or a successor placed first is reported as
  // not topological.
  const Case cases[] = {
      {"valid", {0, 2, 1}, std::nullopt},
      {"one short", {0, 1}, ExchangeLoweringError::overflow()},
      {"one too many", {0, 1, 2, 2}, ExchangeLoweringError::overflow()},
      {"repeated", {0, 0, 1}, not_topological},
      {"before its predecessor", {1, 0, 2}, not_topological},
      {"unknown index", {0, 1, 3}, not_topological},
  };
  for (const Case& c : cases) {
    const auto schedule = materialize_schedule_order(topology_of(4), problem, lists.bases, lists.counts, c.order, false);
    if (!c.error) {
      ASSERT_TRUE(schedule) << c.name << ": " << schedule.error().message();
      EXPECT_EQ(schedule->order, c.order);
      EXPECT_EQ(schedule->horizon, schedule->builder.event_cycles());
      continue;
    }
    ASSERT_FALSE(schedule) << c.name;
    EXPECT_EQ(schedule.error(), *c.error) << c.name;
  }
  EXPECT_EQ(ExchangeLoweringError::overflow().message(), "exchange address arithmetic overflowed");
}

// A multicast that also lands on its own source tile places, but the
// encoder refuses its row: the final check reports the builder's own error
// unchanged, and the greedy scheduler does not rebuild for it.
TEST(MaterializeScheduleOrder, FailedEncodingIsTheBuilderError) {
  const Topology topology = topology_of(6);
  const std::vector<PendingTransfer> transfers = {
      transfer(4, 0x7C184, {{0, 0x641E8}, {1, 0x60378}, {4, 0x642B4}}, 29)};
  const SchedulingProblem problem(transfers, 6);
  const ReceiveLists lists = receive_lists(transfers, 6);
  // Places the transfer by hand to obtain the builder's error directly, as the value both entry
  // points are compared with.
  MaterializedSchedule placed(6, transfers);
  std::vector<LastTransfers> last(6);
  ASSERT_TRUE(placed.append(topology, transfers, lists.bases, lists.counts, 0, 0, false, last));
  const auto builder_error = placed.builder.finish();
  ASSERT_FALSE(builder_error);
  // Misalignment is the error that leads to a rebuild, so this phase must fail for another reason
  // for the check on missing events to mean anything.
  ASSERT_FALSE(builder_error.error().is_schedule("SENDPICP instruction alignment"));
  const std::vector<std::size_t> order = {0};
  const auto schedule = materialize_schedule_order(topology, problem, lists.bases, lists.counts, order, false);
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error(), ExchangeLoweringError::exchange(builder_error.error()));
  EXPECT_EQ(schedule.error().message(), builder_error.error().message());
  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> greedy;
  const auto events = events_of("info", [&] {
    greedy = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
  });
  ASSERT_FALSE(*greedy);
  EXPECT_EQ(greedy->error(), ExchangeLoweringError::exchange(builder_error.error()));
  EXPECT_TRUE(events.empty()) << events.front();
}

// A phase whose deferred greedy schedule cannot align its SENDPICP
// instructions (found through the encoder) is rebuilt once with
// incremental validation, which aligns it.
TEST(GreedySchedule, AlignmentFailureRetriedIncrementally) {
  const Topology topology = topology_of(6);
  const std::vector<PendingTransfer> transfers = {
      transfer(0, 0x60010, {{1, 0x64274}, {5, 0x7BFAC}, {3, 0x6415C}}, 1),
      transfer(3, 0x88044, {{4, 0x60050}, {5, 0x60440}}, 56),
      transfer(2, 0x88254, {{1, 0x8027C}, {0, 0x64428}}, 54),
  };
  const SchedulingProblem problem(transfers, 6);
  const ReceiveLists lists = receive_lists(transfers, 6);
  const auto deferred =
      zur_codegen::exchange::materialize_greedy_schedule_impl(topology, problem, lists.bases, lists.counts, 0, false);
  // Deferred placement itself succeeds; the misalignment appears only when the builder finishes,
  // so a caller that looked at this result alone would miss it.
  ASSERT_TRUE(deferred);
  ASSERT_TRUE(deferred->builder.finish().error().is_schedule("SENDPICP instruction alignment"));

  std::optional<std::expected<MaterializedSchedule, ExchangeLoweringError>> schedule;
  const auto events = events_of("info", [&] {
    schedule = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
  });
  ASSERT_TRUE(*schedule) << (*schedule).error().message();
  EXPECT_TRUE((*schedule)->builder.finish());
  EXPECT_TRUE(schedule_check::check_schedule(transfers, **schedule).empty());
  // One event marks the start of the retry and one its end, so a second retry would raise the
  // count. The second is matched by prefix and suffix because the elapsed time between them
  // varies.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            "INFO zur_codegen::exchange: retrying exchange schedule with incremental instruction-alignment "
            "validation transfers=3");
  EXPECT_TRUE(events[1].starts_with(
      "INFO zur_codegen::exchange: finished incremental instruction-alignment validation transfers=3 elapsed_ms="))
      << events[1];
  EXPECT_TRUE(events[1].ends_with(" success=true")) << events[1];
}

}  // namespace

}  // namespace exchange_greedy_schedule_test
