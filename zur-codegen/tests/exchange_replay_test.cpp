// Replaying one snapshot phase with a chosen strategy: the refusals, the
// strategy numbers, what finishing leaves out, and every phase of a real
// program replayed and checked independently.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/exchange/capture_exchange_schedule.hpp"
#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/improve_pending_schedule.hpp"
#include "zur-codegen/exchange/pending_from_problem.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/replay/finish_exchange_run.hpp"
#include "zur-codegen/exchange/replay/materialize_stream_schedule.hpp"
#include "zur-codegen/exchange/replay/schedule_exchange_problem_with_priority.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"
#include "zur-exchange/topology.hpp"

namespace exchange_replay_test {

namespace {

using namespace zur_codegen::exchange;
using zur_codegen::exchange::replay::ExchangeScheduleRun;
using zur_codegen::exchange::replay::finish_exchange_run;
using zur_codegen::exchange::replay::schedule_exchange_problem_with_priority;
using zur_codegen::exchange::replay::schedule_with_strategy;

// Eight tiles' worth of traffic: a chain through tile 1's memory, a
// multicast, a paired multicast (tile 4 with partner 5 to the pair 6, 7) and
// a sender that is also a partner.
ExchangeScheduleProblem small_problem() {
  // The highest tile named here is 7, so eight tiles is the smallest count that holds every source
  // and destination; the six-tile refusal in the table below depends on that.
  const auto word32 = ExchangeItemWidth::Word32;
  // The third transfer reads 64 words at 0x70000 on tile 1, exactly the range the first one
  // delivers there, so a replay that sent it too early would forward data that has not arrived.
  // Tile 7 receives two transfers, at 0x74000 and at 0x70000, which must not collide in time.
  return {3,
          {
              {0, {0x60000}, {{1, 0x70000}}, 64, word32},
              {0, {0x60400}, {{2, 0x70000}}, 32, word32},
              {1, {0x70000}, {{3, 0x74000}}, 64, word32},
              {2, {0x60000}, {{4, 0x78000}, {5, 0x78000}}, 48, word32},
              {4, {0x60000}, {{6, 0x70000}, {7, 0x74000}}, 128, ExchangeItemWidth::Paired64},
              {5, {0x64000}, {{7, 0x70000}}, 16, word32},
              {3, {0x60000}, {{0, 0x78000}}, 100, word32},
          }};
}

// Eight tiles contended so that the greedy priority rules, and balanced
// against unbalanced streams of 8 words, place the transfers in different
// orders.
ExchangeScheduleProblem contested_problem() {
  const auto t = [](std::uint16_t source, std::uint32_t address, std::vector<ExchangeScheduleDestination> to,
                    std::uint32_t words) {
    return ExchangeScheduleTransfer{source, {address}, std::move(to), words, ExchangeItemWidth::Word32};
  };
  // Tile 0 receives four of the eight transfers and tile 4 sends three, so the order in which
  // these compete for the two tiles is what a strategy can vary. Take care when editing the
  // numbers: StrategyNumbersChooseTheRoad requires more than one distinct greedy order and two
  // distinct stream orders from this problem.
  return {5,
          {t(4, 0x60000, {{3, 0x70000}}, 12), t(4, 0x60400, {{0, 0x70400}}, 16), t(0, 0x60800, {{3, 0x70800}}, 24),
           t(6, 0x60c00, {{7, 0x70c00}}, 32), t(7, 0x61000, {{0, 0x71000}, {5, 0x79000}}, 8),
           t(2, 0x61400, {{3, 0x71400}, {0, 0x79400}}, 12), t(6, 0x61800, {{1, 0x71800}, {4, 0x79800}}, 20),
           t(4, 0x61c00, {{6, 0x71c00}, {0, 0x79c00}}, 8)}};
}

// The topology a replay over `tiles` tiles runs on.
zur_exchange::Topology leading_topology(std::uint16_t tiles) {
  const zur_exchange::Topology z600 = zur_exchange::Topology::z600();
  // Taking the leading ids requires `tiles` to be no larger than the number of ids in the full
  // topology; the callers here pass 8.
  const auto ids = z600.physical_ids().first(tiles);
  auto topology = zur_exchange::Topology::create(std::vector<std::uint16_t>(ids.begin(), ids.end()));
  // EXPECT rather than ASSERT, because a fatal gtest assertion can be used only in a function
  // returning void.
  EXPECT_TRUE(topology.has_value());
  return std::move(*topology);
}

// A finished run carries activities but no placement records; rebuild the
// records the checker reads from them (send start, latest end of any of the
// transfer's activities, placement order by send start).
MaterializedSchedule schedule_of(std::span<const PendingTransfer> transfers, const PhysicalExchangePhase& phase) {
  // The phase keeps one activity list per tile, so the number of lists gives the tile count.
  MaterializedSchedule schedule(static_cast<std::uint16_t>(phase.activities.size()), transfers);
  schedule.activities = phase.activities;
  std::vector<std::uint32_t> start(transfers.size(), 0);
  std::vector<std::uint32_t> end(transfers.size(), 0);
  std::vector<bool> sent(transfers.size(), false);
  for (const auto& list : phase.activities) {
    for (const ExchangeActivity& a : list) {
      // An activity whose index is outside the transfers belongs to none of them; skipping it also
      // keeps the indexing below in range.
      if (a.transfer >= transfers.size()) continue;
      // The maximum runs across tiles as well as within one: if a send ends at 64 and its two
      // receivers end at 70 and 75, the transfer ends at 75.
      end[a.transfer] = std::max(end[a.transfer], a.end);
      if (a.kind == ExchangeActivityKind::Send) {
        start[a.transfer] = a.start;
        sent[a.transfer] = true;
      }
    }
  }
  for (std::size_t k = 0; k < transfers.size(); ++k) {
    // A transfer with no Send activity stays unplaced. The predecessor cannot be read back from
    // activities, so it is left unset.
    if (sent[k]) schedule.placements[k] = TransferPlacement{std::nullopt, start[k], end[k], 0};
  }
  std::vector<std::size_t> order(transfers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so transfers starting in the same cycle stay in index order and the
  // rebuilt order is deterministic.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return start[a] < start[b]; });
  // Transfers never sent still have the initial start of 0 and would sit near the front. With
  // starts 5, 0, 0 and transfer 1 unsent, sorting gives 1, 2, 0 and erasing leaves 2, 0.
  std::erase_if(order, [&](std::size_t k) { return !sent[k]; });
  schedule.order = std::move(order);
  schedule.horizon = schedule.builder.event_cycles();
  return schedule;
}

// Everything a successful replay of `problem` must satisfy; the faults found.
std::vector<std::string> run_faults(const ExchangeScheduleProblem& problem, std::uint16_t tiles,
                                    const ExchangeScheduleRun& run) {
  // The transfers are derived again from the problem instead of being taken from the run, so a
  // replay that dropped or altered one is caught by the checker.
  const auto transfers = pending_from_problem(problem, tiles);
  if (!transfers) return {"problem refused: " + transfers.error().message()};
  std::vector<std::string> faults = schedule_check::check_schedule(*transfers, schedule_of(*transfers, run.physical));
  const PhysicalExchangePhase& p = run.physical;
  const auto fault = [&](const std::string& text) { faults.push_back(text); };
  if (p.phase.index != problem.phase) fault("phase id");
  for (const std::size_t size : {p.active_tiles.size(), p.rows.size(), p.receive_bases.size(), p.tile_cycles.size(),
                                 p.activities.size(), p.row_patches.size(), p.outgoing_bases.size()}) {
    if (size != tiles) fault("per-tile list of " + std::to_string(size) + " entries");
  }
  // The checks below index per-tile lists up to `tiles` and dereference the maximum of
  // `tile_cycles`, so they may run only once the sizes are known to be right. A fault from the
  // schedule checker ends the inspection here too.
  if (!faults.empty()) return faults;
  const auto receive = receive_configuration(*transfers, tiles);
  if (!receive || p.receive_bases != receive->receive_bases) fault("receive bases");
  // The phase lasts as long as its slowest tile: tile cycles of 10, 40 and 25 require a horizon of
  // 40.
  if (p.horizon != *std::max_element(p.tile_cycles.begin(), p.tile_cycles.end())) fault("horizon");
  if (run.reused) fault("reused");
  for (std::uint16_t t = 0; t < tiles; ++t) {
    // A replayed phase keeps its rows as encoded, so no tile may carry row patches or an outgoing
    // base.
    if (!p.row_patches[t].empty() || p.outgoing_bases[t]) fault("tile " + std::to_string(t) + " relocated");
    if (!p.active_tiles[t] && p.rows[t] != inactive_exchange_program()) fault("inactive row");
    // Equality is the fault here: an active tile with an empty list compares true with true, and
    // an inactive tile with activities compares false with false. Activity and a non-empty list
    // must go together.
    if (p.active_tiles[t] == p.activities[t].empty()) fault("tile " + std::to_string(t) + " activity");
  }
  return faults;
}

// Folds a replay into one string, so that a table can state refusals and successes alike: the
// error message if refused, "ok" if the run passes `run_faults`, otherwise the first fault found.
std::string outcome(std::uint16_t tiles, const ExchangeScheduleProblem& problem, std::uint32_t strategy,
                    std::uint32_t stream_words) {
  const auto run = schedule_exchange_problem_with_priority(tiles, problem, strategy, stream_words);
  if (!run) return run.error().message();
  const std::vector<std::string> faults = run_faults(problem, tiles, *run);
  return faults.empty() ? "ok" : "faulty run: " + faults.front();
}

TEST(ExchangeReplay, RefusesBadTileCountsAndStreamSizes) {
  struct Case {
    std::uint16_t tiles;
    std::uint32_t strategy;
    std::uint32_t stream_words;
    std::string expected;
  };
  const std::string invalid = "invalid exchange-schedule snapshot: ";
  const std::string no_waves = invalid + "stream wave size must be nonzero";
  // The boundary is 1472 tiles accepted and 1473 refused. The row with 1473 tiles, strategy 5 and
  // zero stream words has two grounds for refusal and expects the tile count to be reported. Zero
  // stream words are accepted for strategies 0 to 4, which do not cut streams, and refused for 5,
  // 6 and 7.
  const std::vector<Case> cases = {
      {0, 0, 0, invalid + "tile count 0 is outside the Z600 topology"},
      {1473, 0, 0, invalid + "tile count 1473 is outside the Z600 topology"},
      {1473, 5, 0, invalid + "tile count 1473 is outside the Z600 topology"},
      {65535, 0, 0, invalid + "tile count 65535 is outside the Z600 topology"},
      {1472, 0, 0, "ok"},
      {1472, 5, 256, "ok"},
      {8, 0, 0, "ok"},
      {8, 1, 0, "ok"},
      {8, 2, 0, "ok"},
      {8, 3, 0, "ok"},
      {8, 4, 0, "ok"},
      {8, 4, 7, "ok"},
      {8, 5, 0, no_waves},
      {8, 6, 0, no_waves},
      {8, 7, 0, no_waves},
      {8, 5, 16, "ok"},
      {8, 5, 256, "ok"},
      {8, 6, 16, "ok"},
      {8, 6, 256, "ok"},
      {8, 7, 16, "ok"},
      {8, 4000000000u, 1, "ok"},
      // The snapshot's own refusals (tile 6 and 7 are outside) come
      // through unchanged.
      {6, 0, 0, pending_from_problem(small_problem(), 6).error().message()},
  };
  for (const Case& c : cases) {
    const std::string got = outcome(c.tiles, small_problem(), c.strategy, c.stream_words);
    EXPECT_EQ(got, c.expected) << c.tiles << " tiles, strategy " << c.strategy << ", " << c.stream_words
                               << " stream words";
  }
  // Small problems can hide differences between the strategies, so each number from 0 to 7 must
  // also give a valid run on the contested traffic.
  for (std::uint32_t strategy = 0; strategy < 8; ++strategy) {
    EXPECT_EQ(outcome(8, contested_problem(), strategy, 8), "ok") << "strategy " << strategy;
  }
  // A problem without transfers leaves every tile inactive.
  const auto empty = schedule_exchange_problem_with_priority(16, {9, {}}, 0, 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->physical.horizon, 0u);
  EXPECT_EQ(empty->physical.rows, std::vector<std::vector<std::uint32_t>>(16, inactive_exchange_program()));
  EXPECT_EQ(empty->physical.active_tiles, std::vector<bool>(16, false));
  // The stream road must accept an empty problem as well. With no activities, `run_faults` then
  // requires each of the 16 tiles to be inactive and to hold the inactive program.
  EXPECT_EQ(outcome(16, {9, {}}, 6, 64), "ok");
}

// Checks the strategy number at two levels: `schedule_with_strategy` must pick the expected kind
// and order, and the full replay must equal a run assembled by hand from the same steps.
TEST(ExchangeReplay, StrategyNumbersChooseTheRoad) {
  const std::uint16_t tiles = 8;
  const ExchangeScheduleProblem problem = contested_problem();
  const zur_exchange::Topology topology = leading_topology(tiles);
  const auto transfers = pending_from_problem(problem, tiles);
  ASSERT_TRUE(transfers.has_value());
  const auto receive = receive_configuration(*transfers, tiles);
  ASSERT_TRUE(receive.has_value());
  const SchedulingProblem scheduling(*transfers, tiles);
  const std::uint32_t bound = endpoint_work_lower_bound(*transfers, tiles);

  for (const std::uint32_t strategy : {5u, 6u, 7u, 100u}) {
    const auto optimized = schedule_with_strategy(topology, scheduling, *receive, strategy, 8);
    ASSERT_TRUE(optimized.has_value()) << strategy;
    EXPECT_EQ(optimized->selected_kind, kCompactStreamsSchedule) << strategy;
    // No improvement search follows the stream schedule, so the improvement count stays zero and
    // the initial horizon is also the final one.
    EXPECT_EQ(optimized->neighborhood_improvements, 0u);
    EXPECT_EQ(optimized->initial_horizon, optimized->schedule.horizon);
    EXPECT_EQ(optimized->endpoint_lower_bound, bound);
  }

  // Each number takes its own road: the greedy rule of that number then the
  // improvement search, or the stream schedule balanced exactly for 6, with
  // 7 and above as 5. Orders are compared as well as runs, since two orders
  // can encode the same rows.
  const auto finish = [&](OptimizedSchedule optimized) {
    // The schedule is moved into the run, so callers must read any order or horizon they still
    // need before calling this.
    auto run = finish_exchange_run(tiles, problem.phase, receive->receive_bases, std::move(optimized));
    EXPECT_TRUE(run.has_value());
    return std::move(*run);
  };
  std::set<std::vector<std::size_t>> greedy_orders;
  for (std::uint32_t strategy = 0; strategy < 5; ++strategy) {
    // For 0 to 4 the strategy number is passed unchanged as the greedy priority rule.
    auto greedy = materialize_greedy_schedule_with_priority(topology, scheduling, receive->receive_bases,
                                                            receive->receive_counts, strategy);
    ASSERT_TRUE(greedy.has_value());
    OptimizedSchedule expected = improve_pending_schedule(topology, scheduling, *receive, std::move(*greedy));
    // Recorded before `expected` is moved into `finish` at the end of the round.
    greedy_orders.insert(expected.schedule.order);
    const auto optimized = schedule_with_strategy(topology, scheduling, *receive, strategy, 8);
    ASSERT_TRUE(optimized.has_value());
    EXPECT_NE(optimized->selected_kind, kCompactStreamsSchedule) << strategy;
    EXPECT_EQ(optimized->selected_kind, expected.selected_kind) << strategy;
    EXPECT_EQ(optimized->schedule.order, expected.schedule.order) << "strategy " << strategy;
    const auto run = schedule_exchange_problem_with_priority(tiles, problem, strategy, 8);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(*run, finish(std::move(expected))) << "strategy " << strategy;
  }
  // If the five rules agreed on one order, the comparisons above would pass even with two strategy
  // numbers swapped.
  EXPECT_GT(greedy_orders.size(), 1u) << "the priority rules must disagree here";

  std::set<std::vector<std::size_t>> stream_orders;
  for (const bool balance : {false, true}) {
    auto streams = replay::materialize_stream_schedule(topology, scheduling, receive->receive_bases,
                                                       receive->receive_counts, 8, balance);
    ASSERT_TRUE(streams.has_value());
    stream_orders.insert(streams->order);
    // Order and horizon are copied out first because the next statement moves the stream schedule
    // away.
    const std::vector<std::size_t> order = streams->order;
    const std::uint32_t horizon = streams->horizon;
    const ExchangeScheduleRun expected =
        finish(OptimizedSchedule{std::move(*streams), kCompactStreamsSchedule, 0, horizon, bound});
    // Balanced streams answer to 6 alone; 5, 7 and 9 must all give the unbalanced result, which
    // shows that numbers above 7 fall back to it.
    for (const std::uint32_t strategy : balance ? std::vector<std::uint32_t>{6} : std::vector<std::uint32_t>{5, 7, 9}) {
      const auto optimized = schedule_with_strategy(topology, scheduling, *receive, strategy, 8);
      ASSERT_TRUE(optimized.has_value());
      EXPECT_EQ(optimized->schedule.order, order) << "strategy " << strategy;
      const auto run = schedule_exchange_problem_with_priority(tiles, problem, strategy, 8);
      ASSERT_TRUE(run.has_value());
      EXPECT_EQ(*run, expected) << "strategy " << strategy;
    }
  }
  // With equal orders, confusing strategy 5 with 6 would go unnoticed in the loop above.
  EXPECT_EQ(stream_orders.size(), 2u) << "balancing must change the order here";
}

// Finishing is tested apart from scheduling: which values it passes through untouched, how it
// derives `reused`, and when it refuses a schedule.
TEST(ExchangeReplay, FinishingKeepsRowsAsEncodedAndChecksTheHorizon) {
  const std::uint16_t tiles = 8;
  const ExchangeScheduleProblem problem = small_problem();
  const zur_exchange::Topology topology = leading_topology(tiles);
  const auto transfers = pending_from_problem(problem, tiles);
  ASSERT_TRUE(transfers.has_value());
  const auto receive = receive_configuration(*transfers, tiles);
  ASSERT_TRUE(receive.has_value());
  const SchedulingProblem scheduling(*transfers, tiles);
  // Builds a fresh schedule on each call, since finishing consumes the one it is given and the
  // cases below each alter their own copy.
  const auto optimized = [&] {
    auto made = schedule_with_strategy(topology, scheduling, *receive, 0, 0);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  };

  OptimizedSchedule figures = optimized();
  // These figures are invented and do not describe the schedule, so finding them in the run proves
  // that finishing copies them and does not recompute them. The bases 1 to 8 and phase 41, where
  // the problem has phase 3, serve the same purpose.
  figures.neighborhood_improvements = 11;
  figures.initial_horizon = 12345;
  figures.endpoint_lower_bound = 77;
  const std::vector<std::uint32_t> bases = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto run = finish_exchange_run(tiles, 41, bases, std::move(figures));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->neighborhood_improvements, 11u);
  EXPECT_EQ(run->initial_horizon, 12345u);
  EXPECT_EQ(run->endpoint_lower_bound, 77u);
  EXPECT_FALSE(run->reused);
  EXPECT_EQ(run->physical.phase.index, 41u);
  EXPECT_EQ(run->physical.receive_bases, bases);
  EXPECT_EQ(run->physical.row_patches, std::vector<std::vector<ExchangeRowPatch>>(tiles));
  EXPECT_EQ(run->physical.outgoing_bases, std::vector<std::optional<OutgoingBase>>(tiles));

  // Only the exact name of the reuse road counts as reused.
  for (const auto& [kind, reused] :
       std::vector<std::pair<std::string_view, bool>>{{kReusedSchedule, true},
                                                      {kFullDuplexSchedule, false},
                                                      {kCompactStreamsSchedule, false},
                                                      {std::string_view("reused-"), false}}) {
    // The rounds differ in the name alone, so a change in the `reused` flag can come from nothing
    // else.
    OptimizedSchedule named = optimized();
    named.selected_kind = kind;
    const auto finished = finish_exchange_run(tiles, 3, receive->receive_bases, std::move(named));
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->reused, reused) << kind;
  }

  // A schedule whose recorded horizon the encoder does not reproduce.
  OptimizedSchedule off = optimized();
  // Read before the schedule is moved away, because the expected message needs it.
  const std::uint32_t encoded = off.schedule.horizon;
  // The activities stay as they were and just the recorded number grows by one. If the rows encode
  // to 300 cycles, the record says 301, and the message must give 300 as the row horizon and 301
  // as the scheduled one.
  off.schedule.horizon = encoded + 1;
  const auto refused = finish_exchange_run(tiles, 41, receive->receive_bases, std::move(off));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "exchange-schedule invariant failed: phase 41 row horizon " +
                                           std::to_string(encoded) + " differs from scheduled horizon " +
                                           std::to_string(encoded + 1));
}

// Every phase of the placed gemm-smoke program at 64 tiles, replayed from its
// captured snapshot with the greedy and the stream road.
TEST(ExchangeReplay, ReplaysEveryCapturedSmokePhase) {
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(exchange_smoke::Workload::Gemm, 64);
  const auto snapshot = capture_exchange_schedule(placed.program, placed.placement);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  ASSERT_EQ(snapshot->tile_count, 64);
  // Without phases the loop below would pass having checked nothing.
  ASSERT_FALSE(snapshot->phases.empty());
  for (const ExchangeScheduleProblem& problem : snapshot->phases) {
    // The greedy road takes zero stream words, while strategy 5 needs a nonzero size.
    for (const auto& [strategy, stream_words] : {std::pair{0u, 0u}, std::pair{5u, 256u}}) {
      const auto run = schedule_exchange_problem_with_priority(snapshot->tile_count, problem, strategy, stream_words);
      ASSERT_TRUE(run.has_value()) << "phase " << problem.phase << ": " << run.error().message();
      const std::vector<std::string> faults = run_faults(problem, snapshot->tile_count, *run);
      // Calling `front()` is fine although the list is normally empty, because gtest evaluates the
      // streamed message only when the expectation fails.
      EXPECT_TRUE(faults.empty()) << "phase " << problem.phase << " strategy " << strategy << ": " << faults.front();
      // The bound comes from the work each endpoint must do, so no valid schedule can finish
      // earlier; a shorter horizon would mean that the bound or the schedule is wrong.
      EXPECT_GE(run->physical.horizon, run->endpoint_lower_bound);
    }
  }
}

}  // namespace

}  // namespace exchange_replay_test
