/*
 * Checks how a planned GEMM is lowered into a mid program of Copy, Compute and Sum primitives, and
 * how the builder lowers a distributed product over a rows by columns by inner grid. The planned
 * tests describe operand and output types, wrap them in an operator plan, pass that plan with the
 * actual inputs to implement, and read the returned program back by operation index. The
 * distributed tests drive a Builder directly and inspect its program in the same way. Program
 * inputs take the first value ids, here 0 and 1, and later values are reached through the results
 * of the operations. Because the checks address operations by position, a change in the emitted
 * order shifts the indices used after each step list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/implementation/gemm.hpp"
#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace implementation_gemm_test {

namespace {

using namespace estimate_test;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::implementation::Builder;
using zur_codegen::mid::implementation::implement;
using zur_codegen::mid::implementation::project_grid;
using zur_codegen::mid::op::AccumulationPrecision;
using zur_codegen::mid::op::GemmDistribution;
using zur_codegen::mid::op::GemmKernelMode;
using zur_codegen::mid::op::GemmOrientation;
using zur_codegen::mid::op::GemmWeightLoad;
using zur_codegen::mid::op::LocalOperandStaging;
using zur_codegen::mid::op::MidOperator;
using zur_codegen::mid::op::OperandRequirement;
using zur_codegen::mid::op::OperatorDispatch;
using zur_codegen::mid::op::OperatorPlan;
using zur_codegen::mid::op::OutputAliasing;
using zur_codegen::mid::op::ProductGrid;
using zur_codegen::mid::op::ReductionStaging;
using zur_codegen::mid::op::TileKernelSpec;
using zur_codegen::mid::primitive::CoordinateMapping;
using zur_codegen::mid::primitive::Primitive;
using zur_codegen::mid::primitive::ProductAxes;

// std::get throws std::bad_variant_access if the operation holds something other than a primitive,
// so a wrong kind fails the test instead of being misread. The reference points into program,
// which must outlive it.
const Primitive& primitive_at(const MidProgram& program, std::size_t index) {
  return std::get<Primitive>(program.operations[index].kind.value);
}

// Turns the program into a readable list so a whole lowering can be compared in one assertion. It
// goes by the position of the alternative in the variant: 0 is Copy, 1 is Compute, and whatever
// follows reads as Sum. Reordering or extending those alternatives therefore means changing this
// mapping too.
std::vector<std::string> steps(const MidProgram& program) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < program.operations.size(); ++i) {
    const auto& value = primitive_at(program, i).value;
    names.push_back(value.index() == 0 ? "Copy" : value.index() == 1 ? "Compute" : "Sum");
  }
  return names;
}

// Unwraps two variants in turn: the operation must be a Compute and its kernel must be a Gemm.
// Asking for a Copy, a Sum or a Cast kernel throws, so check the step list before relying on an
// index.
const TileKernelSpec::Gemm& gemm_kernel_at(const MidProgram& program, std::size_t index) {
  return std::get<TileKernelSpec::Gemm>(std::get<Primitive::Compute>(primitive_at(program, index).value).kernel.value);
}

// The id is used as a plain index without a bounds check, so it must come from the same program.
const TensorType& type_of(const MidProgram& program, MidValueId id) { return program.values[id.index].tensor_type; }

// Order shared by the weight operands and by the expected weight copies, so that inputs,
// requirements and expectations cannot drift apart.
ElementOrder weight_order() { return block_matrix(64, 16); }

// A [64, K] x [K, 256] product on a 2 x 2 output grid, tile = row + 2 x column.
const TensorType kOutput =
    tensor({64, 256}, f16(),
           make_layout(amp(AmpOrder::Output), 4, {cut(from_end(2), 2), cut(from_end(1), 2, 64, std::nullopt, Padding::Zero)}));

// The left operand spread like the output rows it feeds (the column
// partitions become replicas), its inner dimension whole in 64-blocks.
TensorType left_on_grid(std::uint32_t inner) {
  // Rows are cut in 2 at stride 1, so tiles 0 and 2 hold the first 32 rows and tiles 1 and 3 the
  // last 32. That covers 2 of the 4 tiles, and the trailing 2 is the replica count that fills the
  // grid.
  return tensor({64, inner}, f16(),
                make_layout(amp(AmpOrder::Left), 4,
                            {cut(from_start(0), 2, 1, 1), cut(from_end(1), 1, 64, std::nullopt, Padding::Zero)}, 2));
}
// Mirror image of the left operand: the 256 columns are cut in 2 at stride 2, so tiles 0 and 1
// hold columns 0 to 127 and tiles 2 and 3 hold 128 to 255. The two row partitions become the
// replicas.
TensorType right_on_grid(std::uint32_t inner) {
  return tensor({inner, 256}, f16(),
                make_layout(weight_order(), 4,
                            {cut(from_start(1), 2, 64, 2, Padding::Zero), cut(from_end(2), 1, 64, std::nullopt, Padding::Zero)},
                            2));
}

// Builds the plan shared by the planned tests. Just the formats of left_req and right_req enter
// the requirements; their shapes are dropped, and the shapes to multiply come from the inputs
// given to implement. Accumulation is fixed to F32 and the output column block to 64, while the
// inner block and the multiply precision vary per test.
OperatorPlan gemm_plan(const TensorType& left_req, const TensorType& right_req, const TensorType& output,
                       GemmDistribution distribution, std::uint32_t inner_block = 64,
                       Precision multiply = f16()) {
  OperatorPlan plan{.op = MidOperator{MidOperator::Gemm{.options = {}, .multiply = multiply,
                                                        .accumulate = AccumulationPrecision::F32}},
                    .dispatch = OperatorDispatch{OperatorDispatch::BlockedGemm{.inner_block = inner_block,
                                                                               .output_column_block = 64,
                                                                               .orientation = GemmOrientation::Normal,
                                                                               .distribution = std::move(distribution)}},
                    .requirements = {},
                    .deferred_output = std::nullopt};
  // The order matters: input 0 is the left operand and input 1 the right one, matching the value
  // ids 0 and 1 used in the expectations.
  plan.requirements.inputs = {OperandRequirement{.format = left_req.format}, OperandRequirement{.format = right_req.format}};
  plan.requirements.output = OperandRequirement{.format = output.format};
  // One aliasing entry for the single output, which asks for new storage instead of reusing an
  // operand.
  plan.requirements.output_aliasing = {OutputAliasing::Fresh{}};
  return plan;
}

const GemmDistribution kStationary{GemmDistribution::OutputStationary{}};

// Axes of an unbatched [rows, inner] x [inner, columns] product. Both valid lengths stay unset,
// meaning that no part of the inner or column extent is excluded.
const ProductAxes kNormalAxes{.left_inner = from_start(1),
                              .right_inner = from_start(0),
                              .output_column = from_end(1),
                              .valid_inner = std::nullopt,
                              .valid_columns = std::nullopt};

// An operand shares the batch axes and one matrix axis with the output; the output axis it lacks
// must turn into replicas, otherwise some tiles would have no data for their share of the product.
TEST(ProjectGrid, KeepsBatchAxesAndOneMatrixAxisAndReplicatesTheOther) {
  // [3, 64, 256]: batches stride 1, rows stride 3, columns stride 6.
  const TensorType output = tensor({3, 64, 256}, f16(),
                                   make_layout(row_major_order(), 24,
                                               {cut(from_start(0), 3), cut(from_end(2), 2), cut(from_end(1), 4, 64)}));
  // Keeps the 3 batches and 2 row partitions, which address 6 of the 24 tiles. The 4 column
  // partitions become the replicas: 24 / 6 = 4.
  const auto rows = project_grid(output, 3, 1, 1);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (TensorTiling{.tile_count = 24, .replicas = 4, .axes = {cut(from_start(0), 3, 1, 1), cut(from_start(1), 2, 1, 3)}}));
  // A rank-2 operand keeps no batch axis.
  const auto columns = project_grid(output, 2, 2, 1);
  // Here the output's columns, axis 2, land on axis 1 of a rank-2 operand and keep their stride of
  // 6. The 3 batches and 2 row partitions are dropped, giving 3 x 2 = 6 replicas.
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, (TensorTiling{.tile_count = 24, .replicas = 6, .axes = {cut(from_start(1), 4, 64, 6)}}));

  TensorType linear = output;
  linear.format.layout = linear_layout(24);
  // A linear layout has no per-axis cuts to project, so the result is empty even though the tile
  // count is still 24.
  EXPECT_FALSE(project_grid(linear, 3, 1, 1));
}

// The inputs have exactly the required types, so no data has to move. The inner length of 128 does
// not lead to two steps either: one kernel call covers it, with an inner block of 64.
TEST(ImplementGemm, OperandsAlreadyOnTheOutputGridNeedOneCompute) {
  const TensorType left = left_on_grid(128);
  const TensorType right = right_on_grid(128);
  const std::vector<TensorType> inputs = {left, right};
  const auto program = implement(gemm_plan(left, right, kOutput, kStationary), inputs, kOutput);
  ASSERT_TRUE(program);
  EXPECT_EQ(steps(*program), (std::vector<std::string>{"Compute"}));
  // The kernel reads the program inputs directly, which shows that no intermediate value was
  // inserted.
  EXPECT_EQ(program->operations[0].inputs, (std::vector<MidValueId>{MidValueId{0}, MidValueId{1}}));
  const auto& compute = std::get<Primitive::Compute>(primitive_at(*program, 0).value);
  EXPECT_EQ(compute.product, kNormalAxes);
  // Initialize, because there is no earlier partial result to add to. The two block sizes are the
  // inner_block and output_column_block of the plan's dispatch.
  EXPECT_EQ(compute.kernel, (TileKernelSpec{TileKernelSpec::Gemm{.multiply = f16(),
                                                                 .accumulate = AccumulationPrecision::F32,
                                                                 .mode = GemmKernelMode::Initialize,
                                                                 .weights = GemmWeightLoad::Standard,
                                                                 .inner_block = 64,
                                                                 .output_columns = 64}}));
  EXPECT_EQ(type_of(*program, program->outputs[0]), kOutput);
  // Checks just that a cost was filled in; the exact figure belongs to the cost model and is not
  // pinned here.
  EXPECT_GT(program->estimated_cycles, 0u);
}

// With operands off the grid, the product is split along the inner dimension so that a tile holds
// one block of each operand per step instead of the full inner length. Each step is a left copy, a
// right copy and a compute, so an inner length of 200 in blocks of 64 gives 4 steps and 12
// operations.
TEST(ImplementGemm, SteppedProductCopiesOneInnerBlockPerStepAndAccumulatesInPlace) {
  // Both operands whole on one tile: nothing is on the output grid.
  const TensorType left = tensor({64, 200}, f16(), single_tile(amp(AmpOrder::Left)));
  const TensorType right = tensor({200, 256}, f16(), single_tile(weight_order()));
  const std::vector<TensorType> inputs = {left, right};
  const auto program = implement(gemm_plan(left_on_grid(200), right_on_grid(200), kOutput, kStationary), inputs, kOutput);
  ASSERT_TRUE(program);
  ASSERT_EQ(steps(*program), (std::vector<std::string>{"Copy", "Copy", "Compute", "Copy", "Copy", "Compute", "Copy",
                                                       "Copy", "Compute", "Copy", "Copy", "Compute"}));
  // 200 = 3 x 64 + 8, so the last step carries the remaining 8 elements.
  const std::uint32_t lengths[] = {64, 64, 64, 8};
  // Result of the step before; empty in the first step, which has nothing to accumulate onto.
  std::optional<MidValueId> previous;
  for (std::uint32_t k = 0; k < 4; ++k) {
    // Three operations per step, so step k starts at 3k: the left copy, then the right copy at 3k
    // + 1 and the compute at 3k + 2.
    const std::size_t at = 3 * k;
    const auto& left_copy = std::get<Primitive::Copy>(primitive_at(*program, at).value);
    const auto& right_copy = std::get<Primitive::Copy>(primitive_at(*program, at + 1).value);
    // The offset moves along the inner dimension, which is axis 1 on the left and axis 0 on the
    // right. At k = 3 both start at 192, and the 8 elements taken there end exactly at 200.
    EXPECT_EQ(left_copy.mapping, (CoordinateMapping{.offsets = {0, 64 * k}, .view = std::nullopt})) << k;
    EXPECT_EQ(right_copy.mapping, (CoordinateMapping{.offsets = {64 * k, 0}, .view = std::nullopt})) << k;
    // Both copies may use data already present on the destination tile; the parallel reduction
    // test covers the opposite setting.
    EXPECT_TRUE(left_copy.reuse_local && right_copy.reuse_local);

    const TensorType& a = type_of(*program, program->operations[at].results[0]);
    const TensorType& b = type_of(*program, program->operations[at + 1].results[0]);
    // The logical shape shrinks to 8 in the last step while the tiling below keeps its 64-element
    // block. Zero padding fills the other 56, so the same kernel block size works for each step.
    EXPECT_EQ(a.shape, (TensorShape{64, lengths[k]})) << k;
    EXPECT_EQ(b.shape, (TensorShape{lengths[k], 256})) << k;
    // A whole zero-padded block on every tile of the row grid.
    EXPECT_EQ(a.format.layout.tiling,
              (TensorTiling{.tile_count = 4, .replicas = 2,
                            .axes = {cut(from_start(0), 2, 1, 1), cut(from_start(1), 1, 64, std::nullopt, Padding::Zero)}}));
    // F16 weights are read from interleaved memory.
    EXPECT_EQ(b.format.layout.memory_class, MemoryClass::Zur21Interleaved);

    const auto& compute = program->operations[at + 2];
    // The first step must overwrite the fresh output and the later ones must add to it.
    // Accumulating at k = 0 would read storage that no step has written yet.
    EXPECT_EQ(gemm_kernel_at(*program, at + 2).mode, k == 0 ? GemmKernelMode::Initialize : GemmKernelMode::Accumulate);
    std::vector<MidValueId> expected_inputs = {program->operations[at].results[0], program->operations[at + 1].results[0]};
    // The running result goes in as a third operand, at index 2, behind the two blocks. The alias
    // check below depends on that position.
    if (previous) expected_inputs.push_back(*previous);
    EXPECT_EQ(compute.inputs, expected_inputs) << k;
    const auto& aliases = std::get<Primitive::Compute>(primitive_at(*program, at + 2).value).output_aliases;
    using Aliases = std::vector<std::pair<std::size_t, std::size_t>>;
    // The pair {0, 2} ties result 0 to operand 2, so the sum is updated in place and no second
    // output buffer is needed. Step 0 has no third operand and hence no alias.
    EXPECT_EQ(aliases, (k == 0 ? Aliases{} : Aliases{{0, 2}}));
    previous = compute.results[0];
  }
  // The value of the last step is the program output itself, already in the output's type, so no
  // closing copy appears.
  EXPECT_EQ(program->outputs, std::vector<MidValueId>{*previous});
  EXPECT_EQ(type_of(*program, *previous), kOutput);
}

// Adds a batch axis that the output partitions but the weights hold just once. An inner length of
// 128 in blocks of 64 gives two steps.
TEST(ImplementGemm, SteppedProductReplicatesOneWeightMatrixOverTheBatchPartitions) {
  // [2, 64, 128] x [1, 128, 256] on 8 tiles: rows stride 1, columns stride 2, batches stride 4.
  const TensorType output =
      tensor({2, 64, 256}, f16(),
             make_layout(amp(AmpOrder::Output), 8,
                         {cut(from_end(2), 2), cut(from_end(1), 2, 64, std::nullopt, Padding::Zero), cut(from_end(3), 2, 1, 4)}));
  const TensorType left = tensor({2, 64, 128}, f16(), single_tile(amp(AmpOrder::Left)));
  const TensorType right = tensor({1, 128, 256}, f16(), single_tile(weight_order()));
  // The requirements equal the inputs' own single-tile types, yet the blocks are still copied onto
  // 8 tiles: their grid is taken from the output, not from these layouts.
  const TensorType left_req = tensor({2, 64, 128}, f16(), single_tile(amp(AmpOrder::Left)));
  const TensorType right_req = tensor({1, 128, 256}, f16(), single_tile(weight_order()));
  const std::vector<TensorType> inputs = {left, right};
  const auto program = implement(gemm_plan(left_req, right_req, output, kStationary), inputs, output);
  ASSERT_TRUE(program);
  ASSERT_EQ(steps(*program), (std::vector<std::string>{"Copy", "Copy", "Compute", "Copy", "Copy", "Compute"}));
  // Operations 0 and 3 are the left copies of the two steps, each followed by its right copy. The
  // left blocks use 2 x 2 = 4 tiles and so need 2 replicas; the weights use just 2 column
  // partitions and need 4.
  for (const std::size_t at : {0u, 3u}) {
    // The left blocks keep one batch per partition.
    EXPECT_EQ(type_of(*program, program->operations[at].results[0]).format.layout.tiling,
              (TensorTiling{.tile_count = 8, .replicas = 2,
                            .axes = {cut(from_start(1), 2, 1, 1), cut(from_start(0), 2, 1, 4),
                                     cut(from_start(2), 1, 64, std::nullopt, Padding::Zero)}}))
        << at;
    // The single weight matrix is on every batch partition: a batch axis cut
    // over its length of 1 would leave the second partition's shards empty.
    EXPECT_EQ(type_of(*program, program->operations[at + 1].results[0]).format.layout.tiling,
              (TensorTiling{.tile_count = 8, .replicas = 4,
                            .axes = {cut(from_start(2), 2, 64, 2, Padding::Zero),
                                     cut(from_start(1), 1, 64, std::nullopt, Padding::Zero)}}))
        << at;
  }
}

// Covers the f8 path of the stepped product, then two plans that must yield no program.
TEST(ImplementGemm, SteppedProductKeepsFp8WeightsInTheirRequiredMemoryAndRefusesAnEmptyBlock) {
  const TensorType left = tensor({64, 128}, f8(), single_tile(amp(AmpOrder::Left)));
  const TensorType right = tensor({128, 256}, f8(), single_tile(weight_order()));
  const std::vector<TensorType> inputs = {left, right};
  TensorType left_req = left_on_grid(128);
  // Changes the precision alone and keeps the grid layout. The output stays f16, so multiply
  // precision and result precision differ here.
  left_req.format.precision = f8();
  TensorType right_req = right_on_grid(128);
  right_req.format.precision = f8();

  const auto program = implement(gemm_plan(left_req, right_req, kOutput, kStationary, 64, f8()), inputs, kOutput);
  ASSERT_TRUE(program);
  // Two inner blocks of 64 cover the length of 128, at three operations each.
  ASSERT_EQ(steps(*program).size(), 6u);
  // Operation 1 is the first weight copy. It stays in standard memory as its requirement says,
  // whereas the f16 weights of the earlier test, required in the same layout, were moved to
  // interleaved memory.
  EXPECT_EQ(type_of(*program, program->operations[1].results[0]).format.layout.memory_class, MemoryClass::Zur21Standard);
  EXPECT_EQ(gemm_kernel_at(*program, 2).multiply, f8());

  // An inner block of 0 would never advance: no implementation.
  EXPECT_FALSE(implement(gemm_plan(left_req, right_req, kOutput, kStationary, 0, f8()), inputs, kOutput));
  // Only a GEMM operator has a blocked GEMM implementation.
  OperatorPlan not_gemm = gemm_plan(left_req, right_req, kOutput, kStationary);
  // The blocked GEMM dispatch stays in place and just the operator changes, so the refusal must
  // come from the mismatch between the two.
  not_gemm.op = MidOperator{MidOperator::Add{}};
  EXPECT_FALSE(implement(not_gemm, inputs, kOutput));
}

// Instead of stepping, the inner partitions compute their partial products at the same time on
// separate tiles and a Sum combines them. The grid has 2 x 3 x 4 = 24 tiles, with tile = column +
// 3 x inner + 12 x row.
TEST(ImplementGemm, ParallelReductionSumsInnerPartialsComputedOnTheWholeGrid) {
  // R = 2 row partitions, C = 3 column partitions, I = 4 inner partitions.
  const GemmDistribution distribution{GemmDistribution::ParallelReduction{
      .row_partitions = 2,
      .column_partitions = 3,
      .inner_partitions = 4,
      .result_row_partitions = 1,
      .result_column_partitions = 1,
      .reduction_staging = ReductionStaging{*ReductionStaging::Batched::create(3)}}};
  // The trailing 2, 3, 4 are the row, column and inner partitions. Splitting the inner length of
  // 256 four ways leaves 64 per partition, one inner block.
  const TensorType left = tensor({64, 256}, f16(), Layout::amp_left_parallel_grid(64, 24, 2, 3, 4));
  const TensorType right = tensor({256, 192}, f16(), single_tile(weight_order()));
  // The output lives on 2 x 3 = 6 tiles, so the reduction also goes from 24 tiles down to 6.
  const TensorType output = tensor({64, 192}, f16(), Layout::amp_output_grid(64, 6, 2, 3, false));
  const std::vector<TensorType> inputs = {left, right};
  OperatorPlan plan = gemm_plan(left, right, output, distribution);
  // This staging choice on the weights is what turns reuse_local off in their copy, checked below.
  plan.requirements.inputs[1].local_staging = LocalOperandStaging::MatchRemote;

  const auto program = implement(plan, inputs, output);
  ASSERT_TRUE(program);
  // The left operand already has its required layout.
  ASSERT_EQ(steps(*program), (std::vector<std::string>{"Copy", "Compute", "Sum"}));
  // The program spans the larger compute grid, not the 6 tiles of its output.
  EXPECT_EQ(program->tile_count, 24u);

  const auto& weights = std::get<Primitive::Copy>(primitive_at(*program, 0).value);
  EXPECT_FALSE(weights.reuse_local);
  const TensorType& b = type_of(*program, program->operations[0].results[0]);
  EXPECT_EQ(b.format.layout.memory_class, MemoryClass::Zur21Interleaved);
  EXPECT_EQ(b.format.layout.order, weight_order());
  EXPECT_EQ(b.format.layout.tiling.tile_count, 24u);
  // Each weight shard is needed by both row partitions: 24 / (3 columns x 4 inner) = 2.
  EXPECT_EQ(b.format.layout.tiling.replicas, 2u);
  ASSERT_EQ(b.format.layout.tiling.axes.size(), 2u);
  EXPECT_EQ(b.format.layout.tiling.axes[0].axis, from_start(1));
  EXPECT_EQ(b.format.layout.tiling.axes[0].partitions, 3u);
  EXPECT_EQ(b.format.layout.tiling.axes[0].tile_stride, std::optional<std::uint16_t>{1});
  EXPECT_EQ(b.format.layout.tiling.axes[1].axis, from_start(0));
  EXPECT_EQ(b.format.layout.tiling.axes[1].partitions, 4u);
  // Inner partitions step over the 3 column partitions, the same stride that the partial results
  // use for their leading axis.
  EXPECT_EQ(b.format.layout.tiling.axes[1].tile_stride, std::optional<std::uint16_t>{3});

  EXPECT_EQ(program->operations[1].inputs, (std::vector<MidValueId>{MidValueId{0}, program->operations[0].results[0]}));
  const TensorType& partial = type_of(*program, program->operations[1].results[0]);
  // A leading axis of length 4 holds one full [64, 192] partial per inner partition. Keeping the
  // partials apart on their own axis is what lets the Sum remove them by reducing axis 0.
  EXPECT_EQ(partial.shape, (TensorShape{4, 64, 192}));
  EXPECT_EQ(partial.format.layout.tiling.tile_count, 24u);
  const auto& partial_axes = partial.format.layout.tiling.axes;
  ASSERT_EQ(partial_axes.size(), 3u);
  // Rows step over whole inner x column blocks; the inner partitions over the columns.
  const auto stride_of = [&](const TensorAxis& axis) {
    // An axis missing from the tiling yields nullopt, which fails the stride comparison instead of
    // dereferencing the end iterator.
    const auto found = std::ranges::find(partial_axes, axis, &AxisTiling::axis);
    return found == partial_axes.end() ? std::nullopt : found->tile_stride;
  };
  // 4 inner x 3 column partitions = 12 tiles between neighbouring row partitions.
  EXPECT_EQ(stride_of(from_start(1)), std::optional<std::uint16_t>{12});
  EXPECT_EQ(stride_of(from_start(2)), std::optional<std::uint16_t>{1});
  EXPECT_EQ(partial_axes[2], (AxisTiling{.axis = from_start(0), .partitions = 4, .padding_groups = 1, .block_size = 1,
                                         .padding_multiple = 1, .shard_padding_multiple = 1,
                                         .padding = Padding::Reject, .tile_stride = 3}));

  const auto& sum = std::get<Primitive::Sum>(primitive_at(*program, 2).value);
  EXPECT_EQ(sum.axis, 0u);
  // The staging given in the distribution must reach the Sum unchanged.
  EXPECT_EQ(sum.staging, ReductionStaging{*ReductionStaging::Batched::create(3)});
  EXPECT_EQ(type_of(*program, program->outputs[0]), output);
}

// Distributed products of [2, 32, K] by [2, K, 48] (or [2, 48, K]).
struct DistributedProduct {
  // Program inputs in operand order: value 0 is the left and value 1 the right.
  std::vector<TensorType> inputs;
  ProductAxes axes{.left_inner = from_end(1),
                   .right_inner = from_start(1),
                   .output_column = from_end(1),
                   .valid_inner = std::nullopt,
                   .valid_columns = std::nullopt};
  TensorType result = tensor({2, 32, 48}, f16(), single_tile());

  // A transposed right operand carries the inner dimension last, so right_inner has to move with
  // the shape. output_column stays on the last axis, which is where the [2, 32, 48] result has its
  // columns.
  explicit DistributedProduct(std::uint32_t inner, bool right_transposed = false) {
    inputs = {tensor({2, 32, inner}, f16(), single_tile()),
              right_transposed ? tensor({2, 48, inner}, f16(), single_tile())
                               : tensor({2, inner, 48}, f16(), single_tile())};
    if (right_transposed) axes.right_inner = from_end(1);
  }
};

// Batches are part of the grid as well: 2 batches x 2 rows x 3 columns x 1 inner = 12 tiles, with
// the batch at stride 1 and the columns at stride 2.
TEST(DistributedProduct, OneInnerPartitionNeedsNoSum) {
  DistributedProduct p(64);
  Builder builder(p.inputs);
  const auto result = builder.distributed_product(MidValueId{0}, MidValueId{1}, p.result, p.axes,
                                                  ProductGrid{.rows = 2, .columns = 3, .inner = 1}, false, 0);
  ASSERT_TRUE(result);
  // With one inner partition the compute already yields the complete product. The closing copy
  // just moves it from the 12-tile grid into the single-tile result.
  EXPECT_EQ(steps(builder.program()), (std::vector<std::string>{"Copy", "Copy", "Compute", "Copy"}));
  EXPECT_EQ(builder.type(*result), p.result);

  // Left: batch, rows every Z = 6 tiles, inner every X = 6 tiles; replicated over the 3 columns.
  const TensorType& left = builder.type(builder.program().operations[0].results[0]);
  EXPECT_EQ(left.shape, (TensorShape{2, 32, 64}));
  EXPECT_EQ(left.format.layout.order, amp(AmpOrder::Left));
  EXPECT_EQ(left.format.layout.tiling,
            (TensorTiling{.tile_count = 12, .replicas = 3,
                          .axes = {cut(from_start(0), 2, 1, 1, Padding::Zero), cut(from_start(1), 2, 1, 6, Padding::Zero),
                                   cut(from_start(2), 1, 64, 6, Padding::Zero)}}));
  // Right [B, inner, columns]: block-major with the inner part as its row block.
  const TensorType& right = builder.type(builder.program().operations[1].results[0]);
  EXPECT_EQ(right.format.layout.order, block_matrix(64, 16));
  EXPECT_EQ(right.format.layout.memory_class, MemoryClass::Zur21Interleaved);
  EXPECT_EQ(right.format.layout.tiling,
            (TensorTiling{.tile_count = 12, .replicas = 2,
                          .axes = {cut(from_start(0), 2, 1, 1, Padding::Zero), cut(from_start(1), 1, 64, 6, Padding::Zero),
                                   cut(from_start(2), 3, 16, 2, Padding::Zero)}}));

  const auto& kernel = gemm_kernel_at(builder.program(), 2);
  // 48 columns over 3 partitions leave 16 per tile, hence output_columns. The Interleaved load
  // goes with the interleaved memory class of the weight copy above.
  EXPECT_EQ(kernel, (TileKernelSpec::Gemm{.multiply = f16(), .accumulate = AccumulationPrecision::F32,
                                          .mode = GemmKernelMode::Initialize, .weights = GemmWeightLoad::Interleaved,
                                          .inner_block = 64, .output_columns = 16}));
  const TensorType& product = builder.type(builder.program().operations[2].results[0]);
  // No leading partial axis here, unlike the split case below.
  EXPECT_EQ(product.shape, (TensorShape{2, 32, 48}));
  EXPECT_EQ(product.format.layout.order, amp(AmpOrder::Left));
}

// Two inner partitions and two batches use 4 tiles. The transposed right operand also selects a
// different element order for its copy than the block-major one of the normal orientation.
TEST(DistributedProduct, SplitInnerPartsAreSummedCompletely) {
  DistributedProduct p(64, true);
  Builder builder(p.inputs);
  const auto result = builder.distributed_product(MidValueId{0}, MidValueId{1}, p.result, p.axes,
                                                  ProductGrid{.rows = 1, .columns = 1, .inner = 2}, false, 0);
  ASSERT_TRUE(result);
  // The sum lands in the result's own type: no copy follows.
  EXPECT_EQ(steps(builder.program()), (std::vector<std::string>{"Copy", "Copy", "Compute", "Sum"}));
  EXPECT_EQ(builder.type(builder.program().operations[1].results[0]).format.layout.order,
            amp(AmpOrder::TransposedRight));
  const TensorType& product = builder.type(builder.program().operations[2].results[0]);
  // The axes are inner partition, batch, rows, columns. The new leading axis pushes the batch from
  // axis 0 to axis 1, as the tiling check below confirms.
  EXPECT_EQ(product.shape, (TensorShape{2, 2, 32, 48}));
  // The inner partitions step over the 2 batches and the single column partition, so their stride
  // is 2 x 1 = 2.
  EXPECT_EQ(product.format.layout.tiling.axes.back(), cut(from_start(0), 2, 1, 2, Padding::Zero));
  EXPECT_EQ(product.format.layout.tiling.axes[0].axis, from_start(1));
  const auto& sum = std::get<Primitive::Sum>(primitive_at(builder.program(), 3).value);
  EXPECT_EQ(sum.axis, 0u);
  EXPECT_EQ(sum.staging, ReductionStaging{ReductionStaging::Complete{}});
  EXPECT_EQ(builder.type(*result), p.result);
}

// The last two arguments of distributed_product select f8 multiplication and its scale: true and
// -3 give f8(-3), while the earlier tests pass false and 0 and multiply in f16.
TEST(DistributedProduct, Fp8UsesThirtyTwoElementBlocksAndF16Accumulation) {
  DistributedProduct p(100);
  // Only 40 of the 48 result columns are valid: the sum is copied into the result.
  p.axes.valid_columns = 40;
  Builder builder(p.inputs);
  const auto result = builder.distributed_product(MidValueId{0}, MidValueId{1}, p.result, p.axes,
                                                  ProductGrid{.rows = 1, .columns = 1, .inner = 2}, true, -3);
  ASSERT_TRUE(result);
  EXPECT_EQ(steps(builder.program()),
            (std::vector<std::string>{"Copy", "Copy", "Compute", "Compute", "Compute", "Sum", "Copy"}));
  // g = ceil(ceil(100 / 32) / 2) x 32 = 64 per inner partition: the left pads 100 to 128.
  EXPECT_EQ(builder.type(builder.program().operations[0].results[0]).shape, (TensorShape{2, 32, 128}));
  // The weights are trimmed to the 40 valid columns, while their inner length stays 100; the left
  // copy is the one whose shape grows to 128.
  EXPECT_EQ(builder.type(builder.program().operations[1].results[0]).shape, (TensorShape{2, 100, 40}));
  // The operands are f16, so each is cast after it has been copied. The two casts at 2 and 3 push
  // the GEMM to index 4, the Sum to 5 and the final copy to 6.
  for (const std::size_t cast : {2u, 3u}) {
    const auto& compute = std::get<Primitive::Compute>(primitive_at(builder.program(), cast).value);
    EXPECT_EQ(compute.kernel, (TileKernelSpec{TileKernelSpec::Cast{f16(), f8(-3)}}));
  }
  const auto& kernel = gemm_kernel_at(builder.program(), 4);
  EXPECT_EQ(kernel.inner_block, 64u);
  EXPECT_EQ(kernel.multiply, f8(-3));
  EXPECT_EQ(kernel.accumulate, AccumulationPrecision::F16);
  // The kernel works on 48 columns although 40 are valid; 48 is the next multiple of 16.
  EXPECT_EQ(kernel.output_columns, 48u);
  // The summed value keeps 40 columns and so cannot have the result's own type, which has 48. That
  // is why a copy follows here and not in the previous test.
  EXPECT_EQ(builder.type(builder.program().operations[5].results[0]).shape, (TensorShape{2, 32, 40}));
  EXPECT_EQ(builder.type(*result), p.result);
}

// Each block sets up its own builder, so one refusal cannot influence the next. An empty return is
// the expected outcome, not an exception.
TEST(DistributedProduct, RefusesOtherResultPrecisionsRanksAndEmptyGrids) {
  const ProductGrid grid{.rows = 1, .columns = 1, .inner = 1};
  {
    DistributedProduct p(64);
    // The inputs stay f16 and just the result asks for f32.
    p.result.format.precision = f32();
    Builder builder(p.inputs);
    EXPECT_FALSE(builder.distributed_product(MidValueId{0}, MidValueId{1}, p.result, p.axes, grid, false, 0));
  }
  {
    DistributedProduct p(64);
    Builder builder(p.inputs);
    // A partition count of zero leaves no tiles to place the product on.
    EXPECT_FALSE(builder.distributed_product(MidValueId{0}, MidValueId{1}, p.result, p.axes,
                                             ProductGrid{.rows = 1, .columns = 0, .inner = 1}, false, 0));
  }
  {
    // Inputs and result agree with each other at rank 4, so the refusal is about the rank and not
    // a shape mismatch. The fixture supplies just the axes here.
    const std::vector<TensorType> inputs = {tensor({1, 2, 32, 64}, f16(), single_tile()),
                                            tensor({1, 2, 64, 48}, f16(), single_tile())};
    DistributedProduct p(64);
    Builder builder(inputs);
    EXPECT_FALSE(builder.distributed_product(MidValueId{0}, MidValueId{1}, tensor({1, 2, 32, 48}, f16(), single_tile()),
                                             p.axes, grid, false, 0));
  }
}

}  // namespace

}  // namespace implementation_gemm_test
