// Real programs for checks of the plan search's early refusals against the
// whole back end: a smoke workload's baseline and the first of its local
// candidates that lower, as the search would build them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "package_build_test_support.hpp"
#include "zur-codegen/estimate/cycles/memoized_cost_model.hpp"
#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/mid/baseline/lower.hpp"
#include "zur-codegen/package/local/proposals.hpp"
#include "zur-codegen/package/local/validator_context.hpp"

namespace local_candidate_programs {

// A workload at a tile count, with how many local candidates to take besides its baseline.
struct Case {
  std::string name;
  std::function<baseline_smoke::Workload(std::uint16_t)> workload;
  std::uint16_t tiles = 0;
  std::size_t candidates = 0;
};

// The baseline of `workload`, then up to `count` of its local candidates that lower.
inline std::vector<zur_codegen::mid::baseline::Baseline> programs(const baseline_smoke::Workload& workload,
                                                                  std::size_t count) {
  using namespace zur_codegen;
  const estimate::cycles::MemoizedCostModel<estimate::cycles::Zur21CostModel> model(workload.config.tile_count);
  auto baseline = mid::baseline::lower(workload.graph, workload.config, model, mid::baseline::Recipe{});
  EXPECT_TRUE(baseline.has_value());
  if (!baseline) return {};
  std::vector<mid::baseline::Baseline> found;
  for (const auto& recipe : package::local::proposals::generate(baseline->recipe, baseline->alternatives,
                                                                 workload.graph, workload.config.max_parallel_reductions)) {
    if (found.size() == count) break;
    auto candidate = mid::baseline::lower(workload.graph, workload.config, model, recipe);
    if (candidate) found.push_back(std::move(*candidate));
  }
  found.insert(found.begin(), std::move(*baseline));
  return found;
}

// Calls `check(label, workload, program, context)` for the baseline and the
// candidates of every case, `context` bound to the workload's package
// configuration with its runtime compiled.
template <class Check>
void for_each_program(const std::vector<Case>& cases, Check&& check) {
  for (const Case& c : cases) {
    const baseline_smoke::Workload workload = c.workload(c.tiles);
    const zur_codegen::package::PackageConfig config = package_build_test::package_config(workload, 0);
    const auto runtime = config.toolchain.compile(config.runtime_source, "static_runtime", {});
    ASSERT_TRUE(runtime.has_value());
    const zur_codegen::package::local::ValidatorContext context{
        .runtime_object = runtime->object, .package = config, .pipeline = config.pipeline};
    const auto built = programs(workload, c.candidates);
    for (std::size_t i = 0; i < built.size(); ++i) {
      check(c.name + " at " + std::to_string(c.tiles) + " tiles, program " + std::to_string(i), workload, built[i],
            context);
    }
  }
}

}  // namespace local_candidate_programs
