/*
 * Pins the price that operation_cost gives single mid-level operations, and the per-tile shape
 * that local_tensor derives from a layout. Each pricing test fills a ProgramBuilder with typed
 * values, builds an operation that names them by id, and passes it together with the builder's
 * value list, since the operation itself carries no types. Expected prices are written as sums of
 * their parts, so a mismatch can be traced to a copy, an exchange or a kernel. An operation that
 * cannot be priced yields an empty optional, which is distinct from a price of zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "zur-codegen/estimate/cycles/zur21_cost_model.hpp"
#include "zur-codegen/estimate/mid/local_tensor.hpp"
#include "zur-codegen/estimate/mid/operation_cost.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"

namespace estimate_operation_cost_test {

namespace {

using namespace estimate_test;
using zur_codegen::estimate::memory::MemoryUsage;
using zur_codegen::estimate::mid::local_tensor;
using zur_codegen::estimate::mid::operation_cost;
using zur_codegen::estimate::mid::OperationCost;
using zur_codegen::mid::op::ConversionPlan;
using zur_codegen::mid::op::ConversionStrategy;
using zur_codegen::mid::op::ReductionStaging;
using zur_codegen::mid::op::TileKernelSpec;

// Exchange cycles are part of the total as well as a field of their own, so an expected value
// counts them twice: a copy with 760 exchange cycles is written cost(8 + 760 + 288, 760, 0, 40).
OperationCost cost(std::uint64_t cycles, std::uint64_t exchange, std::uint64_t scratch, std::uint64_t rows) {
  OperationCost c;
  c.cycles = cycles;
  c.exchange_cycles = exchange;
  c.scratch = MemoryUsage{scratch, 0};
  c.exchange_rows = rows;
  return c;
}

// A tile is sized by the largest share any tile holds. A linear cut has no rows left to speak of,
// so 10 × 8 = 80 elements over 4 tiles become the flat shape {20}. Three tiles with only a two-way
// cut do not add up, and no local tensor comes back.
TEST(LocalTensor, LargestShareOfEveryAxis) {
  // Rows of 10 over 4 tiles: at most 3.
  const auto local = local_tensor(tensor({10, 8}, f16(), rows_over(4)));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->shape, (TensorShape{3, 8}));
  const auto linear = local_tensor(tensor({10, 8}, f16(), linear_layout(4)));
  ASSERT_TRUE(linear);
  EXPECT_EQ(linear->shape, (TensorShape{20}));
  EXPECT_FALSE(local_tensor(tensor({10, 8}, f16(), make_layout(row_major_order(), 3, {cut(from_start(0), 2)}))));
}

// The name is printed with a failed comparison, as all cases share one expectation line.
struct SumCase {
  const char* name;
  std::uint32_t partials;
  ReductionStaging staging;
  OperationCost expected;
};

// The stagings trade scratch for time. For nine partials, complete staging costs 2,004 cycles with
// ten partials' worth of scratch (1,920 bytes), batches of three cost 3,900 with five, and
// streaming costs 8,960 with three. Zero partials are priced like one: no cycles, but still 576
// bytes of scratch.
TEST(OperationCost, SumsOfPartials) {
  // Partials of 48 F32 elements (192 bytes) on one tile.
  const SumCase cases[] = {
      {"single partial", 1, {ReductionStaging::Complete{}}, cost(0, 0, 3 * 192, 0)},
      {"no partial", 0, {ReductionStaging::Complete{}}, cost(0, 0, 3 * 192, 0)},
      // u = 8, v = 3, q = 2, p = 2: three batches, f = max(ceil(1536 / 256), 3) = 6.
      {"batched by 3", 9, {*ReductionStaging::Batched::create(3)},
       cost(2760 + 2 * 384 + 372, 3 * 600 + 960, 192 * 5, 4 * (9 * 6 + 3))},
      {"streamed", 9, {ReductionStaging::Streamed{}}, cost(6080 + 8 * 360, 6080, 192 * 3, 4 * (9 * 8 + 8))},
      {"complete", 9, {ReductionStaging::Complete{}}, cost(1560 + 444, 1560, 192 * 10, 4 * (9 * 6 + 1))},
  };
  for (const SumCase& c : cases) {
    // Each case needs its own builder because the number of partials is the first extent of the
    // input type, the axis that the sum removes.
    ProgramBuilder b(1);
    const auto partials = b.value(tensor({c.partials, 48}, f32(), single_tile()));
    const auto result = b.value(tensor({48}, f32(), single_tile()));
    EXPECT_EQ(operation_cost(sum_of(partials, result, 0, c.staging), b.program.values), c.expected) << c.name;
  }
}

TEST(OperationCost, CopiesWithinAndAcrossTiles) {
  ProgramBuilder b(4);
  // 2 rows × 16 F16 = 64 bytes per shard.
  const auto source = b.value(tensor({8, 16}, f16(), rows_over(4)));
  const auto same = b.value(tensor({8, 16}, f16(), rows_over(4)));
  // Same layout as the source, but shard k now sits one tile further on, so no shard finds its
  // data on its own tile.
  const auto rotated = b.value(tensor({8, 16}, f16(), rows_over(4)), 1);
  const auto& values = b.program.values;
  // 64 bytes at 8 bytes per cycle make 8, plus a fixed 288 per copy.
  EXPECT_EQ(operation_cost(copy_of(source, same), values), cost(8 + 288, 0, 0, 0));
  // Offsets without a view keep the copy on its tiles.
  EXPECT_EQ(operation_cost(copy_of(source, same, {{1, 0}, std::nullopt}), values), cost(8 + 288, 0, 0, 0));
  // Another tile offset moves every shard: one fragment, 160 + 600 exchange cycles and 40 rows.
  EXPECT_EQ(operation_cost(copy_of(source, rotated), values), cost(8 + 760 + 288, 760, 0, 40));
  EXPECT_EQ(operation_cost(copy_of(source, rotated, {{1, 0}, std::nullopt}), values),
            cost(8 + 760 + 288, 760, 0, 40));
}

TEST(OperationCost, ConversionsAndRearrangements) {
  ProgramBuilder b(1);
  const auto wide = b.value(tensor({8, 16}, f32(), rows_over(1)));
  const auto narrow = b.value(tensor({8, 16}, f16(), rows_over(1)));
  ConversionPlan plan;
  plan.strategy = ConversionStrategy::LocalKernel;
  const auto convert = operation({plan}, {wide}, {narrow});
  // Only the cast: 128 F32 elements to F16 on the result's layout.
  const zur_codegen::estimate::cycles::Zur21CostModel model;
  // The cast is pinned to 858 cycles on its own first, so that a failure below points at the
  // operation's pricing and not at the cost model.
  const std::uint64_t cast = model.cast_cycles(tensor({8, 16}, f32(), rows_over(1)), f16());
  EXPECT_EQ(cast, 11u * 48u + 330u);
  EXPECT_EQ(operation_cost(convert, b.program.values), cost(cast, 0, 0, 0));

  // Block-major matrix and transposed-left panels share their orientation in
  // F16 (a plain copy) but not in F32 (a rearrangement through scratch).
  const auto f16_blocks = b.value(tensor({16, 16}, f16(), single_tile(block_matrix(16, 16))));
  const auto f16_left = b.value(tensor({16, 16}, f16(), single_tile(amp(AmpOrder::TransposedLeft))));
  const auto f32_blocks = b.value(tensor({16, 16}, f32(), single_tile(block_matrix(16, 16))));
  const auto f32_left = b.value(tensor({16, 16}, f32(), single_tile(amp(AmpOrder::TransposedLeft))));
  // 256 elements take 512 bytes in F16 and 1,024 in F32, hence 64 and 128 copy cycles. The
  // rearrangement adds 2,571 cycles and scratch as large as the whole F32 tensor.
  EXPECT_EQ(operation_cost(copy_of(f16_blocks, f16_left), b.program.values), cost(64 + 288, 0, 0, 0));
  EXPECT_EQ(operation_cost(copy_of(f32_blocks, f32_left), b.program.values),
            cost(128 + 288 + 2571, 0, 1024, 0));
}

TEST(OperationCost, GemmRunsOneKernelPerBlock) {
  ProgramBuilder b(1);
  // Inner dimension 49 = 3 × 16 + 1: four inner blocks of one output block.
  const auto left = b.value(tensor({8, 49}, f32(), single_tile()));
  const auto right = b.value(tensor({49, 16}, f32(), single_tile()));
  const auto out = b.value(tensor({8, 16}, f32(), single_tile()));
  // Both inner axes must name the dimension of 49: the last one of the left operand and the last
  // but one of the right.
  const zur_codegen::mid::primitive::ProductAxes axes{
      .left_inner = from_end(1), .right_inner = from_end(2), .output_column = from_end(1),
      .valid_inner = std::nullopt, .valid_columns = std::nullopt};
  TileKernelSpec::Gemm gemm{.multiply = f32(), .inner_block = 16, .output_columns = 16};
  // One run: per = ceil(4 × 8 × 16 / 4) + ceil(2126 / 4) = 660; 660 + 294.
  EXPECT_EQ(operation_cost(compute({gemm}, {left, right}, out, axes), b.program.values), cost(4 * 954, 0, 0, 0));
  // A block size of zero gives no block count to divide by, so the price is refused.
  gemm.inner_block = 0;
  EXPECT_FALSE(operation_cost(compute({gemm}, {left, right}, out, axes), b.program.values));
  // The valid block size is restored so that the next refusal can come only from the axis, which
  // counts three from the end of a tensor with two dimensions.
  gemm.inner_block = 16;
  auto bad_axes = axes;
  bad_axes.left_inner = from_end(3);
  EXPECT_FALSE(operation_cost(compute({gemm}, {left, right}, out, bad_axes), b.program.values));
}

TEST(OperationCost, UnpricedOperations) {
  ProgramBuilder b(1);
  const auto v = b.value(tensor({4}, f32(), single_tile()));
  const auto broken = b.value(tensor({4}, f32(), make_layout(row_major_order(), 3, {cut(from_start(0), 2)})));
  // A repeat is priced at zero whatever its count and body, and it does return a cost. The
  // remaining expectations of this test demand an empty result instead.
  EXPECT_EQ(operation_cost(repeat(5, {copy_of(v, v)}), b.program.values), OperationCost{});
  EXPECT_FALSE(operation_cost(operation({zur_codegen::mid::OperatorOperation{}}, {v}, {v}), b.program.values));
  // A copy with an input but no result has no destination to price.
  EXPECT_FALSE(operation_cost(operation({zur_codegen::mid::primitive::Primitive{
                                            zur_codegen::mid::primitive::Primitive::Copy{}}},
                                        {v}, {}),
                              b.program.values));
  EXPECT_FALSE(operation_cost(copy_of(v, broken), b.program.values));
  // A reversed operand window.
  auto windowed = compute({TileKernelSpec::Gelu{}}, {v}, v);
  // compute() gives each input a default window, so operands[0] exists and only its range has to
  // be replaced. The range runs from 3 back to 2.
  std::get<zur_codegen::mid::primitive::Primitive::Compute>(
      std::get<zur_codegen::mid::primitive::Primitive>(windowed.kind.value).value)
      .operands[0]
      .ranges = {{0, 3, 2}};
  EXPECT_FALSE(operation_cost(windowed, b.program.values));
}

}  // namespace

}  // namespace estimate_operation_cost_test
