/*
 * Tests how plan metrics are compared and filled, and when a plan fits in tile memory. The metrics
 * tests set six-figure PlanMetrics values against each other and against a program's figures. The
 * memory tests build a plan with one input and one output on one tile; its elements are one byte
 * each, so a tensor's length is its size in bytes and a limit can be met or missed by a single
 * byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "zur-codegen/mid/lowering/plan_fits_operator_memory.hpp"
#include "zur-codegen/mid/lowering/plan_metrics.hpp"

namespace plan_metrics_test {

namespace {

using namespace zur_codegen;
using mid::lowering::PlanMetrics;
using mid::layout::Layout;
using mid::layout::MemoryClass;
using mid::layout::Precision;
using mid::layout::TensorFormat;
using mid::layout::TensorType;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(PlanMetrics, Dominance) {
  // The figures are cycles, standard, interleaved, total, exchange rows and allocation, in that
  // order. Standard plus rows is 1,010 here and total plus rows 1,510. A plan with 1,001 standard,
  // 1,499 total and 9 rows reaches 1,010 and 1,508 and dominates; with a total of 1,502 it reaches
  // 1,511 and does not.
  const PlanMetrics base{100, 1000, 500, 1500, 10, 400000};
  struct Case {
    const char* name;
    PlanMetrics a;
    PlanMetrics b;
    bool dominates;
  };
  const std::vector<Case> cases{
      {"equal figures never dominate", base, base, false},
      {"fewer cycles, same memory", {90, 1000, 500, 1500, 10, 400000}, base, true},
      {"fewer cycles, more exchange rows", {90, 1000, 500, 1500, 11, 400000}, base, false},
      {"larger allocation", {90, 1000, 500, 1500, 10, 400001}, base, false},
      {"more interleaved", {90, 1000, 501, 1500, 10, 400000}, base, false},
      // Standard and total count together with the exchange rows.
      {"standard traded for rows", {100, 999, 500, 1500, 9, 400000}, base, true},
      {"more standard, fewer rows, same sum", {100, 1001, 500, 1499, 9, 400000}, base, true},
      {"more total, fewer rows, larger sum", {100, 1000, 500, 1502, 9, 400000}, base, false},
      // b's standard plus rows saturates rather than wrapping past a's.
      {"the sums saturate", {100, 5, 500, 1500, 10, 400000}, {100, kMax - 5, 500, 1500, 10, 400000}, true},
      {"less standard alone", {100, 999, 500, 1500, 10, 400000}, base, true},
  };
  // In the saturating case b's standard plus rows is kMax - 5 + 10, which would wrap to 4 and fall
  // below a's 15, turning the result to false.
  for (const Case& c : cases) EXPECT_EQ(c.a.dominates(c.b), c.dominates) << c.name;
}

TEST(PlanMetrics, AnUnimplementedPlanHasTheLargestCyclesAndNoMemory) {
  EXPECT_EQ(PlanMetrics::unimplemented(), (PlanMetrics{kMax, 0, 0, 0, 0, 0}));
  mid::MidProgram program;
  program.estimated_cycles = 7;
  // Five different values, so that two figures swapped on the way into PlanMetrics would show.
  program.peak_memory = {1, 2, 3, 4, 5};
  EXPECT_EQ(PlanMetrics::of(program), (PlanMetrics{7, 1, 2, 3, 4, 5}));
}

// One-dimensional operands on one tile: a shard is the whole tensor.
Layout whole(MemoryClass memory_class) {
  Layout l;
  l.order = mid::layout::ElementOrder{mid::layout::ElementOrder::RowMajor{}};
  l.tiling = mid::layout::TensorTiling{.tile_count = 1, .replicas = 1, .axes = {}};
  l.memory_class = memory_class;
  return l;
}

mid::op::OperatorPlan unary_plan(MemoryClass input_class, MemoryClass output_class) {
  const Precision f8{Precision::F8F143{0}};
  mid::op::OperatorPlan plan;
  plan.op = mid::op::MidOperator{mid::op::MidOperator::Gelu{}};
  plan.dispatch = mid::op::OperatorDispatch{mid::op::OperatorDispatch::View{}};
  // Fields not named here keep the defaults of OperandRequirement.
  plan.requirements.inputs = {mid::op::OperandRequirement{.format = TensorFormat{f8, whole(input_class)}, .alignment = 8}};
  plan.requirements.output = mid::op::OperandRequirement{.format = TensorFormat{f8, whole(output_class)}, .alignment = 8};
  return plan;
}

// Two limits act independently. With 424,881 interleaved bytes the sum is only 424,881 + 1 +
// 49,152 = 474,034, yet the plan is refused. Both limits are inclusive: 424,880 passes, and
// 424,880 + 112,928 + 49,152 is exactly 586,960 and fits.
TEST(PlanFitsOperatorMemory, Limits) {
  struct Case {
    std::uint32_t interleaved_bytes;
    std::uint32_t standard_bytes;
    std::uint64_t budget;
    bool fits;
  };
  // Input interleaved, output standard; F8F143 elements are one byte each.
  const std::vector<Case> cases{
      {424881, 1, 586960, false},       // one interleaved byte over the allocation limit
      {424880, 100000, 586960, true},   // 424,880 + 100,000 + 49,152 = 574,032
      {424880, 100000, 500000, false},  // the same under a smaller budget
      {424880, 100000, 900000, true},   // the budget is capped at 586,960 ...
      {424880, 112929, 900000, false},  // ... so one byte past the cap does not fit
      {424880, 112928, 900000, true},
  };
  for (const Case& c : cases) {
    mid::PipelineConfig config(1);
    config.tile_memory_budget_bytes = c.budget;
    const std::vector<TensorType> inputs{
        TensorType{{c.interleaved_bytes}, TensorFormat{Precision{Precision::F8F143{0}}, whole(MemoryClass::Zur21Interleaved)}}};
    const auto plan = unary_plan(MemoryClass::Zur21Interleaved, MemoryClass::Zur21Standard);
    // The output's shape sets the standard figure.
    EXPECT_EQ(mid::lowering::plan_fits_operator_memory(plan, inputs, graph::TensorShape{c.standard_bytes}, config), c.fits)
        << c.interleaved_bytes << " " << c.standard_bytes << " " << c.budget;
  }
}

TEST(PlanFitsOperatorMemory, AnUnresolvableLayoutDoesNotFit) {
  mid::PipelineConfig config(1);
  auto plan = unary_plan(MemoryClass::Zur21Standard, MemoryClass::Zur21Standard);
  // Only the output's layout is broken, and 16 bytes are far below the limits tested above, so the
  // refusal can come only from the tile count of zero. The call must answer false here, not fail.
  plan.requirements.output.format.layout.tiling.tile_count = 0;
  const std::vector<TensorType> inputs{TensorType{{16}, plan.requirements.inputs[0].format}};
  EXPECT_FALSE(mid::lowering::plan_fits_operator_memory(plan, inputs, graph::TensorShape{16}, config));
}

}  // namespace

}  // namespace plan_metrics_test
