/*
 * Pins down the catalogue of operator candidates: how many there are per tile count, their exact
 * order, and which graph operations they match. A tile count's list holds grid GEMMs, then blocked
 * GEMMs, then pointwise entries, and ends with a ParallelGemm placeholder that has no concrete
 * plan. The default list starts with the list of the full tile count and goes on with smaller
 * counts. Since the variant holds either a concrete candidate or a placeholder, the tests check
 * which one they have before reading a plan.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zur-codegen/graph/operation.hpp"
#include "zur-codegen/mid/catalogue.hpp"
#include "zur-common/debug.hpp"

namespace catalogue_test {

namespace {

using namespace zur_codegen::mid::catalogue;
using zur_codegen::graph::TensorShape;
using zur_codegen::mid::layout::MemoryClass;
using zur_codegen::mid::op::LocalOperandStaging;
using zur_codegen::mid::op::MidOperator;
using zur_codegen::mid::op::OperatorDispatch;
using zur_common::debug_string;

// Compares each pair once with ==, so candidates need neither a hash nor an ordering. The cost is
// quadratic: 1,384 candidates take up to 957,036 comparisons.
bool has_duplicates(const std::vector<OperatorCandidate>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (list[i] == list[j]) return true;
    }
  }
  return false;
}

// Throws std::bad_variant_access on a ParallelGemm placeholder, so callers filter those out first.
const ConcreteOperatorCandidate& concrete(const OperatorCandidate& c) {
  return std::get<ConcreteOperatorCandidate>(c.value);
}

TEST(Catalogue, SizesWithoutDuplicates) {
  struct Case {
    std::uint16_t tiles;
    std::size_t per_count;
    std::size_t by_default;
  };
  // With one tile both sizes are 21, because there is no smaller count to add.
  for (const Case& c : std::vector<Case>{{1, 21, 21}, {64, 121, 492}, {1472, 238, 1384}}) {
    const auto own = operator_candidates_for_tile_count(c.tiles);
    EXPECT_EQ(own.size(), c.per_count) << c.tiles;
    EXPECT_FALSE(has_duplicates(own)) << c.tiles;
    EXPECT_EQ(own.back(), (OperatorCandidate{OperatorCandidate::ParallelGemm{
                              c.tiles, {zur_codegen::mid::layout::Precision::F16{}}, {},
                              zur_codegen::mid::op::AccumulationPrecision::F16}}));
    // The comparison below walks the whole of own through all, so all must be at least as long.
    const auto all = default_operator_candidates(c.tiles);
    EXPECT_EQ(all.size(), c.by_default) << c.tiles;
    // The first count's candidates lead, in their own order.
    EXPECT_TRUE(std::equal(own.begin(), own.end(), all.begin())) << c.tiles;
  }
  const auto all = default_operator_candidates(1472);
  EXPECT_FALSE(has_duplicates(all));
  std::vector<std::uint16_t> placeholders;
  for (const auto& c : all) {
    if (const auto* p = std::get_if<OperatorCandidate::ParallelGemm>(&c.value)) placeholders.push_back(p->tile_count);
  }
  // One placeholder per tile count shows which counts the default list covers: the full 1472, then
  // the powers of two from 1024 down to 1, in descending order.
  EXPECT_EQ(placeholders, (std::vector<std::uint16_t>{1472, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1}));
}

TEST(Catalogue, ZeroTilesHaveNoGridGemms) {
  const auto all = default_operator_candidates(0);
  // Thirteen is what a list holds besides its grid GEMMs: three blocked GEMMs, nine pointwise
  // entries and the placeholder.
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(std::get<OperatorCandidate::ParallelGemm>(all.back().value).tile_count, 0);
}

TEST(Catalogue, OrderOfOneTileCount) {
  // Four tiles: grids 4x1 (c = 1 is last), then blocked F16 64 and 128, F32 64, then the pointwise entries.
  const auto list = operator_candidates_for_tile_count(4);
  std::vector<std::string> summary;
  for (const auto& c : list) {
    // A placeholder has no plan to describe, and concrete() would throw on it.
    if (std::holds_alternative<OperatorCandidate::ParallelGemm>(c.value)) {
      summary.push_back("parallel");
      continue;
    }
    const auto& candidate = concrete(c);
    // Null for candidates that are not blocked GEMMs; those keep the short operator name as their
    // line.
    const auto* gemm = std::get_if<OperatorDispatch::BlockedGemm>(&candidate.plan.dispatch.value);
    // Names are cut to four characters, so a shorter one such as Add stays whole.
    std::string line = debug_string(candidate.plan.op).substr(0, 4);
    if (gemm != nullptr) {
      const auto& inputs = candidate.plan.requirements.inputs;
      // The line reads: multiply precision, left x right replicas, output column block, then flags
      // for the right operand. "F16 2x1 64 remote" means two left replicas, one right replica, a
      // block of 64 and staging that matches the remote layout; " i" marks interleaved memory.
      line = debug_string(std::get<MidOperator::Gemm>(candidate.plan.op.value).multiply) + " " +
             std::to_string(inputs[0].format.layout.tiling.replicas) + "x" +
             std::to_string(inputs[1].format.layout.tiling.replicas) + " " +
             std::to_string(gemm->output_column_block) +
             (inputs[1].format.layout.memory_class == MemoryClass::Zur21Interleaved ? " i" : "") +
             (inputs[1].local_staging == LocalOperandStaging::MatchRemote ? " remote" : "");
    }
    line += " " + debug_string(candidate.format_policy);
    summary.push_back(line);
  }
  // 53 entries: 8 grid GEMMs for c = 4, 15 for c = 2, 17 for c = 1, then the 13 that do not depend
  // on a grid. Adding or moving a candidate changes this list and the sizes tested above.
  const std::vector<std::string> expected = {
      // c = 4, h = 1
      "F16 4x1 64 Concrete", "F16 4x1 64 remote Concrete", "F16 4x1 128 Concrete", "F16 4x1 128 remote Concrete",
      "F16 4x1 64 i Concrete", "F16 4x1 128 i Concrete", "F16 4x1 32 i Concrete", "F32 4x1 64 Concrete",
      // c = 2, h = 2: variants 1 to 6, weights split over k = h inner partitions from variant 4
      "F16 2x2 64 Concrete", "F16 2x2 64 remote Concrete", "F16 2x2 128 Concrete", "F16 2x2 128 remote Concrete",
      "F16 2x2 64 i Concrete", "F16 2x2 128 i Concrete", "F16 2x2 32 i Concrete", "F32 2x2 64 Concrete",
      "F16 2x1 64 Concrete", "F16 2x1 64 remote Concrete", "F16 2x1 128 Concrete", "F16 2x1 128 remote Concrete",
      "F16 2x1 64 i Concrete", "F16 2x1 128 i Concrete", "F32 2x1 64 Concrete",
      // c = 1, h = 4: variant 7 (k = 2, interleaved) as well
      "F16 1x4 64 Concrete", "F16 1x4 64 remote Concrete", "F16 1x4 128 Concrete", "F16 1x4 128 remote Concrete",
      "F16 1x4 64 i Concrete", "F16 1x4 128 i Concrete", "F16 1x4 32 i Concrete", "F32 1x4 64 Concrete",
      "F16 1x1 64 Concrete", "F16 1x1 64 remote Concrete", "F16 1x1 128 Concrete", "F16 1x1 128 remote Concrete",
      "F16 1x1 64 i Concrete", "F16 1x1 128 i Concrete", "F32 1x1 64 Concrete", "F16 1x2 64 i Concrete",
      "F16 1x2 128 i Concrete",
      // blocked GEMMs
      "F16 1x1 64 Concrete", "F16 1x1 128 Concrete", "F32 1x1 64 Concrete",
      "Add PreserveInputLayout(0)", "Add PreserveInputLayout(1)", "Add RowMajorGrid", "Laye RowMajorRows",
      "Laye Concrete", "Gelu PreserveInputLayout(0)", "Gelu PreserveInputLayout(0)", "Add Concrete",
      "Flas Concrete", "parallel"};
  EXPECT_EQ(summary, expected);
}

TEST(Catalogue, CandidatesSupportTheirOwnOperands) {
  // A [1, 256, 512] x [1, 512, 512] product fits every GEMM of the 4-tile catalogue.
  const TensorShape left{1, 256, 512}, right{1, 512, 512}, output{1, 256, 512};
  for (const auto& c : operator_candidates_for_tile_count(4)) {
    const auto* candidate = std::get_if<ConcreteOperatorCandidate>(&c.value);
    if (candidate == nullptr || !std::holds_alternative<MidOperator::Gemm>(candidate->plan.op.value)) continue;
    // The operands have default formats, although the candidates want different precisions and
    // layouts. The same inputs must be accepted by each GEMM, so the shapes have to decide.
    const std::vector<zur_codegen::mid::layout::TensorType> inputs{{left, {}}, {right, {}}};
    EXPECT_TRUE(candidate->plan.supports(inputs, output)) << debug_string(candidate->plan);
  }
}

TEST(Catalogue, ShapeAwareTileCounts) {
  // Each extent contributes its largest multiple that does not exceed the tile count. Results come
  // in descending order without repeats.
  const auto counts = [](std::uint16_t tiles, std::vector<TensorShape> shapes) {
    return shape_aware_active_tile_counts(tiles, shapes);
  };
  // 48 gives 48, 100 is too large to give anything, and 1 gives 64, the full count, which is not
  // listed.
  EXPECT_EQ(counts(64, {{1, 48, 100}}), (std::vector<std::uint16_t>{48}));
  // Both 16 and 32 reach 64, the full count, so nothing remains.
  EXPECT_EQ(counts(64, {{16, 32}}), (std::vector<std::uint16_t>{}));
  // 3 gives 1470, 40 gives 1440, 700 gives 1400 and 1000 gives itself, while 100000 exceeds the
  // limit. 700 occurs in two shapes but yields one entry.
  EXPECT_EQ(counts(1472, {{100000, 700, 3}, {40, 700}, {1000}}), (std::vector<std::uint16_t>{1470, 1440, 1400, 1000}));
  EXPECT_EQ(counts(0, {{2, 3}}), (std::vector<std::uint16_t>{}));
}

TEST(Catalogue, OperatorMatching) {
  namespace graph = zur_codegen::graph;
  // The F32 precision belongs to the plan and does not keep it from matching a graph GEMM with
  // default options.
  const MidOperator gemm{MidOperator::Gemm{{}, {zur_codegen::mid::layout::Precision::F32{}}, {}}};
  EXPECT_TRUE(operator_matches({graph::GemmOptions{}}, gemm));
  // Options must agree: a plan without transposition cannot stand for a transposed product.
  EXPECT_FALSE(operator_matches({graph::GemmOptions{.transpose_left = true}}, gemm));
  EXPECT_TRUE(operator_matches({graph::Gelu{}}, {MidOperator::Gelu{}}));
  EXPECT_FALSE(operator_matches({graph::Add{}}, {MidOperator::Gelu{}}));
  const graph::view::AxisFactorView view{1, 0, 2, false};
  EXPECT_TRUE(operator_matches({view}, {MidOperator::View{view}}));
  // Views and slices match on their parameters as well as their kind. Here the last flag alone
  // differs, and in the slices below the last number.
  EXPECT_FALSE(operator_matches({view}, {MidOperator::View{{1, 0, 2, true}}}));
  EXPECT_FALSE(operator_matches({graph::AxisSlice{1, 0, 4}}, {MidOperator::Slice{{1, 0, 8}}}));
  EXPECT_FALSE(operator_matches({graph::Repeat{}}, {MidOperator::Gelu{}}));
}

}  // namespace

}  // namespace catalogue_test
