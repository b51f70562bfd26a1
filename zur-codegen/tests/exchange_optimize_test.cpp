// Optimising a phase: the greedy schedule improved by alternative orders
// only when a candidate is strictly shorter, or the balanced compact streams
// taken as they are; errors of the first complete schedule pass through, and
// every schedule of every road passes the independent checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/improve_pending_schedule.hpp"
#include "zur-codegen/exchange/materialize_schedule_order.hpp"
#include "zur-codegen/exchange/optimize_owned_pending.hpp"
#include "zur-codegen/exchange/optimize_pending_schedule.hpp"
#include "zur-codegen/exchange/order/point_to_point_matching_wave_order.hpp"
#include "zur-codegen/exchange/order/repair_order.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"

namespace exchange_optimize_test {

namespace {

using namespace schedule_test;
using zur_codegen::exchange::endpoint_work_lower_bound;
using zur_codegen::exchange::improve_pending_schedule;
using zur_codegen::exchange::materialize_greedy_schedule_with_priority;
using zur_codegen::exchange::optimize_owned_pending;
using zur_codegen::exchange::optimize_pending_schedule;
using zur_codegen::exchange::receive_configuration;
using zur_codegen::exchange::ScheduledPending;
using zur_codegen::exchange::SchedulingProblem;
using zur_codegen::exchange::replay::materialize_stream_schedule;
using zur_codegen::exchange::materialize_schedule_order;
using zur_codegen::exchange::OptimizedSchedule;
using zur_codegen::exchange::order::point_to_point_matching_wave_order;
using zur_codegen::exchange::order::repair_order;

constexpr const char* kRepairEvents = "info,zur_codegen::exchange::order=debug";

// What must hold of every optimised phase of the list-scheduling road,
// whatever the road taken; returns the violations.
std::vector<std::string> optimized_faults(const ScheduledPending& scheduled, std::uint16_t tiles,
                                          std::uint32_t greedy_horizon) {
  std::vector<std::string> faults = schedule_check::check_schedule(scheduled.transfers, scheduled.schedule);
  const auto fault = [&](std::string text) { faults.push_back(std::move(text)); };
  const std::string_view kind = scheduled.selected_kind;
  const std::uint32_t horizon = scheduled.schedule.horizon;
  if (!scheduled.schedule.builder.finish()) fault("the schedule does not encode");
  if (scheduled.initial_horizon != greedy_horizon) fault("initial horizon is not the greedy horizon");
  if (scheduled.endpoint_lower_bound != endpoint_work_lower_bound(scheduled.transfers, tiles)) fault("lower bound");
  if (horizon > scheduled.initial_horizon) fault("longer than the greedy schedule");
  if (horizon < scheduled.endpoint_lower_bound) fault("shorter than the endpoint work");
  if (kind != "full-duplex" && kind != "matching-waves" && kind != "critical-neighborhood") {
    fault("kind " + std::string(kind));
  }
  // A candidate replaces the best only when strictly shorter.
  if ((kind == "full-duplex") != (horizon == scheduled.initial_horizon)) {
    fault(std::string(kind) + " with horizon " + std::to_string(horizon) + " against " +
          std::to_string(scheduled.initial_horizon));
  }
  if ((kind == "critical-neighborhood") != (scheduled.neighborhood_improvements > 0)) fault("improvement count");
  const bool point_to_point = std::ranges::all_of(scheduled.transfers, [](const PendingTransfer& t) {
    return t.destinations.size() == 1 && t.words > 0 && (t.width == ExchangeItemWidth::Word32 || t.words % 2 == 0);
  });
  if (kind == "matching-waves" && (!point_to_point || scheduled.transfers.size() < 2)) fault("waves on a multicast");
  if (scheduled.receive_configuration != *receive_configuration(scheduled.transfers, tiles)) fault("receive lists");
  return faults;
}

TEST(OptimizePendingSchedule, RandomPhasesKeepTheRules) {
  std::mt19937 rng(4051);
  std::map<std::string, std::size_t> kinds;
  std::size_t refused = 0;
  for (int round = 0; round < 90; ++round) {
    RandomPhaseShape shape;
    shape.tiles = static_cast<std::uint16_t>(round % 3 == 0 ? 6 : round % 3 == 1 ? 8 : 16);
    shape.max_transfers = round % 3 == 2 ? 80 : 30;
    shape.max_words = 96;
    shape.loopback = round % 5 == 4;
    // Point-to-point phases, where the matching waves compete.
    const bool point_to_point = round % 2 == 0;
    const Topology topology = topology_of(shape.tiles);
    std::vector<PendingTransfer> transfers = random_phase(rng, topology, shape);
    if (point_to_point) std::erase_if(transfers, [](const PendingTransfer& t) { return t.destinations.size() != 1; });

    const SchedulingProblem problem(transfers, shape.tiles);
    const ReceiveLists lists = receive_lists(transfers, shape.tiles);
    const auto greedy =
        materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
    auto scheduled = optimize_owned_pending(topology, transfers, shape.tiles, 0);
    if (!greedy) {
      // The greedy schedule's error, unchanged.
      ASSERT_FALSE(scheduled) << round;
      EXPECT_EQ(scheduled.error(), greedy.error()) << round;
      ++refused;
      continue;
    }
    ASSERT_TRUE(scheduled) << round << ": " << scheduled.error().message();
    EXPECT_EQ(scheduled->transfers, transfers);
    const auto faults = optimized_faults(*scheduled, shape.tiles, greedy->horizon);
    EXPECT_TRUE(faults.empty()) << round << ": " << faults.front();
    ++kinds[std::string(scheduled->selected_kind)];
  }
  // Each road is taken somewhere.
  EXPECT_GT(kinds["full-duplex"], 0u);
  EXPECT_GT(kinds["matching-waves"], 0u);
  EXPECT_GT(kinds["critical-neighborhood"], 0u);
  EXPECT_LT(refused, 20u);
}

// The improvement as it reads, one step after the other: the matching
// waves, then repairs while each shortens the horizon.
struct Improved {
  zur_codegen::exchange::MaterializedSchedule schedule;
  std::string kind = "full-duplex";
  std::uint64_t improvements = 0;
};

Improved improved_one_after_another(const Topology& topology, const SchedulingProblem& problem,
                                    const ReceiveLists& lists, zur_codegen::exchange::MaterializedSchedule greedy) {
  Improved best{std::move(greedy)};
  const auto place = [&](const std::vector<std::size_t>& order) {
    return materialize_schedule_order(topology, problem, lists.bases, lists.counts, order, false);
  };
  if (const auto waves = point_to_point_matching_wave_order(problem, best.schedule.order)) {
    auto candidate = place(*waves);
    if (candidate && candidate->horizon < best.schedule.horizon) {
      best.schedule = std::move(*candidate);
      best.kind = "matching-waves";
    }
  }
  for (;;) {
    const std::vector<std::size_t> repaired = repair_order(problem, best.schedule);
    if (repaired == best.schedule.order) break;
    auto candidate = place(repaired);
    if (!candidate || candidate->horizon >= best.schedule.horizon) break;
    best.schedule = std::move(*candidate);
    best.kind = "critical-neighborhood";
    ++best.improvements;
  }
  return best;
}

// Every ordered pair of `size` tiles moves one block of 128 words, or with
// `varied` of 32 to 160 words by turns, into a receive region of its own;
// with `chain` each tile instead sends `size` blocks to the next tile only.
struct PointToPointShape {
  std::uint16_t size = 0;
  bool chain = false;
  bool varied = false;
};

std::vector<PendingTransfer> point_to_point_phase(const PointToPointShape& shape) {
  const auto [size, chain, varied] = shape;
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t s = 0; s < size; ++s) {
    for (std::uint16_t d = 0; d < size; ++d) {
      if (!chain && s == d) continue;
      const auto to = chain ? static_cast<std::uint16_t>((s + 1) % size) : d;
      const std::uint32_t words = varied ? 32 * (1 + (7 * s + 3 * d) % 5) : 128;
      const std::uint32_t region = 0x280u * (chain ? d : s);
      transfers.push_back(transfer(s, 0x60000 + 0x280u * d, {{to, 0x90000 + region}}, words));
    }
  }
  return transfers;
}

// On a large point-to-point phase the first repair is made beside the
// matching waves, before it is known whether the waves replace the greedy
// schedule: whichever road wins, the schedule and the repair events are
// those of the steps made one after the other.
TEST(OptimizePendingSchedule, RepairMadeAheadGivesTheSequentialResult) {
  std::map<std::string, std::size_t> kinds;
  // The waves win, a repair wins, nothing wins.
  for (const PointToPointShape& shape : {PointToPointShape{34, false, false}, PointToPointShape{34, false, true},
                                         PointToPointShape{40, true, true}}) {
    const std::uint16_t size = shape.size;
    const std::vector<PendingTransfer> transfers = point_to_point_phase(shape);
    ASSERT_GT(transfers.size(), 1000u);
    const Topology topology = topology_of(size);
    const SchedulingProblem problem(transfers, size);
    const ReceiveLists lists = receive_lists(transfers, size);
    const auto receive = receive_configuration(transfers, size);
    ASSERT_TRUE(receive);
    const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
    ASSERT_TRUE(greedy) << greedy.error().message();

    std::optional<Improved> expected;
    const auto expected_events = events_of(kRepairEvents, [&] {
      expected = improved_one_after_another(topology, problem, lists, *greedy);
    });
    std::optional<OptimizedSchedule> actual;
    const auto events = events_of(kRepairEvents, [&] {
      actual = improve_pending_schedule(topology, problem, *receive, *greedy);
    });
    SCOPED_TRACE(::testing::Message() << size << " tiles, chain " << shape.chain << ", varied " << shape.varied);
    EXPECT_EQ(actual->selected_kind, expected->kind);
    EXPECT_EQ(actual->neighborhood_improvements, expected->improvements);
    EXPECT_EQ(actual->schedule.order, expected->schedule.order);
    EXPECT_EQ(actual->schedule.horizon, expected->schedule.horizon);
    EXPECT_EQ(events, expected_events);
    EXPECT_FALSE(events.empty());
    ++kinds[expected->kind];
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::size_t>{
                       {"critical-neighborhood", 1}, {"full-duplex", 1}, {"matching-waves", 1}}));
}

TEST(OptimizePendingSchedule, ErrorsPassThroughUnchanged) {
  const Topology topology = topology_of(6);
  // A destination beyond the program's tiles fails the receive lists.
  const auto outside = optimize_owned_pending(topology, {transfer(0, 0x60000, {{6, 0x60000}}, 8)}, 6, 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), ExchangeLoweringError::invalid_destination());

  // A multicast that also lands on its own tile places, but its row does
  // not encode: the greedy schedule's error comes back as it is.
  const std::vector<PendingTransfer> loopback = {
      transfer(4, 0x7C184, {{0, 0x641E8}, {1, 0x60378}, {4, 0x642B4}}, 29)};
  const SchedulingProblem problem(loopback, 6);
  const ReceiveLists lists = receive_lists(loopback, 6);
  const auto greedy = materialize_greedy_schedule_with_priority(topology, problem, lists.bases, lists.counts, 0);
  ASSERT_FALSE(greedy);
  const auto receive = receive_configuration(loopback, 6);
  ASSERT_TRUE(receive);
  const auto optimized = optimize_pending_schedule(topology, loopback, *receive, 6, 0);
  ASSERT_FALSE(optimized);
  EXPECT_EQ(optimized.error(), greedy.error());
}

// Nothing to improve: one transfer, or none, keeps the greedy schedule.
TEST(OptimizePendingSchedule, TrivialPhasesKeepTheGreedySchedule) {
  const Topology topology = topology_of(4);
  for (const std::vector<PendingTransfer>& phase :
       {std::vector<PendingTransfer>{}, std::vector{transfer(0, 0x60000, {{1, 0x60000}}, 40)},
        std::vector{transfer(0, 0x60000, {{1, 0x60000}, {2, 0x60000}}, 40)}}) {
    const auto scheduled = optimize_owned_pending(topology, phase, 4, 0);
    ASSERT_TRUE(scheduled) << scheduled.error().message();
    EXPECT_EQ(scheduled->selected_kind, "full-duplex");
    EXPECT_EQ(scheduled->neighborhood_improvements, 0u);
    EXPECT_EQ(scheduled->schedule.horizon, scheduled->initial_horizon);
    EXPECT_TRUE(schedule_check::check_schedule(scheduled->transfers, scheduled->schedule).empty());
  }
}

// With a stream word count the balanced stream schedule is taken as it is:
// no greedy schedule, no search; its errors pass through.
TEST(OptimizePendingSchedule, StreamRoadTakesTheBalancedStreams) {
  std::mt19937 rng(5077);
  for (int round = 0; round < 30; ++round) {
    const RandomPhaseShape shape{8, 40, 64, true, true, round % 4 == 3};
    const Topology topology = topology_of(shape.tiles);
    const std::vector<PendingTransfer> transfers = random_phase(rng, topology, shape);
    const std::uint32_t stream_words = round % 2 == 0 ? 16 : 64;
    const SchedulingProblem problem(transfers, shape.tiles);
    const ReceiveLists lists = receive_lists(transfers, shape.tiles);
    const auto streams =
        materialize_stream_schedule(topology, problem, lists.bases, lists.counts, stream_words, true);
    const auto scheduled = optimize_owned_pending(topology, transfers, shape.tiles, stream_words);
    if (!streams) {
      ASSERT_FALSE(scheduled) << round;
      EXPECT_EQ(scheduled.error(), streams.error()) << round;
      continue;
    }
    ASSERT_TRUE(scheduled) << round << ": " << scheduled.error().message();
    EXPECT_EQ(scheduled->selected_kind, "balanced-compact-streams");
    EXPECT_EQ(scheduled->neighborhood_improvements, 0u);
    EXPECT_EQ(scheduled->initial_horizon, scheduled->schedule.horizon);
    EXPECT_EQ(scheduled->endpoint_lower_bound, endpoint_work_lower_bound(transfers, shape.tiles));
    EXPECT_EQ(scheduled->schedule.order, streams->order);
    EXPECT_EQ(scheduled->schedule.placements, streams->placements);
    const auto faults = schedule_check::check_schedule(transfers, scheduled->schedule);
    EXPECT_TRUE(faults.empty()) << round << ": " << faults.front();
  }
}

}  // namespace

}  // namespace exchange_optimize_test
