// The greedy schedule of every exchange phase of the placed gemm-smoke and
// mlp-smoke programs at 64 and 1,472 tiles, on the topology of the first
// tiles of the Z600: each phase prepares, schedules with priority 0, encodes
// with the phase builder and keeps the independent checker's rules, and no
// schedule is shorter than the phase's endpoint-work lower bound.
//
// One phase is left to the benchmarks: gemm-smoke's second phase at 1,472
// tiles exchanges between every pair of tiles of four 368-tile groups
// (540,224 logical exchanges, one 128-word transfer each), too large for a
// unit test's time and for the checker's pairwise search. The test checks it
// is still that phase.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "zur-codegen/exchange/endpoint_work_lower_bound.hpp"
#include "zur-codegen/exchange/greedy_schedule.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/receive_configuration.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/exchange/scheduling_problem.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_schedule_smoke_test {

namespace {

using namespace zur_codegen::exchange;
namespace lg = zur_codegen::low::graph;

struct ScheduleSmokeCase {
  std::string name;
  exchange_smoke::Workload workload;
  std::uint16_t tiles;
  // A phase left out, with its logical exchange count.
  std::optional<std::pair<std::uint32_t, std::size_t>> left_out;
};

void PrintTo(const ScheduleSmokeCase& c, std::ostream* out) { *out << c.name; }

class ExchangeScheduleSmoke : public ::testing::TestWithParam<ScheduleSmokeCase> {};

TEST_P(ExchangeScheduleSmoke, EveryPhaseSchedulesEncodesAndChecks) {
  const ScheduleSmokeCase& c = GetParam();
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(c.workload, c.tiles);
  const lg::TileGraph& graph = *placed.program.graph;
  ASSERT_EQ(graph.tile_count, c.tiles);
  const zur_exchange::Topology topology = schedule_test::topology_of(c.tiles);
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  ASSERT_FALSE(graph.exchange_phases.empty());

  std::size_t scheduled = 0;
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    if (c.left_out && c.left_out->first == phase.id.index) {
      EXPECT_EQ(phase.exchanges.size(), c.left_out->second);
      continue;
    }
    const auto transfers = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(transfers.has_value()) << transfers.error().message();
    const auto receives = receive_configuration(*transfers, graph.tile_count);
    ASSERT_TRUE(receives.has_value()) << receives.error().message();
    const SchedulingProblem problem(*transfers, graph.tile_count);
    const auto schedule = materialize_greedy_schedule_with_priority(topology, problem, receives->receive_bases,
                                                                    receives->receive_counts, 0);
    ASSERT_TRUE(schedule.has_value()) << transfers->size() << " transfers: " << schedule.error().message();
    const auto programs = schedule->builder.finish();
    ASSERT_TRUE(programs.has_value()) << programs.error().message();
    EXPECT_EQ(programs->horizon, schedule->horizon);
    const auto faults = schedule_check::check_schedule(*transfers, *schedule);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    EXPECT_GE(schedule->horizon, endpoint_work_lower_bound(*transfers, graph.tile_count));
    scheduled += !transfers->empty();
  }
  EXPECT_GT(scheduled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Smoke, ExchangeScheduleSmoke,
                         ::testing::Values(ScheduleSmokeCase{"gemm64", exchange_smoke::Workload::Gemm, 64, std::nullopt},
                                           ScheduleSmokeCase{"mlp64", exchange_smoke::Workload::Mlp, 64, std::nullopt},
                                           ScheduleSmokeCase{"gemm1472", exchange_smoke::Workload::Gemm, 1472,
                                                             std::pair<std::uint32_t, std::size_t>{1, 540224}},
                                           ScheduleSmokeCase{"mlp1472", exchange_smoke::Workload::Mlp, 1472, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_schedule_smoke_test
