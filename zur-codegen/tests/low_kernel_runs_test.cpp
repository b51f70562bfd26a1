/*
 * Checks how kernel work is recorded in a tile-graph builder, at three levels. kernel_run turns
 * operands and an output into a run and shares its metadata record with matching runs;
 * append_kernel stores a run and an operation that refers to it by index, splitting a batched GEMM
 * into single matrices; product_calls cuts a whole matrix product into GEMM calls and counts their
 * FLOPs. The builder is the shared state: values must be added before views of them are made, and
 * its metadata and kernel_runs lists grow as work is recorded. The refusal tests also look at
 * these lists, since a refused request must leave no partial work behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "low_builder_test_support.hpp"
#include "zur-codegen/low/call/kernel_requirements.hpp"
#include "zur-codegen/low/expand/gemm/product_calls.hpp"
#include "zur-codegen/low/expand/primitive/append_kernel.hpp"
#include "zur-codegen/low/expand/primitive/kernel_run.hpp"

namespace low_kernel_runs_test {

namespace {

using namespace builder_test;
namespace op = zur_codegen::mid::op;
namespace primitive = zur_codegen::low::expand::primitive;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using zur_codegen::mid::primitive::ProductAxes;
using Gemm = op::TileKernelSpec::Gemm;
using Flops = std::pair<std::uint64_t, std::uint64_t>;

// Serves as the plain kernel for the run tests and as the kernel that is not a GEMM in the
// splitting and refusal cases.
const op::TileKernelSpec kGelu{op::TileKernelSpec::Gelu{}};

// For product_calls the two sizes are upper limits: a call carries the size it really covers,
// which may be smaller. The mode given here is Initialize, and product_calls switches later inner
// blocks to Accumulate itself.
op::TileKernelSpec gemm_kernel(std::uint32_t inner_block = 64, std::uint32_t output_columns = 64,
                               op::GemmWeightLoad weights = op::GemmWeightLoad::Standard) {
  return {Gemm{storage_test::f16(), op::AccumulationPrecision::F32, op::GemmKernelMode::Initialize, weights,
               inner_block, output_columns}};
}

// Copies the extents recorded for the shard, so the shard must already be in the builder; at()
// throws for an unknown index.
lg::ShardView whole_view(const TileGraphBuilder& builder, lg::BlockValueId shard) {
  return lg::ShardView{shard, builder.values.at(shard.index).extents};
}

// A metadata record is identified by kernel, requirements and provenance. The tile and the shards
// are not part of it, so equal work on different tiles can point to one record.
TEST(KernelRun, SharesOneDescriptionBetweenRunsThatDescribeTheSameWork) {
  TileGraphBuilder builder = empty_builder(2);
  const lg::BlockValueId input_0 = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 0);
  const lg::BlockValueId input_1 = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 1);
  const lg::BlockValueId output_0 = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 0);
  const lg::BlockValueId output_1 = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 1);
  // Same shape as the other buffers but F32, so using it changes nothing in the record but a
  // format.
  const lg::BlockValueId wide =
      add_buffer(builder, tensor(storage_test::f32(), storage_test::row_major(), {4, 8}), whole({4, 8}), 1);

  // Reports failure with EXPECT because the ASSERT macros of GoogleTest need a function that
  // returns void, and this one returns the run.
  const auto run = [&](lg::WorkProvenance why, std::vector<lg::KernelOperand> operands, lg::BlockValueId output) {
    auto made = primitive::kernel_run(builder, why, kGelu, std::move(operands), whole_view(builder, output));
    EXPECT_TRUE(made) << text(made.error());
    return *made;
  };
  const lg::KernelRun first = run(provenance(1), {{{whole_view(builder, input_0)}}}, output_0);
  // kernel_run leaves the FLOP count unset; it is for the caller to fill in, as product_calls
  // does.
  EXPECT_EQ(first.flops, std::nullopt);
  EXPECT_THAT(first.extra_outputs, IsEmpty());
  EXPECT_EQ(first.operands, (std::vector<lg::KernelOperand>{{{whole_view(builder, input_0)}}}));
  EXPECT_EQ(first.output, whole_view(builder, output_0));
  const layout::TensorFormat f16 = f16_rows({4, 8}).format;
  EXPECT_EQ(
      *first.metadata,
      (lg::KernelRunMetadata{kGelu, zur_codegen::low::call::KernelRequirements(kGelu, {{f16}}, f16), provenance(1)}));

  // Another tile, the same formats: the same record.
  const lg::KernelRun second = run(provenance(1), {{{whole_view(builder, input_1)}}}, output_1);
  // Compares addresses, because two separate records with equal contents would also pass a
  // comparison by value.
  EXPECT_EQ(second.metadata.get(), first.metadata.get());
  ASSERT_THAT(builder.metadata, SizeIs(1));

  // Another provenance, input format, output format or operand count: new records.
  const lg::KernelRun other_operation = run(provenance(2), {{{whole_view(builder, input_1)}}}, output_1);
  const lg::KernelRun other_input = run(provenance(1), {{{whole_view(builder, wide)}}}, output_1);
  const lg::KernelRun other_output = run(provenance(1), {{{whole_view(builder, input_1)}}}, wide);
  // Both operands have the format already seen, so the number of inputs alone must be enough to
  // need a new record.
  const lg::KernelRun two_operands =
      run(provenance(1), {{{whole_view(builder, input_1)}}, {{whole_view(builder, input_0)}}}, output_1);
  // One record from the first run plus one for each of the four variations, kept in the order in
  // which they were made.
  ASSERT_THAT(builder.metadata, SizeIs(5));
  EXPECT_EQ(builder.metadata[0].get(), first.metadata.get());
  EXPECT_EQ(builder.metadata[1].get(), other_operation.metadata.get());
  EXPECT_EQ(builder.metadata[2].get(), other_input.metadata.get());
  EXPECT_EQ(builder.metadata[3].get(), other_output.metadata.get());
  EXPECT_EQ(builder.metadata[4].get(), two_operands.metadata.get());
  // A view holds a shard and extents but no format. The format in the requirements is the one the
  // builder stores for that shard.
  EXPECT_EQ(other_input.metadata->requirements.inputs.at(0).format, builder.values[wide.index].tensor_type.format);

  // Each of them is found again.
  EXPECT_EQ(run(provenance(2), {{{whole_view(builder, input_0)}}}, output_0).metadata.get(),
            other_operation.metadata.get());
  EXPECT_EQ(run(provenance(1), {{{whole_view(builder, input_0)}}}, wide).metadata.get(), other_output.metadata.get());
  EXPECT_THAT(builder.metadata, SizeIs(5));
}

// The valid call comes first and leaves one record. The count is still one after the refusal, so
// the operand is checked before a record is added.
TEST(KernelRun, RefusesAnOperandWithoutViews) {
  TileGraphBuilder builder = empty_builder(1);
  const lg::BlockValueId input = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 0);
  const lg::BlockValueId output = add_buffer(builder, f16_rows({4, 8}), whole({4, 8}), 0);
  ASSERT_TRUE(primitive::kernel_run(builder, provenance(1), kGelu, {{{whole_view(builder, input)}}},
                                    whole_view(builder, output)));
  // The first operand is valid and the second has no views, so the check has to reach past the
  // first operand.
  const auto run =
      primitive::kernel_run(builder, provenance(1), kGelu, {{{whole_view(builder, input)}}, lg::KernelOperand{}},
                            whole_view(builder, output));
  ASSERT_FALSE(run);
  EXPECT_EQ(text(run.error()), "operator plan is incompatible with its values or block dimensions");
  EXPECT_THAT(builder.metadata, SizeIs(1));
}

// A batched GEMM on tile 1, by default of an output [2, 3, 64, 64], a left
// operand [3, 64, 64] and a right operand [2, 1, 64, 64].
struct BatchedGemm {
  // Two tiles, because the buffers are placed on tile 1.
  TileGraphBuilder builder = empty_builder(2);
  lg::BlockValueId left;
  lg::BlockValueId right;
  lg::BlockValueId output;

  explicit BatchedGemm(layout::ElementOrder output_order = storage_test::row_major(),
                       Extents output_extents = whole({2, 3, 64, 64}),
                       std::vector<std::uint32_t> left_shape = {3, 64, 64},
                       std::vector<std::uint32_t> right_shape = {2, 1, 64, 64}) {
    left = add_buffer(builder, f16_rows(left_shape), whole(left_shape), 1);
    right = add_buffer(builder, f16_rows(right_shape), whole(right_shape), 1);
    std::vector<std::uint32_t> shape;
    // The tensor's shape is taken from the physical ends, so a padded extent {0, 2, 3} makes a
    // dimension of 3. This has to happen before the extents are moved into the buffer below.
    for (const auto& extent : output_extents) shape.push_back(extent.physical_end);
    output = add_buffer(builder, tensor(storage_test::f16(), output_order, shape), std::move(output_extents), 1);
  }

  // Makes the run but does not append it: the builder gains a metadata record, while kernel_runs
  // stays empty until append_kernel is called. Operand 0 is the left matrix and operand 1 the
  // right one.
  lg::KernelRun run(op::TileKernelSpec kernel = gemm_kernel()) {
    auto made = primitive::kernel_run(builder, provenance(4), kernel,
                                      {{{whole_view(builder, left)}}, {{whole_view(builder, right)}}},
                                      whole_view(builder, output));
    EXPECT_TRUE(made);
    return *made;
  }
};

// The last two output axes form the matrix and the leading ones are batch axes, here 2 * 3 = 6
// matrices. Operand batch axes are matched to the output's from the right, so an operand may have
// fewer of them, and an axis of width 1 serves all indices.
TEST(AppendKernel, SplitsABatchedGemmIntoOneRunPerMatrixInBatchOrder) {
  BatchedGemm gemm;
  lg::KernelRun run = gemm.run();
  // The split runs share the batch's FLOPs equally.
  run.flops = Flops{6 * 1000, 6 * 3000};
  std::vector<lg::BlockOperation> operations;
  ASSERT_TRUE(primitive::append_kernel(gemm.builder, operations, 1, run));
  ASSERT_THAT(operations, SizeIs(6));
  ASSERT_THAT(gemm.builder.kernel_runs, SizeIs(6));

  // k counts matrices with the last batch axis running fastest, k = 3 * i + j, so matrix (1, 2) is
  // run 5.
  std::size_t k = 0;
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t j = 0; j < 3; ++j, ++k) {
      SCOPED_TRACE(testing::Message() << "matrix (" << i << ", " << j << ")");
      // An operation holds the tile and the index of its run in kernel_runs, which is why both
      // lists have to grow in step.
      EXPECT_EQ(operations[k], (lg::BlockOperation{lg::BlockOperation::Kernel{1, static_cast<std::uint32_t>(k)}}));
      const lg::KernelRun& matrix = gemm.builder.kernel_runs[k];
      // Splitting narrows the views but changes neither kernel nor formats, so the six runs keep
      // the record of the original.
      EXPECT_EQ(matrix.metadata.get(), run.metadata.get());
      // The totals 6000 and 18000 divided by six matrices.
      EXPECT_EQ(matrix.flops, (Flops{1000, 3000}));
      // Both batch axes shrink to the single index of this matrix, while the matrix axes keep
      // their full range.
      EXPECT_EQ(matrix.output.extents, extents({{i, i + 1, i + 1}, {j, j + 1, j + 1}, {0, 64, 64}, {0, 64, 64}}));
      // The left operand's one batch axis takes the second index.
      EXPECT_EQ(matrix.operands.at(0).views.at(0).extents, extents({{j, j + 1, j + 1}, {0, 64, 64}, {0, 64, 64}}));
      // The right operand's width-1 axis stays.
      EXPECT_EQ(matrix.operands.at(1).views.at(0).extents,
                extents({{i, i + 1, i + 1}, {0, 1, 1}, {0, 64, 64}, {0, 64, 64}}));
    }
  }
}

// A run is split when it is a GEMM whose output order stores separate matrices and whose batch
// holds more than one. The AMP orders keep a batch of six in one run, and a GELU stays whole even
// with the same batched row-major output.
TEST(AppendKernel, AppendsTheRunUnchangedWhenItIsNotABatchOfMatrices) {
  struct Case {
    const char* name;
    layout::ElementOrder order;
    Extents output;
    op::TileKernelSpec kernel;
    // Shape used for both operands. The cases with a smaller output override it so that the
    // operands match.
    std::vector<std::uint32_t> operand = {3, 64, 64};
  };
  const std::vector<Case> cases = {
      {"matrix-unit output order", storage_test::amp(layout::AmpOrder::Output), whole({2, 3, 64, 64}), gemm_kernel()},
      {"matrix-unit left order", storage_test::amp(layout::AmpOrder::Left), whole({2, 3, 64, 64}), gemm_kernel()},
      {"one batch of width 1", storage_test::row_major(), whole({1, 64, 64}), gemm_kernel(), {1, 64, 64}},
      {"a single matrix", storage_test::row_major(), whole({64, 64}), gemm_kernel(), {64, 64}},
      {"not a GEMM", storage_test::row_major(), whole({2, 3, 64, 64}), kGelu},
  };
  for (const Case& c : cases) {
    BatchedGemm gemm(c.order, c.output, c.operand, c.operand);
    const lg::KernelRun run = gemm.run(c.kernel);
    std::vector<lg::BlockOperation> operations;
    ASSERT_TRUE(primitive::append_kernel(gemm.builder, operations, 1, run)) << c.name;
    // One operation that refers to run 0; the next check confirms that the stored run equals the
    // one passed in, views and all.
    EXPECT_EQ(operations, (std::vector<lg::BlockOperation>{{lg::BlockOperation::Kernel{1, 0}}})) << c.name;
    EXPECT_EQ(gemm.builder.kernel_runs, (std::vector<lg::KernelRun>{run})) << c.name;
  }
}

// Both refusals leave the operation list and kernel_runs empty, so a caller does not have to
// remove half of a split batch.
TEST(AppendKernel, RefusesPaddedBatchAxesAndBatchIndicesOutsideAnOperand) {
  {
    // The first batch axis has 2 valid entries in a physical length of 3. Making the run itself
    // succeeds; it is the split into matrices that refuses the padding.
    BatchedGemm gemm(storage_test::row_major(), extents({{0, 2, 3}, {0, 3, 3}, {0, 64, 64}, {0, 64, 64}}));
    std::vector<lg::BlockOperation> operations;
    const auto appended = primitive::append_kernel(gemm.builder, operations, 1, gemm.run());
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    EXPECT_THAT(operations, IsEmpty());
    EXPECT_THAT(gemm.builder.kernel_runs, IsEmpty());
  }
  {
    BatchedGemm gemm;
    // The view is narrowed after the run is made, so the shard in the builder still holds all
    // three batches. What counts is the range of the view.
    lg::KernelRun run = gemm.run();
    // The left operand holds batches [1, 3) only; the output asks for batch 0.
    run.operands[0].views[0].extents = extents({{1, 3, 3}, {0, 64, 64}, {0, 64, 64}});
    std::vector<lg::BlockOperation> operations;
    const auto appended = primitive::append_kernel(gemm.builder, operations, 1, run);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), ExpansionError{ExpansionError::InvalidOperatorPlan{}});
    EXPECT_THAT(operations, IsEmpty());
    EXPECT_THAT(gemm.builder.kernel_runs, IsEmpty());
  }
}

// A product of a [rows, inner] left operand and an [inner, columns] right
// operand into a [rows, columns] output, all on tile 2.
struct Product {
  // Three tiles, because the buffers and the calls are on tile 2.
  TileGraphBuilder builder = empty_builder(3);
  lg::BlockValueId left;
  lg::BlockValueId right;
  lg::BlockValueId output;
  // In order: the inner axis of the left operand, the inner axis of the right operand, the column
  // axis of the output, and the optional bounds on valid inner elements and valid columns. FromEnd
  // counts from 1, so FromEnd{1} is the last axis, while FromStart counts from 0.
  ProductAxes axes{{layout::TensorAxis::FromEnd{1}},
                   {layout::TensorAxis::FromStart{0}},
                   {layout::TensorAxis::FromEnd{1}},
                   std::nullopt,
                   std::nullopt};

  // The memory class can be chosen for the right operand alone, since the way weights are loaded
  // depends on where that shard lives.
  Product(Extents left_extents, Extents right_extents, Extents output_extents,
          layout::ElementOrder output_order = storage_test::row_major(),
          layout::MemoryClass right_memory = layout::MemoryClass::Zur21Standard) {
    left = add_buffer(builder, f16_rows(shape_of(left_extents)), left_extents, 2);
    right = add_buffer(builder,
                       tensor(storage_test::f16(), storage_test::row_major(), shape_of(right_extents), right_memory),
                       right_extents, 2);
    output =
        add_buffer(builder, tensor(storage_test::f16(), output_order, shape_of(output_extents)), output_extents, 2);
  }

  // Uses physical ends, so padding counts towards the tensor's shape while the extents still say
  // how much of it is valid.
  static std::vector<std::uint32_t> shape_of(const Extents& extents) {
    std::vector<std::uint32_t> shape;
    for (const auto& extent : extents) shape.push_back(extent.physical_end);
    return shape;
  }

  // An empty list stands for the two whole operands, so a test of a wrong operand count has to
  // pass a list that is not empty. The axes are read at the time of the call; tests that change
  // them must do so before it.
  std::expected<void, ExpansionError> calls(const op::TileKernelSpec& kernel, std::vector<lg::ShardView> views = {}) {
    if (views.empty()) views = {whole_view(builder, left), whole_view(builder, right)};
    return zur_codegen::low::expand::gemm::product_calls(builder, provenance(7), 2, kernel, views, output, axes,
                                                         operations);
  }

  // std::get throws if the call is not a GEMM. The reference points into the metadata record held
  // by the run, so it should not outlive the product.
  const Gemm& kernel_of(std::size_t call) const {
    return std::get<Gemm>(kernel_at(builder, operations, call).second->metadata->kernel.value);
  }

  // value() throws for a run without a count, so this also checks that product_calls filled in the
  // count of each run it stored. The pairs are in the order of the runs.
  std::vector<Flops> flops() const {
    std::vector<Flops> out;
    for (const lg::KernelRun& run : builder.kernel_runs) out.push_back(run.flops.value());
    return out;
  }

  std::vector<lg::BlockOperation> operations;
};

// Column groups form the outer loop and inner blocks the inner one. The 48 columns split into 32 +
// 16 and the 100 inner elements into 64 + 36, which gives four calls.
TEST(ProductCalls, CutsTheProductIntoColumnGroupsAndInnerBlocks) {
  // 16 rows, 100 inner elements, 48 columns; blocks of 64 inner elements and 32 columns.
  Product product(whole({16, 100}), whole({100, 48}), whole({16, 48}));
  ASSERT_TRUE(product.calls(gemm_kernel(64, 32, op::GemmWeightLoad::Interleaved)));
  struct Call {
    // The columns are given as a start and an end, the inner elements as a start and a length.
    std::uint32_t first_column, end_column, first_inner, inner;
    op::GemmKernelMode mode;
  };
  // The first inner block of a column group sets the output and the next one adds to it. The calls
  // of a group therefore have to stay in this order, or Initialize would discard a partial sum.
  const std::vector<Call> expected = {
      {0, 32, 0, 64, op::GemmKernelMode::Initialize},
      {0, 32, 64, 36, op::GemmKernelMode::Accumulate},
      {32, 48, 0, 64, op::GemmKernelMode::Initialize},
      {32, 48, 64, 36, op::GemmKernelMode::Accumulate},
  };
  ASSERT_THAT(product.operations, SizeIs(expected.size()));
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Call& e = expected[k];
    SCOPED_TRACE(k);
    const auto [tile, run] = kernel_at(product.builder, product.operations, k);
    EXPECT_EQ(tile, 2);
    // For the second block 64 + 36 = 100. The physical end equals the valid end, so a cut piece
    // carries no padding in this product.
    const std::uint32_t inner_end = e.first_inner + e.inner;
    EXPECT_EQ(run->operands,
              (std::vector<lg::KernelOperand>{
                  {{lg::ShardView{product.left, extents({{0, 16, 16}, {e.first_inner, inner_end, inner_end}})}}},
                  {{lg::ShardView{product.right, extents({{e.first_inner, inner_end, inner_end},
                                                          {e.first_column, e.end_column, e.end_column}})}}}}));
    // The output range depends on the column group but not on the inner block: both blocks of a
    // group write the same elements.
    EXPECT_EQ(run->output,
              (lg::ShardView{product.output, extents({{0, 16, 16}, {e.first_column, e.end_column, e.end_column}})}));
    // The kernel records the size of this call and not the limits asked for: the last one has 36
    // inner elements and 16 columns, not 64 and 32.
    const std::uint32_t width = e.end_column - e.first_column;
    // The right shard is in standard memory, whatever the primitive's kernel said.
    EXPECT_EQ(product.kernel_of(k), (Gemm{storage_test::f16(), op::AccumulationPrecision::F32, e.mode,
                                          op::GemmWeightLoad::Standard, e.inner, width}));
    EXPECT_EQ(run->metadata->provenance, provenance(7));
  }
}

// The group width is the smaller of the requested columns and the row group of the output's
// element order, if it has one. A block size of 16 cuts a request for 32 into groups of 16, in
// either orientation, while 64 leaves 32 as it is. A last group takes what remains: 48 columns in
// groups of 7 give six full groups and one of 6.
TEST(ProductCalls, CapsColumnGroupsAtTheOutputOrdersGemmRowGroup) {
  struct Case {
    layout::ElementOrder order;
    std::uint32_t output_columns;
    std::vector<std::uint32_t> widths;
  };
  const std::vector<Case> cases = {
      {storage_test::row_major(), 32, {32, 16}},
      {storage_test::block_major(16, 16), 32, {16, 16, 16}},
      {storage_test::transposed_block_major(16, 16), 32, {16, 16, 16}},
      {storage_test::block_major(64, 16), 32, {32, 16}},
      {storage_test::block_major(64, 16), 128, {48}},
      // Column blocks of 8: no row group.
      {storage_test::block_major(16, 8), 32, {32, 16}},
      {storage_test::row_major(), 7, {7, 7, 7, 7, 7, 7, 6}},
  };
  for (const Case& c : cases) {
    // The 64 inner elements fit in one block, so there is one call per column group and the list
    // of widths is the list of groups.
    Product product(whole({16, 64}), whole({64, 48}), whole({16, 48}), c.order);
    ASSERT_TRUE(product.calls(gemm_kernel(64, c.output_columns)));
    std::vector<std::uint32_t> widths;
    for (std::size_t k = 0; k < product.operations.size(); ++k) widths.push_back(product.kernel_of(k).output_columns);
    EXPECT_EQ(widths, c.widths) << zur_common::debug_string(c.order);
  }
}

// Tries both memory classes against both requested modes. The result follows the memory class in
// all four, so the mode in the kernel passed in has no effect.
TEST(ProductCalls, LoadsWeightsAsTheRightShardsMemoryClassSays) {
  for (const auto memory : {layout::MemoryClass::Zur21Standard, layout::MemoryClass::Zur21Interleaved}) {
    for (const auto asked : {op::GemmWeightLoad::Standard, op::GemmWeightLoad::Interleaved}) {
      Product product(whole({16, 64}), whole({64, 32}), whole({16, 32}), storage_test::row_major(), memory);
      ASSERT_TRUE(product.calls(gemm_kernel(64, 32, asked)));
      EXPECT_EQ(product.kernel_of(0).weights, memory == layout::MemoryClass::Zur21Interleaved
                                                  ? op::GemmWeightLoad::Interleaved
                                                  : op::GemmWeightLoad::Standard);
    }
  }
}

// A pair holds useful FLOPs first and issued FLOPs second. Both are 2 * rows * columns * inner;
// the issued count uses physical lengths, while the useful one uses what is valid after padding
// and the optional bounds.
TEST(ProductCalls, CountsUsefulAndIssuedFlopsOfEveryCall) {
  struct Case {
    const char* name;
    Extents left, right, output;
    // Unset means no bound beyond the extents. Zero is a real bound and gives zero useful FLOPs,
    // so the two must not be confused.
    std::optional<std::uint32_t> valid_inner, valid_columns;
    std::uint32_t inner_block, output_columns;
    // One pair per expected call, so its length also checks how the product was cut.
    std::vector<Flops> expected;
    layout::ElementOrder order = storage_test::row_major();
  };
  // One 16 x 64 by 64 x 32 call: 2 x 16 x 32 x 64 FLOPs.
  const Extents left = whole({16, 64});
  const Extents right = whole({64, 32});
  const Extents output = whole({16, 32});
  // A valid inner length of 40 gives 2 * 16 * 32 * 40 = 40960 useful FLOPs out of 65536, while a
  // bound of 100 is cut to the extent of 64. Twelve valid rows of 16 give 2 * 12 * 32 * 64 =
  // 49152. Column padding lowers the useful count in the same way whether the right operand or the
  // output has it.
  const std::vector<Case> cases = {
      {"no bounds, no padding", left, right, output, {}, {}, 64, 32, {{65536, 65536}}},
      {"valid inner", left, right, output, 40, {}, 64, 32, {{40960, 65536}}},
      {"valid inner beyond the extent", left, right, output, 100, {}, 64, 32, {{65536, 65536}}},
      {"valid columns", left, right, output, {}, 20, 64, 32, {{40960, 65536}}},
      {"no valid columns", left, right, output, {}, 0, 64, 32, {{0, 65536}}},
      {"padded rows",
       extents({{0, 12, 16}, {0, 64, 64}}),
       right,
       extents({{0, 12, 16}, {0, 32, 32}}),
       {},
       {},
       64,
       32,
       {{49152, 65536}}},
      {"padded inner", extents({{0, 16, 16}, {0, 50, 64}}), right, output, {}, {}, 64, 32, {{51200, 65536}}},
      {"padded columns", left, extents({{0, 64, 64}, {0, 24, 32}}), output, {}, {}, 64, 32, {{49152, 65536}}},
      {"padded output columns", left, right, extents({{0, 16, 16}, {0, 24, 32}}), {}, {}, 64, 32, {{49152, 65536}}},
      {"a batch of two in the matrix-unit output order",
       left,
       right,
       whole({2, 16, 32}),
       {},
       {},
       64,
       32,
       {{131072, 131072}},
       storage_test::amp(layout::AmpOrder::Output)},
      // Bounds are tensor coordinates: the second group holds columns [32, 40) of [32, 48).
      {"valid columns across groups",
       left,
       whole({64, 48}),
       whole({16, 48}),
       {},
       40,
       64,
       32,
       {{65536, 65536}, {16384, 32768}}},
      // The second block holds inner elements [64, 80) of [64, 100).
      {"valid inner across blocks",
       whole({16, 100}),
       whole({100, 32}),
       output,
       80,
       {},
       64,
       32,
       {{65536, 65536}, {2 * 16 * 32 * 16, 2 * 36 * 16 * 32}}},
  };
  for (const Case& c : cases) {
    Product product(c.left, c.right, c.output, c.order);
    // Set before the call, which reads the bounds from the axes.
    product.axes.valid_inner = c.valid_inner;
    product.axes.valid_columns = c.valid_columns;
    ASSERT_TRUE(product.calls(gemm_kernel(c.inner_block, c.output_columns))) << c.name;
    EXPECT_EQ(product.flops(), c.expected) << c.name;
  }
}

// The product is first made as one run for the whole output and then split by append_kernel, which
// divides the count: 131072 for the batch becomes 65536 for each of the two matrices. In the AMP
// output order of the test above the batch stays one call and keeps the full 131072.
TEST(ProductCalls, GivesEachMatrixOfABatchedOutputItsOwnShareOfTheFlops) {
  // A row-major [2, 16, 32] output is split into two matrices: each carries
  // the FLOPs of one 16 x 64 by 64 x 32 product, not those of the batch.
  Product product(whole({16, 64}), whole({64, 32}), whole({2, 16, 32}));
  ASSERT_TRUE(product.calls(gemm_kernel(64, 32)));
  // Columns and inner elements fit in one group and one block, so the two operations come from the
  // batch axis alone.
  ASSERT_THAT(product.operations, SizeIs(2));
  EXPECT_EQ(product.flops(), (std::vector<Flops>{{65536, 65536}, {65536, 65536}}));
  EXPECT_EQ(product.builder.kernel_runs[1].output.extents, extents({{1, 2, 2}, {0, 16, 16}, {0, 32, 32}}));
}

// The error carries the axis as it was given, not a resolved index, together with the rank of 2 it
// was checked against. FromEnd{0} is refused because counting from the end starts at 1, and Linear
// because it does not name a single axis of the view.
TEST(ProductCalls, ReportsAProductAxisOutsideItsView) {
  using Axis = layout::TensorAxis;
  struct Case {
    Axis left_inner, right_inner, output_column;
    // The axis expected in the error. It matters in the last case, where all three axes are bad
    // and the left one must be named.
    Axis reported;
  };
  const Axis good_left{Axis::FromEnd{1}};
  const Axis good_right{Axis::FromStart{0}};
  const Axis good_output{Axis::FromEnd{1}};
  const std::vector<Case> cases = {
      {{Axis::FromStart{2}}, good_right, good_output, {Axis::FromStart{2}}},
      {{Axis::FromEnd{0}}, good_right, good_output, {Axis::FromEnd{0}}},
      {{Axis::FromEnd{3}}, good_right, good_output, {Axis::FromEnd{3}}},
      {{Axis::Linear{}}, good_right, good_output, {Axis::Linear{}}},
      {good_left, {Axis::FromStart{5}}, good_output, {Axis::FromStart{5}}},
      {good_left, good_right, {Axis::FromEnd{4}}, {Axis::FromEnd{4}}},
      // Resolved left, right, output: the first failure is reported.
      {{Axis::Linear{}}, {Axis::FromStart{5}}, {Axis::FromEnd{4}}, {Axis::Linear{}}},
  };
  for (const Case& c : cases) {
    Product product(whole({16, 64}), whole({64, 32}), whole({16, 32}));
    product.axes.left_inner = c.left_inner;
    product.axes.right_inner = c.right_inner;
    product.axes.output_column = c.output_column;
    const auto called = product.calls(gemm_kernel(64, 32));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error(),
              (ExpansionError{ExpansionError::Layout{{layout::LayoutError::AxisOutOfRange{c.reported, 2}}}}))
        << zur_common::debug_string(called.error());
    // The axes are resolved before a call is appended, so a failure on the output axis, the last
    // of the three, leaves no operations either.
    EXPECT_THAT(product.operations, IsEmpty());
  }
  Product product(whole({16, 64}), whole({64, 32}), whole({16, 32}));
  product.axes.left_inner = Axis{Axis::FromStart{2}};
  EXPECT_EQ(text(product.calls(gemm_kernel()).error()), "invalid tensor layout: axis FromStart(2) is outside rank 2");
}

// The shapes must agree pairwise: left rows with output rows, right columns with output columns,
// and left inner with right inner length. Operands and output also need at least two axes, and
// both block sizes must be above zero, since cutting by zero would make no progress.
TEST(ProductCalls, RefusesMalformedProducts) {
  struct Case {
    const char* name;
    Extents left, right, output;
    op::TileKernelSpec kernel = gemm_kernel(64, 32);
    // The number of views to pass; a value other than two tests the operand count.
    std::size_t views = 2;
  };
  const Extents left = whole({16, 64});
  const Extents right = whole({64, 32});
  const Extents output = whole({16, 32});
  // In the row padding case both sides have 16 valid rows, but the left is padded to 32 and the
  // output is not, so comparing valid lengths alone would miss it.
  const std::vector<Case> cases = {
      {"three operands", left, right, output, gemm_kernel(64, 32), 3},
      {"one operand", left, right, output, gemm_kernel(64, 32), 1},
      {"not a GEMM", left, right, output, kGelu},
      {"rows differ", whole({8, 64}), right, output},
      {"row padding differs", extents({{0, 16, 32}, {0, 64, 64}}), right, output},
      {"columns differ", left, whole({64, 48}), output},
      {"inner lengths differ", left, whole({48, 32}), output},
      {"no inner block", left, right, output, gemm_kernel(0, 32)},
      {"no output columns", left, right, output, gemm_kernel(64, 0)},
      {"a single-axis left operand", whole({64}), right, output},
      {"a single-axis right operand", left, whole({64}), output},
      {"a single-axis output", left, right, whole({32})},
  };
  for (const Case& c : cases) {
    Product product(c.left, c.right, c.output);
    // Fills the list with copies of the left view and then puts the right view in its place at
    // index 1. A third view is therefore a valid one, and the count is the reason for refusal.
    std::vector<lg::ShardView> views(c.views, whole_view(product.builder, product.left));
    if (c.views >= 2) views[1] = whole_view(product.builder, product.right);
    const auto called = product.calls(c.kernel, views);
    ASSERT_FALSE(called) << c.name;
    EXPECT_EQ(called.error(), ExpansionError{ExpansionError::InvalidOperatorPlan{}}) << c.name;
    EXPECT_THAT(product.operations, IsEmpty()) << c.name;
    // The metadata list is empty too, so the product is refused before its first run is made.
    EXPECT_THAT(product.builder.metadata, IsEmpty()) << c.name;
  }
}

}  // namespace

}  // namespace low_kernel_runs_test
