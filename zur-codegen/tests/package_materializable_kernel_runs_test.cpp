// The kernel-run check the plan search refuses candidates by before their
// exchanges are scheduled, against the whole back end: on the smoke
// workloads' baselines and local candidates it refuses exactly the programs
// the back end refuses for the same reason, and it finds a fragmented
// operand view wherever in a real program it sits.
#include "zur-codegen/package/local/materializable_kernel_runs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "baseline_smoke_graphs.hpp"
#include "local_candidate_programs.hpp"
#include "zur-codegen/package/expand_and_screen.hpp"
#include "zur-codegen/package/local/kernel_plan.hpp"
#include "zur-codegen/package/local/validate.hpp"

namespace package_materializable_kernel_runs_test {

namespace {

using namespace zur_codegen;
using package::local::check_kernel_runs_materialize;
using package::local::plan_kernels;

using local_candidate_programs::Case;
using local_candidate_programs::for_each_program;
using local_candidate_programs::programs;

low::LowProgram screened(const mid::baseline::Baseline& program, const mid::PipelineConfig& config) {
  auto screened = package::expand_and_screen(program.program, config, std::nullopt,
                                             std::make_shared<low::expand::cache::ExpansionCache>());
  EXPECT_TRUE(screened.has_value());
  return screened ? std::move(screened->program) : low::LowProgram{};
}

TEST(MaterializableKernelRuns, RefusesWhatTheWholeBackEndRefusesAndPassesWhatItBuilds) {
  const std::vector<Case> cases = {
      {"gemm-smoke", baseline_smoke::gemm_smoke, 16, 4},
      {"mlp-smoke", baseline_smoke::mlp_smoke, 64, 4},
      {"attention-smoke", baseline_smoke::attention_smoke, 64, 2},
  };
  std::size_t built_count = 0;
  for_each_program(cases, [&](const std::string& label, const baseline_smoke::Workload& workload,
                              const mid::baseline::Baseline& built, const package::local::ValidatorContext& context) {
    const low::LowProgram program = screened(built, workload.config);
    const auto plan = plan_kernels(program);
    ASSERT_TRUE(plan.has_value()) << label;
    const auto checked = check_kernel_runs_materialize(program, *plan);

    exchange::reuse::ExchangeScheduleCache recipes;
    const auto validated = package::local::validate(
        built, workload.config, std::nullopt, std::make_shared<low::expand::cache::ExpansionCache>(), recipes, context);
    if (validated) {
      EXPECT_TRUE(checked.has_value()) << label << ": " << checked.error().message();
      ++built_count;
    } else if (!checked) {
      EXPECT_EQ(checked.error().message(), validated.error().message()) << label;
    }
  });
  EXPECT_GE(built_count, cases.size());
}

// Rows and columns [start, start + 2) of a matrix shard of at least 3 x 3:
// two runs of bytes in any element order the kernels read.
bool fragment(const low::graph::BlockValue& shard, low::graph::ShardView& view) {
  const auto& extents = shard.extents;
  if (extents.size() < 2) return false;
  for (std::size_t axis = extents.size() - 2; axis < extents.size(); ++axis) {
    if (extents[axis].logical_end - extents[axis].start < 3) return false;
  }
  view.extents = extents;
  for (std::size_t axis = extents.size() - 2; axis < extents.size(); ++axis) {
    const std::uint32_t start = extents[axis].start;
    view.extents[axis] = {extents[axis].axis, start, start + 2, start + 2};
  }
  return true;
}

TEST(MaterializableKernelRuns, FindsAFragmentedOperandViewOfAnyTile) {
  const baseline_smoke::Workload workload = baseline_smoke::mlp_smoke(64);
  const auto built = programs(workload, 0);
  ASSERT_FALSE(built.empty());
  const low::LowProgram program = screened(built.front(), workload.config);
  const auto plan = plan_kernels(program);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(check_kernel_runs_materialize(program, *plan).has_value());

  // The last tile's kernel runs first, so that the check is seen to look past tile 0.
  std::size_t broken = 0;
  for (std::size_t tile = program.tiles.size(); tile-- > 0 && broken < 3;) {
    for (const low::TileWorkRef& item : program.work(program.tiles[tile].work)) {
      const auto* kernel = std::get_if<low::TileWorkRef::Kernel>(&item.value);
      if (kernel == nullptr || kernel->run->operands.empty()) continue;
      auto graph = std::make_shared<low::graph::TileGraph>(*program.graph);
      const auto index = static_cast<std::size_t>(kernel->run - program.graph->kernel_runs.data());
      low::graph::ShardView& view = graph->kernel_runs[index].operands.front().views.front();
      if (!fragment(graph->values[view.shard.index], view)) continue;
      low::LowProgram changed = program;
      changed.graph = graph;
      const auto checked = check_kernel_runs_materialize(changed, *plan);
      ASSERT_FALSE(checked.has_value()) << "tile " << tile << ", kernel run " << index;
      const std::string message = checked.error().message();
      EXPECT_NE(message.find("kernel operand view of shard " + std::to_string(view.shard.index)), std::string::npos)
          << message;
      ++broken;
      break;
    }
  }
  EXPECT_GT(broken, 0U);
}

}  // namespace

}  // namespace package_materializable_kernel_runs_test
