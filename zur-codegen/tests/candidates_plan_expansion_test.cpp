/*
 * Checks how catalogue entries for one operation become concrete plans for given operand types. An
 * Expansion holds the operation, its operands and a PipelineConfig, and run() turns its current
 * state into a request, so a test can change a field and run again. Several tests cut the
 * catalogue to one or two entries, which makes the exact plan list predictable. The GEMM tests
 * then cover output packing, precision overrides, batch-split forms and plan constraints, the last
 * of these partly through the log.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "candidates_test_support.hpp"
#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"
#include "zur-codegen/mid/candidates/plan_expansion.hpp"
#include "zur-codegen/mid/candidates/row_grid.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/log.hpp"

namespace candidates_plan_expansion_test {

namespace {

using namespace candidates_test;
using mid::candidates::PlanExpansionRequest;
using mid::catalogue::OperatorCandidate;
using mid::catalogue::OperatorFormatPolicy;
using mid::op::OperatorDispatch;
using mid::op::OperatorPlan;

// The first catalogue entry of 64 tiles with this operator kind and policy.
template <class Op, class Policy>
OperatorCandidate entry_of() {
  for (const auto& c : mid::catalogue::operator_candidates_for_tile_count(64)) {
    const auto* concrete = std::get_if<mid::catalogue::ConcreteOperatorCandidate>(&c.value);
    // Entries that are not concrete give a null pointer here and are passed over before their plan
    // is read.
    if (concrete && std::holds_alternative<Op>(concrete->plan.op.value) &&
        std::holds_alternative<Policy>(concrete->format_policy.value)) {
      return c;
    }
  }
  // Marks the test as failed but lets it go on with an empty candidate, since a function that
  // returns a value cannot use the fatal macros.
  ADD_FAILURE() << "no such catalogue entry";
  return {};
}

// An aggregate filled by designated initialisers. config is left out there and starts from the
// 64-tile default, which the helpers and tests then adjust.
struct Expansion {
  graph::Operation operation;
  std::vector<TensorType> inputs;
  std::vector<bool> parameters;
  graph::TensorShape output;
  mid::PipelineConfig config{64};
  std::optional<mid::candidates::demand::GroupedOutputLayout> grouped;

  // Each run gets its own ScriptedModel, so no cost or call count carries over from one run to the
  // next.
  std::vector<OperatorPlan> run() const {
    ScriptedModel model;
    return mid::candidates::plans(PlanExpansionRequest{.operation = operation,
                                                        .inputs = inputs,
                                                        .parameters = parameters,
                                                        .output = output,
                                                        .config = config,
                                                        .unconstrained_output = false,
                                                        .grouped_layout = grouped,
                                                        .direct_consumer_layouts = {},
                                                        .demands = {}},
                                  model);
  }
};

TensorType row_split(graph::TensorShape shape, std::uint16_t tiles = 64) {
  // The grid is worked out before the shape is moved into the result. The shape must have a row
  // grid on this many tiles, because the optional is dereferenced unchecked.
  const Layout l = *mid::candidates::row_grid(shape, tiles, 2);
  return TensorType{std::move(shape), TensorFormat{f16(), l}};
}

Expansion add_of(graph::TensorShape shape) {
  Expansion e{.operation = operation(1, graph::OperationKind{graph::Add{}}, {0, 1}, {2}),
              .inputs = {row_split(shape), row_split(shape)},
              .parameters = {false, false},
              .output = shape,
              .grouped = std::nullopt};
  // With a single entry in the catalogue, the expansion has one source of plans and the caller can
  // expect exactly one.
  e.config.operator_candidates = {entry_of<mid::op::MidOperator::Add, OperatorFormatPolicy::RowMajorGrid>()};
  return e;
}

TEST(PlanExpansion, RowMajorGrid) {
  struct Axis {
    std::uint16_t from_end;
    std::uint16_t partitions;
    std::uint32_t block;
    std::uint16_t stride;
  };
  struct Case {
    graph::TensorShape shape;
    std::vector<Axis> axes;
  };
  // Axes count from the end, so 1 is the columns, 2 the rows and 3 the batch. The partitions
  // multiply to 64 tiles, and each stride is the product of the partitions of the faster axes. For
  // {4, 8, 1024} the 2 column parts have stride 1, the 8 row parts stride 2 and the 4 batch parts
  // stride 8 x 2 = 16. For {2, 100, 132} the columns stay whole, so the 64 row parts have stride 1
  // and the batch stride 64.
  const std::vector<Case> cases{
      // 132 columns: the 4-element column blocks reject a ragged row.
      {{2, 100, 132}, {{2, 64, 1, 1}, {3, 1, 1, 64}, {1, 1, 4, 1}}},
      {{4, 8, 1024}, {{2, 8, 1, 2}, {3, 4, 1, 16}, {1, 2, 4, 1}}},
  };
  for (const Case& c : cases) {
    const auto plans = add_of(c.shape).run();
    ASSERT_EQ(plans.size(), 1u) << zur_common::debug_string(c.shape);
    const auto& out = plans[0].requirements.output.format.layout;
    EXPECT_EQ(out.tiling.tile_count, 64);
    ASSERT_EQ(out.tiling.axes.size(), c.axes.size());
    for (std::size_t i = 0; i < c.axes.size(); ++i) {
      const auto& a = out.tiling.axes[i];
      EXPECT_EQ(a.axis, (mid::layout::TensorAxis{mid::layout::TensorAxis::FromEnd{c.axes[i].from_end}})) << i;
      EXPECT_EQ(a.partitions, c.axes[i].partitions) << i;
      EXPECT_EQ(a.block_size, c.axes[i].block) << i;
      EXPECT_EQ(a.tile_stride, std::optional<std::uint16_t>(c.axes[i].stride)) << i;
    }
    // Both inputs share the output's layout, so the result may overwrite either.
    EXPECT_EQ(plans[0].requirements.inputs[1].format.layout, out);
    EXPECT_EQ(plans[0].requirements.output_aliasing,
              (mid::op::OutputAliasing{mid::op::OutputAliasing::MayAliasInputs{{0, 1}}}));
  }
}

TEST(PlanExpansion, RowMajorRowsSplitsTheLastAxisWhereItDivides) {
  Expansion e{.operation = operation(1, graph::OperationKind{graph::LayerNorm{}}, {0, 1, 2}, {3}),
              .inputs = {row_split({1, 8, 96}), TensorType{{96}, TensorFormat{f16(), Layout::amp_left(16, 1)}},
                         TensorType{{96}, TensorFormat{f16(), Layout::amp_left(16, 1)}}},
              .parameters = {false, true, true},
              .output = {1, 8, 96},
              .grouped = std::nullopt};
  // Replaces the default catalogue, so the splits collected below all come from this one entry.
  e.config.operator_candidates = {entry_of<mid::op::MidOperator::LayerNorm, OperatorFormatPolicy::RowMajorRows>()};
  std::vector<std::uint16_t> parts;
  for (const auto& plan : e.run()) {
    // Plans with another dispatch are ignored rather than failed, so the list checked at the end
    // holds the split counts alone.
    if (const auto* ln = std::get_if<OperatorDispatch::LayerNorm>(&plan.dispatch.value)) {
      parts.push_back(ln->parts);
      // Each of the 8 rows is spread over its own group of tiles: 2, 4 and 8 parts use 16, 32 and
      // 64 tiles.
      EXPECT_EQ(plan.requirements.output.format.layout.tiling.tile_count, 8 * ln->parts);
    }
  }
  // 96 is a multiple of 8, 16 and 32 but not of 64 or 128; 64 / 8 tiles still hold the 8 rows.
  EXPECT_EQ(parts, (std::vector<std::uint16_t>{2, 4, 8}));
}

// The operation id is 3, and the precision override and the plan constraint in the tests below
// must name the same id to take effect.
Expansion gemm_of(std::uint32_t m, std::uint32_t k, std::uint32_t n) {
  return Expansion{.operation = operation(3, gemm_kind(), {0, 1}, {2}),
                   .inputs = {TensorType{{1, m, k}, TensorFormat{f16(), Layout::amp_left(64, 64)}},
                              TensorType{{1, k, n}, TensorFormat{f16(), Layout::block_major_matrix(64, 64)}}},
                   .parameters = {false, true},
                   .output = {1, m, n},
                   .grouped = std::nullopt};
}

// A plan counts as packed when the order of its output layout carries a GEMM output group.
bool packed(const OperatorPlan& plan) {
  return plan.requirements.output.format.layout.order.gemm_output_group().has_value();
}

TEST(PlanExpansion, EmptyCases) {
  // Repeat keeps the default catalogue and still yields no plan. Like the emptied catalogue below,
  // that gives an empty list and not an error.
  Expansion repeat{.operation = operation(1, graph::OperationKind{graph::Repeat{}}, {0}, {1}),
                   .inputs = {row_split({64, 64})},
                   .parameters = {false},
                   .output = {64, 64},
                   .grouped = std::nullopt};
  EXPECT_TRUE(repeat.run().empty());
  auto gemm = gemm_of(64, 64, 64);
  gemm.config.operator_candidates.clear();
  EXPECT_TRUE(gemm.run().empty());
}

TEST(PlanExpansion, OutputPackingAndPrecisions) {
  auto e = gemm_of(64, 64, 4096);
  const auto automatic = e.run();
  ASSERT_FALSE(automatic.empty());
  // Without a grouped layout asked for, the default config offers no packed output.
  EXPECT_FALSE(std::any_of(automatic.begin(), automatic.end(), packed));
  for (const auto& plan : automatic) EXPECT_TRUE(plan.supports(e.inputs, e.output));

  e.grouped = mid::candidates::demand::GroupedOutputLayout{16, 4};
  const auto grouped = e.run();
  // A grouped layout adds packed plans next to the unpacked ones and does not replace them.
  EXPECT_TRUE(std::any_of(grouped.begin(), grouped.end(), packed));
  EXPECT_FALSE(std::all_of(grouped.begin(), grouped.end(), packed));
  // Cleared so that the packed plans of the next run come from the config setting alone.
  e.grouped.reset();

  e.config.gemm_output_packing = mid::GemmOutputPacking::Packed;
  const auto only_packed = e.run();
  ASSERT_FALSE(only_packed.empty());
  EXPECT_TRUE(std::all_of(only_packed.begin(), only_packed.end(), packed));

  e.config.gemm_output_packing = mid::GemmOutputPacking::Automatic;
  // The override is keyed by operation id and wins over the F16 of the operands: each plan then
  // multiplies and accumulates in F32.
  e.config.gemm_precisions[graph::OperationId{3}] = f32();
  const auto wide = e.run();
  ASSERT_FALSE(wide.empty());
  for (const auto& plan : wide) {
    const auto& gemm = std::get<mid::op::MidOperator::Gemm>(plan.op.value);
    EXPECT_EQ(gemm.multiply, f32());
    EXPECT_EQ(gemm.accumulate, mid::op::AccumulationPrecision::F32);
  }
}

// A catalogue grid GEMM of 64 tiles: rows over four grid rows, the weights'
// inner axis over as many, so that the product takes its operands one inner
// block at a time.
OperatorCandidate grid_entry(const Precision& multiply) {
  return OperatorCandidate{
      mid::catalogue::amp_grid_gemm_operator_candidate(multiply, 64, 16, 64, 64, 4, 16, false, 4, false)};
}

// Four batch matrices [4, 128, 256] x [1, 256, 1024] under the given catalogue.
Expansion batched_gemm(std::vector<OperatorCandidate> catalogue) {
  // The right operand has a batch of 1 and is shared by the four left matrices. Both operands
  // carry a default layout, so the layouts compared later are those in each plan's requirements.
  Expansion e{.operation = operation(3, gemm_kind(), {0, 1}, {2}),
              .inputs = {TensorType{{4, 128, 256}, TensorFormat{f16(), Layout{}}},
                         TensorType{{1, 256, 1024}, TensorFormat{f16(), Layout{}}}},
              .parameters = {false, true},
              .output = {4, 128, 1024},
              .grouped = std::nullopt};
  e.config.operator_candidates = std::move(catalogue);
  return e;
}

// The memo is local, so each answer is worked out afresh and does not depend on the plans asked
// about earlier.
bool stacked(const OperatorPlan& plan, const Expansion& e) {
  mid::resolved::ResolutionMemo memo;
  return mid::candidates::copies_stacked_matrices(plan, e.inputs, e.output, memo);
}

TEST(PlanExpansion, StackedBatchPlansBringTheirBatchSplitForms) {
  // The F16 grid stacks the four matrices in shards it copies block by
  // block; the F32 grid keeps no panels, so expansion takes it.
  const Expansion mixed = batched_gemm({grid_entry(f16()), grid_entry(f32())});
  const auto plans = mixed.run();
  // Two plans come from the two catalogue entries, in catalogue order, and the third is the
  // batch-split form of the stacked one, added at the end.
  ASSERT_EQ(plans.size(), 3u);
  EXPECT_TRUE(stacked(plans[0], mixed));
  EXPECT_EQ(std::get<mid::op::MidOperator::Gemm>(plans[1].op.value).multiply, f32());
  EXPECT_FALSE(stacked(plans[1], mixed));
  // Builds the split form directly from the stacked plan, to have something independent of the
  // expansion to compare its last entry with.
  const auto split = mid::candidates::batch_split_gemm(plans[0], mixed.inputs, mixed.output);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(plans[2].requirements.inputs, split->requirements.inputs) << "the split form follows the list";
  EXPECT_FALSE(stacked(plans[2], mixed));

  // With nothing but stacked plans, the split forms take their place.
  const Expansion only = batched_gemm({grid_entry(f16())});
  const auto alone = only.run();
  // The F32 plan kept the stacked plan in the list above. Here no unstacked plan exists, so the
  // stacked one goes and its split form is the whole list.
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].requirements.inputs, split->requirements.inputs);

  // Without a stacked plan the list is what the catalogue gives.
  const Expansion wide = batched_gemm({grid_entry(f32())});
  // Compares whole plans: the F32 entry expands to the same plan whether or not the F16 entry
  // stands beside it.
  EXPECT_EQ(wide.run(), std::vector<OperatorPlan>{plans[1]});
}

TEST(PlanExpansion, AConstraintMatchingNothingEmptiesTheList) {
  auto e = gemm_of(64, 64, 4096);
  // The source operation matches the GEMM, so the list is emptied by the grid it names, 7 row
  // partitions among others, and not by a wrong id.
  e.config = std::move(e.config).with_gemm_plan_constraint(mid::GemmPlanConstraint{
      .source_operation = 3,
      .orientation = mid::op::GemmOrientation::Swapped,
      .row_partitions = 7,
      .column_partitions = 1,
      .inner_partitions = 2,
      .result_row_partitions = 1,
      .result_column_partitions = 1,
      .output_column_block = 64,
      .weight_memory_class = mid::layout::MemoryClass::Zur21Standard,
      .reduction_staging = {mid::op::ReductionStaging::Complete{}},
      .local_weight_staging = mid::op::LocalOperandStaging::Direct});
  static std::ostringstream sink;
  sink.str("");
  // The default filter is enough here, because the event is logged at info level.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, &sink);
  const auto plans = e.run();
  // Detaches the stream before the checks, so that a failing check cannot leave the logger writing
  // to it.
  zur_common::log::install({zur_common::log::Filter{}, zur_common::log::Format::Text}, nullptr);
  EXPECT_TRUE(plans.empty());
  const std::string line = sink.str();
  // The expected text stops after the orientation, so the printed form of the remaining constraint
  // fields is left open.
  EXPECT_NE(line.find(" INFO zur_codegen::mid::candidates: applied GEMM plan constraint source_operation=3 "
                      "matching_plans=0 constraint=GemmPlanConstraint { source_operation: 3, orientation: Swapped,"),
            std::string::npos)
      << line;

  // A constraint on a non-GEMM operation removes every plan.
  auto add = add_of({8, 64});
  // The id does match here, since add_of numbers its operation 1. The plans go because an Add has
  // no GEMM grid to compare with the constraint.
  add.config = std::move(add.config).with_gemm_plan_constraint(mid::GemmPlanConstraint{.source_operation = 1, .reduction_staging = {}});
  EXPECT_TRUE(add.run().empty());
}

}  // namespace

}  // namespace candidates_plan_expansion_test
