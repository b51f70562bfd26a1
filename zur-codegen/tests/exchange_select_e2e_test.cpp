// Schedule selection end to end: every exchange phase of the placed
// gemm-smoke and mlp-smoke programs at 64 and 1,472 tiles goes through the
// reuse cache as the lowering runs it. On an empty per-phase cache the phase
// is optimised into a schedule between its endpoint-work lower bound and its
// first complete schedule that keeps the independent checker's rules and
// finishes into a lowered phase with one entry per tile in every list; a
// second selection on the same cache replays the stored recipe, which
// finishes into exactly the same lowered phase.
//
// gemm-smoke's second phase at 1,472 tiles exchanges between every pair of
// tiles of four 368-tile groups (540,224 logical exchanges, one 128-word
// transfer each): optimising it takes far longer than a test may, so it is
// left out, and the test checks it is still that phase.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/finish_lowered_phase.hpp"
#include "zur-codegen/exchange/optimized_schedule.hpp"
#include "zur-codegen/exchange/physical_exchange_phase.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/reuse/exchange_schedule_cache.hpp"
#include "zur-codegen/exchange/scheduled_pending.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_select_e2e_test {

namespace {

using namespace zur_codegen::exchange;
using zur_codegen::exchange::reuse::ExchangeScheduleCache;
namespace lg = zur_codegen::low::graph;

constexpr const char* kSelectE2eEvents = "off,zur_codegen::exchange::reuse=debug";
constexpr const char* kSelectE2eReused =
    "INFO zur_codegen::exchange::reuse: reused exchange optimization after validating relocated rows phase=";

struct SelectE2eCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  // A phase left out, with its logical exchange count.
  std::optional<std::pair<std::uint32_t, std::size_t>> left_out;
};

void PrintTo(const SelectE2eCase& c, std::ostream* out) { *out << c.name; }

// One selection and the reuse events it logged.
struct LoggedSelection {
  std::expected<ScheduledPending, ExchangeLoweringError> result;
  std::vector<std::string> events;
};

LoggedSelection select_logged(ExchangeScheduleCache& cache, lg::ExchangePhaseId phase,
                              const zur_exchange::Topology& topology, std::vector<PendingTransfer> pending,
                              std::uint16_t tiles) {
  std::optional<std::expected<ScheduledPending, ExchangeLoweringError>> result;
  auto events = schedule_test::events_of(
      kSelectE2eEvents, [&] { result = cache.select(phase, topology, std::move(pending), tiles); });
  return {std::move(*result), std::move(events)};
}

// Every per-tile list of a lowered phase has exactly one entry per tile.
void expect_per_tile_lists(const PhysicalExchangePhase& finished, std::uint16_t tiles) {
  EXPECT_EQ(finished.active_tiles.size(), tiles);
  EXPECT_EQ(finished.rows.size(), tiles);
  EXPECT_EQ(finished.receive_bases.size(), tiles);
  EXPECT_EQ(finished.tile_cycles.size(), tiles);
  EXPECT_EQ(finished.activities.size(), tiles);
  EXPECT_EQ(finished.row_patches.size(), tiles);
  EXPECT_EQ(finished.outgoing_bases.size(), tiles);
}

class ExchangeSelectEndToEnd : public ::testing::TestWithParam<SelectE2eCase> {};

TEST_P(ExchangeSelectEndToEnd, EveryPhaseSelectsFinishesAndReplays) {
  const SelectE2eCase& c = GetParam();
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(c.workload, c.tiles);
  const lg::TileGraph& graph = *placed.program.graph;
  ASSERT_EQ(graph.tile_count, c.tiles);
  const zur_exchange::Topology topology = schedule_test::topology_of(c.tiles);
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  ASSERT_FALSE(graph.exchange_phases.empty());

  std::size_t selected_transfers = 0;
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    if (c.left_out && c.left_out->first == phase.id.index) {
      EXPECT_EQ(phase.exchanges.size(), c.left_out->second);
      continue;
    }
    const auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();

    // The lowering hands every phase a cache of its own, empty on a
    // build's first lowering: the phase is optimised without a reuse event.
    ExchangeScheduleCache cache;
    LoggedSelection first = select_logged(cache, phase.id, topology, *prepared, c.tiles);
    ASSERT_TRUE(first.result.has_value()) << prepared->size() << " transfers: " << first.result.error().message();
    EXPECT_EQ(first.events, std::vector<std::string>{});
    ScheduledPending& optimised = *first.result;
    ASSERT_EQ(optimised.transfers.size(), prepared->size());
    EXPECT_NE(optimised.selected_kind, kReusedSchedule);
    EXPECT_LE(optimised.schedule.horizon, optimised.initial_horizon);
    EXPECT_GE(optimised.schedule.horizon, optimised.endpoint_lower_bound);
    EXPECT_EQ(optimised.endpoint_lower_bound, endpoint_work_lower_bound(optimised.transfers, c.tiles));
    const auto faults = schedule_check::check_schedule(optimised.transfers, optimised.schedule);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    const auto recipe = cache.recipe(phase.id);
    ASSERT_NE(recipe, nullptr);

    // The same placement again: the recipe is replayed, not searched, and
    // stays the one stored.
    LoggedSelection second = select_logged(cache, phase.id, topology, *prepared, c.tiles);
    ASSERT_TRUE(second.result.has_value()) << second.result.error().message();
    EXPECT_EQ(second.events, std::vector<std::string>{kSelectE2eReused + std::to_string(phase.id.index)});
    ScheduledPending& replayed = *second.result;
    EXPECT_EQ(replayed.selected_kind, kReusedSchedule);
    EXPECT_EQ(replayed.neighborhood_improvements, 0u);
    EXPECT_EQ(replayed.initial_horizon, replayed.schedule.horizon);
    EXPECT_EQ(replayed.endpoint_lower_bound, optimised.endpoint_lower_bound);
    EXPECT_EQ(replayed.schedule.order, optimised.schedule.order);
    EXPECT_EQ(replayed.schedule.horizon, optimised.schedule.horizon);
    EXPECT_EQ(cache.recipe(phase.id).get(), recipe.get());

    const std::uint32_t horizon = optimised.schedule.horizon;
    const auto finished = finish_lowered_phase(phase.id, c.tiles, optimised.transfers,
                                               optimised.receive_configuration.receive_bases,
                                               std::move(optimised.schedule), placed.placement, *inputs);
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    expect_per_tile_lists(*finished, c.tiles);
    EXPECT_EQ(finished->horizon, horizon);
    const auto finished_replay = finish_lowered_phase(phase.id, c.tiles, replayed.transfers,
                                                      replayed.receive_configuration.receive_bases,
                                                      std::move(replayed.schedule), placed.placement, *inputs);
    ASSERT_TRUE(finished_replay.has_value()) << finished_replay.error().message();
    EXPECT_TRUE(*finished_replay == *finished) << "the replayed phase finishes differently";
    selected_transfers += prepared->size();
  }
  EXPECT_GT(selected_transfers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Smoke, ExchangeSelectEndToEnd,
                         ::testing::Values(SelectE2eCase{"gemm64", exchange_smoke::Workload::Gemm, 64, std::nullopt},
                                           SelectE2eCase{"mlp64", exchange_smoke::Workload::Mlp, 64, std::nullopt},
                                           SelectE2eCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472,
                                                         std::pair<std::uint32_t, std::size_t>{1, 540224}},
                                           SelectE2eCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_select_e2e_test
