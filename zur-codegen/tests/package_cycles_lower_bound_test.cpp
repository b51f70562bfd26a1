// The cycles lower bound the plan search stops candidates by, checked
// against what the whole back end then costs the same programs at: the
// smoke workloads' baselines and some of their local candidates, at several
// tile counts.
#include "zur-codegen/package/local/cycles_lower_bound.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "local_candidate_programs.hpp"
#include "package_build_test_support.hpp"
#include "zur-codegen/estimate/program/scheduled_program_cycles.hpp"
#include "zur-codegen/package/local/validate.hpp"

namespace package_cycles_lower_bound_test {

namespace {

using namespace zur_codegen;
using package::local::ValidatorContext;

using local_candidate_programs::Case;
using local_candidate_programs::programs;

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
  };
  std::size_t checked = 0;
  for (const Case& c : cases) {
    const baseline_smoke::Workload workload = c.workload(c.tiles);
    const package::PackageConfig config = package_build_test::package_config(workload, 0);
    const auto runtime = config.toolchain.compile(config.runtime_source, "static_runtime", {});
    ASSERT_TRUE(runtime.has_value());
    const ValidatorContext context{.runtime_object = runtime->object, .package = config, .pipeline = config.pipeline};
    const std::vector<mid::baseline::Baseline> built = programs(workload, c.candidates);
    for (std::size_t i = 0; i < built.size(); ++i) {
      const std::string label = c.name + " at " + std::to_string(c.tiles) + " tiles, program " + std::to_string(i);
      exchange::reuse::ExchangeScheduleCache recipes;
      auto validated = package::local::validate(built[i], workload.config, std::nullopt,
                                                std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
      if (!validated) continue;  // A candidate the back end refuses has no cycles to bound.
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
        EXPECT_LE(package::local::phase_receive_lower_bound(program, phases[lowered.phase.index]), lowered.horizon)
            << label << ", phase " << lowered.phase.index;
      }
      ++checked;
    }
  }
  // Every baseline builds, so none of them escaped the check.
  EXPECT_GE(checked, cases.size());
}

}  // namespace

}  // namespace package_cycles_lower_bound_test
