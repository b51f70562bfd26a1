// The greedy list scheduler places exactly as its first, flat-heap form did
// (kept beside the tests as `flat_heap_scheduler`): the same transfers in the
// same order at the same cycles, with the same horizon, under every load
// model, on the exchange phases of gemm-smoke and mlp-smoke at 64 tiles, on
// synthetic all-to-all phases, and on random phases with multicasts, paired
// transfers and memory dependencies. The scheduler's bookkeeping may change
// for speed; what it places may not. The 1,472-tile output phase of
// gemm-smoke joins when ZUR_HEAVY_TESTS=1 is set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_flat_heap_scheduler.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_greedy_identity_test {

namespace {

using namespace zur_codegen::exchange;
namespace lg = zur_codegen::low::graph;

constexpr std::uint32_t kAllPriorities[] = {0, 1, 2, 3, 4};

// What a greedy run placed: (transfer, start, end) in placement order, then
// the horizon; empty when the run failed.
std::vector<std::uint64_t> placed_sequence(const std::expected<MaterializedSchedule, ExchangeLoweringError>& schedule) {
  std::vector<std::uint64_t> out;
  if (!schedule) return out;
  for (const std::size_t t : schedule->order) {
    out.push_back(t);
    out.push_back(schedule->placements[t]->start);
    out.push_back(schedule->placements[t]->end);
  }
  out.push_back(schedule->horizon);
  return out;
}

// Runs in which refreshing by tile gave up because an endpoint became free
// earlier (the production scheduler then places refreshed at the top), and
// runs it finished.
std::size_t by_tile_gave_up = 0;
std::size_t by_tile_finished = 0;

// Both schedulers on one phase under each load model, the production one
// as it runs and with each way of refreshing keys on its own; the number of
// runs that placed anything.
std::size_t expect_same_placements(std::uint16_t tiles, const std::vector<PendingTransfer>& transfers,
                                   std::span<const std::uint32_t> bases, std::span<const std::uint64_t> counts,
                                   std::span<const std::uint32_t> priorities) {
  const zur_exchange::Topology topology = schedule_test::topology_of(tiles);
  const SchedulingProblem problem(transfers, tiles);
  std::size_t placed = 0;
  for (const std::uint32_t priority : priorities) {
    SCOPED_TRACE(::testing::Message() << "priority " << priority);
    const auto actual =
        placed_sequence(materialize_greedy_schedule_impl(topology, problem, bases, counts, priority, false));
    const auto expected =
        placed_sequence(flat_heap_scheduler::flat_heap_greedy_schedule(topology, problem, bases, counts, priority));
    EXPECT_TRUE(actual == expected) << transfers.size() << " transfers: " << actual.size() << " vs "
                                    << expected.size() << " entries";
    for (const KeyRefresh key_refresh : {KeyRefresh::AtTop, KeyRefresh::ByTile}) {
      const auto run =
          materialize_greedy_schedule_refreshed(topology, problem, bases, counts, priority, false, key_refresh);
      if (run && !*run) {
        EXPECT_EQ(key_refresh, KeyRefresh::ByTile) << "refreshing at the top gave up";
        ++by_tile_gave_up;
        continue;
      }
      if (key_refresh == KeyRefresh::ByTile) ++by_tile_finished;
      const auto alone = run ? placed_sequence(std::move(**run))
                             : placed_sequence(std::unexpected(run.error()));
      EXPECT_TRUE(alone == expected) << (key_refresh == KeyRefresh::ByTile ? "by tile" : "at the top");
    }
    placed += expected.size() > 1;
  }
  return placed;
}

std::size_t expect_smoke_phases_same(exchange_smoke::Workload workload, std::uint16_t tiles,
                                     std::span<const std::uint32_t> priorities, std::optional<std::uint32_t> only) {
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(workload, tiles);
  const lg::TileGraph& graph = *placed.program.graph;
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  EXPECT_TRUE(inputs.has_value());
  std::size_t runs = 0;
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    if (only && phase.id.index != *only) continue;
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    const auto transfers = prepare_phase(placed.program, placed.placement, phase, *inputs);
    EXPECT_TRUE(transfers.has_value());
    if (!transfers) continue;
    const auto receives = receive_configuration(*transfers, graph.tile_count);
    EXPECT_TRUE(receives.has_value());
    runs += expect_same_placements(graph.tile_count, *transfers, receives->receive_bases, receives->receive_counts,
                                   priorities);
  }
  return runs;
}

TEST(ExchangeGreedyIdentity, SmokePhasesAt64TilesPlaceAsTheFlatHeapDid) {
  by_tile_gave_up = 0;
  for (const auto workload : {exchange_smoke::Workload::Gemm, exchange_smoke::Workload::Mlp}) {
    SCOPED_TRACE(workload == exchange_smoke::Workload::Gemm ? "gemm-smoke" : "mlp-smoke");
    EXPECT_GT(expect_smoke_phases_same(workload, 64, kAllPriorities, std::nullopt), 0u);
  }
  // Endpoints of the smoke programs' phases only ever become free later.
  EXPECT_EQ(by_tile_gave_up, 0u);
}

// `groups` independent all-to-all exchanges of `size` tiles each: every
// ordered pair of distinct tiles moves `copies` 128-word blocks, tile s
// sending to d from its blocks d·copies + k. Each pair's first blocks land in
// a receive region of their own; with `copies` > 1 the last block lands on
// the block the receiver itself sends back to s, so that send must go first.
std::vector<PendingTransfer> all_to_all(std::uint16_t groups, std::uint16_t size, std::uint32_t copies) {
  constexpr std::uint32_t kSends = 0x60000;
  constexpr std::uint32_t kReceives = 0x90000;
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t g = 0; g < groups; ++g) {
    for (std::uint16_t s = 0; s < size; ++s) {
      for (std::uint16_t d = 0; d < size; ++d) {
        if (s == d) continue;
        for (std::uint32_t k = 0; k < copies; ++k) {
          const auto source = static_cast<std::uint16_t>(g * size + s);
          const auto destination = static_cast<std::uint16_t>(g * size + d);
          const bool overwrites = copies > 1 && k + 1 == copies;
          const std::uint32_t target = (overwrites ? kSends : kReceives) + 0x200 * (s * copies + k);
          transfers.push_back(
              schedule_test::transfer(source, kSends + 0x200 * (d * copies + k), {{destination, target}}, 128));
        }
      }
    }
  }
  return transfers;
}

TEST(ExchangeGreedyIdentity, AllToAllPhasesPlaceAsTheFlatHeapDid) {
  struct Case {
    std::uint16_t groups;
    std::uint16_t size;
    std::uint32_t copies;
  };
  by_tile_gave_up = 0;
  for (const Case& c : {Case{4, 48, 1}, Case{2, 24, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.groups << " x " << c.size << " tiles, " << c.copies << " per pair");
    const auto tiles = static_cast<std::uint16_t>(c.groups * c.size);
    const auto transfers = all_to_all(c.groups, c.size, c.copies);
    const auto lists = schedule_test::receive_lists(transfers, tiles);
    EXPECT_EQ(expect_same_placements(tiles, transfers, lists.bases, lists.counts, kAllPriorities), 5u);
  }
  EXPECT_EQ(by_tile_gave_up, 0u);
}

TEST(ExchangeGreedyIdentity, RandomPhasesPlaceAsTheFlatHeapDid) {
  const std::vector<schedule_test::RandomPhaseShape> shapes = {
      {8, 24, 96, true, true, false},
      {16, 200, 64, true, true, false},
      {32, 400, 32, false, false, false},
      {12, 80, 96, true, true, true},
  };
  by_tile_gave_up = 0;
  by_tile_finished = 0;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    const schedule_test::RandomPhaseShape& shape = shapes[i];
    std::mt19937 rng(static_cast<std::uint32_t>(1000 + i));
    const zur_exchange::Topology topology = schedule_test::topology_of(shape.tiles);
    std::size_t placed = 0;
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(::testing::Message() << "shape " << i << " round " << round);
      const auto transfers = schedule_test::random_phase(rng, topology, shape);
      const auto lists = schedule_test::receive_lists(transfers, shape.tiles);
      placed += expect_same_placements(shape.tiles, transfers, lists.bases, lists.counts, kAllPriorities);
      if (HasFailure()) return;
    }
    EXPECT_GT(placed, 0u);
  }
  // Refreshing by tile must be what the random phases check, not its
  // fallback.
  EXPECT_GT(by_tile_finished, 10 * by_tile_gave_up);
  RecordProperty("by_tile_gave_up", static_cast<int>(by_tile_gave_up));
  RecordProperty("by_tile_finished", static_cast<int>(by_tile_finished));
}

// Several minutes; run with ZUR_HEAVY_TESTS=1.
TEST(ExchangeGreedyIdentity, GemmSmokeOutputPhaseAt1472TilesPlacesAsTheFlatHeapDid) {
  const char* heavy = std::getenv("ZUR_HEAVY_TESTS");
  if (heavy == nullptr || std::string(heavy) != "1") GTEST_SKIP() << "set ZUR_HEAVY_TESTS=1 to run";
  constexpr std::uint32_t kPriorities[] = {0};
  EXPECT_EQ(expect_smoke_phases_same(exchange_smoke::Workload::Gemm, 1472, kPriorities, 1u), 1u);
}

}  // namespace

}  // namespace exchange_greedy_identity_test
