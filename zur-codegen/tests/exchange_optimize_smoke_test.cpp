// Every exchange phase of the placed gemm-smoke and mlp-smoke programs at 64
// tiles optimises into a schedule no longer than its first complete one and
// no shorter than the endpoint work, keeping the checker's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zur-codegen/exchange/optimize_owned_pending.hpp"
#include "zur-codegen/exchange/prepare_phase.hpp"
#include "zur-codegen/exchange/repeat_inputs.hpp"
#include "zur-codegen/tests/exchange_schedule_checker.hpp"
#include "zur-codegen/tests/exchange_schedule_test_support.hpp"
#include "zur-codegen/tests/exchange_smoke_programs.hpp"

namespace exchange_optimize_smoke_test {

namespace {

using namespace zur_codegen::exchange;
namespace lg = zur_codegen::low::graph;

struct SmokeCase {
  // Becomes the test's name suffix through the generator below; googletest accepts only letters,
  // digits and underscores there, and each name must be unique.
  std::string name;
  exchange_smoke::Workload workload;
};

class ExchangeOptimizeSmoke : public ::testing::TestWithParam<SmokeCase> {};

TEST_P(ExchangeOptimizeSmoke, EveryPhaseOptimizesWithinItsBounds) {
  constexpr std::uint16_t kTiles = 64;
  const exchange_smoke::PlacedProgram& placed = exchange_smoke::placed(GetParam().workload, kTiles);
  const lg::TileGraph& graph = *placed.program.graph;
  // Read once for the whole program and shared by the preparation of each phase.
  const auto inputs = repeat_inputs(placed.program.repeat_runs);
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  const zur_exchange::Topology topology = schedule_test::topology_of(kTiles);

  std::size_t scheduled_transfers = 0;
  for (const lg::ExchangePhase& phase : graph.exchange_phases) {
    // Tags each failure with the phase index. A failed ASSERT ends the test at that phase, so
    // later phases are then not tried.
    SCOPED_TRACE(::testing::Message() << "phase " << phase.id.index);
    auto prepared = prepare_phase(placed.program, placed.placement, phase, *inputs);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    // The last argument, a stream word count of 0, selects the greedy schedule followed by
    // improvement instead of balanced streams. The prepared list is moved in, so from here on the
    // transfers are read from the result.
    const auto scheduled = optimize_owned_pending(topology, std::move(*prepared), kTiles, 0);
    ASSERT_TRUE(scheduled.has_value()) << scheduled.error().message();
    EXPECT_LE(scheduled->schedule.horizon, scheduled->initial_horizon);
    EXPECT_GE(scheduled->schedule.horizon, scheduled->endpoint_lower_bound);
    const auto faults = schedule_check::check_schedule(scheduled->transfers, scheduled->schedule);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.front();
    scheduled_transfers += scheduled->transfers.size();
  }
  // Without this, a program with no phases, or only empty ones, would pass with nothing scheduled.
  EXPECT_GT(scheduled_transfers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Smoke, ExchangeOptimizeSmoke,
                         ::testing::Values(SmokeCase{"gemm64", exchange_smoke::Workload::Gemm},
                                           SmokeCase{"mlp64", exchange_smoke::Workload::Mlp}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace exchange_optimize_smoke_test
