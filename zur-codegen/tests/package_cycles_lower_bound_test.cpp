// The cycles lower bound the plan search stops candidates by, checked
// against what the whole back end then costs the same programs at: the
// smoke workloads' baselines and some of their local candidates, at tile
// counts from 16 to 512.
#include "zur-codegen/package/local/cycles_lower_bound.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "local_candidate_programs.hpp"
#include "zur-codegen/estimate/program/scheduled_program_cycles.hpp"
#include "zur-codegen/package/local/validate.hpp"

namespace package_cycles_lower_bound_test {

namespace {

using namespace zur_codegen;
using package::local::ValidatorContext;

using local_candidate_programs::Case;
using local_candidate_programs::for_each_program;

// The graph's cycles with every phase free but for its entry.
std::uint64_t cycles_without_transfers(const low::LowProgram& program) {
  std::vector<estimate::program::LoweredPhaseLength> free;
  for (const auto& phase : program.graph->exchange_phases) free.push_back({phase.id, 0});
  return estimate::program::scheduled_program_cycles(*program.graph, free).value().first;
}

TEST(CandidateCyclesLowerBound, NeverExceedsTheValidatedCyclesNorAnyPhaseItsFinalHorizon) {
  const std::vector<Case> cases = {
      {"gemm-smoke", baseline_smoke::gemm_smoke, 16, 0},  {"gemm-smoke", baseline_smoke::gemm_smoke, 64, 3},
      {"mlp-smoke", baseline_smoke::mlp_smoke, 16, 0},    {"mlp-smoke", baseline_smoke::mlp_smoke, 64, 3},
      {"attention-smoke", baseline_smoke::attention_smoke, 64, 0},
      // Where the bound stops most candidates in a search: phases of many
      // tiles, whose busiest endpoint is far from the average one.
      {"gemm-smoke", baseline_smoke::gemm_smoke, 256, 3}, {"mlp-smoke", baseline_smoke::mlp_smoke, 512, 3},
      {"attention-smoke", baseline_smoke::attention_smoke, 256, 3},
  };
  std::size_t checked = 0;
  for_each_program(cases, [&](const std::string& label, const baseline_smoke::Workload& workload,
                              const mid::baseline::Baseline& built, const ValidatorContext& context) {
    exchange::reuse::ExchangeScheduleCache recipes;
    auto validated = package::local::validate(built, workload.config, std::nullopt,
                                              std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
    if (!validated) return;  // A candidate the back end refuses has no cycles to bound.
    ASSERT_TRUE(validated->has_value()) << label;
    const package::local::ValidatedCandidate& candidate = **validated;
    const low::LowProgram& program = candidate.plan.low;

    const std::uint64_t bound = package::local::cycles_lower_bound(program);
    EXPECT_LE(bound, candidate.cycles) << label;
    // The bound counts the transfers, not only the tile work and phase entries.
    EXPECT_GT(bound, cycles_without_transfers(program)) << label;
    const auto& phases = program.graph->exchange_phases;
    ASSERT_EQ(candidate.application.exchange_phases.size(), phases.size()) << label;
    for (const auto& lowered : candidate.application.exchange_phases) {
      ASSERT_LT(lowered.phase.index, phases.size()) << label;
      EXPECT_LE(package::local::phase_endpoint_lower_bound(program, phases[lowered.phase.index]), lowered.horizon)
          << label << ", phase " << lowered.phase.index;
    }
    ++checked;
  });
  // Every baseline builds, so none of them escaped the check.
  EXPECT_GE(checked, cases.size());
}

}  // namespace

}  // namespace package_cycles_lower_bound_test
