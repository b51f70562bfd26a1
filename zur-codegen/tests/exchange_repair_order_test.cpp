#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/order/critical_neighborhood_order.hpp"
#include "zur-codegen/exchange/order/repair_group.hpp"
#include "zur-codegen/exchange/order/repair_neighborhood.hpp"
#include "zur-codegen/exchange/order/repair_order.hpp"
#include "zur-codegen/exchange/order/repair_ready.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_repair_order_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::materialize_greedy_schedule_with_priority;
using zur_codegen::exchange::materialize_schedule_order;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::TransferPlacement;
using zur_codegen::exchange::order::critical_neighborhood_order;
using zur_codegen::exchange::order::critical_neighborhood_outcome;
using zur_codegen::exchange::order::repair_neighborhood;
using zur_codegen::exchange::order::log_repaired_order;
using zur_codegen::exchange::order::repair_order;
using zur_codegen::exchange::order::repaired_order;
using zur_codegen::exchange::order::RepairedOrder;
using zur_codegen::exchange::order::RepairEnd;
using zur_codegen::exchange::order::repair_ready;
using zur_codegen::exchange::order::repair_square_root;
using zur_codegen::exchange::order::repair_static_key;
using zur_codegen::exchange::order::RepairReady;
using zur_codegen::exchange::order::RepairState;
using zur_codegen::exchange::order::RepairTile;

using Order = std::vector<std::size_t>;

constexpr const char* kRepairFilter = "info,zur_codegen::exchange::order=debug";

// A schedule made by hand: only the order and the placements a repair reads.
MaterializedSchedule hand_schedule(std::uint16_t tiles, const std::vector<PendingTransfer>& transfers, Order order,
                                   const std::vector<std::optional<TransferPlacement>>& placements) {
  MaterializedSchedule schedule(tiles, transfers);
  schedule.order = std::move(order);
  schedule.placements = placements;
  return schedule;
}

TransferPlacement ending_at(std::uint32_t end, std::optional<std::size_t> predecessor = std::nullopt) {
  return TransferPlacement{predecessor, 0, end, 0};
}

// Every transfer once, each after all of its predecessors.
::testing::AssertionResult topological_permutation(const SchedulingProblem& problem, const Order& order) {
  const std::size_t n = problem.transfers.size();
  if (order.size() != n) return ::testing::AssertionFailure() << "length " << order.size() << " of " << n;
  std::vector<bool> placed(n, false);
  for (const std::size_t k : order) {
    if (k >= n || placed[k]) return ::testing::AssertionFailure() << "transfer " << k << " unknown or repeated";
    for (const std::size_t p : problem.predecessors[k]) {
      if (!placed[p]) return ::testing::AssertionFailure() << "transfer " << k << " before its predecessor " << p;
    }
    placed[k] = true;
  }
  return ::testing::AssertionSuccess();
}

// Tiles 1 to `senders` each send `each` transfers, into tile 0 or, with
// `chain`, each to the next sender; the ranges each receiver gets follow
// one another. Every transfer is 4 words, or with `varied` 4 to 6 by turns.
std::vector<PendingTransfer> sender_phase(std::uint16_t senders, std::uint32_t each, bool chain = false,
                                          bool varied = false) {
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t s = 1; s <= senders; ++s) {
    for (std::uint32_t k = 0; k < each; ++k) {
      const auto received = static_cast<std::uint32_t>(transfers.size() + 1);
      const std::uint16_t to = chain ? static_cast<std::uint16_t>(s % senders + 1) : 0;
      transfers.push_back(transfer(s, 0x60000 + 16 * k, {{to, 0x60000 + 16 * received}}, varied ? 4 + k % 3 : 4));
    }
  }
  return transfers;
}

TEST(RepairReady, OrderKeys) {
  RepairReady base;
  base.group_key = 3;
  base.start = 40;
  base.bucket = 3;
  base.continuations = 1;
  base.critical = false;
  base.endpoint_load = 100;
  base.position = 12;
  base.transfer = 7;
  const auto with = [&](auto change) {
    RepairReady r = base;
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    RepairReady first;  // taken before `second`
    RepairReady second;
  };
  // Each case also makes every later field worse, so that only the named
  // field can decide.
  const Case cases[] = {
      {"smaller group key", with([](RepairReady& r) { r.group_key = 2, r.start = 99, r.bucket = 9, r.position = 99; }),
       base},
      {"earlier start", with([](RepairReady& r) { r.start = 39, r.bucket = 9, r.continuations = 0; }), base},
      {"smaller bucket", with([](RepairReady& r) { r.bucket = 2, r.continuations = 0, r.endpoint_load = 0; }), base},
      {"more continuations", with([](RepairReady& r) { r.continuations = 2, r.endpoint_load = 0, r.position = 99; }),
       base},
      {"critical", with([](RepairReady& r) { r.critical = true, r.endpoint_load = 0, r.position = 99; }), base},
      {"more endpoint load", with([](RepairReady& r) { r.endpoint_load = 101, r.position = 99, r.transfer = 99; }),
       base},
      {"smaller position", with([](RepairReady& r) { r.position = 11, r.transfer = 99; }), base},
      {"smaller index", with([](RepairReady& r) { r.transfer = 6; }), base},
  };
  for (const Case& c : cases) {
    EXPECT_GT(c.first, c.second) << c.name;
    EXPECT_LT(c.second, c.first) << c.name;
    EXPECT_NE(c.first, c.second) << c.name;
  }
  EXPECT_EQ(base <=> base, std::strong_ordering::equal);
}

TEST(RepairReady, SquareRoot) {
  const std::uint64_t cases[][2] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {8, 2}, {9, 3}, {13247, 115}, {13248, 115},
                                    {13225, 115}, {13224, 114}, {UINT64_MAX, UINT32_MAX}};
  for (const auto& [v, root] : cases) EXPECT_EQ(repair_square_root(v), root) << v;
}

// A paired multicast naming tile 3 twice: the start waits for the latest of
// the sending sides of source and partner and the receiving side of every
// destination tile, the load counts every endpoint occurrence, and a
// destination continues when its address is its tile's next expected one.
TEST(RepairReady, LiveRecordFromTileState) {
  const Topology topology = topology_of(6);
  PendingTransfer t = paired(topology, transfer(0, 0x60000, {{3, 0x60100}, {4, 0x60200}, {3, 0x61000}}, 8));
  const std::vector<PendingTransfer> transfers = {transfer(5, 0x60000, {{2, 0x60000}}, 4), t};
  ASSERT_EQ(t.paired_partner, std::optional<std::uint16_t>(1));
  RepairState state;
  state.transfers = transfers;
  state.tiles = {RepairTile{10, 500, std::nullopt, 7}, RepairTile{30, 600, std::nullopt, 11},
                 RepairTile{900, 900, 0x60000u, 13}, RepairTile{700, 25, 0x60100u, 17},
                 RepairTile{900, 20, 0x60204u, 19}, RepairTile{0, 0, std::nullopt, 23}};
  state.positions = {4, 9};
  state.neighborhood = {false, true};
  state.bucket_width = 3;

  const RepairReady key = repair_static_key(1, state);
  EXPECT_EQ(key.group_key, 3u);
  EXPECT_EQ(key.bucket, 3u);
  EXPECT_EQ(key.position, 9u);
  EXPECT_TRUE(key.critical);
  EXPECT_EQ(key.transfer, 1u);
  EXPECT_EQ(key.start, 0u);
  EXPECT_EQ(key.continuations, 0u);
  EXPECT_EQ(key.endpoint_load, 0u);

  RepairReady live = key;
  live.start = 30;
  live.continuations = 1;
  live.endpoint_load = 7 + 11 + 17 + 19 + 17;
  EXPECT_EQ(repair_ready(1, state), live);

  state.tiles[3].next_receive = 0x61000;
  state.tiles[4].receive_free = 31;
  live.start = 31;
  EXPECT_EQ(repair_ready(1, state), live);
}

TEST(RepairNeighborhood, ChainWidenedOnEveryTile) {
  // Nine transfers 0 -> 1 (r = 3 on both tiles) and one 2 -> 3.
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t k = 0; k < 9; ++k) transfers.push_back(transfer(0, 0x60000 + 0x100 * k, {{1, 0x60000 + 0x100 * k}}, 4));
  transfers.push_back(transfer(2, 0x60000, {{3, 0x60000}}, 4));
  const SchedulingProblem problem(transfers, 4);
  const Order interleaved = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  using Placements = std::vector<std::optional<TransferPlacement>>;
  const auto ends = [](std::uint32_t last, std::size_t at) {
    Placements p(10, ending_at(5));
    p[at] = ending_at(last);
    return p;
  };
  struct Case {
    const char* name;
    Order order;
    Placements placements;
    std::vector<std::size_t> expected;
  };
  Placements chained = ends(50, 8);
  chained[8]->predecessor = 2;
  chained[2]->predecessor = 8;  // back to the chain's start: stops there
  Placements to_unplaced = ends(50, 8);
  to_unplaced[8]->predecessor = 1;
  to_unplaced[1].reset();
  Placements other_tiles = ends(50, 9);
  other_tiles[9]->predecessor = 0;
  Placements none(10);
  const Case cases[] = {
      {"last end, list in best order", interleaved, ends(50, 8), {1, 2, 3, 4, 5, 6, 8}},
      {"equal ends take the higher index", interleaved, Placements(10, ending_at(5)), {9}},
      {"predecessors followed", interleaved, chained, {0, 1, 2, 3, 4, 5, 6, 8}},
      {"an unplaced predecessor ends the chain", interleaved, to_unplaced, {1, 2, 3, 4, 5, 6, 8}},
      {"a chain across tiles", interleaved, other_tiles, {0, 2, 4, 6, 9}},
      {"nothing placed", interleaved, none, {}},
  };
  for (const Case& c : cases) {
    const auto flags = repair_neighborhood(problem, hand_schedule(4, transfers, c.order, c.placements));
    std::vector<std::size_t> marked;
    for (std::size_t k = 0; k < flags.size(); ++k) {
      if (flags[k]) marked.push_back(k);
    }
    EXPECT_EQ(marked, c.expected) << c.name;
  }
}

// Nothing to repair: one transfer, or a critical chain whose neighbourhood
// holds a single transfer; the best order comes back without a simulation.
TEST(CriticalNeighborhoodOrder, BestOrderWhenNothingToRepair) {
  const Topology topology = topology_of(6);
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    bool simulated;
  };
  const Case cases[] = {
      {"one transfer", {transfer(0, 0x60000, {{1, 0x60000}}, 100)}, false},
      {"lone critical transfer",
       {transfer(0, 0x60000, {{1, 0x60000}}, 100), transfer(2, 0x60000, {{3, 0x60000}}, 4),
        transfer(4, 0x60000, {{5, 0x60000}}, 4)},
       false},
      {"a neighbour on the source tile",
       {transfer(0, 0x60000, {{1, 0x60000}}, 100), transfer(0, 0x61000, {{3, 0x60000}}, 4),
        transfer(4, 0x60000, {{5, 0x60000}}, 4)},
       true},
  };
  for (const Case& c : cases) {
    const SchedulingProblem problem(c.transfers, 6);
    const ReceiveLists lists = receive_lists(c.transfers, 6);
    const Order reversed(c.transfers.size() == 1 ? Order{0} : Order{2, 1, 0});
    const auto best = materialize_schedule_order(topology, problem, lists.bases, lists.counts, reversed, false);
    ASSERT_TRUE(best) << best.error().message();
    for (const bool local : {false, true}) {
      std::optional<Order> order;
      const auto events = events_of(kRepairFilter, [&] { order = critical_neighborhood_order(problem, *best, local); });
      ASSERT_TRUE(order) << c.name;
      if (!c.simulated) {
        EXPECT_EQ(*order, best->order) << c.name;
        EXPECT_TRUE(events.empty()) << c.name;
      } else {
        EXPECT_TRUE(topological_permutation(problem, *order)) << c.name;
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0], std::string("DEBUG zur_codegen::exchange::order: finished exchange repair ordering "
                                         "transfers=3 visits=4 local=") +
                                 (local ? "true" : "false"))
            << c.name;
      }
    }
  }
}

// Every sender tile sends its transfers into tile 0: every placement makes
// every other sender's queued record stale, so the broader repair pops about
// one entry a sender for each transfer placed and runs out of its budget of
// max(65,536, 8 n) pops, while the local repair, whose position buckets keep
// stale entries below the current bucket, finishes. Past 8,192 transfers the
// budget grows with them.
TEST(CriticalNeighborhoodOrder, BroaderRepairBudget) {
  struct Case {
    std::uint16_t senders;
    std::uint32_t each;  // transfers a sender sends
    const char* exhausted;
  };
  const Case cases[] = {
      {400, 1, "transfers=400 visits=65537"},
      {101, 90, "transfers=9090 visits=72721"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.senders);
    const std::uint16_t tiles = c.senders + 1;
    const Topology topology = topology_of(tiles);
    const std::vector<PendingTransfer> transfers = sender_phase(c.senders, c.each);
    const SchedulingProblem problem(transfers, tiles);
    const ReceiveLists lists = receive_lists(transfers, tiles);
    const auto best = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
    ASSERT_TRUE(best) << best.error().message();

    std::optional<Order> broader;
    auto events = events_of(kRepairFilter, [&] { broader = critical_neighborhood_order(problem, *best, false); });
    EXPECT_FALSE(broader);
    EXPECT_EQ(events, std::vector<std::string>{std::string("DEBUG zur_codegen::exchange::order: broader exchange "
                                                           "repair reached its queue-work budget ") +
                                               c.exhausted});

    std::optional<Order> local;
    events = events_of(kRepairFilter, [&] { local = critical_neighborhood_order(problem, *best, true); });
    ASSERT_TRUE(local);
    EXPECT_TRUE(topological_permutation(problem, *local));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].starts_with("DEBUG zur_codegen::exchange::order: finished exchange repair ordering "
                                      "transfers=" +
                                      std::to_string(transfers.size()) + " visits="))
        << events[0];
    EXPECT_TRUE(events[0].ends_with(" local=true")) << events[0];
    const auto placed = materialize_schedule_order(topology, problem, lists.bases, lists.counts, *local, false);
    ASSERT_TRUE(placed) << placed.error().message();
    EXPECT_EQ(schedule_check::check_schedule(transfers, *placed), std::vector<std::string>{});
  }
}

// Three transfers of one group from tile 0 to tile 1; after the first, the
// one whose address continues tile 1's received range goes next when it
// shares the position bucket of the group's head, even though the head
// comes first in the best order. In another bucket it waits.
TEST(CriticalNeighborhoodOrder, ContinuingAddressWinsWithinBucket) {
  const Topology topology = topology_of(4);
  const std::vector<PendingTransfer> transfers = {
      transfer(0, 0x70000, {{1, 0x60000}}, 64),  // first
      transfer(0, 0x71000, {{1, 0x61000}}, 64),  // the head after it
      transfer(0, 0x72000, {{1, 0x60100}}, 64),  // continues the first
      transfer(2, 0x70000, {{3, 0x60000}}, 4),   // elsewhere
  };
  const SchedulingProblem problem(transfers, 4);
  const ReceiveLists lists = receive_lists(transfers, 4);
  struct Case {
    const char* name;
    Order best;  // four transfers: buckets of two positions
    Order broader;
    Order local;
  };
  // The transfer elsewhere is free at once: broader repair takes it second,
  // local repair only when its bucket comes.
  const Case cases[] = {
      {"same bucket", {3, 0, 1, 2}, {0, 3, 2, 1}, {0, 3, 2, 1}},
      {"later bucket", {0, 1, 3, 2}, {0, 3, 1, 2}, {0, 1, 3, 2}},
  };
  for (const Case& c : cases) {
    const auto best = materialize_schedule_order(topology, problem, lists.bases, lists.counts, c.best, false);
    ASSERT_TRUE(best) << best.error().message();
    EXPECT_EQ(critical_neighborhood_order(problem, *best, false), std::optional<Order>(c.broader)) << c.name;
    EXPECT_EQ(critical_neighborhood_order(problem, *best, true), std::optional<Order>(c.local)) << c.name;
  }
}

// A zero-word transfer ends where it starts: the next transfer from its
// source tile is still free at cycle 0 and keeps its lead in the best order
// over a transfer elsewhere.
TEST(CriticalNeighborhoodOrder, ZeroWordTransferTakesNoTime) {
  std::vector<PendingTransfer> transfers = {
      transfer(0, 0x60000, {{1, 0x60000}}, 0),
      transfer(0, 0x61000, {{2, 0x60000}}, 10),
      transfer(4, 0x60000, {{5, 0x60000}}, 10),
  };
  const SchedulingProblem problem(transfers, 6);
  const MaterializedSchedule best =
      hand_schedule(6, transfers, {0, 1, 2}, {ending_at(0), ending_at(11, 0), ending_at(10)});
  for (const bool local : {false, true}) {
    EXPECT_EQ(critical_neighborhood_order(problem, best, local), std::optional<Order>(Order{0, 1, 2})) << local;
  }
  // With a word the first transfer holds tile 0 and the other goes first.
  transfers[0].words = 1;
  const SchedulingProblem busy(transfers, 6);
  EXPECT_EQ(critical_neighborhood_order(busy, best, false), std::optional<Order>(Order{0, 2, 1}));
}

// Random small phases, improved as the schedule optimiser does: repair,
// place, keep while strictly shorter. Every order is a topological
// permutation, local repair keeps every transfer in the position block it
// had, and every placed order passes the independent checker.
TEST(CriticalNeighborhoodOrder, RandomPhases) {
  const RandomPhaseShape shapes[] = {{}, {16, 64, 48, true, true, false}, {6, 40, 24, false, false, false}};
  std::size_t placed = 0;
  std::size_t improved = 0;
  std::size_t changed = 0;
  for (const RandomPhaseShape& shape : shapes) {
    const Topology topology = topology_of(shape.tiles);
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
      std::mt19937 rng(seed);
      const std::vector<PendingTransfer> transfers = random_phase(rng, topology, shape);
      const SchedulingProblem problem(transfers, shape.tiles);
      const ReceiveLists lists = receive_lists(transfers, shape.tiles);
      auto greedy = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
      if (!greedy) continue;
      const std::uint64_t s = std::max<std::uint64_t>(1, repair_square_root(transfers.size()));
      for (const bool local : {false, true}) {
        MaterializedSchedule best = *greedy;
        for (;;) {
          const auto order = critical_neighborhood_order(problem, best, local);
          ASSERT_TRUE(order) << "seed " << seed;
          ASSERT_TRUE(topological_permutation(problem, *order)) << "seed " << seed;
          if (local && transfers.size() >= 2) {
            std::vector<std::size_t> position(transfers.size());
            for (std::size_t i = 0; i < best.order.size(); ++i) position[best.order[i]] = i;
            for (std::size_t i = 0; i < order->size(); ++i) {
              ASSERT_EQ(position[(*order)[i]] / s, i / s) << "seed " << seed << " at " << i;
            }
          }
          if (*order == best.order) break;
          ++changed;
          auto next = materialize_schedule_order(topology, problem, lists.bases, lists.counts, *order, false);
          if (!next) break;
          ++placed;
          ASSERT_EQ(schedule_check::check_schedule(transfers, *next), std::vector<std::string>{}) << "seed " << seed;
          if (next->horizon >= best.horizon) break;
          ++improved;
          best = std::move(*next);
        }
      }
    }
  }
  EXPECT_GT(changed, 0u);
  EXPECT_GT(placed, 0u);
  EXPECT_GT(improved, 0u);
}

// The repair the optimiser asks for: the broader one, else the local one.
// Past 1,000 transfers the local repair runs beside the broader one; the
// order and the events are those of running them one after the other, both
// when the broader repair spends its budget (many senders into one tile)
// and when it finishes (a chain of senders).
TEST(RepairOrder, SameAsBroaderThenLocal) {
  struct Case {
    const char* name;
    std::uint16_t senders;
    std::uint32_t each;
    bool into_one_tile;
  };
  const Case cases[] = {
      {"spent budget, run beside", 101, 90, true},
      {"spent budget, one after the other", 400, 1, true},
      {"finished, run beside", 40, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tiles = static_cast<std::uint16_t>(c.senders + 1);
    const Topology topology = topology_of(tiles);
    const std::vector<PendingTransfer> transfers = sender_phase(c.senders, c.each, !c.into_one_tile, true);
    const SchedulingProblem problem(transfers, tiles);
    const ReceiveLists lists = receive_lists(transfers, tiles);
    const auto best = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
    ASSERT_TRUE(best) << best.error().message();

    std::optional<Order> expected;
    const auto expected_events = events_of(kRepairFilter, [&] {
      expected = critical_neighborhood_order(problem, *best, false);
      if (!expected) expected = critical_neighborhood_order(problem, *best, true);
    });
    ASSERT_TRUE(expected);
    Order actual;
    const auto events = events_of(kRepairFilter, [&] { actual = repair_order(problem, *best); });
    EXPECT_EQ(actual, *expected);
    EXPECT_EQ(events, expected_events);
    EXPECT_EQ(events.size(), c.into_one_tile ? 2u : 1u);

    // Made ahead of need, the order logs nothing until it is used, and then
    // the same events.
    std::optional<RepairedOrder> ahead;
    EXPECT_TRUE(events_of(kRepairFilter, [&] { ahead = repaired_order(problem, *best); }).empty());
    EXPECT_EQ(ahead->order, *expected);
    EXPECT_EQ(events_of(kRepairFilter, [&] { log_repaired_order(*ahead, transfers.size()); }), expected_events);
  }
}

// A repair asked to stop gives up within a few thousand pops, without an
// order and without its events.
TEST(RepairOrder, StoppedRepairGivesUp) {
  const std::uint16_t tiles = 102;
  const Topology topology = topology_of(tiles);
  const std::vector<PendingTransfer> transfers = sender_phase(static_cast<std::uint16_t>(tiles - 1), 90);
  const SchedulingProblem problem(transfers, tiles);
  const ReceiveLists lists = receive_lists(transfers, tiles);
  const auto best = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
  ASSERT_TRUE(best) << best.error().message();
  std::stop_source stop;
  stop.request_stop();
  for (const bool local : {false, true}) {
    const auto outcome = critical_neighborhood_outcome(problem, *best, local, stop.get_token());
    EXPECT_EQ(outcome.end, RepairEnd::Stopped) << local;
    EXPECT_FALSE(outcome.order) << local;
    EXPECT_EQ(outcome.visits, 4096u) << local;
  }
}

}  // namespace

}  // namespace exchange_repair_order_test
