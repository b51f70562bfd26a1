// Output-stationary GEMM plans whose AMP operand stacks batch matrices in one
// shard: which of them expansion refuses, and their batch-split form.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zur-codegen/mid/candidates/batch_split_gemm.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/debug.hpp"

namespace candidates_batch_split_gemm_test {

namespace {

using namespace zur_codegen;
using graph::TensorShape;
using mid::layout::Precision;
using mid::layout::TensorType;
using mid::op::OperatorPlan;

Precision f16() { return Precision{Precision::F16{}}; }
Precision f32() { return Precision{Precision::F32{}}; }

// A catalogue output-stationary GEMM on 64 tiles, inner blocks of 64: the
// left operand's rows over `grid_rows` partitions, the weights' inner axis
// over as many, so that the product takes both operands one inner block at
// a time.
OperatorPlan grid_gemm(const Precision& multiply, std::uint16_t grid_rows = 4) {
  // The two grid factors must multiply to the 64 tiles, so grid_rows has to divide 64: 4 gives 4
  // by 16 and 8 gives 8 by 8. Any other value would be cut short by the integer division.
  return mid::catalogue::amp_grid_gemm_operator_candidate(multiply, 64, 16, 64, 64, grid_rows,
                                                          static_cast<std::uint16_t>(64 / grid_rows), false, grid_rows,
                                                          false)
      .plan;
}

// The operand types and the result shape of one product, kept together because every rule under
// test takes both.
struct Gemm {
  std::vector<TensorType> inputs;
  TensorShape output;
};

// left [batch.., rows, inner] x right [1, inner, 1024] in the given precision.
Gemm gemm_of(std::vector<std::uint32_t> left, const Precision& precision) {
  // The inner size and the result shape are read from left before it is moved into the first
  // operand below.
  const std::uint32_t inner = left.back();
  std::vector<std::uint32_t> out = left;
  out.back() = 1024;
  // The layout stays at its default; the tests read where shards lie from the plan's requirements,
  // not from these types.
  const mid::layout::TensorFormat format{precision, mid::layout::Layout{}};
  return Gemm{{TensorType{TensorShape{std::move(left)}, format}, TensorType{TensorShape{1, inner, 1024}, format}},
              TensorShape{std::move(out)}};
}

bool refused(const OperatorPlan& plan, const Gemm& gemm) {
  // A new memo for each question, so nothing resolved for one plan can carry over to the next.
  mid::resolved::ResolutionMemo memo;
  return mid::candidates::copies_stacked_matrices(plan, gemm.inputs, gemm.output, memo);
}

TEST(CopiesStackedMatrices, OnlyPanelOperandsCopiedInBlocksFromShardsOfSeveralMatrices) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> left;
    Precision multiply;
    bool refused;
  };
  // A refusal needs three things at once: several matrices in a shard, more than one inner block
  // of 64, and F16 operands. An inner size of 256 makes four blocks and 128 makes two, while 64
  // makes one. Each accepted case lacks at least one of the three.
  const std::vector<Case> cases = {
      {"four matrices per shard, four inner blocks", {4, 128, 256}, f16(), true},
      {"two matrices under a unit axis", {1, 2, 128, 128}, f16(), true},
      {"one matrix per shard", {1, 128, 256}, f16(), false},
      {"one inner block: no copy from an inner offset", {4, 128, 64}, f16(), false},
      {"F32 operands have no panels", {4, 128, 256}, f32(), false},
      {"a plain matrix has no batch axis", {128, 256}, f16(), false},
  };
  for (const Case& c : cases) {
    const Gemm gemm = gemm_of(c.left, c.multiply);
    EXPECT_EQ(refused(grid_gemm(c.multiply), gemm), c.refused) << c.name;
  }
}

// Tile -> the batch elements of its shard, for every tile holding one.
std::map<std::uint16_t, std::set<std::uint32_t>> batches_per_tile(const mid::layout::Layout& layout,
                                                                  const TensorShape& shape) {
  const auto resolved = layout.resolve(shape);
  EXPECT_TRUE(resolved.has_value());
  const auto shards = resolved->shard_extents();
  EXPECT_TRUE(shards.has_value());
  std::map<std::uint16_t, std::set<std::uint32_t>> batches;
  for (const auto& [tile, extents] : *shards) {
    // The batch axis is the third from the end, so the shape needs a rank of at least 3. Counting
    // up to logical_end leaves padding out, and a tile that holds nothing but padding gets no
    // entry.
    const auto& batch = extents.at(shape.rank() - 3);
    for (std::uint32_t b = batch.start; b < batch.logical_end; ++b) batches[tile].insert(b);
  }
  return batches;
}

TEST(BatchSplitGemm, EveryShardHoldsOneMatrixOnTheSameTiles) {
  // Eight row partitions: two per batch matrix, so that the rows keep a
  // stride of their own below the batch axis.
  const Gemm gemm = gemm_of({4, 128, 512}, f16());
  const OperatorPlan plan = grid_gemm(f16(), 8);
  ASSERT_TRUE(plan.supports(gemm.inputs, gemm.output));
  // The starting plan must itself be refused; otherwise the acceptance of the split form below
  // would show nothing.
  ASSERT_TRUE(refused(plan, gemm));
  const auto split = mid::candidates::batch_split_gemm(plan, gemm.inputs, gemm.output);
  ASSERT_TRUE(split.has_value());
  EXPECT_TRUE(split->supports(gemm.inputs, gemm.output)) << zur_common::debug_string(*split);
  EXPECT_FALSE(refused(*split, gemm));
  EXPECT_EQ(split->requirements.inputs[1], plan.requirements.inputs[1]) << "the weights stay as they were";
  EXPECT_EQ(split->dispatch, plan.dispatch);

  // The index -1 stands for the result, whose layout sits apart from those of the inputs. The
  // result is checked too because it carries the same batch axis as the left operand.
  const std::vector<std::pair<const char*, std::pair<TensorShape, int>>> operands = {
      {"left", {gemm.inputs[0].shape, 0}}, {"result", {gemm.output, -1}}};
  for (const auto& [name, operand] : operands) {
    const auto& [shape, input] = operand;
    const auto layout_of = [&](const OperatorPlan& p) -> const mid::layout::Layout& {
      return input < 0 ? p.requirements.output.format.layout : p.requirements.inputs[0].format.layout;
    };
    const auto before = batches_per_tile(layout_of(plan), shape);
    const auto after = batches_per_tile(layout_of(*split), shape);
    // Equal counts, together with each tile of the split form being found among the earlier ones,
    // prove that the two tile sets are the same.
    ASSERT_EQ(before.size(), after.size()) << name;
    std::set<std::uint32_t> covered;
    for (const auto& [tile, batches] : after) {
      EXPECT_TRUE(before.contains(tile)) << name << " tile " << tile;
      EXPECT_EQ(batches.size(), 1u) << name << " tile " << tile;
      covered.insert(batches.begin(), batches.end());
    }
    // One matrix per tile would also hold if a matrix had been dropped, so the union has to give
    // back all four.
    EXPECT_EQ(covered, (std::set<std::uint32_t>{0, 1, 2, 3})) << name;
  }
}

TEST(BatchSplitGemm, NoFormWithoutABatchThatDividesTheRowPartitions) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> left;
    std::uint16_t grid_rows;
  };
  // Each matrix needs a whole number of row partitions. Three do not divide 4, and eight would
  // leave half a partition each. A batch of one or a plain matrix has nothing to split.
  const std::vector<Case> cases = {
      {"three matrices over 4 row partitions", {3, 128, 256}, 4},
      {"eight matrices over 4 row partitions", {8, 128, 256}, 4},
      {"one matrix", {1, 128, 256}, 4},
      {"a plain matrix", {128, 256}, 4},
  };
  for (const Case& c : cases) {
    const Gemm gemm = gemm_of(c.left, f16());
    EXPECT_FALSE(mid::candidates::batch_split_gemm(grid_gemm(f16(), c.grid_rows), gemm.inputs, gemm.output))
        << c.name;
  }
}

}  // namespace

}  // namespace candidates_batch_split_gemm_test
