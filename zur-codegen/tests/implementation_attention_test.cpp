/*
 * Expands attention plans into programs of primitives and checks the steps one by one. Keys and
 * values are cut into row blocks, and each block passes through a query-key product, a softmax, a
 * probability-value product and a merge into an accumulator. The helpers pick out the steps of one
 * kernel or the copies of one value in program order, so the tests can index them by key block and
 * follow results into later inputs. Further tests cover the materialized form with a single block,
 * the plans that are refused, and the tiling chosen for the key and value operands.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zur-codegen/mid/implementation/builder.hpp"
#include "zur-codegen/mid/implementation/implement.hpp"
#include "zur-codegen/tests/estimate_test_support.hpp"
#include "zur-common/debug.hpp"

namespace implementation_attention_test {

namespace {

using namespace estimate_test;
using zur_codegen::mid::MidOperation;
using zur_codegen::mid::MidProgram;
using zur_codegen::mid::MidValueId;
using zur_codegen::mid::implementation::Builder;
using zur_codegen::mid::implementation::implement;
using zur_codegen::mid::op::MidOperator;
using zur_codegen::mid::op::OperatorDispatch;
using zur_codegen::mid::op::OperatorPlan;
using zur_codegen::mid::op::ProductGrid;
using zur_codegen::mid::op::TileKernelSpec;
using zur_codegen::mid::primitive::OperandWindow;
using zur_codegen::mid::primitive::Primitive;
using zur_codegen::mid::primitive::WindowRange;

// Two heads of 32 query rows on a 2 x 8 output grid; head width 64 and value
// width 64 (padded to 80 for the kernels).
constexpr std::uint32_t kHeads = 2;
// The head width of 64 is below the padded width of 80, so a test can tell valid columns from
// padded ones.
constexpr std::uint32_t kRows = 32;
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kPadded = 80;

Layout with_order(Layout layout, ElementOrder order) {
  layout.order = std::move(order);
  return layout;
}

// Query, key and value in the order of the plan's inputs; the tests refer to them as values 0, 1
// and 2. Only the number of key rows varies.
std::vector<TensorType> operands(std::uint32_t keys) {
  return {tensor({kHeads, kRows, kWidth}, f16(), with_order(Layout::attention_output(2, 8), amp(AmpOrder::Left))),
          tensor({kHeads, keys, kWidth}, f16(), Layout::attention_key(2, 1)),
          tensor({kHeads, keys, kWidth}, f16(), with_order(Layout::attention_key(2, 1), block_matrix(64, 16)))};
}

TensorType output_of(Precision precision) {
  return tensor({kHeads, kRows, kWidth}, std::move(precision), Layout::attention_output(2, 8));
}

// The streamed form, without FP8 scales or product grids; tests change single fields of a copy to
// reach the other forms.
OperatorDispatch::Attention flash(std::uint32_t key_block_rows) {
  return OperatorDispatch::Attention{.fp8_scales = {},
                                     .query_key = std::nullopt,
                                     .probability_value = std::nullopt,
                                     .materialized = false,
                                     .key_block_rows = key_block_rows,
                                     .padded_query_dimension = kPadded,
                                     .padded_value_dimension = kPadded};
}

OperatorPlan plan_of(OperatorDispatch::Attention dispatch) {
  return OperatorPlan{.op = MidOperator{MidOperator::FlashAttention{}},
                      .dispatch = OperatorDispatch{std::move(dispatch)},
                      .requirements = {},
                      .deferred_output = std::nullopt};
}

// Returns null when the plan cannot be implemented with these operands.
std::shared_ptr<const MidProgram> implement_attention(const OperatorDispatch::Attention& dispatch, std::uint32_t keys,
                                                      const Precision& output) {
  return implement(plan_of(dispatch), operands(keys), output_of(output));
}

const TensorType& type_of(const MidProgram& program, MidValueId id) { return program.values[id.index].tensor_type; }

// Null for an operation that is not a primitive. The helpers below dereference the result
// directly, so they expect programs made of primitives alone.
const Primitive* primitive_of(const MidOperation& operation) { return std::get_if<Primitive>(&operation.kind.value); }

// The kernel steps running `Kernel`, in program order.
template <class Kernel>
std::vector<const MidOperation*> steps_of(const MidProgram& program) {
  // The pointers refer into the program, which must outlive them.
  std::vector<const MidOperation*> found;
  for (const MidOperation& operation : program.operations) {
    const auto* compute = std::get_if<Primitive::Compute>(&primitive_of(operation)->value);
    if (compute != nullptr && std::holds_alternative<Kernel>(compute->kernel.value)) found.push_back(&operation);
  }
  return found;
}

// For compute steps only: std::get throws on any other primitive.
const Primitive::Compute& compute_step(const MidOperation& operation) {
  return std::get<Primitive::Compute>(primitive_of(operation)->value);
}

// Names the kernel type the step must hold; another kernel makes std::get throw.
template <class Kernel>
const Kernel& kernel_of(const MidOperation& operation) {
  return std::get<Kernel>(compute_step(operation).kernel.value);
}

// The copies reading `source`, in program order.
std::vector<const MidOperation*> copies_of(const MidProgram& program, MidValueId source) {
  std::vector<const MidOperation*> found;
  for (const MidOperation& operation : program.operations) {
    // The copy must have `source` as its only input to count.
    if (std::holds_alternative<Primitive::Copy>(primitive_of(operation)->value) && operation.inputs == std::vector{source}) {
      found.push_back(&operation);
    }
  }
  return found;
}

std::vector<std::uint32_t> offsets_of(const MidOperation& operation) {
  return std::get<Primitive::Copy>(primitive_of(operation)->value).mapping.offsets;
}

// The value a plan input is re-laid into before its blocks are cut.
MidValueId prepared(const MidProgram& program, std::uint32_t input) {
  // Plan inputs are the program's first values, so an input's index is also its value id. Exactly
  // one copy may read it; if none does, the input itself is returned so that the caller can go on.
  const auto copies = copies_of(program, MidValueId{input});
  EXPECT_EQ(copies.size(), 1u) << "input " << input;
  return copies.empty() ? MidValueId{input} : copies[0]->results[0];
}

// 300 keys in blocks of 128 rows give three blocks, the last with 300 - 256 = 44 rows. The test
// runs once for an output the last merge can write itself and once for one that needs a closing
// copy.
TEST(Attention, FlashBlocksOverThreeHundredKeys) {
  for (const bool f16_output : {false, true}) {
    SCOPED_TRACE(f16_output ? "F16 output" : "F32 output");
    const TensorType output = output_of(f16_output ? f16() : f32());
    const auto program = implement_attention(flash(128), 300, output.format.precision);
    ASSERT_NE(program, nullptr);
    const std::string text = zur_common::debug_string(*program);

    // Key and value blocks of 128, 128 and 44 rows at offsets 0, 128, 256,
    // held in interleaved memory while streamed.
    for (const std::uint32_t input : {1u, 2u}) {
      // Inputs 1 and 2 are key and value. Both are first re-laid whole, and the blocks are then
      // cut from that result.
      const auto blocks = copies_of(*program, prepared(*program, input));
      ASSERT_EQ(blocks.size(), 3u) << text;
      const std::uint32_t lengths[] = {128, 128, 44};
      for (std::uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(offsets_of(*blocks[j]), (std::vector<std::uint32_t>{0, 128 * j, 0}));
        const TensorType& block = type_of(*program, blocks[j]->results[0]);
        // A block keeps its true row count but has the padded width of 80 columns.
        EXPECT_EQ(block.shape, (TensorShape{kHeads, lengths[j], kPadded}));
        EXPECT_EQ(block.format.layout.memory_class, MemoryClass::Zur21Interleaved);
      }
    }

    // The query-key products: one 128-column score block each, 44 valid in the last.
    const auto products = steps_of<TileKernelSpec::Gemm>(*program);
    // Two products for each of the three key blocks: the query-key product at index 2j and the
    // probability-value product at 2j + 1.
    ASSERT_EQ(products.size(), 6u) << text;
    for (std::uint32_t j = 0; j < 3; ++j) {
      const MidOperation& scores = *products[2 * j];
      // The kernel works on padded sizes, 80 inner and 128 output columns, while the product
      // records how much of that is real: 64 inner, and 44 columns in the last block.
      EXPECT_EQ(kernel_of<TileKernelSpec::Gemm>(scores).inner_block, kPadded);
      EXPECT_EQ(kernel_of<TileKernelSpec::Gemm>(scores).output_columns, 128u);
      EXPECT_EQ(compute_step(scores).product->valid_columns, (j == 2 ? 44u : 128u));
      EXPECT_EQ(compute_step(scores).product->valid_inner, kWidth);
      // The last score block is stored at the full 128 columns too, so all blocks have the same
      // shape.
      EXPECT_EQ(type_of(*program, scores.results[0]).shape, (TensorShape{kHeads, kRows, 128}));
    }

    // Each softmax after the first rewrites the one before it in place.
    const auto softmaxes = steps_of<TileKernelSpec::AttentionSoftmax>(*program);
    ASSERT_EQ(softmaxes.size(), 3u);
    const std::uint32_t key_columns[] = {128, 128, 44};
    for (std::uint32_t j = 0; j < 3; ++j) {
      const MidOperation& step = *softmaxes[j];
      EXPECT_EQ(kernel_of<TileKernelSpec::AttentionSoftmax>(step),
                (TileKernelSpec::AttentionSoftmax{.head_dimension = kWidth, .key_columns = key_columns[j],
                                                  .padded_key_columns = 128}));
      // 16 columns wider than the 128 key columns, so whoever needs the probabilities alone has to
      // read a window of it.
      EXPECT_EQ(type_of(*program, step.results[0]).shape, (TensorShape{kHeads, kRows, 144}));
      if (j == 0) {
        // The first block has no earlier state, so it takes the scores alone and overwrites
        // nothing.
        EXPECT_TRUE(compute_step(step).output_aliases.empty());
        EXPECT_EQ(step.inputs.size(), 1u);
      } else {
        EXPECT_EQ(step.inputs.back(), softmaxes[j - 1]->results[0]);
        // The pair is output index, then input index: result 0 takes over the memory of input 1,
        // the previous softmax result.
        EXPECT_EQ(compute_step(step).output_aliases, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}));
      }
    }

    // Only the first merge starts, only the last one ends; the accumulator is
    // two columns wider than the output and F32.
    const auto merges = steps_of<TileKernelSpec::AttentionMerge>(*program);
    ASSERT_EQ(merges.size(), 3u);
    // Starts from the output type to keep its layout, and changes only the width, to 66 columns,
    // and the precision.
    TensorType accumulator = output;
    accumulator.shape.dims[2] = kWidth + 2;
    accumulator.format.precision = f32();
    for (std::uint32_t j = 0; j < 3; ++j) {
      const MidOperation& step = *merges[j];
      EXPECT_EQ(kernel_of<TileKernelSpec::AttentionMerge>(step),
                (TileKernelSpec::AttentionMerge{.value_dimension = kWidth, .padded_value_dimension = kPadded,
                                                .key_block_columns = 128, .initial = j == 0, .final_block = j == 2}));
      // Each merge takes the probability-value product and the softmax result of the same key
      // block.
      EXPECT_EQ(step.inputs[0], products[2 * j + 1]->results[0]);
      EXPECT_EQ(step.inputs[1], softmaxes[j]->results[0]);
      // Only an F16 output can be written by the last merge; every other merge result here has the
      // accumulator's type.
      const bool direct = f16_output && j == 2;
      EXPECT_EQ(type_of(*program, step.results[0]), direct ? output : accumulator);
      if (direct) {
        // Three inputs, the accumulator last, and the output written directly.
        EXPECT_EQ(step.inputs.size(), 3u);
        EXPECT_EQ(step.inputs[2], merges[1]->results[0]);
        // The output is narrower than the accumulator and F16 instead of F32, so it cannot take
        // over its memory.
        EXPECT_TRUE(compute_step(step).output_aliases.empty());
      } else if (j > 0) {
        EXPECT_EQ(step.inputs, (std::vector{step.inputs[0], step.inputs[1], merges[j - 1]->results[0]}));
        // Result 0 overwrites input 2, the accumulator of the merge before.
        EXPECT_EQ(compute_step(step).output_aliases, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}}));
      } else {
        EXPECT_EQ(step.inputs.size(), 2u);
      }
    }

    // An F16 output ends at the last merge; an F32 one is copied out of the
    // accumulator, dropping its two extra columns.
    ASSERT_EQ(program->outputs.size(), 1u);
    EXPECT_EQ(type_of(*program, program->outputs[0]), output);
    if (f16_output) {
      EXPECT_EQ(program->outputs[0], merges[2]->results[0]);
    } else {
      // The accumulator has one reader at the end, the copy that produces the program's output.
      const auto out = copies_of(*program, merges[2]->results[0]);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0]->results[0], program->outputs[0]);
    }
  }
}

// The softmax result is 144 columns wide, but only columns 0 to 128 are probabilities for this
// product. Without the window its inner dimension would not match the 128 rows the kernel expects.
TEST(Attention, ProbabilityValueProductReadsOnlyTheKeyBlockColumns) {
  const auto program = implement_attention(flash(128), 300, f32());
  ASSERT_NE(program, nullptr);
  const auto products = steps_of<TileKernelSpec::Gemm>(*program);
  ASSERT_EQ(products.size(), 6u);
  const OperandWindow key_block{.ranges = {WindowRange{.axis = 2, .start = 0, .end = 128}}};
  for (std::uint32_t j = 0; j < 3; ++j) {
    const MidOperation& step = *products[2 * j + 1];
    // The second window names no range, so the value block is read whole.
    EXPECT_EQ(compute_step(step).operands, (std::vector<OperandWindow>{key_block, OperandWindow{}}));
    EXPECT_EQ(type_of(*program, step.inputs[0]).shape.dims[2], 144u);
    EXPECT_EQ(kernel_of<TileKernelSpec::Gemm>(step).inner_block, 128u);
    EXPECT_EQ(kernel_of<TileKernelSpec::Gemm>(step).output_columns, kPadded);
    // The key dimension is now the inner one, so the short last block shows up here as 44, while
    // the columns are the value width: 64 valid of 80.
    EXPECT_EQ(compute_step(step).product->valid_inner, (j == 2 ? 44u : 128u));
    EXPECT_EQ(compute_step(step).product->valid_columns, kWidth);
    EXPECT_EQ(type_of(*program, step.results[0]).shape, (TensorShape{kHeads, kRows, kPadded}));
  }
}

// An FP8 output takes two steps after the last merge: the F32 accumulator is cast at its full
// width, and the closing copy then reads the cast result.
TEST(Attention, Fp8OutputIsCastBeforeItsCopy) {
  const auto program = implement_attention(flash(128), 300, f8(-3));
  ASSERT_NE(program, nullptr);
  const auto merges = steps_of<TileKernelSpec::AttentionMerge>(*program);
  ASSERT_EQ(merges.size(), 3u);
  const auto casts = steps_of<TileKernelSpec::Cast>(*program);
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(kernel_of<TileKernelSpec::Cast>(*casts[0]), (TileKernelSpec::Cast{.from = f32(), .to = f8(-3)}));
  EXPECT_EQ(casts[0]->inputs, std::vector{merges[2]->results[0]});
  // The last operation reads nothing but the cast result, which fixes the order of cast and copy.
  EXPECT_EQ(program->operations.back().inputs, casts[0]->results);
  EXPECT_EQ(type_of(*program, program->outputs[0]), output_of(f8(-3)));
}

// Blocks of 320 rows hold all 300 keys at once, as the materialized form needs.
TEST(Attention, MaterializedQueryKeyProductRunsOnItsGrid) {
  OperatorDispatch::Attention dispatch = flash(320);
  dispatch.query_key = ProductGrid{.rows = 2, .columns = 1, .inner = 1};
  // The streamed form has no use for a grid.
  EXPECT_EQ(implement_attention(dispatch, 300, f16()), nullptr);

  dispatch.materialized = true;
  // Runs without a scale and then with scale -2. The second scale stays empty in both rounds, so
  // the probability-value product gets no casts.
  for (const std::optional<std::int8_t> scale : {std::optional<std::int8_t>{}, std::optional<std::int8_t>{-2}}) {
    dispatch.fp8_scales = {scale, std::nullopt};
    const auto program = implement_attention(dispatch, 300, f16());
    ASSERT_NE(program, nullptr) << (scale ? "fp8" : "f16");
    const std::string text = zur_common::debug_string(*program);
    // The whole prepared key feeds the product: no key block is cut.
    EXPECT_TRUE(copies_of(*program, prepared(*program, 1)).size() <= 1u) << text;
    const auto softmaxes = steps_of<TileKernelSpec::AttentionSoftmax>(*program);
    ASSERT_EQ(softmaxes.size(), 1u);
    const auto products = steps_of<TileKernelSpec::Gemm>(*program);
    ASSERT_EQ(products.size(), 2u) << text;
    const auto& query_key = kernel_of<TileKernelSpec::Gemm>(*products[0]);
    EXPECT_EQ(query_key.weights, zur_codegen::mid::op::GemmWeightLoad::Interleaved);
    // The multiply precision follows the scale: FP8 with that scale when one is given, F16
    // otherwise.
    EXPECT_EQ(query_key.multiply, scale ? f8(*scale) : f16());
    // FP8 casts both operands of the query-key product, and nothing else.
    const auto casts = steps_of<TileKernelSpec::Cast>(*program);
    if (scale) {
      ASSERT_EQ(casts.size(), 2u) << text;
      for (const MidOperation* cast : casts) {
        EXPECT_EQ(kernel_of<TileKernelSpec::Cast>(*cast).to, f8(-2));
      }
      // The casts come in operand order, first the left and then the right operand of the product.
      EXPECT_EQ(products[0]->inputs, (std::vector{casts[0]->results[0], casts[1]->results[0]}));
    } else {
      EXPECT_TRUE(casts.empty());
    }
    // A single materialized block is final and writes the F16 output directly.
    const auto merges = steps_of<TileKernelSpec::AttentionMerge>(*program);
    ASSERT_EQ(merges.size(), 1u);
    EXPECT_TRUE(kernel_of<TileKernelSpec::AttentionMerge>(*merges[0]).initial);
    EXPECT_TRUE(kernel_of<TileKernelSpec::AttentionMerge>(*merges[0]).final_block);
    // With no earlier accumulator to read, the product's result also fills the third input.
    EXPECT_EQ(merges[0]->inputs, (std::vector{products[1]->results[0], softmaxes[0]->results[0],
                                              products[1]->results[0]}));
  }
}

// Each plan here breaks one rule, and the answer is a null program, not an abort.
TEST(Attention, WhatYieldsNothing) {
  struct Case {
    const char* name;
    OperatorDispatch::Attention dispatch;
    std::uint32_t keys;
  };
  OperatorDispatch::Attention with_value_grid = flash(64);
  with_value_grid.probability_value = ProductGrid{.rows = 1, .columns = 1, .inner = 1};
  OperatorDispatch::Attention narrow_query = flash(64);
  // 48 columns, which cannot hold the 64 of the head.
  narrow_query.padded_query_dimension = kWidth - 16;
  OperatorDispatch::Attention narrow_value = flash(64);
  narrow_value.padded_value_dimension = kWidth - 16;
  // Blocks of 128 rows would split the 300 keys into three, but the materialized form takes a
  // single block.
  OperatorDispatch::Attention materialized_in_blocks = flash(128);
  materialized_in_blocks.materialized = true;
  // The last accepted block size is 65535 rows, so 65536 is the first one too large.
  const Case cases[] = {
      {"no key block rows", flash(0), 300},
      {"query padded narrower than the head", narrow_query, 300},
      {"value padded narrower than the output", narrow_value, 300},
      {"materialized over more than one key block", materialized_in_blocks, 300},
      {"key block beyond a 16-bit row block", flash(65536), 300},
      {"no keys", flash(64), 0},
      {"streamed with a value grid", with_value_grid, 300},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(implement_attention(c.dispatch, c.keys, f32()) == nullptr) << c.name;
  }
  // The largest key block that fits a row block is still expanded (pricing
  // such a program is another matter).
  const auto inputs = operands(300);
  // Calls the builder directly, so only the expansion is tested. With 300 keys, a block of 65535
  // rows means one key block.
  Builder builder(inputs);
  EXPECT_TRUE(builder.attention(flash(65535), output_of(f32())).has_value());
}

// The template has 16 tiles for 2 heads, so each head has 8 tiles to share between row and column
// partitions. Rows are served first, and columns get what the division leaves, up to their number
// of blocks.
TEST(PrepareAttentionOperand, CutsBatchRowsAndColumnsOverTheTilesPerBatchEntry) {
  // Templates on the 16-tile output's batch grid, 8 replicas, one block of
  // 128 rows by 16 columns.
  const auto on_batch_grid = [](TensorShape shape, ElementOrder order) {
    // Only the batch axis is cut here, in two, with 8 replicas making up the 16 tiles; rows and
    // columns still form one partition each.
    return tensor(std::move(shape), f16(),
                  make_layout(std::move(order), 16,
                              {cut(from_start(0), 2, 1, 1), cut(from_start(1), 1, 128, std::nullopt, Padding::Zero),
                               cut(from_start(2), 1, 16, std::nullopt, Padding::Zero)},
                              8));
  };
  struct Case {
    const char* name;
    std::uint32_t input;
    TensorType target;
    // Row block, row and column partitions.
    std::uint32_t row_block;
    std::uint16_t rows, columns;
  };
  const Case cases[] = {
      // 8 tiles per head: 5 row blocks of 64 take 5 tiles, 8 / 5 leaves one column partition.
      {"key", 1, on_batch_grid({kHeads, 300, kPadded}, amp(AmpOrder::TransposedRight)), 64, 5, 1},
      // 3 row blocks of 128, then 8 / 3 = 2 column partitions of the 5 column blocks.
      {"value", 2, on_batch_grid({kHeads, 300, kPadded}, block_matrix(128, 16)), 128, 3, 2},
      // Ten columns are one column block.
      {"narrow value", 2, on_batch_grid({kHeads, 300, 10}, block_matrix(128, 16)), 128, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inputs = operands(300);
    // A fresh builder for each case, so that the operation count checked at the end belongs to
    // this operand alone.
    Builder builder(inputs);
    const auto result = builder.prepare_attention_operand(c.input, c.target, 128);
    ASSERT_TRUE(result.has_value());
    // Batches and column partitions vary fastest, so two neighbouring row partitions lie this many
    // tiles apart.
    const auto columns_step = static_cast<std::uint16_t>(kHeads * c.columns);
    // Batch b, column partition c and row partition r on tile b + 2 (c + F r).
    AxisTiling batch = cut(from_start(0), 2, 1, 1);
    AxisTiling rows = cut(from_start(1), c.rows, c.row_block, columns_step, Padding::Zero);
    // The row count is padded to whole key blocks of 128, even where the row block is 64.
    rows.padding_multiple = 128;
    const AxisTiling columns = cut(from_start(2), c.columns, 16, 2, Padding::Zero);
    TensorType expected = c.target;
    // The replicas of the template are gone, and the tile count is just what the partitions use.
    // For "value" that is 4 * 3 = 12 tiles, and batch 1, column partition 1, row partition 2 lands
    // on the last one: 1 + 2 * (1 + 2 * 2) = 11.
    expected.format.layout.tiling = TensorTiling{
        .tile_count = static_cast<std::uint16_t>(columns_step * c.rows), .replicas = 1, .axes = {batch, rows, columns}};
    EXPECT_EQ(builder.type(*result), expected);
    // The whole re-layout is a single operation that reads the plan input directly.
    ASSERT_EQ(builder.program().operations.size(), 1u);
    EXPECT_EQ(builder.program().operations[0].inputs, std::vector{MidValueId{c.input}});
  }

  // A batch that leaves no grid, or one beyond 16 bits, gets none.
  const auto inputs = operands(300);
  Builder builder(inputs);
  // Zero heads leave nothing to divide the tiles by, and 65536 is one more than 16 bits can count.
  for (const std::uint32_t heads : {0u, 65536u}) {
    EXPECT_FALSE(builder.prepare_attention_operand(1, on_batch_grid({heads, 300, kPadded}, amp(AmpOrder::TransposedRight)), 128))
        << heads;
  }
  // 1048576 columns in blocks of 16 are 65536 column blocks, again one too many for 16 bits.
  EXPECT_FALSE(builder.prepare_attention_operand(2, on_batch_grid({kHeads, 300, 1048576}, block_matrix(128, 16)), 128));
}

}  // namespace

}  // namespace implementation_attention_test
